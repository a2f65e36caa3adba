/*
 * Builds a dialog with four pages, fills them from the global and the class window's settings and
 * writes them back on OK. All pages are created in the constructor, which also repairs missing or
 * unknown video and recording values at once. Loading the video and output pages and saving run
 * inside attempt(), which gathers messages in failures; showFailures displays them together once
 * the window is up or after OK. While an output runs, the video and output pages are locked and
 * their save methods return without writing.
 */
#include "SettingsWindow.h"

#include "app/UpdateCheck.h"
#include "app/ZentaApp.h"
#include "scene/IClassEngine.h"
#include "widgets/IClassWindow.h"
#include "app/LocaleQText.h"
#include "scene/BasicOutputHandler.h"
#include "widgets/BaseComboBox.h"
#include "widgets/QtWrappers.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTemporaryFile>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <initializer_list>

namespace {

// The data is the number that gets stored: a height, a bitrate or a frame rate. The text is UTF-8.
struct ComboItem {
    const char *text;
    int data;
    bool recommended = false;
};

// Replaces the whole list, so the earlier selection is gone and the caller sets the index it wants
// afterwards. The recommended mark changes only the text; the data stays the bare number.
void fillComboBox(BaseComboBox *box, std::initializer_list<ComboItem> items)
{
    box->clear();
    for (const ComboItem &item : items)
        box->addItem(item.recommended ? localeQText("SettingsWindow.Video.Recommended").arg(QString::fromUtf8(item.text))
                                      : QString::fromUtf8(item.text),
                     item.data);
}

// Compares as 64-bit numbers because the entries hold int while the settings give unsigned.
// Returns -1 when nothing matches, which leaves the box without a selection: a stored bitrate of
// 2500 is in none of the lists and shows as empty.
int indexOfData(const BaseComboBox *box, qlonglong value)
{
    for (int i = 0; i < box->count(); ++i) {
        if (box->itemData(i).toLongLong() == value)
            return i;
    }
    return -1;
}

// No selection reads as 0, a value none of the lists contains; saveVideo relies on that to refuse
// incomplete settings.
unsigned currentValue(const BaseComboBox *box)
{
    return box->currentIndex() < 0 ? 0u : box->currentData().toUInt();
}

QLabel *rowLabel(const char *key)
{
    auto *label = new QLabel(localeQText(key));
    label->setFixedHeight(34);
    label->setMinimumWidth(100);
    return label;
}

BaseComboBox *rowComboBox()
{
    auto *box = new BaseComboBox;
    box->setMinimumWidth(360);
    box->setFixedHeight(34);
    return box;
}

QFormLayout *pageForm()
{
    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(20);
    return form;
}

// A page: the form on top, room below it.
QWidget *pageWith(QFormLayout *form, QLabel *note = nullptr)
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(form);
    if (note) {
        layout->addSpacing(20);
        layout->addWidget(note);
    }
    layout->addStretch();
    return page;
}

QLabel *lockedNote()
{
    auto *note = new QLabel(localeQText("SettingsWindow.LockedWhileLive"));
    note->setObjectName(QStringLiteral("lockedNote"));
    note->setWordWrap(true);
    return note;
}

// Tries to create a real file rather than reading permission flags. QTemporaryFile replaces the
// XXXXXX with a unique name and removes the file when probe goes out of scope, so the folder is
// left as it was.
bool folderWritable(const QString &folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/.zenta-write-check-XXXXXX"));
    return probe.open();
}

// A failed save arrives as an exception, so callers run it inside attempt() or, like saveGeneral,
// undo their change and pass the exception on.
void saveConfig(IniConfig &config)
{
    config.save("tmp", "");
}

} // namespace

// ---- page list ------------------------------------------------------------------------

OptionsListItemWidget::OptionsListItemWidget(QString text, QWidget *parent) : QWidget(parent)
{
    label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("label"));
    label->setProperty("selected", false);
    highlightedMark = new QWidget(this);
    highlightedMark->setObjectName(QStringLiteral("highlightedMark"));
    highlightedMark->setFixedSize(4, 16);
    highlightedMark->setProperty("selected", false);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(highlightedMark);
    layout->addWidget(label);
}

// Qt does not apply style sheet rules again when a property they test changes. Unpolishing and
// polishing makes both widgets take the look for the new value.
void OptionsListItemWidget::setSelected(bool select)
{
    for (QWidget *widget : {static_cast<QWidget *>(label), highlightedMark}) {
        widget->setProperty("selected", select);
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
}

// Keeps the row widgets in step with the list's current item. Either pointer can be null: previous
// at the first selection, current when no row is left.
OptionsList::OptionsList(QWidget *parent) : QListWidget(parent)
{
    connect(this, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *current, QListWidgetItem *previous) {
        if (auto *widget = previous ? qobject_cast<OptionsListItemWidget *>(itemWidget(previous)) : nullptr)
            widget->setSelected(false);
        if (auto *widget = current ? qobject_cast<OptionsListItemWidget *>(itemWidget(current)) : nullptr)
            widget->setSelected(true);
    });
}

// The row takes the list's width at this moment and does not follow later changes, so the width
// must be set before options are added; SettingsWindow fixes it at 180 first. The item has to be
// in the list before setItemWidget() can attach the widget to it.
QListWidgetItem *OptionsList::addOption(QString text)
{
    auto *item = new QListWidgetItem;
    auto *widget = new OptionsListItemWidget(text);
    widget->setFixedSize(width(), 45);
    item->setSizeHint(widget->size());
    addItem(item);
    setItemWidget(item, widget);
    return item;
}

void OptionsList::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        leftButtonDown = true;
    QListWidget::mousePressEvent(event);
}

void OptionsList::mouseMoveEvent(QMouseEvent *event)
{
    // A list view changes its current row when the pointer is dragged with the button down.
    // Dropping these moves keeps a drag across the list from flicking through the pages.
    if (leftButtonDown)
        return;
    QListWidget::mouseMoveEvent(event);
}

void OptionsList::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        leftButtonDown = false;
    QListWidget::mouseReleaseEvent(event);
}

// ---- window ---------------------------------------------------------------------------

unsigned SettingsWindow::widthForHeight(unsigned height)
{
    // Only the height is kept as entry data, so each height offered in a list needs its width
    // here. Others give 0, which saveVideo refuses: 720 gives 1280, 768 gives 0.
    switch (height) {
    case 1080: return 1920;
    case 900: return 1600;
    case 720: return 1280;
    case 540: return 960;
    default: return 0;
    }
}

SettingsWindow::SettingsWindow(QWidget *parent) : BaseWindow(parent, Qt::Dialog)
{
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_TranslucentBackground);
    setTitle(localeQText("SettingsWindow.Title"));
    setMinimumHeight(500);
    setResizeable(false);
    setPinnedButtonVisible(false);
    setMinimizeButtonVisible(false);
    setMaximizeButtonVisible(false);

    optionsList = new OptionsList;
    optionsList->setObjectName(QStringLiteral("optionsList"));
    optionsList->setFixedWidth(180);
    optionsList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    optionsList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (const char *key : {"SettingsWindow.General", "SettingsWindow.Video", "SettingsWindow.Output",
                            "SettingsWindow.About"})
        optionsList->addOption(localeQText(key));
    // Selected before currentRowChanged is connected, so switchPage does not run while
    // stackedWidget is still to be created. The first page is set directly below.
    optionsList->setCurrentRow(0);

    stackedWidget = new QStackedWidget;
    stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
    // The pages follow the order of the option rows, because switchPage uses the row number as the
    // page index. A new page needs its row at the same position.
    stackedWidget->addWidget(createGeneralPage());
    stackedWidget->addWidget(createVideoPage());
    stackedWidget->addWidget(createOutputPage());
    stackedWidget->addWidget(createAboutPage());
    stackedWidget->setCurrentIndex(0);

    connect(optionsList, &QListWidget::currentRowChanged, this, &SettingsWindow::switchPage);

    buttonBox = new QDialogButtonBox;
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->layout()->setSpacing(10);
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // One slot serves both buttons and tells them apart by role, so it does not depend on their
    // texts or object names.
    connect(buttonBox, &QDialogButtonBox::clicked, this, &SettingsWindow::onButtonBoxClicked);
    QPushButton *ok = buttonBox->button(QDialogButtonBox::Ok);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setFixedSize(76, 34);
    ok->setText(localeQText("OK"));
    ok->setIcon(QIcon());
    QPushButton *cancel = buttonBox->button(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setFixedSize(76, 34);
    cancel->setText(localeQText("Cancel"));
    cancel->setIcon(QIcon());

    auto *right = new QVBoxLayout;
    right->setContentsMargins(30, 20, 30, 20);
    right->setSpacing(20);
    right->addWidget(stackedWidget);
    right->addWidget(buttonBox);
    auto *body = new QHBoxLayout(centralWidget());
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(optionsList);
    body->addLayout(right);
}

// A cast across to another interface of the same object. It gives null when there is no class
// window or the window is not an engine.
IClassEngine *SettingsWindow::classEngine() const
{
    return dynamic_cast<IClassEngine *>(currentClassWindow());
}

// Null without a class window or without an open settings handle. The video and output pages then
// show no stored values and stay disabled.
IniConfig *SettingsWindow::basicConfig() const
{
    IClassWindow *main = currentClassWindow();
    return main && main->windowSettings().handle ? &main->windowSettings() : nullptr;
}

// Evaluated again at each use and not remembered, so the save methods notice an output that
// started after the pages were built. No engine or no output handler counts as not running.
bool SettingsWindow::outputActive() const
{
    IClassEngine *main = classEngine();
    return main && main->outputHandler() && main->outputHandler()->anyRunning();
}

// Turns an exception from one step into an entry in failures, so the steps after it still run.
// Nothing is shown here; showFailures has to be called later.
template <typename Step> void SettingsWindow::attempt(Step step)
{
    try {
        step();
    } catch (const FileError &error) {
        // The teacher reads where and why, not the library's words.
        qWarning("Settings: %s", error.what());
        failures << QString::fromStdString(teacherText(error));
    } catch (const std::exception &error) {
        qWarning("Settings: %s", error.what());
        failures << QString::fromUtf8(error.what());
    }
}

void SettingsWindow::showFailures()
{
    if (failures.isEmpty())
        return;
    // open() returns at once and the box deletes itself when closed. The list is cleared as soon
    // as its text is in the box, so that the next OK is judged by its own failures only.
    auto *box = new QMessageBox(QMessageBox::Warning, localeQText("SettingsWindow.Title"),
                                localeQText("SettingsWindow.SaveFailed") + QStringLiteral("\n\n") +
                                    failures.join(QLatin1Char('\n')),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("settingsFailureBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    failures.clear();
    box->open();
}

void SettingsWindow::showEvent(QShowEvent *event)
{
    BaseWindow::showEvent(event);
    // What went wrong while the pages were built (a repaired value that could
    // not be saved) is shown once the window is up.
    if (!failures.isEmpty())
        QTimer::singleShot(0, this, &SettingsWindow::showFailures);
}

// ---- General --------------------------------------------------------------------------

QWidget *SettingsWindow::createGeneralPage()
{
    languageComboBox = rowComboBox();
    languageComboBox->setObjectName(QStringLiteral("languageComboBox"));
    // Each entry shows the language's own name and carries the code that is stored. A stored code
    // missing from this list leaves the box on the entry it already shows.
    languageComboBox->addItem(QStringLiteral("简体中文"), QStringLiteral("zh-CN"));
    languageComboBox->addItem(QStringLiteral("繁體中文"), QStringLiteral("zh-TW"));
    languageComboBox->addItem(QStringLiteral("English"), QStringLiteral("en-US"));
    if (ZentaApp *app = zentaApp(); app && app->globalConfig.handle) {
        const QString language =
            QString::fromStdString(app->globalConfig.get<std::string>("General", "Language"));
        const int index = languageComboBox->findData(language);
        if (index >= 0)
            languageComboBox->setCurrentIndex(index);
    }
    QFormLayout *form = pageForm();
    form->addRow(rowLabel("SettingsWindow.General.Language"), languageComboBox);
    // The windows are built in one language; another one shows from the next start.
    auto *note = new QLabel(localeQText("SettingsWindow.General.LanguageNextStart"));
    note->setObjectName(QStringLiteral("languageNote"));
    note->setWordWrap(true);
    return pageWith(form, note);
}

void SettingsWindow::saveGeneral()
{
    ZentaApp *app = zentaApp();
    if (!app || !app->globalConfig.handle)
        return;
    // The comparison is with the value in memory, so an unchanged language writes nothing. This is
    // also why the old value has to return after a failed save: the next OK would otherwise find
    // both equal and skip the write.
    const std::string chosen = languageComboBox->currentData().toString().toStdString();
    const std::string previous = app->globalConfig.get<std::string>("General", "Language");
    if (previous == chosen)
        return;
    // Texts are looked up once at start: the new language shows from the
    // next start.
    app->globalConfig.set("General", "Language", chosen);
    try {
        saveConfig(app->globalConfig);
    } catch (...) {
        // Not in the file: another OK must try again.
        app->globalConfig.set("General", "Language", previous);
        throw;
    }
}

// ---- Video ----------------------------------------------------------------------------

QWidget *SettingsWindow::createVideoPage()
{
    QFormLayout *form = pageForm();

    // toggled is sent by the button that goes off as well as by the one that goes on, and the
    // slots ignore the flag. In an exclusive group the old button goes off first, so the lists
    // filled by the new button's slot are the ones that stay.
    fhdRadioButton = new QRadioButton(localeQText("SettingsWindow.Video.FHD"));
    fhdRadioButton->setObjectName(QStringLiteral("fhdRadioButton"));
    connect(fhdRadioButton, &QRadioButton::toggled, this, &SettingsWindow::fhdRadioButtonToggled);
    hdRadioButton = new QRadioButton(localeQText("SettingsWindow.Video.HD"));
    hdRadioButton->setObjectName(QStringLiteral("hdRadioButton"));
    connect(hdRadioButton, &QRadioButton::toggled, this, &SettingsWindow::hdRadioButtonToggled);
    sdRadioButton = new QRadioButton(localeQText("SettingsWindow.Video.SD"));
    sdRadioButton->setObjectName(QStringLiteral("sdRadioButton"));
    connect(sdRadioButton, &QRadioButton::toggled, this, &SettingsWindow::sdRadioButtonToggled);
    customRadioButton = new QRadioButton(localeQText("SettingsWindow.Video.Custom"));
    customRadioButton->setObjectName(QStringLiteral("customRadioButton"));
    connect(customRadioButton, &QRadioButton::toggled, this, &SettingsWindow::customRadioButtonToggled);
    // As tall as the rows below it, so that the buttons sit level with their label.
    auto *radioRow = new QWidget;
    radioRow->setFixedHeight(34);
    auto *radios = new QHBoxLayout(radioRow);
    radios->setContentsMargins(0, 0, 0, 0);
    radios->setSpacing(0);
    for (QRadioButton *button : {fhdRadioButton, hdRadioButton, sdRadioButton, customRadioButton})
        radios->addWidget(button);
    qualityGroup = new QButtonGroup(this);
    qualityGroup->setExclusive(true);
    // The ids are the numbers stored as the quality, with 0 for custom, so saveVideo can write
    // checkedId() as it is.
    qualityGroup->addButton(fhdRadioButton, 3);
    qualityGroup->addButton(hdRadioButton, 2);
    qualityGroup->addButton(sdRadioButton, 1);
    qualityGroup->addButton(customRadioButton, 0);
    form->addRow(rowLabel("SettingsWindow.Video.Quality"), radioRow);

    resolutionComboBox = rowComboBox();
    resolutionComboBox->setObjectName(QStringLiteral("resolutionComboBox"));
    bitrateComboBox = rowComboBox();
    bitrateComboBox->setObjectName(QStringLiteral("bitrateComboBox"));
    fpsComboBox = rowComboBox();
    fpsComboBox->setObjectName(QStringLiteral("fpsComboBox"));
    form->addRow(rowLabel("SettingsWindow.Video.Resolution"), resolutionComboBox);
    form->addRow(rowLabel("SettingsWindow.Video.Bitrate"), bitrateComboBox);
    form->addRow(rowLabel("SettingsWindow.Video.FPS"), fpsComboBox);

    const bool active = outputActive();
    IniConfig *config = basicConfig();
    if (config) {
        // Repairs are made in memory first and noted in these flags. Saving and updating the
        // engine follow as separate steps, so a failed save does not hold back the engine.
        bool saveNeeded = false;
        bool videoResetNeeded = false;
        bool outputUpdateNeeded = false;
        attempt([&]() {
            unsigned quality = 0;
            if (config->hasUserValue("Output", "Quality")) {
                quality = config->get<unsigned>("Output", "Quality");
            } else {
                config->set("Output", "Quality", 0u);
                saveNeeded = true;
            }
            // Zero stands for a missing value in height, bitrate and fps. The height counts only
            // when the width is stored too.
            unsigned height = 0;
            if (config->hasUserValue("Video", "OutputCX") && config->hasUserValue("Video", "OutputCY"))
                height = config->get<unsigned>("Video", "OutputCY");
            unsigned bitrate =
                config->hasUserValue("Output", "ZentaBitrate") ? config->get<unsigned>("Output", "ZentaBitrate") : 0;
            unsigned fps = config->hasUserValue("Video", "ZentaFPS") ? config->get<unsigned>("Video", "ZentaFPS") : 0;

            // What the engine runs at when nothing is stored: the page shows
            // and keeps that rate, so opening it changes nothing.
            const unsigned engineFps = unsigned(config_get_default_uint(config->handle, "Video", "ZentaFPS"));
            // Besides storing SD it sets the local values, because the selections after the switch
            // are made from those. It is used for custom quality with neither bitrate nor frame
            // rate, and for a quality above 3.
            auto sdDefaults = [&]() {
                applySdDefaults(engineFps);
                height = 720;
                bitrate = 600;
                fps = engineFps;
                saveNeeded = videoResetNeeded = outputUpdateNeeded = true;
            };
            // Checking a radio button runs its slot, which fills the three lists. Quality 0 with
            // bitrate 1200 and no frame rate keeps the 1200, stores engineFps and asks for a video
            // reset; only with both missing does custom fall back to SD.
            switch (quality) {
            case 3: fhdRadioButton->setChecked(true); break;
            case 2: hdRadioButton->setChecked(true); break;
            case 1: sdRadioButton->setChecked(true); break;
            case 0:
                if (bitrate == 0 && fps == 0) {
                    sdDefaults();
                    break;
                }
                if (bitrate == 0) {
                    bitrate = 600;
                    config->set("Output", "ZentaBitrate", bitrate);
                    saveNeeded = outputUpdateNeeded = true;
                }
                if (fps == 0) {
                    fps = engineFps;
                    config->set("Video", "ZentaFPS", fps);
                    saveNeeded = videoResetNeeded = true;
                }
                customRadioButton->setChecked(true);
                break;
            default: sdDefaults(); break;
            }

            // This has to come after the switch, since the slots refill the lists and select their
            // own defaults. With SD and a stored bitrate of 1200, the box first stands at 600 and
            // ends at 1200.
            resolutionComboBox->setCurrentIndex(indexOfData(resolutionComboBox, height));
            bitrateComboBox->setCurrentIndex(indexOfData(bitrateComboBox, bitrate));
            fpsComboBox->setCurrentIndex(indexOfData(fpsComboBox, fps));
        });

        if (saveNeeded)
            attempt([config]() { saveConfig(*config); });
        if (!active) {
            IClassEngine *main = classEngine();
            if (videoResetNeeded)
                attempt([main]() { main->applyVideoSettings(); });
            if (outputUpdateNeeded && main->outputHandler())
                attempt([main]() { main->outputHandler()->update(); });
        }
    }

    // The presets have a single resolution each, so that box is open for custom only. The loop
    // runs after the slots, which switch the resolution box on or off without looking at the lock.
    const bool editable = config && !active;
    for (QWidget *widget : std::initializer_list<QWidget *>{fhdRadioButton, hdRadioButton, sdRadioButton,
                                                            customRadioButton, resolutionComboBox, bitrateComboBox,
                                                            fpsComboBox})
        widget->setEnabled(editable && (widget != resolutionComboBox || customRadioButton->isChecked()));
    return pageWith(form, active ? lockedNote() : nullptr);
}

// Needs basicConfig() to be non-null, which createVideoPage has checked. Checking the radio button
// makes its slot select 25 as the frame rate, so the caller has to select fps afterwards if it
// differs.
void SettingsWindow::applySdDefaults(unsigned fps)
{
    IniConfig *config = basicConfig();
    config->set("Output", "Quality", 1u);
    config->set("Video", "OutputCX", 1280u);
    config->set("Video", "OutputCY", 720u);
    config->set("Output", "ZentaBitrate", 600u);
    config->set("Video", "ZentaFPS", fps);
    sdRadioButton->setChecked(true);
}

// The presets select index 1 of the bitrate and frame rate lists, here 3000 and 30. That index has
// to stay on the recommended entry when a list is changed.
void SettingsWindow::fhdRadioButtonToggled(bool)
{
    fillComboBox(resolutionComboBox, {{"1920 x 1080", 1080}});
    resolutionComboBox->setEnabled(false);
    fillComboBox(bitrateComboBox, {{"4000", 4000}, {"3000", 3000, true}, {"2000", 2000}});
    bitrateComboBox->setCurrentIndex(1);
    fillComboBox(fpsComboBox, {{"60", 60}, {"30", 30, true}});
    fpsComboBox->setCurrentIndex(1);
}

// HD and SD offer the same 1280 x 720, so the stored quality, not the height, tells them apart.
void SettingsWindow::hdRadioButtonToggled(bool)
{
    fillComboBox(resolutionComboBox, {{"1280 x 720", 720}});
    resolutionComboBox->setEnabled(false);
    fillComboBox(bitrateComboBox, {{"2000", 2000}, {"1200", 1200, true}, {"600", 600}});
    bitrateComboBox->setCurrentIndex(1);
    fillComboBox(fpsComboBox, {{"45", 45}, {"30", 30, true}, {"25", 25}});
    fpsComboBox->setCurrentIndex(1);
}

void SettingsWindow::sdRadioButtonToggled(bool)
{
    fillComboBox(resolutionComboBox, {{"1280 x 720", 720}});
    resolutionComboBox->setEnabled(false);
    fillComboBox(bitrateComboBox, {{"1200", 1200}, {"600", 600, true}});
    bitrateComboBox->setCurrentIndex(1);
    fillComboBox(fpsComboBox, {{"30", 30}, {"25", 25, true}});
    fpsComboBox->setCurrentIndex(1);
}

void SettingsWindow::customRadioButtonToggled(bool)
{
    // The values are read before the lists are cleared, so custom starts from what the boxes
    // showed: 1080, 3000 and 30 are found again at indexes 0, 1 and 2. The lists therefore need to
    // contain every value the presets offer. When the boxes are still empty the data is invalid
    // and nothing is selected; createVideoPage then sets the stored values.
    const QVariant height = resolutionComboBox->currentData();
    const QVariant bitrate = bitrateComboBox->currentData();
    const QVariant fps = fpsComboBox->currentData();
    fillComboBox(resolutionComboBox, {{"1920 x 1080", 1080}, {"1600 x 900", 900}, {"1280 x 720", 720}, {"960 x 540", 540}});
    fillComboBox(bitrateComboBox, {{"4000", 4000}, {"3000", 3000}, {"2000", 2000}, {"1200", 1200}, {"600", 600}});
    fillComboBox(fpsComboBox, {{"60", 60}, {"45", 45}, {"30", 30}, {"25", 25}});
    resolutionComboBox->setCurrentIndex(height.isValid() ? indexOfData(resolutionComboBox, height.toLongLong()) : -1);
    bitrateComboBox->setCurrentIndex(bitrate.isValid() ? indexOfData(bitrateComboBox, bitrate.toLongLong()) : -1);
    fpsComboBox->setCurrentIndex(fps.isValid() ? indexOfData(fpsComboBox, fps.toLongLong()) : -1);
    resolutionComboBox->setEnabled(true);
}

void SettingsWindow::saveVideo()
{
    IniConfig *config = basicConfig();
    if (!config || outputActive())
        return;
    // Everything is read and checked before the first value is set, so an incomplete page changes
    // nothing. checkedId() is -1 when no button is checked; a 0 elsewhere means no selection or a
    // height without a known width.
    const int quality = qualityGroup->checkedId();
    const unsigned height = currentValue(resolutionComboBox);
    const unsigned width = widthForHeight(height);
    const unsigned bitrate = currentValue(bitrateComboBox);
    const unsigned fps = currentValue(fpsComboBox);
    if (quality == -1 || width == 0 || height == 0 || bitrate == 0 || fps == 0) {
        qWarning("Invalid video settings!");
        return;
    }
    config->set("Output", "Quality", unsigned(quality));
    config->set("Video", "OutputCX", width);
    config->set("Video", "OutputCY", height);
    config->set("Output", "ZentaBitrate", bitrate);
    config->set("Video", "ZentaFPS", fps);
    saveConfig(*config);
}

// ---- Output ---------------------------------------------------------------------------

QWidget *SettingsWindow::createOutputPage()
{
    IniConfig *config = basicConfig();

    recordPathEdit = new QLineEdit;
    recordPathEdit->setObjectName(QStringLiteral("recordPathEdit"));
    recordPathEdit->setFixedHeight(34);
    // The path can be changed only through browseRecordPath, which tests the folder first.
    recordPathEdit->setReadOnly(true);
    auto *browse = new QPushButton(localeQText("SettingsWindow.Output.Browser"));
    browse->setObjectName(QStringLiteral("browseButton"));
    browse->setFixedHeight(34);
    connect(browse, &QPushButton::clicked, this, &SettingsWindow::browseRecordPath);
    auto *pathRow = new QHBoxLayout;
    pathRow->setContentsMargins(0, 0, 0, 0);
    pathRow->setSpacing(10);
    pathRow->addWidget(recordPathEdit, 4);
    pathRow->addWidget(browse, 1);

    recordFormatComboBox = rowComboBox();
    recordFormatComboBox->setObjectName(QStringLiteral("recordFormatComboBox"));
    for (const char *format : {"mp4", "mkv", "flv"})
        recordFormatComboBox->addItem(QString::fromLatin1(format));

    if (config) {
        attempt([&]() {
            recordPathEdit->setText(QString::fromStdString(config->get<std::string>("AdvOut", "RecFilePath")));
            const QString format = QString::fromStdString(config->get<std::string>("AdvOut", "RecFormat"));
            // The match is exact, including case: a stored "MP4" is not found, so the box goes to
            // mp4 and that value is saved at once, before any OK.
            const int index = recordFormatComboBox->findText(format, Qt::MatchExactly | Qt::MatchCaseSensitive);
            if (index >= 0) {
                recordFormatComboBox->setCurrentIndex(index);
            } else {
                recordFormatComboBox->setCurrentIndex(0);
                config->set("AdvOut", "RecFormat", "mp4");
                saveConfig(*config);
            }
        });
    }

    QFormLayout *form = pageForm();
    form->addRow(rowLabel("SettingsWindow.Output.RecordPath"), pathRow);
    form->addRow(rowLabel("SettingsWindow.Output.RecordFormat"), recordFormatComboBox);

    const bool active = outputActive();
    const bool editable = config && !active;
    recordFormatComboBox->setEnabled(editable);
    recordPathEdit->setEnabled(editable);
    browse->setEnabled(editable);
    return pageWith(form, active ? lockedNote() : nullptr);
}

void SettingsWindow::browseRecordPath()
{
    // An empty result means no folder was chosen, and the old path stays. A chosen one goes only
    // into the edit field; saveOutput stores it on OK, so Cancel leaves the settings as they were.
    const QString folder =
        selectDirectoryDialog(this, localeQText("SettingsWindow.Output.SelectFolder"), recordPathEdit->text());
    if (folder.isEmpty())
        return;
    // A folder the recording could not be written to is refused now rather
    // than when the class is recorded.
    if (!folderWritable(folder)) {
        auto *box = new QMessageBox(QMessageBox::Warning, localeQText("SettingsWindow.Title"),
                                    localeQText("SettingsWindow.Output.NotWritable") + QStringLiteral("\n\n") + folder,
                                    QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("folderNotWritableBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    recordPathEdit->setText(folder);
}

void SettingsWindow::saveOutput()
{
    IniConfig *config = basicConfig();
    if (!config || outputActive())
        return;
    // The path is stored as UTF-8, which is also how createOutputPage reads it back.
    config->set("AdvOut", "RecFilePath", recordPathEdit->text().toStdString());
    config->set("AdvOut", "RecFormat", recordFormatComboBox->currentText().toStdString());
    saveConfig(*config);
}

// ---- About ----------------------------------------------------------------------------

QWidget *SettingsWindow::createAboutPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("aboutPage"));
    // The sheet is set on the page and so reaches only the labels inside it. Its id rules match
    // the object names given below; renaming a label would lose its size or color.
    page->setStyleSheet(QStringLiteral("QLabel { color: #FFFFFF; }"
                                       "#nameLabel { font-size: 24px; }"
                                       "#versionLabel { font-size: 18px; }"
                                       "#copyrightLabel { color: #999999; font-size: 12px; }"));

    auto *logo = new QLabel;
    logo->setObjectName(QStringLiteral("logoLabel"));
    logo->setFixedSize(88, 88);
    logo->setScaledContents(true);
    logo->setPixmap(QPixmap(QStringLiteral("images/logo.png")));

    auto *name = new QLabel(localeQText("SettingsWindow.About.Name"));
    name->setObjectName(QStringLiteral("nameLabel"));

    QString version;
    // A version that cannot be read is logged and shown as unknown. It does not go into failures,
    // so it opens no message box.
    try {
        version = QString::fromStdString(ownProductVersion().to_string());
    } catch (const std::exception &error) {
        qWarning("Get application version failed:");
        qWarning("%s", error.what());
        version = localeQText("SettingsWindow.About.Unknown");
    }
    auto *versionLabel = new QLabel(localeQText("SettingsWindow.About.Version") + QLatin1Char(' ') + version);
    versionLabel->setObjectName(QStringLiteral("versionLabel"));

    auto *copyright = new QLabel(localeQText("SettingsWindow.About.Copyright"));
    copyright->setObjectName(QStringLiteral("copyrightLabel"));

    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 68, 0, 10);
    layout->setSpacing(20);
    layout->addWidget(logo, 0, Qt::AlignCenter);
    layout->addWidget(name, 0, Qt::AlignCenter);
    layout->addWidget(versionLabel, 0, Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(copyright, 0, Qt::AlignCenter);
    return page;
}

// ---- OK and Cancel --------------------------------------------------------------------

// OK and Cancel stay under every page, About's too: without them the
// teacher there had only the title bar's close button, and the page took
// their place.
void SettingsWindow::switchPage(int row)
{
    stackedWidget->setCurrentIndex(row);
}

void SettingsWindow::applyToEngine()
{
    IClassEngine *main = classEngine();
    if (!main)
        return;
    // Video settings go first and the output handler second, the same order as after a repair in
    // createVideoPage. Nothing is taken from the page's controls here, so the save methods have to
    // run before this.
    main->applyVideoSettings();
    if (main->outputHandler())
        main->outputHandler()->update();
}

void SettingsWindow::onButtonBoxClicked(QAbstractButton *button)
{
    // Each save has its own attempt, so a language that cannot be written does not keep the video
    // and output choices from being saved. The engine comes last because it depends on what was
    // saved. Cancel skips all of this and just closes.
    if (buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole) {
        attempt([this]() { saveGeneral(); });
        attempt([this]() { saveVideo(); });
        attempt([this]() { saveOutput(); });
        if (!outputActive())
            attempt([this]() { applyToEngine(); });
        // The window stays open over what could not be written, so that the
        // teacher can try again or cancel.
        if (!failures.isEmpty()) {
            showFailures();
            return;
        }
    }
    close();
}
