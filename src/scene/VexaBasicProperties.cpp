/*
 * A window that edits one source's settings beside a live preview and settles the outcome when it
 * closes. All constructors go through construct, which takes a snapshot of the settings, builds
 * the editor and connects the source's signals. OK runs acceptChanges and then closes; any other
 * way of closing counts as a cancel, and closeEvent puts the snapshot back unless the source was
 * switched. The preview is drawn from a libobs display callback, so previewSource is shared under
 * previewMutex, while shownSource is the window's own reference.
 */
#include "VexaBasicProperties.h"
#include "SourceLetterbox.h"

#include "VexaPropertiesView.h"
#include "widgets/BaseDisplay.h"
#include "widgets/IClassWindow.h"
#include "widgets/PopupPlacement.h"
#include "widgets/UiText.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QIcon>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include <graphics/graphics.h>

#include <algorithm>
#include <cstring>

namespace {

// A null text equals nothing, not even another null.
bool equals(const char *a, const char *b)
{
    return a && b && std::strcmp(a, b) == 0;
}

QString utf8(const char *text)
{
    return QString::fromUtf8(text ? text : "");
}

// The view's deferred update: apply what the settings hold now.
void applyViewSettings(void *source, obs_data_t *, obs_data_t *settings)
{
    obs_source_update(static_cast<obs_source_t *>(source), settings);
}

void applyImmediately(void *source, obs_data_t *settings)
{
    obs_source_update(static_cast<obs_source_t *>(source), settings);
}

obs_properties_t *reloadSourceProperties(void *source)
{
    return obs_source_properties(static_cast<obs_source_t *>(source));
}

// Adds the source to the scene, at the place and transform of `paired`
// when there is one. Not inside the graphics context or an atomic scene
// update: libobs reports the new item at once, the class window reacts
// (source list, selection) and may release sources, whose destruction then
// waits for locks that the update holds.
obs_sceneitem_t *addSourceItem(obs_scene_t *scene, obs_source_t *source, obs_sceneitem_t *paired)
{
    // The scene owns the returned item; no reference is passed to the caller.
    obs_sceneitem_t *item = obs_scene_add(scene, source);
    if (!item)
        return nullptr;
    if (paired) {
        obs_transform_info info;
        obs_sceneitem_get_info(paired, &info);
        obs_sceneitem_set_info(item, &info);
    }
    obs_sceneitem_set_visible(item, true);
    return item;
}

// The window capture's setting is "title:class:executable" with ':' and '#'
// written as "#3A" and "#22".
QString windowTitleOf(const QString &setting)
{
    const int colon = setting.indexOf(':');
    // Without a colon, or with nothing after the last one, no title is given, and the caller then
    // leaves the source's name alone.
    if (colon < 0 || setting.endsWith(':'))
        return QString();
    QString title = setting.left(colon);
    // "#3A" has to be replaced first. A title holding the plain text "#3A" is stored as "#223A";
    // this order gives "#3A" back, while the reverse would make it ":".
    return title.replace("#3A", ":").replace("#22", "#");
}

} // namespace

VexaBasicProperties::VexaBasicProperties(QWidget *parent, OBSSource source, bool newSource)
    : BaseWindow(parent, Qt::Dialog)
{
    construct(source, newSource);
}

VexaBasicProperties::VexaBasicProperties(QWidget *parent, OBSSource source, OBSSceneItem item)
    : BaseWindow(parent, Qt::Dialog)
{
    construct(source, false);
    // Kept so that acceptChanges can put a switched source in this item's place.
    editedItem = item;
}

VexaBasicProperties::VexaBasicProperties(QWidget *parent, OBSSource source, std::function<void(OBSSource)> onAccept)
    : BaseWindow(parent, Qt::Dialog)
{
    construct(source, true);
    // With a handler set, acceptChanges only calls it: the source is neither renamed nor added to
    // a scene here.
    acceptHandler = std::move(onAccept);
}

void VexaBasicProperties::construct(OBSSource source, bool newSource)
{
    isNewSource = newSource;
    auto *display = new BaseDisplay(nullptr);
    previewDisplay = display;
    shownSource = source;
    {
        std::lock_guard<std::mutex> lock(previewMutex);
        previewSource = source;
    }
    signal_handler_t *handler = obs_source_get_signal_handler(source);
    removeConnection.Connect(handler, "remove", &VexaBasicProperties::onSourceRemoved, this);
    renameConnection.Connect(handler, "rename", &VexaBasicProperties::onSourceRenamed, this);
    // obs_data_create returns a reference and OBSData adds its own, so the first is released at
    // once.
    settingsSnapshot = OBSData(obs_data_create());
    obs_data_release(settingsSnapshot);
    buttonBox = new QDialogButtonBox(this);

    setPinnedButtonVisible(false);
    setMinimizeButtonVisible(false);
    setMaximizeButtonVisible(false);
    setWindowModality(Qt::WindowModal);

    // connectSlotsByName below finds on_buttonBox_clicked through this object name, so the name
    // must be set before that call and match the slot.
    buttonBox->setObjectName("buttonBox");
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults);
    const struct {
        QDialogButtonBox::StandardButton which;
        const char *name;
        const char *text;
    } buttons[] = {{QDialogButtonBox::Ok, "okButton", "OK"},
                   {QDialogButtonBox::Cancel, "cancelButton", "Cancel"},
                   {QDialogButtonBox::RestoreDefaults, "restoreButton", "Defaults"}};
    for (const auto &b : buttons) {
        QPushButton *button = buttonBox->button(b.which);
        button->setObjectName(b.name);
        button->setFixedSize(76, 34);
        button->setText(uiText(b.text));
        button->setIcon(QIcon()); // as in every dialog: no pictures from the icon theme
    }

    resize(520, 580);
    // Over the class window, once the caller has given the window its size.
    centreWindowOnFirstShow(this, parentWidget() ? parentWidget()->window() : nullptr);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    QMetaObject::connectSlotsByName(this);

    OBSDataAutoRelease settings = obs_source_get_settings(source);
    // A copy taken before the editor exists; closeEvent returns to it on a cancel.
    obs_data_apply(settingsSnapshot, settings);

    // The editor gets the source's own settings object, not a copy, which is why a cancel has to
    // restore values.
    propertiesView = new VexaPropertiesView(OBSData(settings.Get()), source.Get(), reloadSourceProperties,
                                            applyViewSettings, applyImmediately, this);

    const char *kind = obs_source_get_unversioned_id(source);
    int minimumHeight = 100;
    if (equals(kind, "window_capture") || equals(kind, "monitor_capture"))
        minimumHeight = 120;
    else if (equals(kind, "dshow_input"))
        minimumHeight = 160;
    else if (equals(kind, "text_gdiplus"))
        minimumHeight = 320;
    propertiesView->setMinimumHeight(minimumHeight);

    display->setMinimumSize(480, 270);
    display->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    display->setBackgroundColor(QColor("#000000"));

    splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(display);
    splitter->addWidget(propertiesView);
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(20);
    // Spare height is shared two to one in favour of the preview.
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 1);

    auto *layout = new QVBoxLayout;
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(20);
    layout->addWidget(splitter);
    layout->addWidget(buttonBox, 0, Qt::AlignBottom);
    centralWidget()->setLayout(layout);
    propertiesView->show();

    const char *titleKey = nullptr;
    if (equals(kind, "dshow_input")) {
        titleKey = "SideBar.Camera";
        buttonBox->button(QDialogButtonBox::RestoreDefaults)->hide();
    } else if (equals(kind, "image_source")) {
        titleKey = "SideBar.Picture";
    } else if (equals(kind, "monitor_capture")) {
        titleKey = "SideBar.Monitor";
    } else if (equals(kind, "window_capture")) {
        titleKey = "SideBar.Window";
    } else if (equals(kind, "text_gdiplus")) {
        titleKey = "SideBar.Text";
    } else if (equals(kind, "ffmpeg_source")) {
        titleKey = "PropertiesWindow.Title.Media";
    }
    // Other kinds of source start with an empty title.
    setTitle(titleKey ? uiText(titleKey) : QString());

    // Marks the source as showing while the window is open, even when it is in no visible scene.
    // The source is remembered separately because setSource may change shownSource, and the
    // destructor has to lower the count on the same one.
    obs_source_inc_showing(source);
    showingSource = source;

    propertiesConnection.Connect(handler, "update_properties", &VexaBasicProperties::onUpdateProperties, this);

    const uint32_t flags = obs_source_get_output_flags(source);
    const obs_source_type type = obs_source_get_type(source);
    if ((flags & OBS_SOURCE_VIDEO) && (type == OBS_SOURCE_TYPE_INPUT || type == OBS_SOURCE_TYPE_SCENE)) {
        display->show();
        // The display has no handle until it is created, so the draw callback waits for this
        // signal. It is added only once, and not after the window has finished.
        connect(display, &BaseDisplay::DisplayCreated, this, [this](BaseDisplay *created) {
            if (finished || previewAttached || !created->displayHandle)
                return;
            obs_display_add_draw_callback(created->displayHandle, &VexaBasicProperties::renderSourcePreview, this);
            previewAttached = true;
        });
    } else {
        display->hide();
    }
}

VexaBasicProperties::~VexaBasicProperties()
{
    // No draw may reach this window once it starts going away.
    detachPreview();
    removeConnection.Disconnect();
    renameConnection.Disconnect();
    // Disconnected before the editor is deleted, so that no update signal finds it half gone.
    propertiesConnection.Disconnect();
    // The editor's pending updates still reach the source.
    delete propertiesView;
    propertiesView = nullptr;
    if (showingSource)
        obs_source_dec_showing(showingSource);
    std::lock_guard<std::mutex> lock(previewMutex);
    previewSource = nullptr;
}

void VexaBasicProperties::detachPreview()
{
    // Called from both closeEvent and the destructor; the second call does nothing.
    if (!previewAttached)
        return;
    previewAttached = false;
    // Waits for a draw in progress: libobs holds the display's callback lock
    // while it draws.
    if (previewDisplay && previewDisplay->displayHandle)
        obs_display_remove_draw_callback(previewDisplay->displayHandle, &VexaBasicProperties::renderSourcePreview,
                                         this);
}

void VexaBasicProperties::renderSourcePreview(void *data, uint32_t cx, uint32_t cy)
{
    auto *window = static_cast<VexaBasicProperties *>(data);
    // The lock is held for the whole draw, so setSource cannot let go of the source while it is
    // being drawn.
    std::lock_guard<std::mutex> lock(window->previewMutex);
    if (obs_source_t *source = window->previewSource)
        drawSourceLetterboxed(source, cx, cy);
}

void VexaBasicProperties::setSource(OBSSource refSource)
{
    // Only the first switch records the original source. From then on a non-null openedSource
    // tells acceptChanges and closeEvent that a switch took place.
    if (!openedSource)
        openedSource = shownSource;
    shownSource = refSource;
    OBSSource previous;
    {
        // Waits for a draw of the previous source to finish.
        std::lock_guard<std::mutex> lock(previewMutex);
        previous = previewSource;
        previewSource = refSource;
    }
    // Released outside the lock: this may be the last reference, and destroying a source can wait
    // for the graphics thread, which may itself be waiting for previewMutex in a draw.
    previous = nullptr;
    blog(LOG_INFO, "-------------------- setSource --------------------");
}

void VexaBasicProperties::accept()
{
    on_buttonBox_clicked(buttonBox->button(QDialogButtonBox::Ok));
}

void VexaBasicProperties::reject()
{
    on_buttonBox_clicked(buttonBox->button(QDialogButtonBox::Cancel));
}

// Suggests a name from what the source shows. An empty result, as for a monitor capture or an
// unlisted camera, means that the present name is kept.
QString VexaBasicProperties::nameFromContent(obs_source_t *source)
{
    const char *kind = obs_source_get_unversioned_id(source);
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    if (equals(kind, "dshow_input")) {
        const char *device = obs_data_get_string(settings, "video_device_id");
        QString name;
        obs_properties_t *props = obs_source_properties(source);
        // The settings hold only the device's id; its readable name is found by looking the id up
        // in the property's list.
        if (obs_property_t *list = props ? obs_properties_get(props, "video_device_id") : nullptr) {
            const size_t count = obs_property_list_item_count(list);
            for (size_t i = 0; i < count; ++i) {
                if (equals(obs_property_list_item_string(list, i), device))
                    name = utf8(obs_property_list_item_name(list, i));
            }
        }
        obs_properties_destroy(props);
        return name;
    }
    if (equals(kind, "image_source"))
        return QFileInfo(utf8(obs_data_get_string(settings, "file"))).completeBaseName();
    if (equals(kind, "window_capture"))
        return windowTitleOf(utf8(obs_data_get_string(settings, "window")));
    if (equals(kind, "text_gdiplus"))
        return utf8(obs_data_get_string(settings, "text"));
    if (equals(kind, "ffmpeg_source"))
        return QFileInfo(utf8(obs_data_get_string(settings, "local_file"))).completeBaseName();
    return QString();
}

QString VexaBasicProperties::uniqueSourceName(const QString &name)
{
    QString candidate = name;
    // Tries the plain name, then "Camera 2", "Camera 3" and so on until no source answers to it.
    for (int n = 2;; ++n) {
        OBSSourceAutoRelease existing = obs_get_source_by_name(candidate.toUtf8().constData());
        if (!existing)
            return candidate;
        candidate = QStringLiteral("%1 %2").arg(name).arg(n);
    }
}

void VexaBasicProperties::acceptChanges()
{
    IClassWindow *main = currentClassWindow();
    OBSScene scene = main ? main->sceneForNewSources() : OBSScene();
    if (acceptHandler) {
        acceptHandler(shownSource);
    } else if (isNewSource) {
        // A source brought in by setSource keeps its own name; only the one the window was opened
        // with is named after its content.
        if (!openedSource) {
            const QString name = nameFromContent(shownSource);
            if (!name.isEmpty())
                obs_source_set_name(shownSource, uniqueSourceName(name).toUtf8().constData());
        }
        if (scene)
            addSourceItem(scene, shownSource, editedItem);
    } else if (openedSource && editedItem) {
        // The switched camera takes the old item's place and transform.
        OBSScene itemScene = obs_sceneitem_get_scene(editedItem);
        // The old item goes only when the new one was added, so a failed add leaves the scene as
        // it was.
        if (addSourceItem(itemScene, shownSource, editedItem))
            obs_sceneitem_remove(editedItem);
    }
}

void VexaBasicProperties::on_buttonBox_clicked(QAbstractButton *button)
{
    switch (buttonBox->buttonRole(button)) {
    case QDialogButtonBox::AcceptRole: {
        acceptChanges();
        // Set before close(), because closeEvent reads it to tell OK from a cancel.
        accepting = true;
        close();
        // With deferred updates the source has not been given the edited settings yet, so they are
        // applied now.
        if (propertiesView && propertiesView->updatesDeferred && propertiesView->deferredUpdateFunc)
            propertiesView->deferredUpdateFunc(propertiesView->sourceObject, nullptr, propertiesView->settingsData);
        break;
    }
    case QDialogButtonBox::RejectRole:
        // The undoing is done in closeEvent, so closing the window by other means has the same
        // effect.
        close();
        break;
    case QDialogButtonBox::ResetRole: {
        OBSDataAutoRelease settings = obs_source_get_settings(shownSource);
        // Clears the values that were set, so that the defaults show through; the null update then
        // makes the source read its own settings again.
        obs_data_clear(settings);
        if (!propertiesView->updatesDeferred)
            obs_source_update(shownSource, nullptr);
        propertiesView->ReloadProperties();
        break;
    }
    default:
        break;
    }
}

void VexaBasicProperties::closeEvent(QCloseEvent *event)
{
    // A close can be asked for more than once, for instance by the user and by the source's
    // removal; the outcome is settled and signalled only the first time.
    if (!finished) {
        finished = true;
        if (!openedSource) {
            if (accepting) {
                emit accepted();
            } else {
                OBSDataAutoRelease settings = obs_source_get_settings(shownSource);
                // Cleared first because applying the snapshot only adds and overwrites: a key that
                // first appeared during editing would otherwise remain.
                obs_data_clear(settings);
                if (propertiesView->updatesDeferred)
                    obs_data_apply(settings, settingsSnapshot);
                else
                    obs_source_update(shownSource, settingsSnapshot);
                emit rejected();
            }
        }
    }
    BaseWindow::closeEvent(event);
    // A closed window may live on for a while, so drawing stops here and does not wait for the
    // destructor.
    if (event->isAccepted())
        detachPreview();
}

void VexaBasicProperties::onSourceRemoved(void *data, calldata_t *)
{
    // The signal may come from another thread; the call then waits for the GUI thread. As
    // accepting is not set by this route, it ends as a cancel.
    QMetaObject::invokeMethod(static_cast<VexaBasicProperties *>(data), "close", Qt::AutoConnection);
}

void VexaBasicProperties::onSourceRenamed(void *data, calldata_t *params)
{
    // The title is built here because the call data is gone once the signal returns; the queued
    // call carries its own copy.
    const QString title = uiText("Basic.PropertiesWindow").replace("%1", utf8(calldata_string(params, "new_name")));
    QMetaObject::invokeMethod(static_cast<VexaBasicProperties *>(data), "setTitle", Qt::AutoConnection,
                              Q_ARG(QString, title));
}

void VexaBasicProperties::onUpdateProperties(void *data, calldata_t *)
{
    auto *window = static_cast<VexaBasicProperties *>(data);
    // The editor is the receiver, so a reload still waiting is dropped when the editor is deleted.
    if (window->propertiesView)
        QMetaObject::invokeMethod(window->propertiesView, "ReloadProperties", Qt::AutoConnection);
}
