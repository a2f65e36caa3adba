#include "VexaBasicProperties.h"

#include "livewindow/LiveWindow.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

VexaBasicProperties::VexaBasicProperties(QWidget *parent, OBSSource source, bool newSource)
    : BaseWindow(parent), editedSource(source), newSource(newSource)
{
    build();
}

VexaBasicProperties::VexaBasicProperties(QWidget *parent, OBSSource source, OBSSceneItem item)
    : BaseWindow(parent), editedSource(source), sceneItem(item)
{
    build();
}

VexaBasicProperties::VexaBasicProperties(QWidget *parent, OBSSource source,
                                         std::function<void(OBSSource)> onAccepted)
    : BaseWindow(parent), editedSource(source), onAccepted(std::move(onAccepted))
{
    build();
}

VexaBasicProperties::~VexaBasicProperties() = default;

void VexaBasicProperties::build()
{
    setWindowModality(Qt::WindowModal);
    const char *name = editedSource ? obs_source_get_name(editedSource) : "";
    setTitle(QString::fromUtf8(name ? name : ""));
    if (editedSource) {
        OBSDataAutoRelease settings = obs_source_get_settings(editedSource);
        originalSettings = OBSData(obs_data_create());
        obs_data_release(originalSettings);
        obs_data_apply(originalSettings, settings);
    }

    auto *label = new QLabel(QString::fromUtf8(name ? name : ""), centralWidget());
    label->setObjectName("propertiesSourceName");
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, centralWidget());
    buttons->setObjectName("buttonBox");
    buttons->button(QDialogButtonBox::Ok)->setObjectName("okButton");
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancelButton");
    auto *layout = new QVBoxLayout(centralWidget());
    layout->addWidget(label);
    layout->addStretch();
    layout->addWidget(buttons);
    resize(480, 320);
    connect(buttons, &QDialogButtonBox::accepted, this, &VexaBasicProperties::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &VexaBasicProperties::reject);
}

void VexaBasicProperties::accept()
{
    acceptedFlag = true;
    if (onAccepted) {
        onAccepted(editedSource);
    } else if (newSource && editedSource) {
        auto *window = qobject_cast<LiveWindow *>(mainWindowObject());
        OBSScene scene = window ? window->activeScene(false) : OBSScene();
        if (scene) {
            obs_sceneitem_t *item = obs_scene_add(scene, editedSource);
            obs_sceneitem_set_visible(item, true);
        }
    }
    close();
}

void VexaBasicProperties::reject()
{
    acceptedFlag = false;
    close();
}

void VexaBasicProperties::closeEvent(QCloseEvent *event)
{
    if (!finished) {
        finished = true;
        if (!acceptedFlag && !newSource && editedSource && originalSettings) {
            obs_source_reset_settings(editedSource, originalSettings);
        }
        if (acceptedFlag)
            emit accepted();
        else
            emit rejected();
    }
    BaseWindow::closeEvent(event);
}
