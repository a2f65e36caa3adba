// The properties window of a source: opening it for a new source, an item
// of the scene, the desktop share and the camera picker.

#include "scene/SourceRoles.h"
#include "LiveWindow.h"
#include "app/LocaleQText.h"
#include "scene/VexaBasicProperties.h"

#include <QDebug>

#include <cstring>

namespace {

QString sourceName(obs_source_t *source)
{
    // A null source or one without a name gives an empty string, so callers need no check of their
    // own.
    const char *name = source ? obs_source_get_name(source) : nullptr;
    return QString::fromUtf8(name ? name : "");
}

// Shared by the three overloads below; the forwarded arguments pick the matching constructor. One
// properties window is open at a time: if the earlier one refuses to close, the result is null and
// nothing is opened.
template<typename... Args> VexaBasicProperties *openProperties(LiveWindow *window, Args &&...args)
{
    if (window->propertiesWindow && !window->propertiesWindow->close())
        return nullptr;
    auto *properties = new VexaBasicProperties(window, std::forward<Args>(args)...);
    window->propertiesWindow = properties;
    properties->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(properties, &BaseWindow::closed, window, [window]() { window->updateControlWidget(false); });
    // The class window takes its properties window along when it closes.
    QObject::connect(window, &BaseWindow::closed, properties, &QWidget::close);
    properties->adjustSize();
    properties->show();
    return properties;
}
} // namespace

VexaBasicProperties *LiveWindow::openSourcePropertiesWindow(OBSSource source, OBSSceneItem item)
{
    return openProperties(this, source, item);
}

VexaBasicProperties *LiveWindow::openSourcePropertiesWindow(OBSSource source,
                                                            std::function<void(OBSSource)> onAccepted)
{
    return openProperties(this, source, std::move(onAccepted));
}

VexaBasicProperties *LiveWindow::openSourcePropertiesWindow(OBSSource source, bool newSource)
{
    return openProperties(this, source, newSource);
}

void LiveWindow::sourceShowProperties(OBSSceneItem item)
{
    qDebug() << "LiveWindow::sourceShowProperties";
    // The source is borrowed from the item, without a reference of its own; wrapping it in
    // OBSSource below adds one.
    obs_source_t *source = item ? obs_sceneitem_get_source(item) : nullptr;
    if (!source)
        return;
    const QString name = sourceName(source);
    // Slides, the whiteboard and students' sources get no properties window, so the request ends
    // silently.
    if (sourceroles::isDocument(source) || sourceroles::isWhiteboard(name) || sourceroles::isStudent(name))
        return;
    VexaBasicProperties *window = openSourcePropertiesWindow(OBSSource(source), item);
    // A camera is bound to the item once the window is accepted, so cancelling leaves callCamera
    // unchanged. The window is null if an earlier one stayed open.
    if (window && std::strcmp(obs_source_get_unversioned_id(source), "dshow_input") == 0)
        connect(window, &VexaBasicProperties::accepted, this, [this, item]() { callCamera.bind(item); });
}
