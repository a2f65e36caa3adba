#include "DocumentCache.h"

#include "app/Http.h"
#include "app/Paths.h"
#include "app/LocaleQText.h"
#include "platform/imagesize.h"
#include "platform/regularfile.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QUrl>

#include <util/base.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace documentcache {

namespace {

// Larger pages are refused before they are decoded: a page that claims a
// huge size would take the memory of the whole program.
constexpr int maxPageSide = 16384;

const QString whiteboardMarker = QStringLiteral("白板.name");
// The longest file name the file systems take, in bytes.
constexpr int maxFileNameBytes = 255;
constexpr int whiteboardPages = 50;

QString pageFile(const QString &dir, int page)
{
    return dir + QStringLiteral("/%1.jpg").arg(page);
}

// The kind of a directory entry itself, a link never followed.
enum class Entry { None, Link, Directory, RegularFile, Other };

Entry entryAt(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return Entry::None;
    if (S_ISLNK(st.st_mode))
        return Entry::Link;
    if (S_ISDIR(st.st_mode))
        return Entry::Directory;
    return S_ISREG(st.st_mode) ? Entry::RegularFile : Entry::Other;
}

// Pages are the teacher's alone, like the folders they are in.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    if (file.write(bytes) != bytes.size())
        return false;
    return file.flush();
}

// A marker may begin with a dot (a document named ".pptx"). Links are never
// followed: what is in the cache was put there by the program.
constexpr QDir::Filters folderFiles = QDir::Files | QDir::Hidden | QDir::NoSymLinks;

bool hasMarker(const QString &dir)
{
    return !QDir(dir).entryList({QStringLiteral("*.name")}, folderFiles).isEmpty();
}

// Takes away what stands at path: a link or file as itself, a folder with
// its contents (links inside removed as links).
bool removeEntry(const QString &path)
{
    switch (entryAt(path)) {
    case Entry::None:
        return true;
    case Entry::Directory:
        return QDir(path).removeRecursively();
    default:
        return ::unlink(QFile::encodeName(path).constData()) == 0;
    }
}

// The cache folder, made when missing (owner only). A link or anything but
// a folder there is refused: the cache would then delete in another place.
bool prepareRoot(const QString &root, QString *why)
{
    switch (entryAt(root)) {
    case Entry::None:
        if (!QDir().mkpath(root)) {
            *why = QStringLiteral("cannot create %1").arg(root);
            return false;
        }
        break;
    case Entry::Directory:
        break;
    default:
        *why = QStringLiteral("%1 is not a folder of its own (a link or a file)").arg(root);
        return false;
    }
    QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

// File names in the order a reader expects: runs of digits compare as
// numbers, so page 2 comes before page 10. (QCollator's numeric mode needs
// ICU, which Qt may be built without.)
bool naturalLess(const QString &a, const QString &b)
{
    int i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            // Leading zeros skipped, the longer number is the larger one.
            while (i + 1 < a.size() && a[i] == QLatin1Char('0') && a[i + 1].isDigit())
                ++i;
            while (j + 1 < b.size() && b[j] == QLatin1Char('0') && b[j + 1].isDigit())
                ++j;
            int ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            if (ei - i != ej - j)
                return ei - i < ej - j;
            const int order = a.midRef(i, ei - i).compare(b.midRef(j, ej - j));
            if (order != 0)
                return order < 0;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

// The page as stored: the bytes as they came when they are a JPEG, else the
// decoded picture written as one. Empty when they are no picture.
QByteArray checkedPage(const QByteArray &bytes, QString *why)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!reader.canRead() || !size.isValid() || size.isEmpty()) {
        *why = QStringLiteral("not a picture (%1 bytes)").arg(bytes.size());
        return {};
    }
    if (size.width() > maxPageSide || size.height() > maxPageSide) {
        *why = QStringLiteral("picture of %1x%2 is too large").arg(size.width()).arg(size.height());
        return {};
    }
    const QByteArray format = reader.format();
    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        *why = QStringLiteral("picture does not decode: %1").arg(reader.errorString());
        return {};
    }
    if (format == "jpeg" || format == "jpg")
        return bytes;
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    if (!image.save(&out, "JPG", 90)) {
        *why = QStringLiteral("picture cannot be stored as JPEG");
        return {};
    }
    return jpeg;
}

// Moves a finished temporary folder into place. A folder that appeared there
// meanwhile (the same document applied twice) is as good when complete.
bool putInPlace(QTemporaryDir &temp, const QString &final, int pageCount)
{
    if (QDir().rename(temp.path(), final)) {
        temp.setAutoRemove(false);
        return true;
    }
    return isComplete(final, pageCount);
}

} // namespace

QString rootDir()
{
    return QString::fromStdString(configPath()) + QStringLiteral("ppt_cache");
}

QString folderOf(const QString &root, int documentId)
{
    return root + QLatin1Char('/') + QString::number(documentId);
}

QString markerName(const QString &documentName)
{
    QString name = documentName;
    name.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    name.remove(QChar(0));
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    const QString suffix = QStringLiteral(".name");
    if (name.toUtf8().size() + suffix.size() > maxFileNameBytes) {
        const QString ellipsis = QStringLiteral("…");
        const int room = maxFileNameBytes - suffix.size() - ellipsis.toUtf8().size();
        QString cut;
        int bytes = 0;
        for (int i = 0; i < name.size();) {
            // A character outside the basic plane is two UTF-16 units.
            const int units = name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate() ? 2 : 1;
            const QStringRef character = name.midRef(i, units);
            const int size = character.toUtf8().size();
            if (bytes + size > room)
                break;
            cut += character;
            bytes += size;
            i += units;
        }
        name = cut + ellipsis;
    }
    return name + suffix;
}

Folder readFolder(const QString &dir)
{
    Folder folder;
    folder.name = localeQText("Document.Untitled");
    if (entryAt(dir) != Entry::Directory)
        return folder;
    QFileInfoList files =
        QDir(dir).entryInfoList({QStringLiteral("*.jpg"), QStringLiteral("*.name")}, folderFiles, QDir::NoSort);
    std::sort(files.begin(), files.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return naturalLess(a.fileName(), b.fileName()); });
    for (const QFileInfo &file : files) {
        if (file.suffix() == QLatin1String("jpg"))
            folder.pageFiles << file.absoluteFilePath();
        else
            folder.name = file.completeBaseName();
    }
    return folder;
}

QVector<QImage> readThumbnails(const QStringList &pageFiles, const QSize &atLeast)
{
    QVector<QImage> pictures;
    pictures.reserve(pageFiles.size());
    for (const QString &path : pageFiles) {
        // Opened without blocking, and only when it is a regular file.
        QFile file;
        const int fd = regularfile::open(QFile::encodeName(path).constData(), imagesize::maxFileBytes, nullptr);
        if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            if (fd >= 0)
                ::close(fd);
            pictures << QImage();
            continue;
        }
        QImageReader reader(&file);
        reader.setDecideFormatFromContent(true);
        const QSize full = reader.size();
        if (full.isValid() && !full.isEmpty())
            reader.setScaledSize(full.scaled(atLeast, Qt::KeepAspectRatioByExpanding).boundedTo(full));
        pictures << reader.read();
    }
    return pictures;
}

bool isComplete(const QString &dir, int pageCount)
{
    if (entryAt(dir) != Entry::Directory || !hasMarker(dir))
        return false;
    for (int page = 1; page <= pageCount; ++page) {
        const QString path = pageFile(dir, page);
        if (entryAt(path) != Entry::RegularFile || QFileInfo(path).size() == 0)
            return false;
    }
    return true;
}

QString usablePage(const QString &dir, int page)
{
    const QString path = pageFile(dir, page);
    if (entryAt(dir) != Entry::Directory || entryAt(path) != Entry::RegularFile)
        return QString();
    return QFileInfo(path).absoluteFilePath();
}

Result download(const DocumentInfo &info, const QString &root, const std::function<void(int)> &progress,
                const RequestAbort &abort)
{
    Result result;
    const QString final = folderOf(root, info.id);
    const int pageCount = std::max(0, info.pageCount);
    auto failed = [&](const QString &message, const QString &detail) {
        result.status = Result::Failed;
        result.message = localeQText("Document.DownloadFailed").arg(info.name, message);
        result.detail = detail;
        return result;
    };

    // Id 0 is the whiteboard's folder, and a page count without end would
    // download without end.
    if (info.id <= 0 || info.pageCount < 0 || info.pageCount > maxDocumentPages)
        return failed(localeQText("Document.BadInfo"),
                      QStringLiteral("document id %1 with %2 pages refused").arg(info.id).arg(info.pageCount));

    QString why;
    if (!prepareRoot(root, &why))
        return failed(localeQText("Document.NoCacheFolder"), why);
    if (entryAt(final) != Entry::None) {
        if (isComplete(final, pageCount)) {
            result.status = Result::Present;
            return result;
        }
        // Left by an older run that did not finish (or not the program's
        // own): fetched again whole.
        blog(LOG_WARNING, "Document %d: cache folder is incomplete, downloading it again", info.id);
        if (!removeEntry(final))
            return failed(localeQText("Document.CannotWrite"), QStringLiteral("cannot remove %1").arg(final));
    }
    QTemporaryDir temp(root + QStringLiteral("/.%1-XXXXXX").arg(info.id));
    if (!temp.isValid())
        return failed(localeQText("Document.NoCacheFolder"), temp.errorString());

    for (int page = 1; page <= pageCount; ++page) {
        if (abort.aborted()) {
            result.status = Result::Interrupted;
            return result;
        }
        QUrl url(info.url);
        const QString query = QStringLiteral("ci-process=doc-preview&page=%1").arg(page);
        url.setQuery(url.hasQuery() ? url.query() + QLatin1Char('&') + query : query);
        QByteArray bytes;
        try {
            bytes = httpGetBytes(url, maxImageAnswerBytes, &abort);
        } catch (const QNetworkError &error) {
            if (abort.aborted()) {
                result.status = Result::Interrupted;
                return result;
            }
            return failed(localeQText("Document.PageUnavailable").arg(page),
                          QStringLiteral("page %1: %2").arg(page).arg(QString::fromUtf8(error.what())));
        }
        const QByteArray stored = checkedPage(bytes, &why);
        if (stored.isEmpty())
            return failed(localeQText("Document.PageNotPicture").arg(page), QStringLiteral("page %1: %2").arg(page).arg(why));
        if (!writeFile(pageFile(temp.path(), page), stored))
            return failed(localeQText("Document.CannotWrite"), QStringLiteral("page %1: cannot write").arg(page));
        progress(page * 100 / pageCount);
    }
    if (!writeFile(temp.path() + QLatin1Char('/') + markerName(info.name), QByteArray()))
        return failed(localeQText("Document.CannotWrite"), QStringLiteral("cannot write the marker"));
    if (!putInPlace(temp, final, pageCount))
        return failed(localeQText("Document.CannotWrite"), QStringLiteral("cannot move the pages to %1").arg(final));
    result.status = Result::Downloaded;
    return result;
}

bool makeWhiteboardPages(const QString &root)
{
    const QString final = folderOf(root, 0);
    QString why;
    if (!prepareRoot(root, &why)) {
        blog(LOG_WARNING, "Whiteboard pages: %s", why.toUtf8().constData());
        return false;
    }
    if (isComplete(final, whiteboardPages))
        return true;
    if (!removeEntry(final))
        return false;
    QImage white(1920, 1080, QImage::Format_ARGB32);
    white.fill(Qt::white);
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    if (!white.save(&out, "JPG"))
        return false;
    QTemporaryDir temp(root + QStringLiteral("/.0-XXXXXX"));
    if (!temp.isValid())
        return false;
    for (int page = 1; page <= whiteboardPages; ++page) {
        if (!writeFile(pageFile(temp.path(), page), jpeg))
            return false;
    }
    if (!writeFile(temp.path() + QLatin1Char('/') + whiteboardMarker, QByteArray()))
        return false;
    return putInPlace(temp, final, whiteboardPages);
}

} // namespace documentcache
