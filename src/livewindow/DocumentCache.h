#pragma once

#include "app/Http.h"
#include "tools/DocumentInfo.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

// The per-user cache of course documents: one folder per document id under
// "ppt_cache", holding the pages "1.jpg" .. "N.jpg" and an empty marker file
// named after the document. A folder appears only once all its pages have
// arrived and decoded as images, so a folder that exists is a whole document.
// Folders are the owner's alone (0700), pages too (0600). A link anywhere in
// the cache is never followed: it is removed as a link, and a cache folder
// that is itself a link is refused.
namespace documentcache {

// "<configuration folder>ppt_cache" and the folder of one document in it.
QString rootDir();
QString folderOf(const QString &root, int documentId);

// The marker file's name for a document name: all before its last dot, with
// path separators made harmless, and ".name". A name too long for a file
// name (255 bytes) is cut at a character and ends in "…".
QString markerName(const QString &documentName);

struct Folder {
    QString name;          // from the marker; "未命名文档" without one
    QStringList pageFiles; // absolute paths, in page order (2 before 10)
};
Folder readFolder(const QString &dir);

// Page pictures decoded at about thumbnail size (cheap for long documents).
QVector<QImage> readThumbnails(const QStringList &pageFiles, const QSize &atLeast = QSize(212, 120));

// Whether a folder holds pages 1 .. pageCount and a marker. Nothing in the
// cache is taken through a link: a folder or page that is one does not count.
bool isComplete(const QString &dir, int pageCount);

// The absolute path of page `page` (from 1) of a document folder when it is
// a regular file of the folder itself (no link, no FIFO); else empty.
QString usablePage(const QString &dir, int page);

struct Result {
    enum Status { Downloaded, Present, Failed, Interrupted } status = Failed;
    QString message; // for the teacher, when it failed
    QString detail;  // for the log
};

// The most pages a document may announce; more are refused unfetched.
constexpr int maxDocumentPages = 2000;

// Downloads every page of a document into its folder under root: page i from
// url + "?ci-process=doc-preview&page=i", reporting i * 100 / pageCount after
// each one. The pages go into a temporary folder that is renamed into place
// only when all of them arrived; a failure, or `abort` ending the download
// (before a page or while a request runs), leaves nothing behind. A folder
// that is already complete is used as it is; an incomplete one is downloaded
// again. A document whose id is not a positive number (0 is the whiteboard)
// or whose page count is out of 0 .. maxDocumentPages is refused at once.
Result download(const DocumentInfo &info, const QString &root, const std::function<void(int)> &progress,
                const RequestAbort &abort);

// The whiteboard document (id 0): 50 white 1920x1080 pages and the marker
// "白板.name", made the same whole-or-nothing way. True when it is there.
bool makeWhiteboardPages(const QString &root);

} // namespace documentcache
