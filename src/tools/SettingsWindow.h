#pragma once

#include "widgets/BaseWindow.h"

#include <QListWidget>
#include <QStringList>

class BaseComboBox;
class IniConfig;
class IClassEngine;
class QAbstractButton;
class QButtonGroup;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QStackedWidget;

// One row of the settings page list: a highlight mark and the page's name,
// both carrying the "selected" property for the style sheet.
class OptionsListItemWidget : public QWidget {
    Q_OBJECT

public:
    explicit OptionsListItemWidget(QString text, QWidget *parent = nullptr);

public slots:
    void setSelected(bool select);

private:
    QLabel *label = nullptr;
    QWidget *highlightedMark = nullptr;
};

// The settings page list. Dragging with the left button held never changes
// the current page.
class OptionsList : public QListWidget {
    Q_OBJECT

public:
    explicit OptionsList(QWidget *parent = nullptr);

public slots:
    QListWidgetItem *addOption(QString text);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool leftButtonDown = false;
};

// The studio's settings: language ("global.ini"), output video quality and
// recording ("basic.ini" of the class window), and the program's version.
// OK writes and applies, Cancel only closes. While the class streams or
// records, the video and recording settings are read-only.
class SettingsWindow : public BaseWindow {
    Q_OBJECT

public:
    explicit SettingsWindow(QWidget *parent = nullptr);

    // The width that belongs to an output height, 0 for none.
    static unsigned widthForHeight(unsigned height);

protected slots:
    void fhdRadioButtonToggled(bool checked);
    void hdRadioButtonToggled(bool checked);
    void sdRadioButtonToggled(bool checked);
    void customRadioButtonToggled(bool checked);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *createGeneralPage();
    QWidget *createVideoPage();
    QWidget *createOutputPage();
    QWidget *createAboutPage();
    void saveGeneral();
    void saveVideo();
    void saveOutput();
    void applyToEngine();
    void switchPage(int row);
    void onButtonBoxClicked(QAbstractButton *button);
    void browseRecordPath();
    // The standard quality at the given frame rate, written and checked.
    void applySdDefaults(unsigned fps);

    // The open class window's engine, or null.
    IClassEngine *classEngine() const;
    IniConfig *basicConfig() const;
    bool outputActive() const;
    // Runs one step; a failure is noted for the teacher, never thrown.
    template <typename Step> void attempt(Step step);
    void showFailures();

    OptionsList *optionsList = nullptr;
    QStackedWidget *stackedWidget = nullptr;
    BaseComboBox *languageComboBox = nullptr;
    QRadioButton *fhdRadioButton = nullptr;
    QRadioButton *hdRadioButton = nullptr;
    QRadioButton *sdRadioButton = nullptr;
    QRadioButton *customRadioButton = nullptr;
    QButtonGroup *qualityGroup = nullptr;
    BaseComboBox *resolutionComboBox = nullptr;
    BaseComboBox *bitrateComboBox = nullptr;
    BaseComboBox *fpsComboBox = nullptr;
    BaseComboBox *recordFormatComboBox = nullptr;
    QLineEdit *recordPathEdit = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    QStringList failures;
};
