// What happens after the teacher changes a control of the properties form:
// the value is written into the settings, the source is updated at once and
// once more after a burst of changes, and editable lists are edited.

#include "VexaBasicProperties.h"
#include "VexaFrameRatePropertyWidget.h"
#include "VexaPropertiesView.h"
#include "widgets/IClassWindow.h"
#include "widgets/QtWrappers.h"
#include "widgets/UiText.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QCursor>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFontDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTimer>

#include <cstring>

namespace {

// Null becomes an empty string, so optional property texts such as a filter or a long description
// can be passed in without a check.
QString utf8(const char *text)
{
    return QString::fromUtf8(text ? text : "");
}

// A null on either side compares unequal, even null with null, so an id or name that is absent
// matches nothing.
bool equals(const char *a, const char *b)
{
    return a && b && std::strcmp(a, b) == 0;
}

QWidget *mainWindowWidget()
{
    return currentClassWindowWidget();
}

// Carries the search through the plain void pointer of obs_enum_sources: deviceId goes in, found
// comes out and stays empty when no camera matches.
struct CameraSearch {
    QByteArray deviceId;
    OBSSource found;
};

// The first camera source that already uses the device.
bool findCameraByDevice(void *param, obs_source_t *source)
{
    auto *search = static_cast<CameraSearch *>(param);
    // A removed camera stays listed until its last reference goes, which
    // another thread may hold a while after the removal.
    if (obs_source_removed(source) || !equals(obs_source_get_unversioned_id(source), "dshow_input"))
        return true;
    // obs_source_get_settings adds a reference, which the auto-release type drops on each way out
    // of the callback.
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    const char *id = obs_data_get_string(settings, "video_device_id");
    // A camera with no device chosen yet is passed over, so it can't match an empty deviceId.
    if (id && *id && search->deviceId == id) {
        // Stores a counted reference, because the bare pointer is only sure to be valid during the
        // enumeration. Returning false ends the enumeration at this first match.
        search->found = OBSSource(source);
        return false;
    }
    return true;
}

} // namespace

// The three pointers are borrowed. The property belongs to a property set that the view owns, so a
// binding must not be used once that set is destroyed.
WidgetInfo::WidgetInfo(VexaPropertiesView *view, obs_property_t *property, QWidget *widget)
    : ownerView(view), boundProperty(property), boundWidget(widget)
{
}

WidgetInfo::~WidgetInfo()
{
    // A burst still waiting for its deferred update gets it now.
    if (pendingUpdateTimer) {
        // The timer has no parent and its handler captures this object, so it must be stopped
        // before the object goes. The update runs here through ownerView, which therefore has to
        // be still usable while its bindings are destroyed.
        pendingUpdateTimer->stop();
        runDeferredUpdate();
        pendingUpdateTimer->deleteLater();
    }
}

// Ends a burst: hands the source the settings snapshot together with the current settings, unless
// the view has its updates deferred. updatePending is cleared in either case, so the next change
// takes a new snapshot and starts a new timer.
void WidgetInfo::runDeferredUpdate()
{
    if (ownerView->deferredUpdateFunc && !ownerView->updatesDeferred)
        ownerView->deferredUpdateFunc(ownerView->sourceObject, settingsBeforeChange, ownerView->settingsData);
    updatePending = false;
}

// Switches only how the text is shown, not the text itself. A control that isn't a single-line
// edit is left as it is.
void WidgetInfo::setPasswordVisible(bool visible)
{
    if (auto *edit = qobject_cast<QLineEdit *>(boundWidget))
        edit->setEchoMode(visible ? QLineEdit::Normal : QLineEdit::Password);
}

// Central path for a change of any control: snapshot, write by property type, restart the delayed
// update, run the immediate one, then announce the change. A write method that returns false, as
// after a cancelled dialog, ends it before any update runs.
void WidgetInfo::ControlChanged()
{
    const char *name = obs_property_name(boundProperty);
    const obs_property_type type = obs_property_get_type(boundProperty);

    // Taken only for the first change of a burst and before the switch below writes. If a number
    // goes from 10 to 11 to 12 in quick succession, the snapshot keeps 10 and the deferred update
    // receives 10 and 12.
    if (!updatePending) {
        settingsBeforeChange = OBSData(obs_data_create());
        // OBSData holds its own reference, so the one that came from obs_data_create is given back
        // here.
        obs_data_release(settingsBeforeChange);
        obs_data_apply(settingsBeforeChange, ownerView->settingsData);
    }

    switch (type) {
    case OBS_PROPERTY_INVALID:
        return;
    case OBS_PROPERTY_BOOL:
        writeBool(name);
        break;
    case OBS_PROPERTY_INT:
        writeInt(name);
        break;
    case OBS_PROPERTY_FLOAT:
        writeFloat(name);
        break;
    case OBS_PROPERTY_TEXT:
        writeText(name);
        break;
    case OBS_PROPERTY_PATH:
        if (!writePath(name))
            return;
        break;
    case OBS_PROPERTY_LIST:
        writeList(name);
        break;
    case OBS_PROPERTY_COLOR:
        if (!writeColor(name, false))
            return;
        break;
    case OBS_PROPERTY_COLOR_ALPHA:
        if (!writeColor(name, true))
            return;
        break;
    // A button has no value to store. Its click handler does the work, so the timer and both
    // updates are skipped.
    case OBS_PROPERTY_BUTTON:
        pressButton();
        return;
    case OBS_PROPERTY_FONT:
        if (!writeFont(name))
            return;
        break;
    // writeEditableList has already stored the array before calling this method, so only the
    // updates are left to do.
    case OBS_PROPERTY_EDITABLE_LIST:
        break;
    case OBS_PROPERTY_FRAME_RATE:
        if (!writeFrameRate(boundWidget, name, ownerView->settingsData))
            return;
        break;
    case OBS_PROPERTY_GROUP:
        writeGroup(name);
        break;
    }

    // One timer serves a whole burst. It is the context object of both connections and deletes
    // itself after firing, at which point the QPointer turns null. The update is connected first,
    // so it runs before the deletion is requested.
    if (!updatePending) {
        updatePending = true;
        auto *timer = new QTimer;
        timer->setSingleShot(true);
        pendingUpdateTimer = timer;
        connect(timer, &QTimer::timeout, timer, [this]() { runDeferredUpdate(); }, Qt::DirectConnection);
        connect(timer, &QTimer::timeout, timer, &QObject::deleteLater, Qt::DirectConnection);
    }
    // Each change starts the 500 ms again: with changes at 0, 200 and 400 ms the deferred update
    // runs once, at about 900 ms.
    if (pendingUpdateTimer) {
        pendingUpdateTimer->stop();
        pendingUpdateTimer->start(500);
    } else {
        blog(LOG_DEBUG, "No update timer or no callback!");
    }

    // Runs on each change without waiting for the timer. Source and settings are read from the
    // view at this point because writeList may have switched both to another camera.
    if (ownerView->immediateUpdateFunc && !ownerView->updatesDeferred)
        ownerView->immediateUpdateFunc(ownerView->sourceObject, ownerView->settingsData);

    ownerView->SignalChanged();

    // obs_property_modified runs the property's own callback and returns true when the form has to
    // be shown anew. The refresh is queued, so it starts only after this method and the control's
    // signal have returned; the name is kept so that the property can be found again.
    if (obs_property_modified(boundProperty, ownerView->settingsData)) {
        ownerView->focusPropertyName = name;
        QMetaObject::invokeMethod(ownerView, "RefreshProperties", Qt::QueuedConnection);
    }
}

void WidgetInfo::writeBool(const char *name)
{
    // The static cast relies on the form having bound a control that fits the property type, as do
    // those in the other write methods. A partly checked box counts as false.
    auto *box = static_cast<QCheckBox *>(boundWidget);
    obs_data_set_bool(ownerView->settingsData, name, box->checkState() == Qt::Checked);
}

void WidgetInfo::writeInt(const char *name)
{
    obs_data_set_int(ownerView->settingsData, name, static_cast<QSpinBox *>(boundWidget)->value());
}

void WidgetInfo::writeFloat(const char *name)
{
    obs_data_set_double(ownerView->settingsData, name, static_cast<QDoubleSpinBox *>(boundWidget)->value());
}

void WidgetInfo::writeText(const char *name)
{
    // Multi-line and single-line text properties use different widgets, so the type is tested at
    // run time. With neither of them the stored text is empty.
    QString text;
    if (auto *multi = qobject_cast<QPlainTextEdit *>(boundWidget))
        text = multi->toPlainText();
    else if (auto *line = qobject_cast<QLineEdit *>(boundWidget))
        text = line->text();
    obs_data_set_string(ownerView->settingsData, name, text.toUtf8().constData());
}

void WidgetInfo::writeGroup(const char *name)
{
    auto *box = static_cast<QGroupBox *>(boundWidget);
    // A group without a check box can't be switched off, so it is stored as true.
    obs_data_set_bool(ownerView->settingsData, name, box->isCheckable() ? box->isChecked() : true);
}

// The value comes from a modal dialog rather than from the control, which only displays it. False
// means that nothing was chosen and that the edit and the settings are unchanged.
bool WidgetInfo::writePath(const char *name)
{
    const QString title = utf8(obs_property_description(boundProperty));
    // The file shown now, in its folder; else where the source suggests.
    const QString shown = static_cast<QLineEdit *>(boundWidget)->text();
    const QString folder = shown.isEmpty() ? utf8(obs_property_path_default_path(boundProperty)) : shown;
    const QString filter = utf8(obs_property_path_filter(boundProperty));
    QString path;
    switch (obs_property_path_type(boundProperty)) {
    case OBS_PATH_DIRECTORY:
        path = selectDirectoryDialog(ownerView, title, folder);
        break;
    case OBS_PATH_FILE:
        path = openFileDialog(ownerView, title, folder, filter);
        break;
    case OBS_PATH_FILE_SAVE:
        path = saveFileDialog(ownerView, title, folder, filter);
        break;
    default:
        break;
    }
    // Covers a cancelled dialog as well as a path type that opens none.
    if (path.isEmpty())
        return false;
    auto *edit = static_cast<QLineEdit *>(boundWidget);
    edit->setText(path);
    // The new path replaces the old one, so the flag, style and tool tip that could mark a missing
    // file are reset together; the tool tip goes back to the property's long description.
    edit->setProperty("missing", false);
    edit->setStyleSheet(QString());
    edit->setToolTip(utf8(obs_property_long_description(boundProperty)));
    obs_data_set_string(ownerView->settingsData, name, path.toUtf8().constData());
    return true;
}

void WidgetInfo::writeList(const char *name)
{
    auto *combo = static_cast<QComboBox *>(boundWidget);
    QVariant value;
    // An editable combo box gives the text as typed, which need not match a row. Otherwise the
    // value is the data stored with the chosen row, not its visible name.
    if (obs_property_list_type(boundProperty) == OBS_COMBO_TYPE_EDITABLE && combo->isEditable()) {
        value = combo->currentText().toUtf8();
    } else {
        // With no row chosen there is no data to store, so the setting keeps its value.
        if (combo->currentIndex() < 0)
            return;
        value = combo->currentData();
    }
    // The variant is converted to the format the property declares, so typed text "12" is stored
    // as the number 12 in an integer list.
    switch (obs_property_list_format(boundProperty)) {
    case OBS_COMBO_FORMAT_INT:
        obs_data_set_int(ownerView->settingsData, name, value.toLongLong());
        break;
    case OBS_COMBO_FORMAT_FLOAT:
        obs_data_set_double(ownerView->settingsData, name, value.toDouble());
        break;
    case OBS_COMBO_FORMAT_STRING: {
        const QByteArray text = value.toByteArray();
        // True means the choice has been dealt with by moving to another camera, so the device id
        // must not also be written here. False falls through to the ordinary write.
        if (equals(name, "video_device_id") && switchCamera(text))
            break;
        obs_data_set_string(ownerView->settingsData, name, text.constData());
        break;
    }
    default:
        break;
    }
}

// Choosing another device in a camera's properties edits the camera source
// of that device (an existing one, or a new one) instead of this one.
bool WidgetInfo::switchCamera(const QByteArray &deviceId)
{
    auto *source = static_cast<obs_source_t *>(ownerView->sourceObject);
    // The switch applies only to a dshow_input source edited in an owner window, and not to the
    // one named preview_camera. In the other cases the device is simply written to the current
    // source.
    if (!source || !ownerView->ownerWindow || !equals(obs_source_get_unversioned_id(source), "dshow_input") ||
        equals(obs_source_get_name(source), "preview_camera"))
        return false;

    CameraSearch search{deviceId, OBSSource()};
    obs_enum_sources(findCameraByDevice, &search);
    // The source being edited already uses this device, so there is nothing to switch to.
    if (search.found == source)
        return false;
    if (search.found) {
        // This is a reference to the found source's own settings object, not a copy. Once the view
        // holds it, later writes from the form go to that camera.
        OBSDataAutoRelease settings = obs_source_get_settings(search.found);
        ownerView->ownerWindow->setSource(search.found);
        ownerView->sourceObject = search.found;
        ownerView->settingsData = OBSData(settings.Get());
        return true;
    }

    // Fallback name for the new source, used when the device id isn't in the property's list.
    // Otherwise the visible name of the device is taken.
    QString name = QStringLiteral("视频采集设备");
    // obs_source_properties builds a set that the caller owns. The name is copied into a QString
    // before the set is destroyed below.
    obs_properties_t *props = obs_source_properties(source);
    if (obs_property_t *list = props ? obs_properties_get(props, "video_device_id") : nullptr) {
        const size_t count = obs_property_list_item_count(list);
        for (size_t i = 0; i < count; ++i) {
            if (deviceId == obs_property_list_item_string(list, i))
                name = utf8(obs_property_list_item_name(list, i));
        }
    }
    obs_properties_destroy(props);
    // The new camera starts from the defaults of its type plus the device id; settings of the
    // current camera are not carried over.
    OBSDataAutoRelease settings = obs_get_source_defaults("dshow_input");
    obs_data_set_string(settings, "video_device_id", deviceId.constData());
    OBSSourceAutoRelease created = obs_source_create("dshow_input", name.toUtf8().constData(), settings, nullptr);
    // Still reported as handled, so the caller writes nothing and the current camera keeps its
    // device.
    if (!created)
        return true;
    OBSDataAutoRelease createdSettings = obs_source_get_settings(created);
    // The reference in created is dropped on return and sourceObject is a bare pointer, so the
    // window has to hold its own reference for the view to go on using the source.
    ownerView->ownerWindow->setSource(OBSSource(created.Get()));
    ownerView->sourceObject = created.Get();
    ownerView->settingsData = OBSData(createdSettings.Get());
    return true;
}

bool WidgetInfo::writeColor(const char *name, bool alpha)
{
    QColor color = colorFromInt(obs_data_get_int(ownerView->settingsData, name));
    QColorDialog::ColorDialogOptions options;
    if (alpha)
        options |= QColorDialog::ShowAlphaChannel;
    color = QColorDialog::getColor(color, ownerView, utf8(obs_property_description(boundProperty)), options);
    // An invalid colour is how the dialog reports that it was cancelled.
    if (!color.isValid())
        return false;
    // Without an alpha channel the colour is stored opaque: #3366CC becomes 0xFFCC6633, with the
    // red and blue bytes swapped as libobs keeps them.
    if (!alpha)
        color.setAlpha(255);
    const QColor::NameFormat form = alpha ? QColor::HexArgb : QColor::HexRgb;
    auto *label = static_cast<QLabel *>(boundWidget);
    // Building the palette from the chosen colour lets Qt pick a text colour that contrasts with
    // it, so the code stays readable on light and dark backgrounds.
    const QPalette palette(color);
    label->setText(color.name(form));
    label->setPalette(palette);
    label->setStyleSheet(QStringLiteral("background-color :%1; color: %2;")
                             .arg(palette.color(QPalette::Window).name(form))
                             .arg(palette.color(QPalette::WindowText).name(form)));
    obs_data_set_int(ownerView->settingsData, name, colorToInt(color));
    return true;
}

bool WidgetInfo::writeFont(const char *name)
{
    // Null when no font has been stored yet; the dialog then opens with the application's default
    // font.
    OBSDataAutoRelease current = obs_data_get_obj(ownerView->settingsData, name);
    QFont initial;
    // The size limit is off, so the dialog starts from the stored size and confirming it doesn't
    // shrink a large font.
    if (current)
        makeFont(current, initial, false);
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, initial, ownerView, QStringLiteral("Pick a Font"));
    if (!ok)
        return false;
    // Uses the four keys that makeFont reads, so the next opening of the dialog starts from this
    // font.
    OBSDataAutoRelease fontObject = obs_data_create();
    obs_data_set_string(fontObject, "face", font.family().toUtf8().constData());
    obs_data_set_string(fontObject, "style", font.styleName().toUtf8().constData());
    obs_data_set_int(fontObject, "size", font.pointSize());
    obs_data_set_int(fontObject, "flags", fontFlags(font));
    obs_data_set_obj(ownerView->settingsData, name, fontObject);

    auto *label = static_cast<QLabel *>(boundWidget);
    label->setStyleSheet(fontPreviewStyle(font));
    setFontPreviewText(label, QStringLiteral("%1 %2").arg(font.family(), font.styleName()));
    return true;
}

void WidgetInfo::pressButton()
{
    // The click handler returns true when it has changed the properties. The refresh is queued
    // because the button's own signal is still being delivered.
    if (obs_property_button_clicked(boundProperty, ownerView->sourceObject))
        QMetaObject::invokeMethod(ownerView, "RefreshProperties", Qt::QueuedConnection);
}

// ---- editable lists ---------------------------------------------------------

void WidgetInfo::EditListAdd()
{
    const obs_editable_list_type type = obs_property_editable_list_type(boundProperty);
    // A list of plain strings has a single way to add an entry, so the menu is skipped. File lists
    // offer files and folders, and a typed URL only where the type allows URLs.
    if (type == OBS_EDITABLE_LIST_TYPE_STRINGS) {
        EditListAddText();
        return;
    }
    QMenu menu(ownerView->window());
    connect(menu.addAction(uiText("Basic.PropertiesWindow.AddFiles")), &QAction::triggered, this,
            &WidgetInfo::EditListAddFiles);
    connect(menu.addAction(uiText("Basic.PropertiesWindow.AddDir")), &QAction::triggered, this,
            &WidgetInfo::EditListAddDir);
    if (type == OBS_EDITABLE_LIST_TYPE_FILES_AND_URLS)
        connect(menu.addAction(uiText("Basic.PropertiesWindow.AddURL")), &QAction::triggered, this,
                &WidgetInfo::EditListAddText);
    menu.exec(QCursor::pos());
}

void WidgetInfo::EditListAddText()
{
    auto *list = static_cast<QListWidget *>(boundWidget);
    EditableItemDialog dialog(list->window(), QString(), false);
    dialog.setWindowTitle(uiTextWith("Basic.PropertiesWindow.AddEditableListEntry", utf8(obs_property_description(boundProperty))));
    // An empty entry is treated like a cancelled dialog, so this way adds no blank rows.
    if (dialog.exec() != QDialog::Accepted || dialog.text().isEmpty())
        return;
    list->addItem(dialog.text());
    writeEditableList();
}

void WidgetInfo::EditListAddFiles()
{
    auto *list = static_cast<QListWidget *>(boundWidget);
    const QString title = uiTextWith("Basic.PropertiesWindow.AddEditableListFiles", utf8(obs_property_description(boundProperty)));
    const QStringList files =
        openFilesDialog(mainWindowWidget(), title, utf8(obs_property_editable_list_default_path(boundProperty)),
                        utf8(obs_property_editable_list_filter(boundProperty)));
    if (files.isEmpty())
        return;
    list->addItems(files);
    writeEditableList();
}

void WidgetInfo::EditListAddDir()
{
    auto *list = static_cast<QListWidget *>(boundWidget);
    const QString title =
        uiTextWith("Basic.PropertiesWindow.AddEditableListDir", utf8(obs_property_description(boundProperty)));
    const QString folder = selectDirectoryDialog(mainWindowWidget(), title,
                                                 utf8(obs_property_editable_list_default_path(boundProperty)));
    if (folder.isEmpty())
        return;
    list->addItem(folder);
    writeEditableList();
}

void WidgetInfo::EditListEdit()
{
    auto *list = static_cast<QListWidget *>(boundWidget);
    // Only the first of the selected items is edited, even when several are selected.
    const QList<QListWidgetItem *> selected = list->selectedItems();
    if (selected.isEmpty())
        return;
    QListWidgetItem *item = selected.first();
    const obs_editable_list_type type = obs_property_editable_list_type(boundProperty);
    const QString filter = utf8(obs_property_editable_list_filter(boundProperty));
    if (type == OBS_EDITABLE_LIST_TYPE_FILES) {
        QString path;
        // A row that names an existing folder is replaced through the folder dialog. A path that
        // no longer exists isn't a directory to Qt, so it gets the file dialog.
        if (QFileInfo(item->text()).isDir())
            path = selectDirectoryDialog(mainWindowWidget(), uiText("Browse"), item->text());
        else
            path = openFileDialog(mainWindowWidget(), uiText("Browse"), item->text(), filter);
        if (path.isEmpty())
            return;
        item->setText(path);
        writeEditableList();
        return;
    }
    // Strings and URLs are edited as text. The browse option is given only when the list may hold
    // files as well.
    EditableItemDialog dialog(list->window(), item->text(), type == OBS_EDITABLE_LIST_TYPE_FILES_AND_URLS,
                              obs_property_editable_list_filter(boundProperty));
    dialog.setWindowTitle(uiTextWith("Basic.PropertiesWindow.EditEditableListEntry", utf8(obs_property_description(boundProperty))));
    if (dialog.exec() != QDialog::Accepted || dialog.text().isEmpty())
        return;
    item->setText(dialog.text());
    writeEditableList();
}

void WidgetInfo::EditListRemove()
{
    auto *list = static_cast<QListWidget *>(boundWidget);
    // selectedItems returns a separate list of pointers, so deleting items doesn't disturb the
    // loop. Deleting an item also takes its row out of the widget.
    for (QListWidgetItem *item : list->selectedItems())
        delete item;
    writeEditableList();
}

namespace {

// Puts the rows of the list into the new order, keeping each row's
// selection and hidden state.
void reorderRows(QListWidget *list, bool up)
{
    std::vector<bool> selected;
    for (int i = 0; i < list->count(); ++i)
        selected.push_back(list->item(i)->isSelected());
    // With rows A, B, C and only C selected, moving up gives the order 0, 2, 1 and so A, C, B.
    const std::vector<int> order = moveSelectedRows(selected, up);
    struct Row {
        QListWidgetItem *item;
        bool selected, hidden;
    };
    // Selection and hidden state are kept by the list widget for rows it contains, so they have to
    // be read before the rows are taken out.
    std::vector<Row> rows;
    for (int i = 0; i < list->count(); ++i)
        rows.push_back({list->item(i), list->item(i)->isSelected(), list->item(i)->isHidden()});
    // takeItem removes a row without deleting it, which leaves the items to this function until
    // addItem hands them back. The order must therefore name each old index exactly once, or an
    // item would be lost or added twice.
    while (list->count())
        list->takeItem(0);
    for (int index : order) {
        const Row &row = rows[size_t(index)];
        list->addItem(row.item);
        // Set after addItem, because an item outside a list has no selection or hidden state to
        // change.
        row.item->setSelected(row.selected);
        row.item->setHidden(row.hidden);
    }
}

} // namespace

void WidgetInfo::EditListUp()
{
    reorderRows(static_cast<QListWidget *>(boundWidget), true);
    writeEditableList();
}

void WidgetInfo::EditListDown()
{
    reorderRows(static_cast<QListWidget *>(boundWidget), false);
    writeEditableList();
}

// The widget has already moved the rows when this runs, so the arguments aren't needed and the
// list is stored in its present order.
void WidgetInfo::EditListReordered(const QModelIndex &, int, int, const QModelIndex &, int)
{
    writeEditableList();
}

// Rebuilds the whole array from the rows, so the settings follow additions, edits, removals and
// moves alike. Rows "a" and "b" with "b" selected give two elements, the second with selected
// true. The array is stored before ControlChanged runs the updates.
void WidgetInfo::writeEditableList()
{
    auto *list = static_cast<QListWidget *>(boundWidget);
    OBSDataArrayAutoRelease array = obs_data_array_create();
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem *item = list->item(i);
        OBSDataAutoRelease element = obs_data_create();
        obs_data_set_string(element, "value", item->text().toUtf8().constData());
        obs_data_set_bool(element, "selected", item->isSelected());
        obs_data_set_bool(element, "hidden", item->isHidden());
        // The array takes its own reference, so the element stays alive when the local one is
        // released at the end of the pass.
        obs_data_array_push_back(array, element);
    }
    obs_data_set_array(ownerView->settingsData, obs_property_name(boundProperty), array);
    ControlChanged();
}
