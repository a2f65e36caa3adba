#include "QtWrappers.h"

#include <QFileDialog>

QString openFileDialog(QWidget *parent, QString title, QString dir, QString filter)
{
    return QFileDialog::getOpenFileName(parent, title, dir, filter, nullptr, QFileDialog::Options());
}

QStringList openFilesDialog(QWidget *parent, QString title, QString dir, QString filter)
{
    return QFileDialog::getOpenFileNames(parent, title, dir, filter, nullptr, QFileDialog::Options());
}

QString saveFileDialog(QWidget *parent, QString title, QString dir, QString filter)
{
    return QFileDialog::getSaveFileName(parent, title, dir, filter, nullptr, QFileDialog::Options());
}

QString selectDirectoryDialog(QWidget *parent, QString title, QString dir)
{
    return QFileDialog::getExistingDirectory(parent, title, dir,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

QDataStream &operator<<(QDataStream &out, const OBSSceneItem &item)
{
    obs_sceneitem_t *raw = item;
    QString sceneName;
    QString sourceName;
    if (raw) {
        obs_source_t *sceneSource = obs_scene_get_source(obs_sceneitem_get_scene(raw));
        sceneName = QString::fromUtf8(obs_source_get_name(sceneSource));
        sourceName = QString::fromUtf8(obs_source_get_name(obs_sceneitem_get_source(raw)));
    }
    out << sceneName << sourceName;
    return out;
}

QDataStream &operator>>(QDataStream &in, OBSSceneItem &item)
{
    QString sceneName;
    QString sourceName;
    in >> sceneName >> sourceName;

    obs_sceneitem_t *found = nullptr;
    obs_source_t *sceneSource = nullptr;
    if (!sceneName.isEmpty() && !sourceName.isEmpty()) {
        sceneSource = obs_get_source_by_name(sceneName.toUtf8().constData());
        if (obs_scene_t *scene = obs_scene_from_source(sceneSource))
            found = obs_scene_find_source(scene, sourceName.toUtf8().constData());
    }
    item = found; // takes its own reference
    obs_source_release(sceneSource);
    return in;
}
