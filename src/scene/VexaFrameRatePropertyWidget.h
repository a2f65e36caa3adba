#pragma once

#include <QMetaType>
#include <QWidget>

#include <utility>
#include <vector>

#include <media-io/frame-rate.h>
#include <obs.h>

class BaseComboBox;
class QLabel;
class QStackedWidget;
class SpinBoxIgnoreScroll;

// The mode of a frame-rate row: 0 common rates, 1 numerator/denominator,
// 2 one of the property's named options.
struct frame_rate_tag {
    int kind = 0;
    const char *optionName = nullptr;
};

Q_DECLARE_METATYPE(frame_rate_tag)
Q_DECLARE_METATYPE(media_frames_per_second)

using FrameRateRange = std::pair<media_frames_per_second, media_frames_per_second>;

media_frames_per_second makeFps(uint32_t numerator, uint32_t denominator);
bool sameFps(const media_frames_per_second &a, const media_frames_per_second &b);

// Whether the rate's frame interval lies within the range (as doubles).
bool matchesRange(const media_frames_per_second &rate, const FrameRateRange &range);
// Whether the rate lies in any range; unless exact, a range end within a
// relative 0.00001 of the rate counts too, and `match` becomes that end.
bool matchesRanges(const media_frames_per_second &rate, const std::vector<FrameRateRange> &ranges, bool exact,
                   media_frames_per_second *match);

// The entries of the common-rates list for a set of ranges, in descending
// order of frames per second: (name or empty, rate).
std::vector<std::pair<QString, media_frames_per_second>> commonRateEntries(const std::vector<FrameRateRange> &ranges);

// The editor of a frame-rate property: mode selector, a page per mode and
// labels with the current rate, its interval and the chosen range.
class VexaFrameRatePropertyWidget : public QWidget {
    Q_OBJECT

public:
    VexaFrameRatePropertyWidget() = default;

    void refreshLabels();
    void refreshRangeLabels();
    void selectRationalRate(const media_frames_per_second *rate);
    void selectSimpleRate(const media_frames_per_second *rate);

    std::vector<FrameRateRange> ranges;
    BaseComboBox *modeCombo = nullptr;
    QStackedWidget *modeStack = nullptr;
    QWidget *labelsPanel = nullptr;
    QLabel *fpsLabel = nullptr;
    QLabel *intervalLabel = nullptr;
    QLabel *minLabel = nullptr;
    QLabel *maxLabel = nullptr;
    BaseComboBox *fpsCombo = nullptr;
    BaseComboBox *rangeCombo = nullptr;
    SpinBoxIgnoreScroll *numeratorSpin = nullptr;
    SpinBoxIgnoreScroll *denominatorSpin = nullptr;
    bool updatingControls = false;
    const char *propertyName = nullptr;
    obs_data_t *settingsData = nullptr;
    QLabel *rowLabel = nullptr;
};

// Builds the editor for a property; warning is set when the current rate
// (or option) was found on no page.
VexaFrameRatePropertyWidget *buildFrameRateWidget(obs_property_t *property, bool &warning, const char *optionName,
                                                  const media_frames_per_second *currentRate,
                                                  std::vector<FrameRateRange> ranges);

// Stores the rate or option chosen in the widget; false when nothing changed.
bool writeFrameRate(QWidget *control, const char *name, obs_data_t *settings);
