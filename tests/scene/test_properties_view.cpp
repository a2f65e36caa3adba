/*
 * Checks the form VexaPropertiesView builds by registering a test source with libobs, opening the
 * view on that source's settings and working the widgets with simulated keys and clicks. Results
 * are read back from the settings object the view writes to, from the widgets, or from global
 * counters filled by the two update callbacks. Qt Test runs initTestCase once, then init and
 * cleanup around each test row, so a row starts with a fresh source, no open view and zeroed call
 * counts. Tests that need stored values put them in before opening the view, because the form is
 * built from them. Dialogs block the click that opens them, so their handling is set up
 * beforehand.
 */
#include <QtTest>

#include <sys/stat.h>

#include "ObsTestEnv.h"
#include "PropertiesTestUtil.h"
#include "widgets/ObsQtTypes.h"
#include "scene/VexaFrameRatePropertyWidget.h"
#include "scene/VexaPropertiesView.h"
#include "widgets/BaseComboBox.h"
#include "widgets/BaseSlider.h"
#include "widgets/SliderIgnoreScroll.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFontDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include <obs.hpp>

#include <atomic>

namespace {

// ---- a source type that offers every kind of property ----------------------

std::atomic<int> buttonPresses{0};
// The "pick" list offers a third entry (a window opened meanwhile).
std::atomic<bool> plumOffered{false};

// Runs when "flag" changes, and also when libobs applies the stored settings to a newly made
// property set. The second case is what makes "extra" visible in the rebuilt form: the builder
// hides it again each time, and this callback then shows it if the stored flag is true.
bool flagChanged(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
    obs_property_set_visible(obs_properties_get(props, "extra"), obs_data_get_bool(settings, "flag"));
    // True reports that the property set changed, which is what makes the view rebuild its form.
    return true;
}

// Builds a new property set on each call and hands ownership to the caller. Names, ranges, steps
// and list entries here are the other half of the expectations in the tests below, so a change in
// either place needs one in the other.
obs_properties_t *allKindsProperties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_property_t *flag = obs_properties_add_bool(props, "flag", "Flag");
    obs_property_set_modified_callback(flag, flagChanged);
    // Starts hidden, so a form opened with the flag off has no row for it.
    obs_property_set_visible(obs_properties_add_text(props, "extra", "Extra", OBS_TEXT_DEFAULT), false);
    obs_property_set_enabled(obs_properties_add_bool(props, "locked", "Locked"), false);
    obs_properties_add_int(props, "count", "Count", 0, 100, 1);
    obs_properties_add_int_slider(props, "level", "Level", 0, 50, 5);
    // The step of 0.001 is what gives this row three decimals. "scale" below steps by 0.1 and is
    // expected to show two, not one.
    obs_properties_add_float_slider(props, "ratio", "Ratio", 0.0, 1.0, 0.001);
    obs_properties_add_float(props, "scale", "Scale", 0.0, 10.0, 0.1);
    obs_property_set_long_description(obs_properties_add_text(props, "title", "Title", OBS_TEXT_DEFAULT),
                                      "The title shown");
    obs_properties_add_text(props, "notes", "Notes", OBS_TEXT_MULTILINE);
    obs_properties_add_text(props, "secret", "Secret", OBS_TEXT_PASSWORD);
    obs_properties_add_path(props, "file", "File", OBS_PATH_FILE, "Pictures (*.png)", nullptr);
    obs_property_t *mode = obs_properties_add_list(props, "mode", "Mode", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(mode, "One", 1);
    obs_property_list_add_int(mode, "Two", 2);
    obs_property_list_add_int(mode, "Three", 3);
    // The index counts from 0, so 2 is "Three". It stays in the list but cannot be chosen.
    obs_property_list_item_disable(mode, 2, true);
    obs_property_t *pick =
        obs_properties_add_list(props, "pick", "Pick", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    obs_property_list_add_string(pick, "Apple", "apple");
    obs_property_list_add_string(pick, "Pear", "pear");
    // Read at build time: a set made earlier does not gain the entry when the switch is turned on,
    // so the view has to ask for the properties again to offer it.
    if (plumOffered)
        obs_property_list_add_string(pick, "Plum", "plum");
    obs_property_t *speed =
        obs_properties_add_list(props, "speed", "Speed", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_FLOAT);
    obs_property_list_add_float(speed, "Slow", 0.5);
    obs_property_list_add_float(speed, "Fast", 2.25);
    obs_property_t *typed =
        obs_properties_add_list(props, "typed", "Typed", OBS_COMBO_TYPE_EDITABLE, OBS_COMBO_FORMAT_STRING);
    obs_property_list_add_string(typed, "Alpha", "alpha");
    obs_properties_add_color(props, "tint", "Tint");
    obs_properties_add_color_alpha(props, "glass", "Glass");
    obs_properties_add_font(props, "font", "Font");
    // Returning false says the press altered no property, so the form is not rebuilt and no update
    // follows.
    obs_properties_add_button(props, "press", "Press", [](obs_properties_t *, obs_property_t *, void *) {
        ++buttonPresses;
        return false;
    });
    obs_properties_add_editable_list(props, "items", "Items", OBS_EDITABLE_LIST_TYPE_STRINGS, nullptr, nullptr);
    obs_properties_add_editable_list(props, "files", "Files", OBS_EDITABLE_LIST_TYPE_FILES, "*.png", nullptr);
    obs_properties_add_editable_list(props, "urls", "Urls", OBS_EDITABLE_LIST_TYPE_FILES_AND_URLS, nullptr, nullptr);
    obs_property_t *fps = obs_properties_add_frame_rate(props, "fps", "Rate");
    // One range, 15 to 30 fps. The frame-rate tests lean on it: 25 lies inside, 15 is its unnamed
    // lower end and 60 is outside.
    obs_property_frame_rate_fps_range_add(fps, makeFps(15, 1), makeFps(30, 1));
    obs_property_frame_rate_option_add(fps, "match", "Match output");
    // The group takes ownership of this inner set, which is freed together with the outer one.
    obs_properties_t *inner = obs_properties_create();
    obs_properties_add_int(inner, "inner", "Inner", 0, 9, 1);
    obs_properties_add_group(props, "grouped", "Grouped", OBS_GROUP_CHECKABLE, inner);
    return props;
}

// The list defaults each name an existing entry. A default without an entry would be corrected as
// soon as the form is built, and that write would upset the tests that expect no update from
// opening the view.
void allKindsDefaults(obs_data_t *settings)
{
    obs_data_set_default_int(settings, "mode", 2);
    obs_data_set_default_string(settings, "pick", "pear");
    obs_data_set_default_double(settings, "speed", 2.25);
    // Colours are stored as 0xAABBGGRR, so this is alpha 0x80, blue 0xFF, green 0 and red 0. The
    // row without alpha shows it as #0000ff, the one with alpha as #800000ff.
    obs_data_set_default_int(settings, "tint", 0x80FF0000);
    obs_data_set_default_int(settings, "glass", 0x80FF0000);
}

// The info struct can be a local because libobs copies it on registration. The lambdas capture
// nothing, which lets them convert to the plain function pointers the struct holds.
void registerAllKinds()
{
    obs_source_info info = {};
    info.id = "test_all_kinds";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = 0;
    info.get_name = [](void *) { return "All kinds"; };
    // The int carries no meaning. A source needs non-null instance data before libobs will ask it
    // for its properties, and destroy frees the same int.
    info.create = [](obs_data_t *, obs_source_t *) -> void * { return new int(0); };
    info.destroy = [](void *data) { delete static_cast<int *>(data); };
    info.get_properties = allKindsProperties;
    info.get_defaults = allKindsDefaults;
    obs_register_source(&info);
}

// ---- what the view calls -----------------------------------------------------

struct Calls {
    // Counts the updates sent with each single change. The deferred count below rises once for a
    // burst of changes.
    int immediate = 0;
    int deferred = 0;
    // The "title" value before and after the changes that one deferred update covers. Both are
    // copies, because the strings libobs returns belong to the settings object and may go away
    // with it.
    QByteArray deferredBefore;
    QByteArray deferredNow;
};
// Global because the callbacks are plain functions that get no pointer to the test object. init()
// resets it for each row.
Calls calls;

void immediateUpdate(void *, obs_data_t *)
{
    ++calls.immediate;
}

// Keeps just the title from both snapshots, so a deferred update caused by another property still
// counts but leaves no trace of its own value here.
void deferredUpdate(void *, obs_data_t *before, obs_data_t *now)
{
    ++calls.deferred;
    calls.deferredBefore = obs_data_get_string(before, "title");
    calls.deferredNow = obs_data_get_string(now, "title");
}

// Handed to the view as its way to get a property set. The source travels as an untyped pointer
// and must be the one the view was opened with, still alive at the time of the call.
obs_properties_t *reload(void *source)
{
    return obs_source_properties(static_cast<obs_source_t *>(source));
}

// A check box reacts to a click on its box, not anywhere in its row.
void clickCheckBox(QCheckBox *box)
{
    // 8 pixels from the left edge at half height lands on the box itself. The middle of a wide row
    // could miss both the box and its text.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

} // namespace

// The generated form on a source that offers every property kind: the row
// each kind gets, the values the widgets write, the deferred update, rebuilds,
// the composite rows and the frame-rate editor.
class TestPropertiesView : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    // Members are destroyed in reverse order: view, settings, source and then the environment, so
    // nothing outlives what it refers to even without cleanup().
    OBSSourceAutoRelease source;
    OBSDataAutoRelease settings;
    std::unique_ptr<VexaPropertiesView> view;

    // Opens a view on the current settings and keeps it in the member. On a second call the new
    // view is complete before the assignment destroys the old one. Widget pointers taken from the
    // old view are dead after that and must be looked up again.
    VexaPropertiesView *openView()
    {
        view = std::make_unique<VexaPropertiesView>(OBSData(settings.Get()), source.Get(), reload, deferredUpdate,
                                                    immediateUpdate, nullptr);
        view->resize(520, 900);
        view->show();
        // Qt gives keyboard focus to widgets of the active window. Without this, setFocus() and
        // the later hasFocus() check would depend on the window system activating the view.
        QApplication::setActiveWindow(view.get());
        return view.get();
    }
    // Looked up on each call because a rebuild replaces the form widget. A stored pointer would go
    // on naming the old form.
    QWidget *form() const { return view->formWidget; }

    // Finds the label in front of a control by walking the form's rows. Rows without both a label
    // and a field are skipped, and the result is null if no row holds the control or its label is
    // no QLabel.
    QLabel *rowLabelOf(QWidget *control)
    {
        auto *layout = qobject_cast<QFormLayout *>(form()->layout());
        for (int row = 0; row < layout->rowCount(); ++row) {
            QLayoutItem *field = layout->itemAt(row, QFormLayout::FieldRole);
            QLayoutItem *label = layout->itemAt(row, QFormLayout::LabelRole);
            if (!field || !label)
                continue;
            QWidget *w = field->widget();
            QLayout *l = field->layout();
            // A field can be the control itself, a layout with the control directly in it, or a
            // container widget with the control somewhere below. Composite rows need the last two
            // cases.
            const bool holds = w == control || (l && l->indexOf(control) >= 0) || (w && w->isAncestorOf(control));
            if (holds)
                return qobject_cast<QLabel *>(label->widget());
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        // Comes before a view exists, so the types are registered by the time signals and slots
        // use them.
        registerObsQtTypes();
        env = std::make_unique<ObsTestEnv>();
        // On failure this returns at once, so the source type is not registered with a libobs that
        // did not start. Qt Test then skips the test functions.
        QVERIFY2(env->ok(), qPrintable(env->error()));
        registerAllKinds();
    }

    void init()
    {
        source = obs_source_create("test_all_kinds", "everything", nullptr, nullptr);
        QVERIFY(source);
        // This is the source's own settings object with one more reference, not a copy. What a
        // widget writes is therefore visible both here and to the source.
        settings = obs_source_get_settings(source);
        // buttonPresses is not part of this struct and keeps its value from test to test.
        calls = Calls();
    }

    void cleanup()
    {
        // The view goes first: its destructor may still deliver a pending deferred update, and it
        // was given the source as a bare pointer.
        view.reset();
        settings = nullptr;
        source = nullptr;
    }

    void cleanupTestCase()
    {
        source = nullptr;
        // Shuts the environment down last, after the sources and settings made in it have been
        // released.
        env.reset();
    }

    // Each kind gets its control; hidden properties no row; a disabled one a
    // disabled control and label.
    void everyKindGetsItsRow()
    {
        openView();
        QVERIFY(controlOf<QCheckBox>(form(), "flag"));
        // Asking for a plain QWidget matches a control of whatever class, so this rules out a row
        // of another kind as well.
        QVERIFY(!controlOf<QWidget>(form(), "extra"));
        QCheckBox *locked = controlOf<QCheckBox>(form(), "locked");
        QVERIFY(locked && !locked->isEnabled());
        // isVisibleTo() asks whether the box would show if the form did, so the result does not
        // hang on the window really being on screen.
        QVERIFY(controlOf<QSpinBox>(form(), "count")->isVisibleTo(form()));
        // A slider row keeps its spin box out of sight.
        QVERIFY(controlOf<BaseSlider>(form(), "level"));
        QVERIFY(!controlOf<QSpinBox>(form(), "level"));
        QVERIFY(controlOf<DoubleSlider>(form(), "ratio"));
        QCOMPARE(controlOf<QDoubleSpinBox>(form(), "ratio")->decimals(), 3);
        QCOMPARE(controlOf<QDoubleSpinBox>(form(), "scale")->decimals(), 2);
        QVERIFY(!controlOf<DoubleSlider>(form(), "scale"));
        QCOMPARE(controlOf<QLineEdit>(form(), "title")->toolTip(), QString("The title shown"));
        // The long description goes to two places: the control's tool tip and an image in the row
        // label, which is rich text for that reason.
        QVERIFY(rowLabelOf(controlOf<QLineEdit>(form(), "title"))->text().contains("<img"));
        QVERIFY(controlOf<QPlainTextEdit>(form(), "notes"));
        QCOMPARE(controlOf<QLineEdit>(form(), "secret")->echoMode(), QLineEdit::Password);
        QVERIFY(controlOf<QLineEdit>(form(), "file")->isReadOnly());
        QVERIFY(controlOf<QPushButton>(form(), "file"));
        QComboBox *mode = controlOf<QComboBox>(form(), "mode");
        QCOMPARE(mode->currentText(), QString("Two"));
        auto *model = qobject_cast<QStandardItemModel *>(mode->model());
        // Looks at the model because the combo box itself has no call for whether an entry can be
        // chosen.
        QVERIFY(model && !(model->item(2)->flags() & Qt::ItemIsEnabled));
        QCOMPARE(controlOf<QComboBox>(form(), "pick")->currentText(), QString("Pear"));
        // A float list finds its value (printed with six decimals).
        QCOMPARE(controlOf<QComboBox>(form(), "speed")->currentText(), QString("Fast"));
        QVERIFY(controlOf<QComboBox>(form(), "typed")->isEditable());
        QCOMPARE(controlOf<QLabel>(form(), "tint")->text(), QString("#0000ff"));
        QCOMPARE(controlOf<QLabel>(form(), "glass")->text(), QString("#800000ff"));
        QVERIFY(controlOf<QLabel>(form(), "font"));
        QVERIFY(controlOf<QPushButton>(form(), "press"));
        QVERIFY(controlOf<QListWidget>(form(), "items"));
        QVERIFY(controlOf<VexaFrameRatePropertyWidget>(form(), "fps"));
        QGroupBox *group = controlOf<QGroupBox>(form(), "grouped");
        // No default is set for "grouped", so it reads as false and the group starts unchecked.
        QVERIFY(group && group->isCheckable() && !group->isChecked());
        QVERIFY(group->findChild<QSpinBox *>());
        // Row labels carry the style hook.
        QCOMPARE(rowLabelOf(controlOf<QSpinBox>(form(), "count"))->objectName(), QString("name"));
        // Nothing was written by building the form.
        QCOMPARE(calls.immediate, 0);
    }

    // Values typed, clicked and chosen land in the settings in their forms.
    void widgetsWriteTheirValues()
    {
        openView();
        // The click has to be without effect because the row is disabled. The setting has no
        // default and stays false.
        clickCheckBox(controlOf<QCheckBox>(form(), "locked"));
        QVERIFY(!obs_data_get_bool(settings, "locked"));

        QSpinBox *count = controlOf<QSpinBox>(form(), "count");
        count->setFocus();
        // Selecting the old text makes the digits replace it. The value is 4 after the first key
        // and 42 after the second, and the setting follows without Return or a change of focus.
        count->selectAll();
        QTest::keyClicks(count, "42");
        QCOMPARE(obs_data_get_int(settings, "count"), 42);

        BaseSlider *level = controlOf<BaseSlider>(form(), "level");
        // A click close to the right end has to jump to the maximum, 50. A slider that answers a
        // click by moving one page towards it could stop short of that.
        QTest::mouseClick(level, Qt::LeftButton, {}, QPoint(level->width() - 7, level->height() / 2));
        QCOMPARE(obs_data_get_int(settings, "level"), 50);

        QLineEdit *secret = controlOf<QLineEdit>(form(), "secret");
        QTest::keyClicks(secret, "pw");
        QCOMPARE(QByteArray(obs_data_get_string(settings, "secret")), QByteArray("pw"));
        // The first button is just a starting value. The loop then picks the checkable one, which
        // is the button that switches between hidden and readable text.
        auto *show = secret->parentWidget()->findChildren<QPushButton *>().first();
        for (QPushButton *b : secret->parentWidget()->findChildren<QPushButton *>())
            if (b->isCheckable())
                show = b;
        QTest::mouseClick(show, Qt::LeftButton);
        QCOMPARE(secret->echoMode(), QLineEdit::Normal);

        QPlainTextEdit *notes = controlOf<QPlainTextEdit>(form(), "notes");
        QTest::keyClicks(notes, "a");
        // Return starts a new line in a multi-line field, so the stored text holds one newline
        // between the letters.
        QTest::keyClick(notes, Qt::Key_Return);
        QTest::keyClicks(notes, "b");
        QCOMPARE(QByteArray(obs_data_get_string(settings, "notes")), QByteArray("a\nb"));

        QComboBox *mode = controlOf<QComboBox>(form(), "mode");
        // The default "Two" is the second entry, so Up reaches "One" and stores 1. Down would run
        // into the disabled "Three".
        QTest::keyClick(mode, Qt::Key_Up);
        QCOMPARE(obs_data_get_int(settings, "mode"), 1);
        QComboBox *speed = controlOf<QComboBox>(form(), "speed");
        QTest::keyClick(speed, Qt::Key_Up);
        QCOMPARE(obs_data_get_double(settings, "speed"), 0.5);
        QComboBox *typed = controlOf<QComboBox>(form(), "typed");
        // The keys go to the inner line edit. "zeta" shares no beginning with "Alpha", so the
        // combo's inline completion cannot add to it, and the free text is stored although no
        // entry matches.
        QTest::keyClicks(typed->lineEdit(), "zeta");
        QCOMPARE(QByteArray(obs_data_get_string(settings, "typed")), QByteArray("zeta"));

        QGroupBox *group = controlOf<QGroupBox>(form(), "grouped");
        // Checking the group writes a boolean under the group's own name, beside the values of the
        // properties inside it.
        group->setChecked(true);
        QVERIFY(obs_data_get_bool(settings, "grouped"));

        // A button whose callback returns false changes nothing else.
        const int before = calls.immediate;
        QSignalSpy changed(view.get(), &VexaPropertiesView::Changed);
        QTest::mouseClick(controlOf<QPushButton>(form(), "press"), Qt::LeftButton);
        // The counter is not reset between tests, so 1 holds as long as no other test presses this
        // button.
        QCOMPARE(buttonPresses.load(), 1);
        QCOMPARE(calls.immediate, before);
        QCOMPARE(changed.count(), 0);
        // With no timer started, no deferred update can follow later either.
        QVERIFY(!view->binding("press")->pendingUpdateTimer);
    }

    // Five characters within 500 ms: five immediate updates and Changed
    // signals, one deferred update carrying the settings before the first.
    void burstGivesOneDeferredUpdate()
    {
        // Stored before the view opens, so the snapshot taken at the first change can hold it.
        obs_data_set_string(settings, "title", "old");
        openView();
        QSignalSpy changed(view.get(), &VexaPropertiesView::Changed);
        QLineEdit *title = controlOf<QLineEdit>(form(), "title");
        title->setFocus();
        // Puts the cursor behind the text without selecting it, so the digits are appended: "old"
        // becomes "old12345".
        title->end(false);
        QTest::keyClicks(title, "12345");
        QCOMPARE(calls.immediate, 5);
        QCOMPARE(changed.count(), 5);
        // The keys are sent in one go without waiting, so the 500 ms have not run out and the
        // deferred update is still to come.
        QCOMPARE(calls.deferred, 0);
        // Polls for up to two seconds while events are processed, which lets the timer fire
        // without tying the test to its exact moment.
        QTRY_COMPARE_WITH_TIMEOUT(calls.deferred, 1, 2000);
        QCOMPARE(calls.deferredBefore, QByteArray("old"));
        QCOMPARE(calls.deferredNow, QByteArray("old12345"));
        // Its one-shot timer gone, nothing is left to deliver another.
        QTRY_VERIFY(!view->binding("title")->pendingUpdateTimer);
        QCOMPARE(calls.deferred, 1);
        QVERIFY(!view->binding("title")->updatePending);
    }

    // A refresh or the view's end within 500 ms delivers the pending
    // deferred update at once, once.
    void pendingUpdateDeliveredOnRefreshAndEnd()
    {
        openView();
        QTest::keyClicks(controlOf<QLineEdit>(form(), "title"), "x");
        // The pending update has to be delivered inside this call. The next check does not wait,
        // so a delivery left to the timer would fail it.
        view->RefreshProperties();
        QCOMPARE(calls.deferred, 1);
        // Looked up again because the refresh has replaced the form and its controls.
        QTest::keyClicks(controlOf<QLineEdit>(form(), "title"), "y");
        // A QPointer turns null when its timer is deleted. It has to be taken now, since the
        // binding cannot be asked once the view is gone.
        const QPointer<QTimer> pending = view->binding("title")->pendingUpdateTimer;
        QVERIFY(pending);
        view.reset();
        QCOMPARE(calls.deferred, 2);
        // The timer that would have delivered it again is gone with the view.
        QTRY_VERIFY(!pending);
        QCOMPARE(calls.deferred, 2);
    }

    // A change the source reports as altering the form rebuilds it and hands
    // the keyboard focus to the property's new control.
    void modifiedPropertyRebuildsForm()
    {
        openView();
        QSignalSpy refreshed(view.get(), &VexaPropertiesView::PropertiesRefreshed);
        QVERIFY(!controlOf<QLineEdit>(form(), "extra"));
        // Kept for comparison alone. The rebuild may delete the old form, so the pointer must not
        // be used to reach into it.
        QWidget *oldForm = form();
        clickCheckBox(controlOf<QCheckBox>(form(), "flag"));
        QVERIFY(refreshed.isEmpty()); // queued, never inside the click
        QTRY_COMPARE(refreshed.count(), 1);
        QVERIFY(form() != oldForm);
        QVERIFY(controlOf<QLineEdit>(form(), "extra"));
        QCheckBox *flag = controlOf<QCheckBox>(form(), "flag");
        // The new box gets its state from the settings, which shows that the click was stored
        // before the form was rebuilt.
        QVERIFY(flag->isChecked());
        QTRY_VERIFY(flag->hasFocus());
        // The name of the property to focus is kept across the rebuild and emptied once the focus
        // is handed over, so it does not steer a later rebuild.
        QVERIFY(view->focusPropertyName.empty());
    }

    // For red 10, green 20, blue 30 and alpha 40 the bytes are 0A, 14, 1E and 28. Stored, they
    // read alpha, blue, green, red: 0x281E140A, or 0xFF1E140A when alpha is forced to 255. The
    // shown text has the opposite colour order, #0a141e, with the alpha in front for "glass".
    void colourRows_data()
    {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QColor>("chosen");
        QTest::addColumn<qlonglong>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("without alpha") << "tint" << QColor(10, 20, 30, 40) << qlonglong(0xFF1E140A) << "#0a141e";
        QTest::newRow("with alpha") << "glass" << QColor(10, 20, 30, 40) << qlonglong(0x281E140A) << "#280a141e";
    }

    // The colour dialog's choice is stored as 0xAABBGGRR; without alpha the
    // alpha is always 255.
    void colourRows()
    {
        QFETCH(QString, property);
        QFETCH(QColor, chosen);
        QFETCH(qlonglong, stored);
        QFETCH(QString, shown);
        openView();
        // Has to exist before the click below, which does not return until the dialog closes. A
        // failed check inside the lambda leaves just the lambda, so "opened" is checked separately
        // afterwards.
        ModalAction choose([&](QWidget *w) {
            auto *dialog = qobject_cast<QColorDialog *>(w);
            QVERIFY(dialog);
            // The alpha control appears for "glass" alone. For "tint" the 40 in the chosen colour
            // has to be dropped.
            QCOMPARE(dialog->testOption(QColorDialog::ShowAlphaChannel), property == "glass");
            dialog->setCurrentColor(chosen);
            clickDialogButton(dialog, QDialogButtonBox::Ok);
        });
        QTest::mouseClick(controlOf<QPushButton>(form(), property), Qt::LeftButton);
        QVERIFY(choose.opened);
        QCOMPARE(obs_data_get_int(settings, property.toUtf8()), stored);
        QLabel *swatch = controlOf<QLabel>(form(), property);
        QCOMPARE(swatch->text(), shown);
        QVERIFY(swatch->styleSheet().startsWith("background-color :" + shown));

        // Cancelled: nothing written, no update.
        const int before = calls.immediate;
        // Written straight into the settings, past the view, as a marker. A write on cancel would
        // replace the 5 or raise the update count.
        obs_data_set_int(settings, property.toUtf8(), 5);
        ModalAction cancel([](QWidget *w) { clickDialogButton(w, QDialogButtonBox::Cancel); });
        QTest::mouseClick(controlOf<QPushButton>(form(), property), Qt::LeftButton);
        QVERIFY(cancel.opened);
        QCOMPARE(obs_data_get_int(settings, property.toUtf8()), 5);
        QCOMPARE(calls.immediate, before);
    }

    // The font dialog's choice becomes face, style, size and flags.
    void fontRow()
    {
        openView();
        QFont chosen("DejaVu Sans", 40);
        chosen.setBold(true);
        chosen.setItalic(true);
        chosen.setUnderline(true);
        ModalAction choose([&](QWidget *w) {
            auto *dialog = qobject_cast<QFontDialog *>(w);
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QString("Pick a Font"));
            dialog->setCurrentFont(chosen);
            clickDialogButton(dialog, QDialogButtonBox::Ok);
        });
        QTest::mouseClick(controlOf<QPushButton>(form(), "font"), Qt::LeftButton);
        QVERIFY(choose.opened);
        // libobs returns this object with a reference of its own, which the wrapper releases.
        OBSDataAutoRelease font = obs_data_get_obj(settings, "font");
        QCOMPARE(QString(obs_data_get_string(font, "face")), QString("DejaVu Sans"));
        QCOMPARE(obs_data_get_int(font, "size"), 40);
        // Bold is 1, italic 2 and underline 4, so the three together give 7. Strike-out, which is
        // not chosen here, would add 8.
        QCOMPARE(obs_data_get_int(font, "flags"), 1 | 2 | 4);
        const QString style = controlOf<QLabel>(form(), "font")->styleSheet();
        // The preview repeats the chosen attributes as style rules, and the check fixes their
        // order too.
        QVERIFY2(style.endsWith("font-weight: bold;font-style: italic;text-decoration: underline;"), qPrintable(style));
    }

    // Weights are on Qt's 0 to 99 scale, where 57 is medium and 63 demi-bold; the bold flag starts
    // above medium. The flags add up: italic 2 and underline 4 give 6, and 1 + 2 + 4 + 8 give 15.
    void fontFlagsTable_data()
    {
        QTest::addColumn<int>("weight");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<bool>("underline");
        QTest::addColumn<bool>("strikeOut");
        QTest::addColumn<int>("flags");
        QTest::newRow("demi-bold is bold") << 63 << false << false << false << 1;
        QTest::newRow("57 is not") << 57 << false << false << false << 0;
        QTest::newRow("italic underlined") << 50 << true << true << false << 6;
        QTest::newRow("everything") << 75 << true << true << true << 15;
    }

    void fontFlagsTable()
    {
        QFETCH(int, weight);
        QFETCH(bool, italic);
        QFETCH(bool, underline);
        QFETCH(bool, strikeOut);
        QFETCH(int, flags);
        QFont font;
        font.setWeight(weight);
        font.setItalic(italic);
        font.setUnderline(underline);
        font.setStrikeOut(strikeOut);
        QCOMPARE(fontFlags(font), flags);
    }

    // With the limit on, the size is capped at 28 or at the font's current size, whichever is
    // larger: 72 becomes 28 from a current 9, but 36 from a current 36. A stored size of 0 keeps
    // the current one.
    void makeFontTable_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("limit");
        QTest::addColumn<int>("expected");
        QTest::newRow("capped at 28") << 72 << 9 << true << 28;
        QTest::newRow("capped at the current size") << 72 << 36 << true << 36;
        QTest::newRow("no limit") << 72 << 9 << false << 72;
        QTest::newRow("size 0 leaves it") << 0 << 11 << true << 11;
    }

    void makeFontTable()
    {
        QFETCH(int, size);
        QFETCH(int, current);
        QFETCH(bool, limit);
        QFETCH(int, expected);
        OBSDataAutoRelease object = obs_data_create();
        obs_data_set_string(object, "face", "DejaVu Serif");
        obs_data_set_int(object, "size", size);
        // 8 is strike-out alone, so the last check can tell the flags apart: strike-out set, bold
        // not.
        obs_data_set_int(object, "flags", 8);
        QFont font;
        // Set before makeFont() because the font's size on entry is an input, both for the cap and
        // for the case where the stored size is 0.
        font.setPointSize(current);
        makeFont(object, font, limit);
        QCOMPARE(font.pointSize(), expected);
        QCOMPARE(font.family(), QString("DejaVu Serif"));
        QVERIFY(font.strikeOut() && !font.bold());
    }

    // A long font name is cut at its end to the preview's width, whole in
    // the tool tip, and shown whole again once there is room.
    void fontPreviewElidesItsName()
    {
        const QString name = QStringLiteral("Noto Serif CJK TC Regular");
        QLabel label;
        label.setStyleSheet(fontPreviewStyle(QFont("DejaVu Serif")));
        label.setAlignment(Qt::AlignCenter);
        label.resize(120, 34);
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        setFontPreviewText(&label, name);
        // 0x2026 is the single ellipsis character. The start of the name survives, so the cut is
        // at the end.
        QVERIFY2(label.text().startsWith("Noto") && label.text().endsWith(QChar(0x2026)), qPrintable(label.text()));
        QCOMPARE(label.toolTip(), name);
        label.resize(1000, 34);
        // Retried for a while, so the full name may come back with an event handled after the
        // resize.
        QTRY_COMPARE(label.text(), name);
    }

    // A file chosen in the dialog is stored; a stored path that names nothing
    // is marked in its row.
    void pathRow()
    {
        QTemporaryDir dir;
        // The folder exists but this file is not created, so the row opens with a path that leads
        // nowhere.
        const QString missing = dir.path() + "/gone.png";
        obs_data_set_string(settings, "file", missing.toUtf8());
        openView();
        QLineEdit *edit = controlOf<QLineEdit>(form(), "file");
        QVERIFY(edit->property("missing").toBool());
        QVERIFY(edit->toolTip().contains(missing));
        QVERIFY(edit->styleSheet().contains("color"));

        const QString real = dir.path() + "/here.png";
        // Saves a real picture, since the dialog can accept just a file that exists.
        QImage(4, 4, QImage::Format_RGB32).save(real);
        ModalAction pick([&](QWidget *w) {
            auto *dialog = qobject_cast<QFileDialog *>(w);
            QVERIFY(dialog);
            QVERIFY(dialog->nameFilters().join(";").contains("*.png"));
            auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
            QVERIFY(name);
            // Pasted whole: the completer of a typed path grabs the keys.
            name->setText(real);
            QTest::keyClick(name, Qt::Key_Return);
        });
        QTest::mouseClick(controlOf<QPushButton>(form(), "file"), Qt::LeftButton);
        QVERIFY(pick.opened);
        QCOMPARE(QString(obs_data_get_string(settings, "file")), real);
        // The same line edit is still in use, so choosing a file updates the row in place and
        // clears its mark without a rebuild.
        QCOMPARE(edit->text(), real);
        QVERIFY(!edit->property("missing").toBool());

        // A FIFO where the picture belongs is no file to show.
        const QString fifo = dir.path() + "/pipe.png";
        // The path exists, so a bare test for existence would accept it. A FIFO has no picture to
        // offer, and opening one to read can block until something writes to it. mkfifo() ties
        // this test to POSIX systems.
        QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        obs_data_set_string(settings, "file", fifo.toUtf8());
        // A second view is needed for the row to judge the new path, which was written past the
        // widgets. The earlier "edit" pointer is dead from here on.
        openView();
        QVERIFY(controlOf<QLineEdit>(form(), "file")->property("missing").toBool());
    }

    // The file dialog of an empty path row opens in the user's Pictures
    // folder (the filter names pictures), later in the folder last chosen
    // from, and for a stored file in that file's folder: never in the
    // program's working folder.
    void pathDialogStartFolder()
    {
        QTemporaryDir home;
        const QByteArray homeBefore = qgetenv("HOME");
        // Qt derives the user's Pictures folder from the home directory, so a temporary home keeps
        // the test away from real files and makes the expected folder known.
        qputenv("HOME", home.path().toUtf8());
        QVERIFY(QDir(home.path()).mkpath("Pictures") && QDir(home.path()).mkpath("class/pictures"));
        const QString chosen = home.path() + "/class/pictures/first.png";
        QImage(4, 4, QImage::Format_RGB32).save(chosen);

        // Opens the dialog and returns the folder it started in. An empty pick cancels; otherwise
        // the path is entered and accepted. If no dialog came up, the returned text is no folder,
        // so the caller's comparison fails with a readable reason.
        auto openedIn = [&](const QString &pick) {
            QString folder;
            ModalAction act([&](QWidget *w) {
                auto *dialog = qobject_cast<QFileDialog *>(w);
                QVERIFY(dialog);
                // Read before a path is entered, because accepting a file elsewhere could change
                // the dialog's folder.
                folder = dialog->directory().absolutePath();
                if (pick.isEmpty()) {
                    dialog->reject();
                    return;
                }
                auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
                QVERIFY(name);
                name->setText(pick);
                QTest::keyClick(name, Qt::Key_Return);
            });
            QTest::mouseClick(controlOf<QPushButton>(form(), "file"), Qt::LeftButton);
            return act.opened ? folder : QString("(no dialog)");
        };
        obs_data_set_string(settings, "file", "");
        openView();
        QCOMPARE(openedIn(chosen), home.path() + "/Pictures");
        QCOMPARE(QString(obs_data_get_string(settings, "file")), chosen);

        // The setting is emptied and the view replaced, so the folder remembered from the last
        // choice cannot come from either of them.
        obs_data_set_string(settings, "file", "");
        openView();
        QCOMPARE(openedIn(QString()), home.path() + "/class/pictures");

        QVERIFY(QDir(home.path()).mkpath("elsewhere"));
        // The file does not exist but its folder does, and that is enough: the stored path's
        // folder wins over the one last chosen from.
        obs_data_set_string(settings, "file", (home.path() + "/elsewhere/gone.png").toUtf8().constData());
        openView();
        QCOMPARE(openedIn(QString()), home.path() + "/elsewhere");
        qputenv("HOME", homeBefore);
    }

    // A source's list is read again when it opens: an entry that came
    // meanwhile (a window opened) can be chosen; the chosen one stays.
    void listRefreshesWhenOpened()
    {
        openView();
        auto *combo = controlOf<BaseComboBox>(form(), "pick");
        QVERIFY(combo);
        QCOMPARE(combo->currentData().toByteArray(), QByteArray("pear"));
        // The switch is on just while the popup opens, which is when the list is read again.
        // Turning it off right after leaves two entries for sets built later.
        plumOffered = true;
        combo->showPopup();
        plumOffered = false;
        const int plum = combo->findData(QByteArray("plum"));
        combo->hidePopup();
        QVERIFY2(plum >= 0, "the new entry is not offered");
        // Rereading replaces the entries, yet the selection and the stored value both have to stay
        // at "pear" until the user picks something.
        QCOMPARE(combo->currentData().toByteArray(), QByteArray("pear"));
        QCOMPARE(QByteArray(obs_data_get_string(settings, "pick")), QByteArray("pear"));
        combo->setCurrentIndex(plum);
        QCOMPARE(QByteArray(obs_data_get_string(settings, "pick")), QByteArray("plum"));
    }

    // A stored list value that matches no entry is replaced by the entry the
    // combo shows, at once.
    void listValueWithoutEntryIsCorrected()
    {
        // "plum" has no entry while plumOffered is false. The combo then shows its first entry,
        // "apple", rather than the default "pear", and that is what gets stored, with one
        // immediate update while the view opens.
        obs_data_set_string(settings, "pick", "plum");
        openView();
        QCOMPARE(QByteArray(obs_data_get_string(settings, "pick")), QByteArray("apple"));
        QCOMPARE(calls.immediate, 1);
    }

    // The expected order lists the old row numbers by new position. For "01100" moving up, row 1
    // passes row 0 and then row 2 passes row 0 too, which gives 1,2,0,3,4. A selected row does not
    // pass another selected one, so in "11010" rows 0 and 1 stay at the top while row 3 passes row
    // 2.
    void moveRowsTable_data()
    {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("order");
        QTest::newRow("block at top stays, 3 moves up") << "11010" << true << "0,1,3,2,4";
        QTest::newRow("block at bottom stays") << "00011" << false << "0,1,2,3,4";
        QTest::newRow("rows never pass each other") << "01100" << true << "1,2,0,3,4";
        QTest::newRow("down") << "10100" << false << "1,0,3,2,4";
        QTest::newRow("nothing selected") << "00000" << true << "0,1,2,3,4";
        QTest::newRow("every other row down") << "10101" << false << "1,0,3,2,4";
    }

    void moveRowsTable()
    {
        QFETCH(QString, selection);
        QFETCH(bool, up);
        QFETCH(QString, order);
        std::vector<bool> selected;
        // One character per row, where "1" means selected.
        for (QChar c : selection)
            selected.push_back(c == '1');
        const std::vector<int> result = moveSelectedRows(selected, up);
        QStringList text;
        for (int i : result)
            text << QString::number(i);
        QCOMPARE(text.join(","), order);
    }

    // The list's buttons: add (strings open the entry dialog at once), move,
    // remove; every change writes the whole array.
    void editableListOperations()
    {
        OBSDataArrayAutoRelease array = obs_data_array_create();
        // Three entries that differ in one flag each: "a" is plain, "b" hidden and "c" selected.
        // The array keeps its own reference to each, so the wrapper can release the entry at the
        // end of the pass.
        for (const char *v : {"a", "b", "c"}) {
            OBSDataAutoRelease e = obs_data_create();
            obs_data_set_string(e, "value", v);
            obs_data_set_bool(e, "selected", QByteArray(v) == "c");
            obs_data_set_bool(e, "hidden", QByteArray(v) == "b");
            obs_data_array_push_back(array, e);
        }
        obs_data_set_array(settings, "items", array);
        openView();
        QListWidget *list = controlOf<QListWidget>(form(), "items");
        QCOMPARE(list->count(), 3);
        // A hidden entry still has its row, merely out of sight. Its place and flag are therefore
        // kept when the array is written back.
        QVERIFY(list->item(1)->isHidden());
        QVERIFY(list->item(2)->isSelected());
        // The buttons have no text to search for, so they are told apart by object name. The
        // result is null if none matches.
        auto button = [&](const char *theme) {
            for (QPushButton *b : controlsOf<QPushButton>(form(), "items"))
                if (b->objectName() == theme)
                    return b;
            return static_cast<QPushButton *>(nullptr);
        };
        // Reads the array back as one line, marking hidden entries with "-" and selected ones with
        // "*". The starting list reads "a,b-,c*".
        auto values = [&]() {
            QStringList out;
            OBSDataArrayAutoRelease a = obs_data_get_array(settings, "items");
            for (size_t i = 0; i < obs_data_array_count(a); ++i) {
                OBSDataAutoRelease e = obs_data_array_item(a, i);
                out << QString(obs_data_get_string(e, "value")) + (obs_data_get_bool(e, "hidden") ? "-" : "") +
                           (obs_data_get_bool(e, "selected") ? "*" : "");
            }
            return out.join(",");
        };

        QTest::mouseClick(button("upArrowIconSmall"), Qt::LeftButton);
        // "c" has moved past the hidden "b", so hidden rows count as places when moving, and the
        // selection moves along with its row.
        QCOMPARE(values(), QString("a,c*,b-"));

        ModalAction add([](QWidget *w) {
            auto *dialog = qobject_cast<EditableItemDialog *>(w);
            QVERIFY(dialog);
            // Searching direct children leaves out Ok and Cancel, which sit inside the button box.
            // What is ruled out is an extra button beside the text field.
            QVERIFY(!dialog->findChild<QPushButton *>(QString(), Qt::FindDirectChildrenOnly));
            QTest::keyClicks(dialog->lineEdit, "d");
            clickDialogButton(dialog, QDialogButtonBox::Ok);
        });
        QTest::mouseClick(button("addIconSmall"), Qt::LeftButton);
        QVERIFY(add.opened);
        QCOMPARE(values(), QString("a,c*,b-,d"));

        ModalAction emptyAdd([](QWidget *w) { clickDialogButton(w, QDialogButtonBox::Ok); });
        QTest::mouseClick(button("addIconSmall"), Qt::LeftButton);
        QVERIFY(emptyAdd.opened);
        // Accepting an empty text adds no entry, so the list reads as before.
        QCOMPARE(values(), QString("a,c*,b-,d"));

        QTest::mouseClick(button("removeIconSmall"), Qt::LeftButton);
        // Removes the selected "c" and leaves the hidden "b" alone.
        QCOMPARE(values(), QString("a,b-,d"));
        // At least one update each for the move, the add and the removal. The lower bound leaves
        // room for extra writes.
        QVERIFY(calls.immediate >= 3);
    }

    void addMenuEntries_data()
    {
        QTest::addColumn<QString>("property");
        QTest::addColumn<int>("entries");
        QTest::newRow("files") << "files" << 2;
        QTest::newRow("files and URLs") << "urls" << 3;
    }

    void addMenuEntries()
    {
        QFETCH(QString, property);
        QFETCH(int, entries);
        openView();
        QPushButton *add = nullptr;
        for (QPushButton *b : controlsOf<QPushButton>(form(), property))
            if (b->objectName() == "addIconSmall")
                add = b;
        QVERIFY(add);
        // Starts at -1, so a menu that never opens cannot pass for one with a matching number of
        // entries.
        int count = -1;
        ModalAction menu(
            [&](QWidget *w) {
                // Separators are actions too and would count here. Closing the menu lets the click
                // below return.
                count = w->actions().size();
                w->close();
            },
            true);
        QTest::mouseClick(add, Qt::LeftButton);
        QCOMPARE(count, entries);
    }

    // ---- frame rates -------------------------------------------------------

    void commonRatesForARange()
    {
        // For 15 to 30 fps the list keeps the common rates inside the range, highest first. The
        // lower end has no common name, so it is added with an empty one and printed here as 15/1.
        // The upper end is already there as "30" and does not appear twice.
        const auto entries = commonRateEntries({{makeFps(15, 1), makeFps(30, 1)}});
        QStringList names;
        for (const auto &e : entries)
            names << (e.first.isEmpty() ? QString("%1/%2").arg(e.second.numerator).arg(e.second.denominator)
                                        : e.first);
        QCOMPARE(names.join(" "), QString("30 29.97 25 24 23.976 15/1"));
    }

    // 24000/1001 is about 23.97602. 239758/10000 is 23.9758 and 300002/10000 is 30.0002, both
    // about 0.0002 outside the range. A near match accepts them and returns the range end; an
    // exact one refuses. 60/2 equals 30 and is returned as given, not reduced.
    void rateMatching_data()
    {
        QTest::addColumn<uint>("num");
        QTest::addColumn<uint>("den");
        QTest::addColumn<bool>("exact");
        QTest::addColumn<bool>("matches");
        QTest::addColumn<QString>("match");
        // Range 24000/1001 .. 30/1.
        QTest::newRow("inside") << 25u << 1u << true << true << "25/1";
        QTest::newRow("upper end") << 30u << 1u << true << true << "30/1";
        QTest::newRow("above") << 60u << 1u << false << false << "";
        QTest::newRow("just above the top, near") << 300002u << 10000u << false << true << "30/1";
        QTest::newRow("just above the top, exact") << 300002u << 10000u << true << false << "";
        QTest::newRow("just below the bottom, near") << 239758u << 10000u << false << true << "24000/1001";
        QTest::newRow("invalid") << 0u << 0u << false << false << "";
        QTest::newRow("same rate, other terms") << 60u << 2u << true << true << "60/2";
    }

    void rateMatching()
    {
        QFETCH(uint, num);
        QFETCH(uint, den);
        QFETCH(bool, exact);
        QFETCH(bool, matches);
        QFETCH(QString, match);
        const std::vector<FrameRateRange> ranges{{makeFps(24000, 1001), makeFps(30, 1)}};
        // Starts as 0/0 and is compared just for rows that match, since a refusal gives no rate to
        // check.
        media_frames_per_second found = makeFps(0, 0);
        QCOMPARE(matchesRanges(makeFps(num, den), ranges, exact, &found), matches);
        if (matches)
            QCOMPARE(QString("%1/%2").arg(found.numerator).arg(found.denominator), match);
    }

    // Page 0 is the list of rates, page 1 the two number fields and page 2 a named option. A rate
    // in range but not listed, such as 20/1, opens page 1 without red. Red marks a rate no range
    // accepts and also the case where nothing is stored.
    void frameRateStates_data()
    {
        QTest::addColumn<uint>("num");
        QTest::addColumn<uint>("den");
        QTest::addColumn<QString>("option");
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("red");
        QTest::addColumn<bool>("fpsShown");
        QTest::newRow("common rate") << 25u << 1u << "" << 0 << false << true;
        QTest::newRow("outside every range") << 60u << 1u << "" << 1 << true << true;
        QTest::newRow("range end, unnamed entry") << 15u << 1u << "" << 0 << false << true;
        QTest::newRow("in range, not on the list") << 20u << 1u << "" << 1 << false << true;
        QTest::newRow("odd fraction in range") << 41u << 2u << "" << 1 << false << true;
        QTest::newRow("named option") << 0u << 0u << "match" << 2 << false << false;
        QTest::newRow("nothing stored") << 0u << 0u << "" << 0 << true << false;
    }

    void frameRateStates()
    {
        QFETCH(uint, num);
        QFETCH(uint, den);
        QFETCH(QString, option);
        QFETCH(int, page);
        QFETCH(bool, red);
        QFETCH(bool, fpsShown);
        if (num || !option.isEmpty()) {
            obs_data_item_t *item = nullptr;
            // Creates the item with an empty value, because the frame-rate call below works on an
            // existing item.
            obs_data_set_obj(settings, "fps", nullptr);
            item = obs_data_item_byname(settings, "fps");
            // Takes the address of the item pointer because storing a value may move the item in
            // memory. With an option name the option is stored; with null the rate is.
            obs_data_item_set_frames_per_second(&item, makeFps(num, den),
                                                option.isEmpty() ? nullptr : option.toUtf8().constData());
            obs_data_item_release(&item);
        }
        openView();
        auto *w = controlOf<VexaFrameRatePropertyWidget>(form(), "fps");
        QCOMPARE(w->modeStack->currentIndex(), page);
        QCOMPARE(w->rowLabel->styleSheet().contains("red"), red);
        QCOMPARE(w->fpsLabel->isVisibleTo(w), fpsShown);
        // A rate outside the range still appears unchanged in the number fields, so the user sees
        // what is stored.
        if (num == 60) {
            QCOMPARE(w->numeratorSpin->value(), 60);
            QCOMPARE(w->denominatorSpin->value(), 1);
        }
        // The rows that show the label have a denominator above zero, so the division is defined.
        // 41/2 gives "FPS: 20.5".
        if (fpsShown)
            QCOMPARE(w->fpsLabel->text(), QString("FPS: %1").arg(double(num) / den, 0, 'g', -1));
    }

    // Choosing on one page writes the rate and follows it on the other;
    // switching pages on an unchanged rate writes nothing.
    void frameRateWrites()
    {
        openView();
        auto *w = controlOf<VexaFrameRatePropertyWidget>(form(), "fps");
        const int entry = w->fpsCombo->findText("29.97");
        // Entry 0 is the empty one, so a real rate has to come after it.
        QVERIFY(entry > 0);
        w->fpsCombo->setCurrentIndex(entry);
        obs_data_item_t *item = obs_data_item_byname(settings, "fps");
        media_frames_per_second stored = {};
        // Either output may be null when it is not wanted: here the option name, further down the
        // rate.
        QVERIFY(obs_data_item_get_frames_per_second(item, &stored, nullptr));
        obs_data_item_release(&item);
        QCOMPARE(stored.numerator, 30000u);
        QCOMPARE(stored.denominator, 1001u);
        QCOMPARE(w->numeratorSpin->value(), 30000);
        QCOMPARE(w->denominatorSpin->value(), 1001);

        // Taken after the rate was chosen, so the comparison below covers the page switch alone.
        const int before = calls.immediate;
        w->modeCombo->setCurrentIndex(1);
        QCOMPARE(w->modeStack->currentIndex(), 1);
        QCOMPARE(calls.immediate, before);
        QVERIFY(w->minLabel->isVisibleTo(w));
        QCOMPARE(w->minLabel->text(), QString("Min FPS: 15/1"));

        // The numerator writes without refreshing the labels.
        w->numeratorSpin->setValue(24);
        // Between the two calls the fields read 24/1001. Once both are set the rate is 24/1, which
        // is on the list, so the combo on the hidden page follows to "24".
        w->denominatorSpin->setValue(1);
        item = obs_data_item_byname(settings, "fps");
        QVERIFY(obs_data_item_get_frames_per_second(item, &stored, nullptr));
        obs_data_item_release(&item);
        QCOMPARE(stored.numerator, 24u);
        QCOMPARE(stored.denominator, 1u);
        QCOMPARE(w->fpsCombo->currentText(), QString("24"));

        // The empty entry stores 0/0 and zeroes the spin boxes.
        w->modeCombo->setCurrentIndex(0);
        w->fpsCombo->setCurrentIndex(0);
        QCOMPARE(w->numeratorSpin->value(), 0);
        QCOMPARE(w->denominatorSpin->value(), 0);

        // A named option.
        w->modeCombo->setCurrentIndex(w->modeCombo->findText("Match output"));
        QCOMPARE(w->modeStack->currentIndex(), 2);
        item = obs_data_item_byname(settings, "fps");
        const char *option = nullptr;
        QVERIFY(obs_data_item_get_frames_per_second(item, nullptr, &option));
        // The option's text belongs to the item, so it is compared before the item is released.
        QCOMPARE(QByteArray(option), QByteArray("match"));
        obs_data_item_release(&item);
    }

    // The whitelist of the kinds the studio knows, and the empty set.
    void kindWhitelist_data()
    {
        // The names are compared in row order, so the order of the properties counts as well as
        // the choice. For "dshow_input" the source's name matters too: "preview_camera" loses the
        // "rtc_source" row that another name gets.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("image") << "image_source" << "pic" << QStringList{"file"};
        QTest::newRow("colour shows all") << "color_source" << "c" << QStringList{"color", "width", "height"};
        QTest::newRow("text") << "text_gdiplus" << "t"
                              << QStringList{"text", "font", "color", "opacity", "outline"};
        QTest::newRow("camera") << "dshow_input" << "cam"
                                << QStringList{"video_device_id", "res_type", "resolution", "frameless", "rtc_source"};
        QTest::newRow("preview camera") << "dshow_input" << "preview_camera"
                                        << QStringList{"video_device_id", "res_type", "resolution", "frameless"};
        QTest::newRow("media") << "ffmpeg_source" << "m" << QStringList{"local_file", "looping"};
    }

    void kindWhitelist()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(QStringList, shown);
        OBSSourceAutoRelease s = obs_source_create(kind.toUtf8(), name.toUtf8(), nullptr, nullptr);
        QVERIFY(s);
        OBSDataAutoRelease ss = obs_source_get_settings(s);
        // Local to the test and declared after the source and its settings, so it is destroyed
        // before them. The update callbacks are null because just the rows are of interest.
        VexaPropertiesView v(OBSData(ss.Get()), s.Get(), reload, nullptr, nullptr, nullptr);
        QStringList names;
        for (const auto &info : v.rowBindings)
            names << obs_property_name(info->boundProperty);
        QCOMPARE(names, shown);
        // The text source's outline size is a slider whatever its kind.
        if (kind == "text_gdiplus") {
            // Written past the widgets, so the view must be told to reload. The outline size is
            // missing from the rows listed above and gets its row once the outline is on.
            obs_data_set_bool(ss, "outline", true);
            v.ReloadProperties();
            QVERIFY(controlOf<BaseSlider>(v.formWidget, "outline_size"));
        }
    }

    void noPropertiesShowsLabel()
    {
        // No source object is passed, and the reload function returns an empty property set
        // without looking at its argument.
        VexaPropertiesView v(OBSData(settings.Get()), nullptr, [](void *) { return obs_properties_create(); },
                             nullptr, nullptr, nullptr);
        QVERIFY(v.formWidget->findChildren<QLabel *>().size() == 1);
        // The expected text is the lookup key itself, which is what appears when no translation
        // for it is loaded.
        QCOMPARE(v.formWidget->findChild<QLabel *>()->text(), QString("Basic.PropertiesWindow.NoProperties"));
    }
};

// Supplies main() with a QApplication, which the widgets need. The generated moc code is included
// after it because the class with Q_OBJECT is declared in a source file instead of a header.
QTEST_MAIN(TestPropertiesView)
#include "test_properties_view.moc"
