/*
 * Builds the editor for a frame-rate setting, keeps its labels current and writes the user's
 * choice back into the settings. buildFrameRateWidget fills one stack page per mode and opens the
 * one that fits the current option or rate. writeFrameRate takes the tag of the selected mode,
 * reads that page, stores the result if it differs, then copies a rate to the other rate page and
 * refreshes the labels. The tag kinds 0, 1 and 2 equal the page indexes in the stack. The builder
 * leaves settingsData, propertyName and rowLabel null, and refreshLabels copes with that.
 */
#include "VexaFrameRatePropertyWidget.h"

#include "widgets/BaseComboBox.h"
#include "widgets/SliderIgnoreScroll.h"
#include "widgets/UiText.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>

namespace {

// Keeps a value and its "ms" together, so that a label can't break the line between them.
const QString kNoBreakSpace = QString(QChar(0x00A0));

double fpsOf(const media_frames_per_second &rate)
{
    return media_frames_per_second_to_fps(rate);
}

// Seconds per frame, the inverse of fpsOf: 50/1 gives 0.02. A 0/0 rate gives NaN, which the range
// checks below rely on to fail.
double intervalOf(const media_frames_per_second &rate)
{
    return media_frames_per_second_to_frame_interval(rate);
}

// Precision -1 means Qt's default of six significant digits, so 60000/1001 appears as 59.9401.
QString number(double value)
{
    return QString("%1").arg(value, 0, 'g', -1);
}

// The rate is kept as an exact ratio, because names such as 59.94 are rounded: 60000/1001 is
// 59.94006.
struct CommonRate {
    const char *name;
    uint32_t numerator, denominator;
};

// Must stay in descending order: commonRateEntries appends in this order, and insertRangeEnd finds
// its place by it.
const CommonRate commonFrameRates[] = {
    {"60", 60, 1},     {"59.94", 60000, 1001}, {"50", 50, 1},       {"48", 48, 1}, {"30", 30, 1},
    {"29.97", 30000, 1001}, {"25", 25, 1},     {"24", 24, 1},       {"23.976", 24000, 1001},
};

// A range end joins the list unless a rate within 0.01 fps is there already;
// the list stays in descending order.
void insertRangeEnd(std::vector<std::pair<QString, media_frames_per_second>> &list,
                    const media_frames_per_second &value)
{
    const double fps = fpsOf(value);
    for (auto it = list.begin(); it != list.end(); ++it) {
        const double here = fpsOf(it->second);
        if (std::fabs(here - fps) < 0.01)
            return;
        // Larger rates come first, so the first entry not above the new one marks its place: 40
        // goes into 60, 48, 30 just before 30.
        if (here > fps)
            continue;
        list.insert(it, {QString(), value});
        // The insertion invalidates the iterator, so the loop must not go on.
        return;
    }
    list.push_back({QString(), value});
}

// What a settings item holds. The option is borrowed from the item, not copied, so its text has to
// be compared before the item is written or released.
struct StoredRate {
    const char *option = nullptr;
    media_frames_per_second rate = {};
    bool hasRate = false;
};

// With autoselect, a valid automatically selected rate wins over the stored one; otherwise only
// the stored rate counts. Invalid rates leave hasRate false, and a null item gives an empty
// result.
StoredRate readStored(obs_data_item_t *item, bool autoselect)
{
    StoredRate stored;
    if (!item)
        return stored;
    const char *option = nullptr;
    media_frames_per_second rate = {};
    if (autoselect && obs_data_item_get_autoselect_frames_per_second(item, &rate, nullptr) &&
        media_frames_per_second_is_valid(rate)) {
        stored.rate = rate;
        stored.hasRate = true;
    } else if (obs_data_item_get_frames_per_second(item, &rate, nullptr) && media_frames_per_second_is_valid(rate)) {
        stored.rate = rate;
        stored.hasRate = true;
    }
    // Read separately from the rate, because an option is stored together with a 0/0 rate that
    // fails the validity check above.
    if (obs_data_item_get_frames_per_second(item, nullptr, &option) && option && *option)
        stored.option = option;
    return stored;
}

// Sets found only when the current rate is listed and never clears it, so the caller has to pass
// it in as false.
QWidget *buildSimplePage(VexaFrameRatePropertyWidget *w, const media_frames_per_second *current, bool &found)
{
    auto *page = new QWidget;
    page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    w->fpsCombo = new BaseComboBox(page);
    // The blank first entry stands for "no common rate"; selectSimpleRate falls back to index 0
    // and needs it there.
    w->fpsCombo->addItem(QString(), QVariant::fromValue(makeFps(0, 0)));
    for (const auto &entry : commonRateEntries(w->ranges)) {
        const QString text = entry.first.isEmpty() ? number(fpsOf(entry.second)) : entry.first;
        w->fpsCombo->addItem(text, QVariant::fromValue(entry.second));
        if (current && sameFps(*current, entry.second)) {
            w->fpsCombo->setCurrentIndex(w->fpsCombo->count() - 1);
            found = true;
        }
    }
    layout->addWidget(w->fpsCombo, 0, Qt::AlignTop);
    return page;
}

// Offers the ranges and a free numerator and denominator. As on the simple page, found is only
// ever set to true.
QWidget *buildRationalPage(VexaFrameRatePropertyWidget *w, const media_frames_per_second *current, bool &found)
{
    auto *page = new QWidget;
    page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *layout = new QFormLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    w->rangeCombo = new BaseComboBox(page);
    for (size_t i = 0; i < w->ranges.size(); ++i) {
        const FrameRateRange &range = w->ranges[i];
        // The item data is the index into w->ranges, which refreshRangeLabels and
        // selectRationalRate use to find the range again.
        w->rangeCombo->addItem(QString("%1 - %2").arg(number(fpsOf(range.first)), number(fpsOf(range.second))),
                               QVariant::fromValue(quint64(i)));
        if (current && matchesRange(*current, range)) {
            // There is no break, so among overlapping ranges the last one that contains the rate
            // stays selected.
            w->rangeCombo->setCurrentIndex(int(i));
            found = true;
        }
    }
    layout->addRow(new QLabel(uiText("Basic.PropertiesView.FPS.ValidFPSRanges"), page), w->rangeCombo);
    w->numeratorSpin = new SpinBoxIgnoreScroll(page);
    w->denominatorSpin = new SpinBoxIgnoreScroll(page);
    // The upper limit is the largest int, the type a spin box holds. Zero has to be allowed, since
    // selectRationalRate shows a missing rate as 0/0.
    for (SpinBoxIgnoreScroll *spin : {w->numeratorSpin, w->denominatorSpin})
        spin->setRange(0, 2147483647);
    if (current) {
        w->numeratorSpin->setValue(int(current->numerator));
        w->denominatorSpin->setValue(int(current->denominator));
    }
    layout->addRow(new QLabel(uiText("Basic.Settings.Video.Numerator"), page), w->numeratorSpin);
    layout->addRow(new QLabel(uiText("Basic.Settings.Video.Denominator"), page), w->denominatorSpin);
    return page;
}

} // namespace

media_frames_per_second makeFps(uint32_t numerator, uint32_t denominator)
{
    media_frames_per_second fps;
    fps.numerator = numerator;
    fps.denominator = denominator;
    return fps;
}

// Compares the terms, not the speed: 60/1 and 120/2 count as different. A current rate of 120/2 is
// therefore not found on the simple page and opens the rational page if a range contains it.
bool sameFps(const media_frames_per_second &a, const media_frames_per_second &b)
{
    return a.numerator == b.numerator && a.denominator == b.denominator;
}

bool matchesRange(const media_frames_per_second &rate, const FrameRateRange &range)
{
    // A range runs from its lowest to its highest rate, so the ends swap when turned into
    // intervals. For 30/1 to 60/1, a rate of 50/1 passes because 0.0167 <= 0.02 <= 0.0333.
    const double interval = intervalOf(rate);
    const double shortest = intervalOf(range.second);
    const double longest = intervalOf(range.first);
    // Comparisons with NaN (an undefined interval) are false.
    return shortest <= interval && interval <= longest;
}

// A rate inside a range is returned unchanged at once. A near end is only remembered while the
// search goes on, since a later range may contain the rate itself; among several near ends the
// last one wins. match may be null and is left untouched when nothing fits.
bool matchesRanges(const media_frames_per_second &rate, const std::vector<FrameRateRange> &ranges, bool exact,
                   media_frames_per_second *match)
{
    const double interval = intervalOf(rate);
    const double tolerance = interval * 0.00001;
    bool result = false;
    for (const FrameRateRange &range : ranges) {
        if (matchesRange(rate, range)) {
            if (match)
                *match = rate;
            return true;
        }
        if (exact)
            continue;
        // Measures the distance between intervals, not rates. The tolerance scales with the rate's
        // own interval, about 0.00000017 seconds at 60 fps.
        auto near = [&](const media_frames_per_second &end) {
            const double distance = std::fabs(intervalOf(end) - interval);
            return std::isfinite(distance) && distance < tolerance;
        };
        if (near(range.second)) {
            if (match)
                *match = range.second;
            result = true;
        } else if (near(range.first)) {
            if (match)
                *match = range.first;
            result = true;
        }
    }
    return result;
}

// Lists the common rates the ranges allow, then adds the range ends that are missing. For a single
// range of 15/1 to 60/1 all nine common rates fit, 60 is already there, and 15 is appended without
// a name.
std::vector<std::pair<QString, media_frames_per_second>> commonRateEntries(const std::vector<FrameRateRange> &ranges)
{
    std::vector<std::pair<QString, media_frames_per_second>> list;
    for (const CommonRate &common : commonFrameRates) {
        media_frames_per_second match = {};
        // The matched rate is listed instead of the common one, so the entry stays within the
        // range. If a range ends at 5994/100, then 60000/1001 lies just above it, and the entry
        // named 59.94 carries 5994/100.
        if (matchesRanges(makeFps(common.numerator, common.denominator), ranges, false, &match))
            list.push_back({QString::fromLatin1(common.name), match});
    }
    for (const FrameRateRange &range : ranges) {
        insertRangeEnd(list, range.first);
        insertRangeEnd(list, range.second);
    }
    return list;
}

// The widget is returned without a parent, so the caller has to take ownership. warning is only
// ever set to true and must be initialised by the caller.
VexaFrameRatePropertyWidget *buildFrameRateWidget(obs_property_t *property, bool &warning, const char *optionName,
                                                  const media_frames_per_second *currentRate,
                                                  std::vector<FrameRateRange> ranges)
{
    auto *w = new VexaFrameRatePropertyWidget;
    // Has to come before the pages are built, as both read their entries from w->ranges.
    w->ranges = std::move(ranges);
    auto *layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);

    w->modeCombo = new BaseComboBox(w);
    // These two entries must stay first, because their combo indexes double as page indexes below.
    // Named options follow a separator, so they are recognised by their tag and not by position.
    w->modeCombo->addItem(uiText("Basic.PropertiesView.FPS.Simple"), QVariant::fromValue(frame_rate_tag{0, nullptr}));
    w->modeCombo->addItem(uiText("Basic.PropertiesView.FPS.Rational"),
                          QVariant::fromValue(frame_rate_tag{1, nullptr}));
    w->modeCombo->setToolTip(QString::fromUtf8(obs_property_long_description(property)));
    bool optionFound = false;
    const size_t options = obs_property_frame_rate_options_count(property);
    if (options)
        w->modeCombo->insertSeparator(w->modeCombo->count());
    for (size_t i = 0; i < options; ++i) {
        const char *name = obs_property_frame_rate_option_name(property, i);
        const char *description = obs_property_frame_rate_option_description(property, i);
        // The tag keeps the property's name pointer without copying it, so that string must
        // outlive the widget's use of it.
        w->modeCombo->addItem(QString::fromUtf8(description), QVariant::fromValue(frame_rate_tag{2, name}));
        if (name && optionName && std::strcmp(name, optionName) == 0) {
            w->modeCombo->setCurrentIndex(w->modeCombo->count() - 1);
            optionFound = true;
        }
    }
    layout->addWidget(w->modeCombo, 0, Qt::AlignTop);

    w->modeStack = new QStackedWidget(w);
    // A named option takes precedence over the simple page, and that over the rational page. Both
    // pages are still built and preselected from the current rate, even when not shown.
    bool matched = optionFound;
    bool found = false;
    w->modeStack->addWidget(buildSimplePage(w, currentRate, found));
    if (!matched && found) {
        matched = true;
        w->modeStack->setCurrentIndex(0);
        w->modeCombo->setCurrentIndex(0);
    }
    // Reset because the next page only sets the flag; a leftover true would look like a match
    // there.
    found = false;
    w->modeStack->addWidget(buildRationalPage(w, currentRate, found));
    if (!matched && found) {
        matched = true;
        w->modeStack->setCurrentIndex(1);
        w->modeCombo->setCurrentIndex(1);
    }
    // Named options have nothing to edit, but the empty page is needed to give them stack index 2.
    w->modeStack->addWidget(new QWidget);
    if (optionFound) {
        w->modeStack->setCurrentIndex(2);
    } else if (!matched) {
        // An unmatched rate opens the rational page, whose spin boxes can show it; without a rate,
        // the simple page opens on its blank entry.
        const int page = currentRate ? 1 : 0;
        w->modeStack->setCurrentIndex(page);
        w->modeCombo->setCurrentIndex(page);
        warning = true;
    }
    layout->addWidget(w->modeStack, 0, Qt::AlignTop);

    w->labelsPanel = new QWidget(w);
    w->labelsPanel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *labels = new QVBoxLayout(w->labelsPanel);
    labels->setContentsMargins(0, 0, 0, 0);
    // These texts are placeholders until the refresh methods replace them or hide the labels.
    w->fpsLabel = new QLabel(QStringLiteral("FPS: 22"), w->labelsPanel);
    w->intervalLabel = new QLabel(QStringLiteral("Frame Interval: 0.123") + kNoBreakSpace + "ms", w->labelsPanel);
    w->minLabel = new QLabel(QStringLiteral("Min FPS: 1/1"), w->labelsPanel);
    w->maxLabel = new QLabel(QStringLiteral("Max FPS: 2/1"), w->labelsPanel);
    for (QLabel *label : {w->minLabel, w->maxLabel}) {
        label->setVisible(false);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    for (QLabel *label : {w->fpsLabel, w->intervalLabel, w->minLabel, w->maxLabel})
        labels->addWidget(label);
    layout->addWidget(w->labelsPanel, 0, Qt::AlignTop);
    return w;
}

// The limits appear only in rational mode and only when the range index is valid; any other state,
// including combos not yet created, hides both labels.
void VexaFrameRatePropertyWidget::refreshRangeLabels()
{
    const QVariant mode = modeCombo ? modeCombo->currentData() : QVariant();
    const QVariant index = rangeCombo ? rangeCombo->currentData() : QVariant();
    const bool rational = mode.canConvert<frame_rate_tag>() && mode.value<frame_rate_tag>().kind == 1;
    if (rational && index.isValid() && index.toULongLong() < ranges.size()) {
        const FrameRateRange &range = ranges[size_t(index.toULongLong())];
        minLabel->setText(QString("Min FPS: %1/%2").arg(range.first.numerator).arg(range.first.denominator));
        maxLabel->setText(QString("Max FPS: %1/%2").arg(range.second.numerator).arg(range.second.denominator));
        minLabel->setVisible(true);
        maxLabel->setVisible(true);
    } else {
        minLabel->setVisible(false);
        maxLabel->setVisible(false);
    }
}

void VexaFrameRatePropertyWidget::refreshLabels()
{
    refreshRangeLabels();
    obs_data_item_t *item = settingsData && propertyName ? obs_data_item_byname(settingsData, propertyName) : nullptr;
    // Autoselect is on here, so the labels show the automatically selected rate when there is one.
    const StoredRate stored = readStored(item, true);
    obs_data_item_release(&item);
    if (stored.hasRate) {
        fpsLabel->setVisible(true);
        intervalLabel->setVisible(true);
        if (rowLabel) {
            // A named option is accepted whatever the ranges say. A plain rate must lie strictly
            // within a range, without the tolerance used for the common list.
            const bool fits = stored.option || matchesRanges(stored.rate, ranges, true, nullptr);
            rowLabel->setStyleSheet(fits ? QString() : QStringLiteral("QLabel { color: red; }"));
        }
        fpsLabel->setText(QString("FPS: %1").arg(number(fpsOf(stored.rate))));
        intervalLabel->setText(QString("Frame Interval: %1").arg(number(intervalOf(stored.rate) * 1000.0)) +
                               kNoBreakSpace + "ms");
    } else {
        fpsLabel->setVisible(false);
        intervalLabel->setVisible(false);
        if (!stored.option && rowLabel)
            rowLabel->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
    }
}

// Mirrors a rate onto the rational page. The first range containing it is selected; if none does,
// the range selection stays and only the numbers change. A null or invalid rate shows as 0/0.
void VexaFrameRatePropertyWidget::selectRationalRate(const media_frames_per_second *rate)
{
    if (rate && media_frames_per_second_is_valid(*rate)) {
        for (int i = 0; i < rangeCombo->count(); ++i) {
            const quint64 index = rangeCombo->itemData(i).toULongLong();
            if (index < ranges.size() && matchesRange(*rate, ranges[size_t(index)])) {
                rangeCombo->setCurrentIndex(i);
                break;
            }
        }
        numeratorSpin->setValue(int(rate->numerator));
        denominatorSpin->setValue(int(rate->denominator));
    } else {
        numeratorSpin->setValue(0);
        denominatorSpin->setValue(0);
    }
}

// Mirrors a rate onto the simple page. The terms must be equal, so 120/2 selects the blank entry
// even when 60 is listed.
void VexaFrameRatePropertyWidget::selectSimpleRate(const media_frames_per_second *rate)
{
    if (rate && media_frames_per_second_is_valid(*rate)) {
        for (int i = 0; i < fpsCombo->count(); ++i) {
            const QVariant data = fpsCombo->itemData(i);
            if (data.canConvert<media_frames_per_second>() && sameFps(data.value<media_frames_per_second>(), *rate)) {
                fpsCombo->setCurrentIndex(i);
                return;
            }
        }
    }
    fpsCombo->setCurrentIndex(0);
}

bool writeFrameRate(QWidget *control, const char *name, obs_data_t *settings)
{
    auto *w = qobject_cast<VexaFrameRatePropertyWidget *>(control);
    if (!w)
        return false;
    const QVariant modeData = w->modeCombo->currentData();
    // Entries without a tag, such as the separator, carry no mode, so nothing is written.
    if (!modeData.canConvert<frame_rate_tag>())
        return false;
    const frame_rate_tag tag = modeData.value<frame_rate_tag>();

    // Raises updatingControls while the other page's controls are changed below, so that code
    // reacting to their signals can tell this from user input. The destructor clears it on every
    // way out.
    struct Updating {
        VexaFrameRatePropertyWidget *w;
        explicit Updating(VexaFrameRatePropertyWidget *w) : w(w) { w->updatingControls = true; }
        ~Updating() { w->updatingControls = false; }
    } updating(w);

    // Creates an item under this name when the user has set none, so that the lookup below has
    // something to write into.
    if (!obs_data_has_user_value(settings, name))
        obs_data_set_obj(settings, name, nullptr);
    obs_data_item_t *item = obs_data_item_byname(settings, name);
    // Autoselect is off, so the choice is compared with the stored rate and not with an automatic
    // one.
    const StoredRate stored = readStored(item, false);
    bool written = false;

    if (tag.kind == 0) {
        const QVariant data = w->fpsCombo->currentData();
        if (data.canConvert<media_frames_per_second>()) {
            const media_frames_per_second rate = data.value<media_frames_per_second>();
            if (!(stored.hasRate && sameFps(stored.rate, rate))) {
                // The setter takes the address of item because storing can reallocate it; the
                // release at the end must use the updated pointer.
                obs_data_item_set_frames_per_second(&item, rate, nullptr);
                w->selectRationalRate(&rate);
                written = true;
            }
        }
    } else if (tag.kind == 1) {
        const media_frames_per_second rate =
            makeFps(uint32_t(w->numeratorSpin->value()), uint32_t(w->denominatorSpin->value()));
        // An invalid pair such as 30/0 always counts as a change: it is stored, and the simple
        // page goes to its blank entry.
        if (!(stored.hasRate && media_frames_per_second_is_valid(rate) && sameFps(stored.rate, rate))) {
            obs_data_item_set_frames_per_second(&item, rate, nullptr);
            w->selectSimpleRate(&rate);
            written = true;
        }
    } else if (tag.kind == 2) {
        if (!(tag.optionName && stored.option && std::strcmp(tag.optionName, stored.option) == 0)) {
            // The 0/0 rate marks the rate as unset, so that readStored reports the option alone.
            obs_data_item_set_frames_per_second(&item, makeFps(0, 0), tag.optionName);
            written = true;
        }
    }
    if (written)
        w->refreshLabels();
    obs_data_item_release(&item);
    return written;
}
