// The generated properties form: the view, its rows and the composite rows
// (colour, font, editable list, frame rate).

#include "VexaPropertiesView.h"

#include "VexaFrameRatePropertyWidget.h"
#include "widgets/BaseComboBox.h"

#include <QSignalBlocker>
#include "widgets/BaseSlider.h"
#include "widgets/IClassWindow.h"
#include "widgets/QtWrappers.h"
#include "widgets/SliderIgnoreScroll.h"
#include "widgets/UiText.h"

#include <QEvent>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>

namespace {

// A null pointer becomes an empty string, so names, descriptions and suffixes that a property
// leaves unset can go straight into Qt setters.
QString utf8(const char *text)
{
    return QString::fromUtf8(text ? text : "");
}

// Null matches nothing, not even another null. Callers can therefore pass the id or name of an
// absent object without checking it first.
bool equals(const char *a, const char *b)
{
    return a && b && std::strcmp(a, b) == 0;
}

// The properties a kind lets the teacher edit; kinds not listed show all.
bool allowedByKind(const char *kind, const char *sourceName, const char *property)
{
    struct Entry {
        const char *kind;
        std::vector<const char *> names;
    };
    // Built once, on the first call. A kind with an entry here is a whitelist: "image_source"
    // shows "file" and hides the rest. Group children pass through the same test in buildRow, so
    // for a listed kind both the group's own name and the child's name have to be in the list.
    static const Entry table[] = {
        {"dshow_input", {"video_device_id", "res_type", "resolution", "frameless", "rtc_source"}},
        {"image_source", {"file"}},
        {"monitor_capture", {"monitor", "method", "capture_cursor"}},
        {"window_capture", {"window", "method", "cursor"}},
        {"ffmpeg_source", {"local_file", "looping"}},
        {"text_gdiplus",
         {"text", "font", "color", "opacity", "outline", "outline_size", "outline_color", "outline_opacity"}},
    };
    // There is no kind when the view edits something other than a source, and then nothing is
    // filtered.
    if (!kind)
        return true;
    for (const Entry &entry : table) {
        if (!equals(entry.kind, kind))
            continue;
        // One exception inside the whitelist: a camera whose source name contains "preview_camera"
        // does not offer "rtc_source", although the table lists it for the kind. This has to come
        // before the name loop, which would accept it.
        if (equals(kind, "dshow_input") && equals(property, "rtc_source") && sourceName &&
            std::strstr(sourceName, "preview_camera"))
            return false;
        for (const char *name : entry.names) {
            if (equals(name, property))
                return true;
        }
        // The kind was found but the property is not in its list. Leaving here keeps a listed kind
        // from reaching the permissive return below.
        return false;
    }
    return true;
}

// Judges the theme by the red part of the text colour alone: dark text (below 0.5) means a light
// ground and gets the dark icon, light text gets the light one.
QString helpIconPath(const QWidget *widget)
{
    return widget->palette().text().color().redF() < 0.5 ? QStringLiteral(":/res/images/help.svg")
                                                         : QStringLiteral(":/res/images/help_light.svg");
}

QString helpImageHtml(const QString &icon)
{
    return QStringLiteral("<img src='%1' style=' \t\t\t\tvertical-align: bottom;  \t\t\t\t' />").arg(icon);
}

// Adds one entry with the list's value as its item data. The data type follows the format
// (qlonglong, double or QByteArray), and findListValue reads it back with the same mapping, so the
// two switches must change together.
void appendListItem(QComboBox *combo, obs_property_t *property, obs_combo_format format, size_t index)
{
    const QString text = utf8(obs_property_list_item_name(property, index));
    QVariant data;
    switch (format) {
    case OBS_COMBO_FORMAT_INT:
        data = QVariant::fromValue(qlonglong(obs_property_list_item_int(property, index)));
        break;
    case OBS_COMBO_FORMAT_FLOAT:
        data = QVariant::fromValue(obs_property_list_item_float(property, index));
        break;
    case OBS_COMBO_FORMAT_STRING:
        data = QByteArray(obs_property_list_item_string(property, index));
        break;
    // Any other format leaves the data invalid: the entry shows its text but carries no value to
    // match.
    default:
        break;
    }
    combo->addItem(text, data);
    if (obs_property_list_item_disabled(property, index)) {
        const int at = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // QComboBox has no call to disable a single entry, so it is done on the standard item
        // model behind it. With no flags set, the entry is still listed but cannot be chosen.
        if (auto *model = qobject_cast<QStandardItemModel *>(combo->model())) {
            if (QStandardItem *item = at >= 0 ? model->item(at) : nullptr)
                item->setFlags(Qt::NoItemFlags);
        }
    }
}

// The entry whose data is the setting's value. Numbers compare as numbers:
// a float printed with six decimals never equals its shortest form.
int findListValue(QComboBox *combo, obs_combo_format format, const QString &value)
{
    // The first match wins, and -1 means that no entry holds the value. Callers use -1 to tell an
    // unknown value from a known one.
    for (int i = 0; i < combo->count(); ++i) {
        const QVariant data = combo->itemData(i);
        bool match = false;
        switch (format) {
        case OBS_COMBO_FORMAT_INT:
            // An empty text converts to 0, so without the isEmpty test a missing value would match
            // an entry whose number is 0.
            match = data.toLongLong() == value.toLongLong() && !value.isEmpty();
            break;
        case OBS_COMBO_FORMAT_FLOAT:
            // The tolerance is half of the sixth decimal. A stored 1/3 arrives as "0.333333",
            // which differs from the entry's double by about 0.00000033 and still matches.
            match = !value.isEmpty() && std::fabs(data.toDouble() - value.toDouble()) < 0.0000005;
            break;
        case OBS_COMBO_FORMAT_STRING:
            match = data.toByteArray() == value.toUtf8();
            break;
        default:
            break;
        }
        if (match)
            return i;
    }
    return -1;
}

// A path that names nothing usable on disk is shown as missing in its row: a
// file path that is no regular file (a FIFO, a device) counts as missing.
void markPath(QLineEdit *edit, obs_path_type type, const QString &path, const QString &longDescription)
{
    const QFileInfo info(path);
    // An empty path is simply not chosen yet, and a save path may name a file still to be created,
    // so neither counts as missing. A directory property needs a folder, the other types a regular
    // file.
    const bool missing = !path.isEmpty() && type != OBS_PATH_FILE_SAVE &&
                         (type == OBS_PATH_DIRECTORY ? !info.isDir() : !info.isFile());
    edit->setProperty("missing", missing);
    edit->setStyleSheet(missing ? QStringLiteral("color: #FF6A6A;") : QString());
    // When the path is missing, the tooltip gives the message with the path filled in, or the bare
    // path when the translated text has no %1 to fill. Otherwise it is the property's long
    // description.
    edit->setToolTip(missing ? (uiText("PropertiesView.Tips.FileMissing").contains("%1") ? uiText("PropertiesView.Tips.FileMissing").arg(path)
                                                                          : path) : longDescription);
}

} // namespace

// ---- VScrollArea ------------------------------------------------------------

VScrollArea::VScrollArea(QWidget *parent) : QScrollArea(parent)
{
    // With no horizontal bar, content wider than the viewport could not be scrolled to.
    // resizeEvent keeps the width in bounds to match.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void VScrollArea::resizeEvent(QResizeEvent *event)
{
    // The cap is set before the base handler runs, so that the base class lays the content out
    // with the new limit and not with the one from the previous size.
    if (widget())
        widget()->setMaximumWidth(event->size().width());
    QScrollArea::resizeEvent(event);
}

// ---- the view ---------------------------------------------------------------

VexaPropertiesView::VexaPropertiesView(OBSData settings, void *source, PropertiesReloadFunc reload,
                                       PropertiesDeferredUpdateFunc deferredUpdate,
                                       PropertiesImmediateUpdateFunc immediateUpdate, VexaBasicProperties *owner)
    : VScrollArea(nullptr), settingsData(settings), sourceObject(source), reloadFunc(reload),
      deferredUpdateFunc(deferredUpdate), immediateUpdateFunc(immediateUpdate), ownerWindow(owner)
{
    setFrameShape(QFrame::NoFrame);
    // The form is built during construction, so the settings, source and callbacks have to be in
    // place by then. They are, through the initialiser list.
    ReloadProperties();
}

VexaPropertiesView::~VexaPropertiesView()
{
    focusPropertyName.clear();
    // Pending deferred updates are delivered while settings and properties exist.
    rowBindings.clear();
    // Goes after the bindings, because a binding can refer to a spin box kept here (see
    // makeIntInput).
    detachedControls.clear();
    settingsData = nullptr;
    // Comes last because the bindings hold pointers to properties inside this set.
    obs_properties_destroy(propertySet);
    propertySet = nullptr;
}

// Finds a row by property name with a linear search. The pointer is owned by rowBindings and dies
// at the next refresh or reload, so callers must not keep it. The result is null for a null name
// and for properties that got no row because they are hidden or filtered out.
WidgetInfo *VexaPropertiesView::binding(const char *propertyName) const
{
    for (const auto &info : rowBindings) {
        if (equals(obs_property_name(info->boundProperty), propertyName))
            return info.get();
    }
    return nullptr;
}

void VexaPropertiesView::resizeEvent(QResizeEvent *event)
{
    // Sent before the base class applies the new width, so a listener still sees the old layout of
    // the form.
    emit PropertiesResized();
    VScrollArea::resizeEvent(event);
}

void VexaPropertiesView::SignalChanged()
{
    emit Changed();
}

void VexaPropertiesView::ReloadProperties()
{
    // The bindings point into the old set: they go (delivering their
    // pending updates) before it does.
    rowBindings.clear();
    detachedControls.clear();
    // Without a reload function there is no set, and RefreshProperties then shows the "no
    // properties" text. The new set is fetched while the old one still exists, and the old one is
    // destroyed right after.
    obs_properties_t *next = reloadFunc ? reloadFunc(sourceObject) : nullptr;
    obs_properties_destroy(propertySet);
    propertySet = next;
    // Read again on each reload, since the flag belongs to the set and a new set may carry a
    // different one.
    updatesDeferred = propertySet && (obs_properties_get_flags(propertySet) & OBS_PROPERTIES_DEFER_UPDATE);
    // Clears the bindings a second time, which does nothing here. It needs its own clearing
    // because it also works alone, to rebuild the rows from an unchanged set.
    RefreshProperties();
}

void VexaPropertiesView::RefreshProperties()
{
    // The scroll position is saved here and put back after the new form is installed, so that a
    // refresh caused by an edit does not throw the user back to the top.
    const int h = horizontalScrollBar() ? horizontalScrollBar()->value() : 0;
    const int v = verticalScrollBar() ? verticalScrollBar()->value() : 0;

    // The bindings point to controls of the old form, and setWidget below deletes that form. They
    // must be gone before it.
    rowBindings.clear();
    detachedControls.clear();

    formWidget = new QWidget;
    formWidget->setObjectName("propertiesViewMainWidget");
    auto *layout = new QFormLayout(formWidget);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setHorizontalSpacing(20);
    layout->setVerticalSpacing(12);
    layout->setLabelAlignment(Qt::AlignRight);
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    obs_property_t *property = propertySet ? obs_properties_first(propertySet) : nullptr;
    // Emptiness is judged by the set and not by the rows. A set whose properties are all hidden or
    // filtered gives a blank form without the "no properties" text.
    const bool empty = !property;
    while (property) {
        buildRow(property, layout);
        // Moves the pointer itself to the next property and leaves it null after the last one,
        // which ends the loop.
        obs_property_next(&property);
    }

    setWidgetResizable(true);
    // QScrollArea takes ownership of the new form and deletes the previous one, together with the
    // controls in it.
    setWidget(formWidget);
    if (horizontalScrollBar())
        horizontalScrollBar()->setValue(h);
    if (verticalScrollBar())
        verticalScrollBar()->setValue(v);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    // The name is a one-time request: buildRow has compared it with the rows by now and stored a
    // match in focusWidget. Clearing both keeps the next refresh from taking the focus again.
    focusPropertyName.clear();
    if (focusWidget) {
        focusWidget->setFocus(Qt::OtherFocusReason);
        focusWidget = nullptr;
    }
    if (empty)
        layout->addWidget(new QLabel(uiText("Basic.PropertiesWindow.NoProperties"), formWidget));
    emit PropertiesRefreshed();
}

// Creates the object that links a control to its property and hands it to rowBindings. The
// returned pointer stays valid while the vector grows, because the vector holds unique_ptrs and
// not the objects. The new binding is the last element, which makeListInput relies on.
WidgetInfo *VexaPropertiesView::addBinding(obs_property_t *property, QWidget *control)
{
    auto info = std::make_unique<WidgetInfo>(this, property, control);
    WidgetInfo *raw = info.get();
    rowBindings.push_back(std::move(info));
    // Lets tests and style sheets find the control of a property.
    control->setProperty("propertyName", utf8(obs_property_name(property)));
    return raw;
}

// Binds a control whose change signal is given as text. Callers set the initial value first: once
// connected, setting a value could reach ControlChanged as if the user had edited it.
QWidget *VexaPropertiesView::bindControl(obs_property_t *property, QWidget *control, const char *signal)
{
    WidgetInfo *info = addBinding(property, control);
    // Qt's SIGNAL() macro marks a signature with a leading "2", added here by hand because the
    // signature is a runtime string: "clicked()" becomes "2clicked()". The compiler cannot check
    // it, so a misspelt signature shows up as a failed connect at run time.
    const QByteArray signature = QByteArray("2") + signal;
    connect(control, signature.constData(), info, SLOT(ControlChanged()));
    control->setToolTip(utf8(obs_property_long_description(property)));
    return control;
}

// Builds one row, or none. The make functions work in two ways: some return a control, which is
// labelled and placed here, while the others add their own row, hand back the label through the
// reference and leave control null. Groups call this again for their children.
void VexaPropertiesView::buildRow(obs_property_t *property, QFormLayout *layout)
{
    // The owner is stored as an untyped pointer and is treated as a source throughout this class.
    // A null one is allowed and turns the source-specific rules off.
    auto *source = static_cast<obs_source_t *>(sourceObject);
    const char *kind = source ? obs_source_get_unversioned_id(source) : nullptr;
    const char *sourceName = source ? obs_source_get_name(source) : nullptr;
    const char *name = obs_property_name(property);
    if (!allowedByKind(kind, sourceName, name))
        return;
    // A hidden property gets no binding either, so binding() does not find it.
    if (!obs_property_visible(property))
        return;

    const obs_property_type type = obs_property_get_type(property);
    QLabel *label = nullptr;
    QWidget *control = nullptr;
    switch (type) {
    case OBS_PROPERTY_BOOL:
        control = makeCheckBox(property);
        break;
    case OBS_PROPERTY_INT:
        makeIntInput(property, layout, label);
        break;
    case OBS_PROPERTY_FLOAT:
        makeFloatInput(property, layout, label);
        break;
    case OBS_PROPERTY_TEXT:
        // Either way is possible here: a password field places its own row and returns null, the
        // other text fields are returned for placing below.
        control = makeTextInput(property, layout, label);
        break;
    case OBS_PROPERTY_PATH:
        makePathInput(property, layout, label);
        break;
    case OBS_PROPERTY_LIST:
        control = makeListInput(property);
        break;
    case OBS_PROPERTY_COLOR:
        makeColorButton(property, layout, label, false);
        break;
    case OBS_PROPERTY_COLOR_ALPHA:
        makeColorButton(property, layout, label, true);
        break;
    case OBS_PROPERTY_BUTTON:
        control = makeButton(property);
        break;
    case OBS_PROPERTY_FONT:
        makeFontButton(property, layout, label);
        break;
    case OBS_PROPERTY_EDITABLE_LIST:
        makeEditableList(property, layout, label);
        break;
    case OBS_PROPERTY_FRAME_RATE:
        makeFrameRateInput(property, layout, label);
        break;
    case OBS_PROPERTY_GROUP:
        makeGroupBox(property, layout);
        // The group has added its own row and set its own enabled state, so nothing below applies
        // to it.
        return;
    default:
        return;
    }

    const bool enabled = obs_property_enabled(property);
    if (control && !enabled)
        control->setEnabled(false);

    // Reached with a control but no label by text fields and lists. Check boxes and buttons carry
    // the description as their own text and need none.
    if (!label && control && type != OBS_PROPERTY_BOOL && type != OBS_PROPERTY_BUTTON)
        label = new QLabel(utf8(obs_property_description(property)));
    // Also covers labels made by the functions that placed their own row, so that all row labels
    // share the name and height.
    if (label) {
        label->setObjectName("name");
        label->setFixedHeight(34);
        if (!enabled)
            label->setEnabled(false);
    }
    // Rows that are already in the layout end here. They get neither the help icon nor the focus
    // handling below.
    if (!control)
        return;

    QWidget *placed = control;
    const char *longDescription = obs_property_long_description(property);
    // A long description adds a help icon, in the label if there is one and otherwise beside the
    // check box. A button shows it as its tooltip only, set in bindControl.
    if (longDescription && *longDescription && type != OBS_PROPERTY_BUTTON) {
        const QString icon = helpIconPath(this);
        if (label) {
            label->setText(QStringLiteral("<html>%1 %2</html>").arg(label->text(), helpImageHtml(icon)));
            label->setToolTip(utf8(longDescription));
        } else if (type == OBS_PROPERTY_BOOL) {
            // The cast holds because the value for a boolean property came from makeCheckBox,
            // which creates a QCheckBox.
            auto *box = static_cast<QCheckBox *>(control);
            auto *container = new QWidget;
            auto *row = new QHBoxLayout(container);
            row->setContentsMargins(0, 0, 0, 0);
            row->setAlignment(Qt::AlignLeft);
            row->setSpacing(0);
            box->setText(utf8(obs_property_description(property)));
            box->setToolTip(utf8(longDescription));
            auto *help = new QLabel(QStringLiteral("<html> %1</html>").arg(helpImageHtml(icon)), box);
            help->setToolTip(utf8(longDescription));
            row->addWidget(box);
            row->addWidget(help);
            // The container takes the place of the check box in the layout, while the binding
            // still points to the check box itself.
            placed = container;
        }
    }

    if (label)
        layout->addRow(label, placed);
    else
        layout->addRow(placed);

    // Only remembers the widget. RefreshProperties gives it the focus once the whole form is
    // installed.
    if (!focusPropertyName.empty() && focusPropertyName == utf8(name).toStdString())
        focusWidget = placed;
}

QWidget *VexaPropertiesView::makeCheckBox(obs_property_t *property)
{
    auto *box = new QCheckBox(utf8(obs_property_description(property)));
    // Set before bindControl connects the signal, so showing the stored state does not count as a
    // change.
    box->setCheckState(obs_data_get_bool(settingsData, obs_property_name(property)) ? Qt::Checked : Qt::Unchecked);
    box->setFixedHeight(20);
    return bindControl(property, box, "stateChanged(int)");
}

void VexaPropertiesView::makeIntInput(obs_property_t *property, QFormLayout *layout, QLabel *&label)
{
    const char *name = obs_property_name(property);
    const bool enabled = obs_property_enabled(property);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);

    auto *spin = new SpinBoxIgnoreScroll;
    spin->setEnabled(enabled);
    // The range has to be set before the value, because a spin box clamps to its current range.
    // With Qt's default of 0 to 99, a stored 500 would turn into 99 even where the property allows
    // 1000.
    spin->setMinimum(obs_property_int_min(property));
    spin->setMaximum(obs_property_int_max(property));
    spin->setSingleStep(obs_property_int_step(property));
    spin->setValue(int(obs_data_get_int(settingsData, name)));
    spin->setToolTip(utf8(obs_property_long_description(property)));
    spin->setSuffix(utf8(obs_property_int_suffix(property)));
    // Bound and connected after the value is set, so that filling the row does not write back to
    // the settings.
    WidgetInfo *info = addBinding(property, spin);
    connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), info, &WidgetInfo::ControlChanged);

    auto *source = static_cast<obs_source_t *>(sourceObject);
    // The outline size of a text source gets a slider even if its property asks for a plain number
    // field.
    const bool outlineSize = source && equals(obs_source_get_unversioned_id(source), "text_gdiplus") &&
                             equals(name, "outline_size");
    if (obs_property_int_type(property) == OBS_NUMBER_SLIDER || outlineSize) {
        auto *slider = new BaseSlider(Qt::Horizontal);
        slider->ignoreWheel = true;
        slider->setMinimum(spin->minimum());
        slider->setMaximum(spin->maximum());
        slider->setPageStep(obs_property_int_step(property));
        // Taken from the spin box and not from the settings, so both start at the same clamped
        // value. The connections below do not exist yet and could not level them out.
        slider->setValue(spin->value());
        slider->setEnabled(enabled);
        slider->setFixedHeight(34);
        slider->setStyleSheet("margin-top: 3px;");
        slider->setProperty("propertyName", utf8(name));
        // The slider drives the spin box, and the spin box reports to the binding. The two-way
        // link does not loop, since neither side emits valueChanged when it is set to the value it
        // already has.
        connect(slider, &QSlider::valueChanged, spin, &QSpinBox::setValue);
        connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), slider, &QSlider::setValue);
        // Here the spin box does not enter the layout and so gets no parent widget. It has to live
        // as long as the binding, which reads the value through it.
        row->addWidget(slider);
        // The spin box holds the value behind the slider, out of sight.
        detachedControls.emplace_back(spin);
    } else {
        // Without a slider the spin box is the row's control.
        row->addWidget(spin);
    }
    // Handed back through the reference, so that buildRow can give it the common name, height and
    // enabled state.
    label = new QLabel(utf8(obs_property_description(property)));
    layout->addRow(label, row);
}

void VexaPropertiesView::makeFloatInput(obs_property_t *property, QFormLayout *layout, QLabel *&label)
{
    const char *name = obs_property_name(property);
    auto *row = new QHBoxLayout;
    auto *spin = new QDoubleSpinBox;
    if (!obs_property_enabled(property))
        spin->setEnabled(false);
    const double minimum = obs_property_float_min(property);
    const double maximum = obs_property_float_max(property);
    const double step = obs_property_float_step(property);
    const double value = obs_data_get_double(settingsData, name);
    if (step < 1.0) {
        // Works out how many decimals the step needs: 0.001 gives int(3 + 0.99) = 3, and 0.0005
        // gives int(3.30 + 0.99) = 4. The result is capped at 8 and can raise the spin box's own
        // precision but not lower it.
        const int decimals = std::min(int(std::log10(1.0 / step) + 0.99), 8);
        if (decimals > spin->decimals())
            spin->setDecimals(decimals);
    }
    // The decimals had to come first, because QDoubleSpinBox rounds its limits and value to them.
    // At the default of two, a value of 0.0005 would be stored as 0.00. The limits in turn precede
    // the value, which is clamped to them.
    spin->setMinimum(minimum);
    spin->setMaximum(maximum);
    spin->setSingleStep(step);
    spin->setValue(value);
    spin->setToolTip(utf8(obs_property_long_description(property)));
    spin->setSuffix(utf8(obs_property_float_suffix(property)));
    WidgetInfo *info = addBinding(property, spin);
    connect(spin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), info, &WidgetInfo::ControlChanged);

    // Unlike the integer row, the spin box stays visible beside the slider.
    if (obs_property_float_type(property) == OBS_NUMBER_SLIDER) {
        auto *slider = new DoubleSlider;
        slider->setDoubleRange(minimum, maximum, step, value);
        slider->setOrientation(Qt::Horizontal);
        slider->setProperty("propertyName", utf8(name));
        row->addWidget(slider);
        // As in the integer row, the slider reports through the spin box, which alone is connected
        // to the binding. The spin box emits nothing for an unchanged value, and that ends the
        // exchange.
        connect(slider, &DoubleSlider::doubleValChanged, spin, &QDoubleSpinBox::setValue);
        connect(spin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), slider, &DoubleSlider::setDoubleVal);
    }
    row->addWidget(spin);
    label = new QLabel(utf8(obs_property_description(property)));
    layout->addRow(label, row);
}

// Returns the control for buildRow to place, except for passwords: those need a second widget in
// the row, so the row is added here and null is returned.
QWidget *VexaPropertiesView::makeTextInput(obs_property_t *property, QFormLayout *layout, QLabel *&label)
{
    const char *name = obs_property_name(property);
    const QString value = utf8(obs_data_get_string(settingsData, name));
    switch (obs_property_text_type(property)) {
    case OBS_TEXT_MULTILINE: {
        auto *edit = new QPlainTextEdit(value);
        edit->setStyleSheet("padding: 4px; border: none; background: #1F1F1F; color: #FFFFFF;");
        edit->setMinimumHeight(80);
        edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        edit->setPlaceholderText(uiText("PropertiesView.Tips.InputText"));
        edit->setTabStopDistance(40);
        if (obs_property_text_monospace(property)) {
            QFont font("Courier");
            font.setStyleHint(QFont::Monospace);
            edit->setFont(font);
        }
        // textChanged() also fires when code changes the text. The initial text went in through
        // the constructor, before this connection, and is not reported.
        return bindControl(property, edit, "textChanged()");
    }
    case OBS_TEXT_PASSWORD: {
        auto *row = new QHBoxLayout;
        auto *edit = new QLineEdit(value);
        edit->setEchoMode(QLineEdit::Password);
        auto *show = new QPushButton(uiText("Show"));
        show->setCheckable(true);
        row->addWidget(edit);
        row->addWidget(show);
        WidgetInfo *info = addBinding(property, edit);
        // The toggle reaches the binding, which switches the visibility, and separately the
        // button, which swaps its caption between "Show" and "Hide".
        connect(show, &QPushButton::toggled, info, &WidgetInfo::setPasswordVisible);
        connect(show, &QPushButton::toggled, show,
                [show](bool on) { show->setText(uiText(on ? "Hide" : "Show")); });
        label = new QLabel(utf8(obs_property_description(property)));
        layout->addRow(label, row);
        edit->setToolTip(utf8(obs_property_long_description(property)));
        // textEdited fires for the user's typing and not for setText, so code can fill the field
        // without causing an update.
        connect(edit, &QLineEdit::textEdited, info, &WidgetInfo::ControlChanged);
        return nullptr;
    }
    // Any text type without a case above is shown as a single line.
    default: {
        auto *edit = new QLineEdit(value);
        edit->setToolTip(utf8(obs_property_long_description(property)));
        return bindControl(property, edit, "textEdited(const QString&)");
    }
    }
}

void VexaPropertiesView::makePathInput(obs_property_t *property, QFormLayout *layout, QLabel *&label)
{
    const char *name = obs_property_name(property);
    const bool enabled = obs_property_enabled(property);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    auto *edit = new QLineEdit(utf8(obs_data_get_string(settingsData, name)));
    // The path cannot be typed. It changes through the browse button, whose click is the signal
    // connected to ControlChanged.
    edit->setReadOnly(true);
    edit->setFixedHeight(34);
    // Marks a stored path that no longer exists as soon as the form opens. It also sets the
    // tooltip, so none is set separately here.
    markPath(edit, obs_property_path_type(property), edit->text(), utf8(obs_property_long_description(property)));
    auto *browse = new QPushButton(uiText("Browse"));
    browse->setProperty("themeID", "settingsButtons");
    browse->setFixedSize(70, 34);
    browse->setProperty("propertyName", utf8(name));
    edit->setEnabled(enabled);
    browse->setEnabled(enabled);
    row->addWidget(edit);
    row->addWidget(browse);
    WidgetInfo *info = addBinding(property, edit);
    connect(browse, &QPushButton::clicked, info, &WidgetInfo::ControlChanged);
    label = new QLabel(utf8(obs_property_description(property)));
    layout->addRow(label, row);
}

// Fills the box, selects the stored value and then binds it. An editable box is returned early;
// the autoselect text and the re-reading on opening are for boxes with a fixed choice.
QWidget *VexaPropertiesView::makeListInput(obs_property_t *property)
{
    const char *name = obs_property_name(property);
    auto *combo = new BaseComboBox;
    combo->setFixedHeight(34);
    const obs_combo_type type = obs_property_list_type(property);
    const obs_combo_format format = obs_property_list_format(property);
    const size_t count = obs_property_list_item_count(property);
    for (size_t i = 0; i < count; ++i)
        appendListItem(combo, property, format, i);

    auto *source = static_cast<obs_source_t *>(sourceObject);
    // A camera's resolution stays a fixed choice even where its property declares an editable
    // list.
    const bool plainResolution =
        source && equals(obs_source_get_unversioned_id(source), "dshow_input") && equals(name, "resolution");
    const bool editable = type == OBS_COMBO_TYPE_EDITABLE && !plainResolution;
    if (editable)
        combo->setEditable(true);
    combo->setMaxVisibleItems(40);
    combo->setToolTip(utf8(obs_property_long_description(property)));

    const QString value = settingValueText(settingsData, name, format);
    // An editable text list shows the stored value as it is, whether or not an entry matches, so a
    // value typed earlier survives reopening the form.
    if (editable && format == OBS_COMBO_FORMAT_STRING) {
        combo->setEditText(value);
        return bindControl(property, combo, "editTextChanged(const QString&)");
    }
    // Below zero when no entry holds the stored value. The box then keeps the entry Qt made
    // current when the first item was added, and the end of the method deals with the difference.
    const int index = findListValue(combo, format, value);
    if (editable)
        return bindControl(property, combo, "editTextChanged(const QString&)");

    if (index >= 0)
        combo->setCurrentIndex(index);
    // If the source recorded a value it picked itself and that differs from the stored one, the
    // stored entry is relabelled to name both. The item data is untouched, so the setting stays
    // the same. Both values must be in the list, as their texts are needed.
    if (obs_data_has_autoselect_value(settingsData, name)) {
        const QString autoselect = autoselectValueText(settingsData, name, format);
        const int autoIndex = findListValue(combo, format, autoselect);
        if (autoIndex >= 0 && index >= 0 && autoIndex != index) {
            const QString text = uiText("Basic.PropertiesWindow.AutoSelectFormat")
                                     .arg(combo->itemText(index))
                                     .arg(combo->itemText(autoIndex));
            combo->setItemText(index, text);
        }
    }
    // What a source lists (its windows, monitors, devices) may change while
    // the window is open: the list is read again each time it opens, the
    // chosen entry kept (also when it is gone from the source's list).
    if (source) {
        // A copy, because the name belongs to the property set, and the handler should not depend
        // on that memory when it runs later.
        const std::string listName = name;
        connect(combo, &BaseComboBox::aboutToShowPopup, combo, [this, combo, listName, format]() {
            auto *owner = static_cast<obs_source_t *>(sourceObject);
            // This is a second, temporary set used just to read the current list. The form's own
            // set and bindings are left alone, and the temporary one is destroyed at the end of
            // the handler.
            obs_properties_t *fresh = owner ? obs_source_properties(owner) : nullptr;
            obs_property_t *list = fresh ? obs_properties_get(fresh, listName.c_str()) : nullptr;
            // The format must be unchanged, since the old choice is looked up by its data, and
            // data of another type could not be compared with it.
            if (list && obs_property_get_type(list) == OBS_PROPERTY_LIST && obs_property_list_format(list) == format) {
                const QString currentText = combo->currentText();
                const QVariant currentData = combo->currentData();
                const bool chosen = combo->currentIndex() >= 0;
                // clear() and the first addItem both change the current index. Unblocked, they
                // would reach ControlChanged and overwrite the setting just because the list was
                // opened.
                QSignalBlocker quiet(combo);
                combo->clear();
                for (size_t i = 0; i < obs_property_list_item_count(list); ++i)
                    appendListItem(combo, list, format, i);
                // Looked up by data and not by text, so the choice follows an entry whose title
                // has changed.
                int index = chosen ? combo->findData(currentData) : -1;
                if (chosen && index < 0) {
                    combo->addItem(currentText, currentData);
                    // The appended entry is last: with three fresh entries the count is now 4 and
                    // the index 3.
                    index = combo->count() - 1;
                }
                // An index of -1 restores "nothing chosen" and undoes Qt's own selection of the
                // first entry.
                combo->setCurrentIndex(index);
            }
            obs_properties_destroy(fresh);
        });
    }
    // Connected after the list is filled and selected, so none of that is reported. It also makes
    // this box the last binding, which the following rowBindings.back() depends on.
    bindControl(property, combo, "currentIndexChanged(int)");
    // A value that matches no entry is replaced by the entry shown (when
    // there is one: an empty list has nothing to offer).
    if (index < 0 && combo->currentIndex() >= 0)
        rowBindings.back()->ControlChanged();
    return combo;
}

QWidget *VexaPropertiesView::makeButton(obs_property_t *property)
{
    auto *button = new QPushButton(utf8(obs_property_description(property)));
    button->setProperty("themeID", "settingsButtons");
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    return bindControl(property, button, "clicked()");
}

void VexaPropertiesView::makeGroupBox(obs_property_t *property, QFormLayout *layout)
{
    const char *name = obs_property_name(property);
    auto *box = new QGroupBox(utf8(obs_property_description(property)));
    const bool checkable = obs_property_group_type(property) == OBS_GROUP_CHECKABLE;
    box->setCheckable(checkable);
    // setCheckable comes first because QGroupBox ignores setChecked while it is not checkable. The
    // state is set before the toggled signal is connected below.
    box->setChecked(checkable ? obs_data_get_bool(settingsData, name) : true);
    box->setAccessibleName("group");
    box->setEnabled(obs_property_enabled(property));
    auto *inner = new QFormLayout(box);
    inner->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    obs_properties_t *content = obs_property_group_content(property);
    obs_property_t *child = content ? obs_properties_first(content) : nullptr;
    while (child) {
        // Children take the normal path, including the kind filter and nested groups, but land in
        // the group's own layout. Their bindings go into the same rowBindings, ahead of the
        // group's.
        buildRow(child, inner);
        obs_property_next(&child);
    }
    layout->addRow(box);
    bindControl(property, box, "toggled(bool)");
}

// ---- composite rows ---------------------------------------------------------

void VexaPropertiesView::makeColorButton(obs_property_t *property, QFormLayout *layout, QLabel *&label, bool alpha)
{
    const char *name = obs_property_name(property);
    const bool enabled = obs_property_enabled(property);
    const QString longDescription = utf8(obs_property_long_description(property));
    auto *button = new QPushButton(uiText("Basic.PropertiesWindow.SelectColor"));
    button->setProperty("themeID", "settingsButtons");
    button->setToolTip(longDescription);
    button->setFixedHeight(34);
    button->setProperty("propertyName", utf8(name));

    QColor color = colorFromInt(obs_data_get_int(settingsData, name));
    // A property without alpha may hold anything in its top byte, often 0, which would read as
    // fully transparent. The colour is made opaque before it is shown.
    if (!alpha)
        color.setAlpha(255);
    // Decides both the text on the swatch and the style colours: #AARRGGBB with alpha, #RRGGBB
    // without.
    const QColor::NameFormat form = alpha ? QColor::HexArgb : QColor::HexRgb;
    auto *swatch = new QLabel;
    // A palette built from one colour uses it as the window colour and works out a contrasting
    // text colour, black or white. That keeps the code on the swatch readable on any ground.
    const QPalette palette(color);
    swatch->setText(color.name(form));
    swatch->setPalette(palette);
    swatch->setStyleSheet(QStringLiteral("background-color :%1; color: %2;")
                              .arg(palette.color(QPalette::Window).name(form))
                              .arg(palette.color(QPalette::WindowText).name(form)));
    swatch->setAutoFillBackground(true);
    swatch->setAlignment(Qt::AlignCenter);
    swatch->setToolTip(longDescription);
    swatch->setFixedHeight(34);
    swatch->setEnabled(enabled);
    button->setEnabled(enabled);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(swatch);
    row->addWidget(button);
    // The binding holds the swatch, which shows the value, while the button only starts the
    // change.
    WidgetInfo *info = addBinding(property, swatch);
    connect(button, &QPushButton::clicked, info, &WidgetInfo::ControlChanged);
    label = new QLabel(utf8(obs_property_description(property)));
    layout->addRow(label, row);
}

void VexaPropertiesView::makeFontButton(obs_property_t *property, QFormLayout *layout, QLabel *&label)
{
    const char *name = obs_property_name(property);
    const bool enabled = obs_property_enabled(property);
    const QString longDescription = utf8(obs_property_long_description(property));
    // The call returns a reference that must be released. The wrapper does so when the method
    // ends, after the preview has been filled.
    OBSDataAutoRelease fontObject = obs_data_get_obj(settingsData, name);

    auto *button = new QPushButton(uiText("Basic.PropertiesWindow.SelectFont"));
    button->setProperty("themeID", "settingsButtons");
    button->setToolTip(longDescription);
    button->setFixedHeight(34);
    button->setStyleSheet("padding-left: 20; padding-right: 20px;");
    button->setProperty("propertyName", utf8(name));

    auto *preview = new QLabel;
    QFont font = preview->font();
    // The size is limited for the preview, as a large font would not fit the row's fixed height.
    makeFont(fontObject, font, true);
    preview->setFont(font);
    preview->setStyleSheet(fontPreviewStyle(font));
    preview->setAlignment(Qt::AlignCenter);
    preview->setToolTip(longDescription);
    preview->setFixedHeight(34);
    // An ignored width lets the layout shrink the label below its text, so a long font name cannot
    // widen the form. setFontPreviewText shortens the name to fit.
    preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Has to follow setToolTip above, because it replaces the tooltip with the full name when the
    // text is cut. Face "Arial" and style "Bold" are shown as "Arial Bold".
    setFontPreviewText(preview, QStringLiteral("%1 %2").arg(utf8(obs_data_get_string(fontObject, "face")),
                                                            utf8(obs_data_get_string(fontObject, "style"))));
    preview->setEnabled(enabled);
    button->setEnabled(enabled);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(preview);
    row->addWidget(button);
    WidgetInfo *info = addBinding(property, preview);
    connect(button, &QPushButton::clicked, info, &WidgetInfo::ControlChanged);
    label = new QLabel(utf8(obs_property_description(property)));
    layout->addRow(label, row);
}

void VexaPropertiesView::addListButton(QVBoxLayout *column, WidgetInfo *info, const char *themeId,
                                       void (WidgetInfo::*slot)())
{
    auto *button = new QPushButton;
    button->setProperty("themeID", themeId);
    button->setFlat(true);
    button->setMaximumSize(22, 22);
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    button->setObjectName(themeId);
    button->setProperty("propertyName", QString::fromUtf8(obs_property_name(info->boundProperty)));
    // The binding is the receiver, so Qt drops the connection when the binding is destroyed, even
    // if the button still exists for a moment.
    connect(button, &QPushButton::clicked, info, slot);
    column->addWidget(button);
}

void VexaPropertiesView::makeEditableList(obs_property_t *property, QFormLayout *layout, QLabel *&label)
{
    const char *name = obs_property_name(property);
    auto *list = new QListWidget;
    list->setEnabled(obs_property_enabled(property));
    // The order of the entries is part of the value, so the list must not sort them itself.
    list->setSortingEnabled(false);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setToolTip(utf8(obs_property_long_description(property)));
    OBSDataArrayAutoRelease array = obs_data_get_array(settingsData, name);
    const size_t count = obs_data_array_count(array);
    for (size_t i = 0; i < count; ++i) {
        OBSDataAutoRelease element = obs_data_array_item(array, i);
        list->addItem(utf8(obs_data_get_string(element, "value")));
        QListWidgetItem *item = list->item(list->count() - 1);
        // Selection and hidden state are stored with each entry and restored here, so they survive
        // a rebuild of the form.
        item->setSelected(obs_data_get_bool(element, "selected"));
        item->setHidden(obs_data_get_bool(element, "hidden"));
    }
    WidgetInfo *info = addBinding(property, list);
    list->setDragDropMode(QAbstractItemView::InternalMove);
    // Dragging an entry within the list bypasses the buttons, so the move is picked up from the
    // model. This is connected after filling, when the rows are already in place.
    connect(list->model(), &QAbstractItemModel::rowsMoved, info, &WidgetInfo::EditListReordered);

    auto *column = new QVBoxLayout;
    // The order of these calls is the order of the buttons from top to bottom.
    addListButton(column, info, "addIconSmall", &WidgetInfo::EditListAdd);
    addListButton(column, info, "removeIconSmall", &WidgetInfo::EditListRemove);
    addListButton(column, info, "configIconSmall", &WidgetInfo::EditListEdit);
    addListButton(column, info, "upArrowIconSmall", &WidgetInfo::EditListUp);
    addListButton(column, info, "downArrowIconSmall", &WidgetInfo::EditListDown);
    column->addStretch();

    auto *row = new QHBoxLayout;
    row->addWidget(list);
    row->addLayout(column);
    label = new QLabel(utf8(obs_property_description(property)));
    layout->addRow(label, row);
}

void VexaPropertiesView::makeFrameRateInput(obs_property_t *property, QFormLayout *layout, QLabel *&label)
{
    const char *name = obs_property_name(property);
    obs_data_item_t *item = obs_data_item_byname(settingsData, name);
    const char *option = nullptr;
    media_frames_per_second rate = {};
    bool hasRate = false;
    if (item) {
        // The setting can hold a named option or a numeric rate, so it is asked for both. A rate
        // that is stored but not valid is treated as no rate.
        obs_data_item_get_frames_per_second(item, nullptr, &option);
        hasRate = obs_data_item_get_frames_per_second(item, &rate, nullptr) && media_frames_per_second_is_valid(rate);
    }
    std::vector<FrameRateRange> ranges;
    const size_t count = obs_property_frame_rate_fps_ranges_count(property);
    for (size_t i = 0; i < count; ++i)
        ranges.emplace_back(obs_property_frame_rate_fps_range_min(property, i),
                            obs_property_frame_rate_fps_range_max(property, i));

    bool warning = false;
    // Gets a null rate when there is no valid one. The option string belongs to the data item,
    // which is therefore released only after this call.
    VexaFrameRatePropertyWidget *widget =
        buildFrameRateWidget(property, warning, option, hasRate ? &rate : nullptr, std::move(ranges));
    obs_data_item_release(&item);
    WidgetInfo *info = addBinding(property, widget);
    widget->setToolTip(utf8(obs_property_long_description(property)));
    widget->propertyName = name;
    widget->settingsData = settingsData;
    const bool enabled = obs_property_enabled(property);
    widget->modeCombo->setEnabled(enabled);
    widget->fpsCombo->setEnabled(enabled);
    widget->rangeCombo->setEnabled(enabled);
    widget->numeratorSpin->setEnabled(enabled);
    widget->denominatorSpin->setEnabled(enabled);

    label = new QLabel(utf8(obs_property_description(property)));
    // The label, the property name and the settings are all handed over before refreshLabels runs
    // for the first time.
    widget->rowLabel = label;
    layout->addRow(label, widget);
    widget->refreshLabels();
    widget->modeStack->setToolTip(utf8(obs_property_long_description(property)));
    widget->modeCombo->setToolTip(utf8(obs_property_long_description(property)));

    // Connected after the widget is built, so its initial selection is not reported. The binding
    // is the context object, so the handler ends with it.
    connect(widget->modeCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), info, [widget, info](int index) {
        const int pages = widget->modeStack->count();
        // The separator and the named options all show the empty last page.
        const QVariant data = widget->modeCombo->itemData(index);
        const int kind = data.canConvert<frame_rate_tag>() ? data.value<frame_rate_tag>().kind : pages - 1;
        // An entry with a tag shows the page numbered like its kind. With three pages, kind 1
        // shows page 1, while a kind of 3 or an entry without a tag shows page 2, the last.
        widget->modeStack->setCurrentIndex(kind < pages ? kind : pages - 1);
        // The page above follows the mode even while code updates the controls, but such an update
        // must not be reported as a change by the user.
        if (widget->updatingControls)
            return;
        widget->refreshLabels();
        info->ControlChanged();
    });
    connect(widget->fpsCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), info, [widget, info](int) {
        if (!widget->updatingControls)
            info->ControlChanged();
    });
    // Choosing a range refreshes the labels and does not report a change by itself.
    connect(widget->rangeCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), info, [widget](int) {
        if (!widget->updatingControls)
            widget->refreshLabels();
    });
    // The casts give the braced list one element type, so a single loop can connect both spin
    // boxes to the same handler.
    for (QSpinBox *spin : {static_cast<QSpinBox *>(widget->numeratorSpin), static_cast<QSpinBox *>(widget->denominatorSpin)}) {
        connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), info, [widget, info](int) {
            if (!widget->updatingControls)
                info->ControlChanged();
        });
    }
}

// ---- editable list entry dialog ---------------------------------------------

EditableItemDialog::EditableItemDialog(QWidget *parent, const QString &text, bool browse, const char *filter,
                                       const char *defaultPath)
    : QDialog(parent), fileFilter(utf8(filter)), startFolder(utf8(defaultPath))
{
    auto *layout = new QVBoxLayout(this);
    auto *row = new QHBoxLayout;
    lineEdit = new QLineEdit(text, this);
    row->addWidget(lineEdit, 0, Qt::AlignVCenter);
    // Without browsing the dialog is a plain text prompt, and the filter and start folder go
    // unused.
    if (browse) {
        auto *button = new QPushButton(uiText("Browse"), this);
        button->setProperty("themeID", "settingsButtons");
        row->addWidget(button, 0, Qt::AlignVCenter);
        connect(button, &QPushButton::clicked, this, &EditableItemDialog::browseForFile);
    }
    layout->addLayout(row);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setCenterButtons(true);
    layout->addWidget(buttons);
    resize(400, 80);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Reads the live field, so it returns the edited text even after a cancel. The caller has to check
// the dialog's result first.
QString EditableItemDialog::text() const
{
    return lineEdit->text();
}

void EditableItemDialog::browseForFile()
{
    // Starts in the folder of the path already entered. For an empty field this would be the
    // working directory, so the default folder replaces it.
    QString folder = QFileInfo(lineEdit->text()).absoluteDir().path();
    if (lineEdit->text().isEmpty())
        folder = startFolder;
    const QString path =
        openFileDialog(currentClassWindowWidget(), uiText("Browse"), folder, fileFilter);
    // An empty result means no file was picked, and the text entered so far is kept.
    if (!path.isEmpty())
        lineEdit->setText(path);
}

// ---- shared helpers ---------------------------------------------------------

QColor colorFromInt(long long value)
{
    // Red is the lowest byte, followed by green, blue and alpha: 0xFF0000FF is opaque red. The
    // mask keeps 32 bits, so the same colour stored as a negative number, -16776961, gives the
    // same result.
    const auto v = uint32_t(value & 0xFFFFFFFFll);
    return QColor(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int((v >> 24) & 0xFF));
}

long long colorToInt(const QColor &color)
{
    // The inverse of colorFromInt: opaque red gives 4278190335. The shifts are done unsigned
    // because an alpha of 255 moved up by 24 bits does not fit a signed int, and the result is not
    // negative.
    return (long long)(uint32_t(color.red()) | (uint32_t(color.green()) << 8) | (uint32_t(color.blue()) << 16) |
                       (uint32_t(color.alpha()) << 24));
}

QString settingValueText(obs_data_t *settings, const char *name, obs_combo_format format)
{
    switch (format) {
    case OBS_COMBO_FORMAT_INT:
        return QString::number(obs_data_get_int(settings, name));
    case OBS_COMBO_FORMAT_FLOAT:
        return QString::asprintf("%f", obs_data_get_double(settings, name));
    case OBS_COMBO_FORMAT_STRING:
        return utf8(obs_data_get_string(settings, name));
    default:
        return QString();
    }
}

// Uses the same text forms as settingValueText, so the stored and the automatic value can be
// looked up in the list in the same way. makeListInput checks that an automatic value exists
// before calling it.
QString autoselectValueText(obs_data_t *settings, const char *name, obs_combo_format format)
{
    switch (format) {
    case OBS_COMBO_FORMAT_INT:
        return QString::number(obs_data_get_autoselect_int(settings, name));
    case OBS_COMBO_FORMAT_FLOAT:
        return QString::asprintf("%f", obs_data_get_autoselect_double(settings, name));
    case OBS_COMBO_FORMAT_STRING:
        return utf8(obs_data_get_autoselect_string(settings, name));
    default:
        return QString();
    }
}

// Applies a stored font to an existing one. Family and style name are replaced, but a size of 0
// and flag bits that are not set leave what the font already had, so the starting font matters.
void makeFont(obs_data_t *fontObject, QFont &font, bool limitSize)
{
    const char *face = obs_data_get_string(fontObject, "face");
    const char *style = obs_data_get_string(fontObject, "style");
    int size = int(obs_data_get_int(fontObject, "size"));
    const long long flags = obs_data_get_int(fontObject, "flags");
    font.setFamily(utf8(face));
    font.setStyleName(utf8(style));
    if (size) {
        // The limit is 28 points or the font's present size, whichever is larger: a stored 72 on a
        // 9 point font becomes 28, and on a 36 point font 36.
        if (limitSize)
            size = std::min(size, std::max(28, font.pointSize()));
        font.setPointSize(size);
    }
    // The bits are 1 bold, 2 italic, 4 underline and 8 strike-out. fontFlags writes the same bits
    // and has to stay in step.
    if (flags & 1)
        font.setWeight(QFont::Bold);
    if (flags & 2)
        font.setStyle(QFont::StyleItalic);
    if (flags & 4)
        font.setUnderline(true);
    if (flags & 8)
        font.setStrikeOut(true);
}

// The counterpart of the flag handling in makeFont: a bold, underlined font gives 1 + 4 = 5. A
// style other than normal counts as italic, oblique included. The weight limit of 57 is the one
// fontPreviewStyle uses.
int fontFlags(const QFont &font)
{
    int flags = font.weight() > 57 ? 1 : 0;
    flags |= font.style() != QFont::StyleNormal ? 2 : 0;
    flags |= font.underline() ? 4 : 0;
    flags |= font.strikeOut() ? 8 : 0;
    return flags;
}

QString uiTextWith(const char *key, const QString &argument)
{
    const QString text = uiText(key);
    // A translation may leave out the placeholder. Calling arg() on it would give a Qt warning and
    // no useful result, so the text is returned unchanged.
    return text.contains("%1") ? text.arg(argument) : text;
}

namespace {

// Shortens the font name again whenever its label changes size or font, starting from the full
// text kept in the "fullText" property. It is installed by setFontPreviewText, which it calls
// back.
class FontPreviewElider : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange) {
            // The cast relies on setFontPreviewText being what installs this filter, and it does
            // so on a QLabel.
            auto *label = static_cast<QLabel *>(watched);
            setFontPreviewText(label, label->property("fullText").toString());
        }
        // The event is only observed. Returning true would keep the label from handling its own
        // resize.
        return false;
    }
};

} // namespace

void setFontPreviewText(QLabel *label, const QString &text)
{
    // On the first call the property is not set yet, so the filter is installed once and later
    // calls skip it. The test must come before the property is written below. The label is the
    // filter's parent and deletes it.
    if (!label->property("fullText").isValid())
        label->installEventFilter(new FontPreviewElider(label));
    label->setProperty("fullText", text);
    // Leaves 8 pixels free, so a label 200 pixels wide inside offers 192 to the text.
    const int room = label->contentsRect().width() - 8;
    // A label that is not laid out yet may have no room at all. It takes the full text for now,
    // and its first resize event shortens it through the filter.
    const QString shown = room > 0 ? label->fontMetrics().elidedText(text, Qt::ElideRight, room) : text;
    // Setting an unchanged text is avoided because this also runs from resize events, and setText
    // can start another layout pass.
    if (label->text() != shown)
        label->setText(shown);
    // The full name moves to the tooltip when it is cut. If it fits, the tooltip is left as it
    // was.
    if (shown != text)
        label->setToolTip(text);
}

// Describes the preview as a style sheet with a fixed size of 18 pixels, so the stored font size
// does not affect the row. The family is quoted because names may contain spaces.
QString fontPreviewStyle(const QFont &font)
{
    // White text needs the dark ground of the text field: the form is light.
    QString style = QStringLiteral("background-color: #1F1F1F; color: #FFFFFF; font: 18px \"%1\";").arg(font.family());
    // Weight and style are appended after the font shorthand, which would otherwise reset them to
    // normal.
    if (font.weight() > 57)
        style += "font-weight: bold;";
    if (font.style() != QFont::StyleNormal)
        style += "font-style: italic;";
    if (font.underline())
        style += "text-decoration: underline;";
    if (font.strikeOut())
        style += "text-decoration: line-through;";
    return style;
}

// Moves the selected rows one place up or down and returns the new order, where order[i] is the
// old index of the row now at i. The selection is updated in place to match. For {no, yes, yes,
// no} moved up, the order is {1, 2, 0, 3} and the selection {yes, yes, no, no}. An empty input
// gives an empty order.
std::vector<int> moveSelectedRows(std::vector<bool> &selected, bool up)
{
    const int count = int(selected.size());
    std::vector<int> order;
    order.resize(selected.size());
    for (int i = 0; i < count; ++i)
        order[size_t(i)] = i;
    // Swaps a row and its selection mark together. The elements of vector<bool> are proxy objects
    // that std::swap cannot take as plain references, hence the class's own swap.
    auto swap = [&](int a, int b) {
        std::swap(order[size_t(a)], order[size_t(b)]);
        std::vector<bool>::swap(selected[size_t(a)], selected[size_t(b)]);
    };
    if (up) {
        // The barrier is the last row that a selected row has settled on. A selected row directly
        // below it has nowhere to go and stays, so a block at the top keeps its order: {yes, yes,
        // no} moved up is unchanged.
        int barrier = -1;
        for (int row = 0; row < count; ++row) {
            if (!selected[size_t(row)])
                continue;
            if (row == barrier + 1) {
                barrier = row;
            } else {
                swap(row, row - 1);
                barrier = row - 1;
            }
        }
    } else {
        // The mirror case runs from the bottom, so that a lower row has moved out of the way
        // before the one above it. {yes, yes, no} moved down swaps row 1, then row 0, and gives
        // the order {2, 0, 1}.
        int barrier = count;
        for (int row = count - 1; row >= 0; --row) {
            if (!selected[size_t(row)])
                continue;
            if (row == barrier - 1) {
                barrier = row;
            } else {
                swap(row, row + 1);
                barrier = row + 1;
            }
        }
    }
    return order;
}
