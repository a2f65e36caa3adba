/*
 * Runs the file dialogs and streams scene items by name. The open dialogs share one path:
 * openDialogFolder tries the given path, then the folder kept for the filter's kind of file, then
 * a standard one, and a confirmed choice is written back for that kind. The save and directory
 * dialogs neither read nor update that memory. It is a static table, so it lasts only as long as
 * the process.
 */
#include "QtWrappers.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

enum class FileKind { Picture, Video, Other };

// What a filter's patterns ("Pictures (*.png *.jpg);;All files (*.*)") name
// first: pictures or videos.
FileKind kindOf(const QString &filter)
{
    // In "Clips (*.txt *.mp4)" the captures are txt, which is neither kind and is passed over,
    // then mp4, which decides for Video. "*.*" captures nothing, since a word character has to
    // follow the dot, and so ends in Other.
    static const QRegularExpression pattern(QStringLiteral("\\*\\.(\\w+)"));
    QMimeDatabase types;
    for (auto it = pattern.globalMatch(filter); it.hasNext();) {
        const QString type = types.mimeTypeForFile("x." + it.next().captured(1), QMimeDatabase::MatchExtension).name();
        if (type.startsWith(QLatin1String("image/")))
            return FileKind::Picture;
        // Audio filters share the folder of the videos.
        if (type.startsWith(QLatin1String("video/")) || type.startsWith(QLatin1String("audio/")))
            return FileKind::Video;
    }
    return FileKind::Other;
}

QHash<int, QString> &lastFolders()
{
    static QHash<int, QString> folders;
    return folders;
}

void remember(const QString &filter, const QString &file)
{
    // A cancelled dialog gives an empty name and leaves the remembered folder alone.
    if (!file.isEmpty())
        lastFolders()[int(kindOf(filter))] = QFileInfo(file).absolutePath();
}

} // namespace

QString openDialogFolder(const QString &dir, const QString &filter)
{
    if (!dir.isEmpty()) {
        const QFileInfo given(dir);
        if (given.isDir())
            return given.absoluteFilePath();
        // A file that does not exist yet, in a folder that does, is passed on whole, so its name
        // reaches the dialog too.
        if (given.absoluteDir().exists())
            return given.absoluteFilePath();
    }
    const FileKind kind = kindOf(filter);
    const QString last = lastFolders().value(int(kind));
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    if (kind != FileKind::Other) {
        const QString standard = QStandardPaths::writableLocation(
            kind == FileKind::Picture ? QStandardPaths::PicturesLocation : QStandardPaths::MoviesLocation);
        if (!standard.isEmpty() && QFileInfo(standard).isDir())
            return standard;
    }
    return QDir::homePath();
}

QString openFileDialog(QWidget *parent, QString title, QString dir, QString filter)
{
    const QString file = QFileDialog::getOpenFileName(parent, title, openDialogFolder(dir, filter), filter, nullptr,
                                                      QFileDialog::Options());
    remember(filter, file);
    return file;
}

QStringList openFilesDialog(QWidget *parent, QString title, QString dir, QString filter)
{
    const QStringList files = QFileDialog::getOpenFileNames(parent, title, openDialogFolder(dir, filter), filter,
                                                            nullptr, QFileDialog::Options());
    if (!files.isEmpty())
        remember(filter, files.first());
    return files;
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
    // A null item is written as two empty strings, so the reader has a pair to take either way.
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
        // This lookup returns a counted reference, while found is only borrowed from the scene;
        // the release has to wait until item holds its own.
        sceneSource = obs_get_source_by_name(sceneName.toUtf8().constData());
        if (obs_scene_t *scene = obs_scene_from_source(sceneSource))
            found = obs_scene_find_source(scene, sourceName.toUtf8().constData());
    }
    item = found; // takes its own reference
    obs_source_release(sceneSource);
    return in;
}
