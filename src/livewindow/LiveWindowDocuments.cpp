// Course documents, slides and the whiteboard of the class window: documents
// are downloaded page by page into the per-user cache, shown as one slide
// source of the scene, paged through on the slide bar, and drawn over on the
// whiteboard window, which the scene captures with black keyed out.

#include "scene/ItemTransform.h"
#include "scene/SourceRoles.h"
#include "DocumentCache.h"
#include "EngineSetup.h"
#include "LiveWindow.h"
#include "app/LocaleQText.h"
#include "MainPreview.h"
#include "SlideSource.h"
#include "tools/DocumentWindow.h"
#include "tools/PPTControlBarView.h"
#include "tools/WhiteBoardView.h"

#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QSignalBlocker>
#include <QVariant>

#include <cstring>

namespace {

// The source's identity as well as its label: captureWhiteBoard looks for a capture under exactly
// this name, in the scene and then among all sources, before it creates one.
const char *const whiteboardName = "Zenta画板";
const char *const whiteboardFilterName = "Zenta画板色值";
// Title, window class and executable of the whiteboard window; the capture
// finds it by its title.
const char *const whiteboardWindow = "Zenta画板:Qt5152QWindow:vexa.exe";

// A document shows at most this many pages on the slide bar: each page is a
// picture and a widget there, and thousands would hold the class for a
// minute and take a gigabyte.
constexpr int maxShownPages = 500;

// What the slide bar needs of one document. The size of pictures is the count shown, and that size
// plus leftOut is the total the notice reports.
struct Pages {
    QString name;
    QVector<QPixmap> pictures;
    int leftOut = 0; // pages beyond maxShownPages
};

// Builds QPixmaps, which Qt wants on the GUI thread, so this is to be called there.
Pages readPages(int documentId)
{
    documentcache::Folder folder = documentcache::readFolder(documentcache::folderOf(documentcache::rootDir(), documentId));
    Pages pages;
    // The whiteboard's folder (id 0) keeps its marker's name on disk; its
    // tab reads in the interface's language.
    pages.name = documentId == 0 ? localeQText("Document.Whiteboard") : folder.name;
    // The surplus is counted before the list is cut: 620 page files give leftOut 120 and keep the
    // first 500. Cutting comes before the thumbnails are read, so surplus pages cost no decoding.
    if (folder.pageFiles.size() > maxShownPages) {
        pages.leftOut = folder.pageFiles.size() - maxShownPages;
        folder.pageFiles = folder.pageFiles.mid(0, maxShownPages);
    }
    for (const QImage &image : documentcache::readThumbnails(folder.pageFiles))
        pages.pictures << QPixmap::fromImage(image);
    return pages;
}

QString leftOutNotice(const Pages &pages)
{
    // Each arg call fills the lowest placeholder still open, so the order is name, total, shown:
    // for 620 pages with 500 pictures, the numbers are 620 and 500.
    return localeQText("Document.TooManyPages")
        .arg(pages.name)
        .arg(pages.pictures.size() + pages.leftOut)
        .arg(pages.pictures.size());
}

// Adds a source to a scene the way slides and the whiteboard are shown:
// visible, filling the canvas, locked.
void addFittedLocked(obs_scene_t *scene, obs_source_t *source)
{
    // The graphics context is entered before the update takes the scene's own locks, the same
    // order in which rendering takes them; the reverse order could deadlock with the render
    // thread.
    obs_enter_graphics();
    // Adding, fitting and locking happen inside one update of the scene, so no frame shows the
    // item at its unfitted size.
    obs_scene_atomic_update(
        scene,
        [](void *data, obs_scene_t *scene) {
            obs_sceneitem_t *item = obs_scene_add(scene, static_cast<obs_source_t *>(data));
            // A refused add leaves the scene as it was, and the caller is not told.
            if (!item)
                return;
            obs_sceneitem_set_visible(item, true);
            itemtransform::fitToCanvas(item);
            obs_sceneitem_set_locked(item, true);
        },
        source);
    obs_leave_graphics();
}

bool filterTypeExists(const char *id)
{
    const char *type = nullptr;
    // The enumeration returns false once the index is past the last registered type, which ends
    // the loop.
    for (size_t i = 0; obs_enum_filter_types(i, &type); ++i) {
        if (std::strcmp(type, id) == 0)
            return true;
    }
    return false;
}

} // namespace

// ---- the slide source -------------------------------------------------------

void LiveWindow::addPPT(int documentId)
{
    generateWhiteImages();
    // With a slide source in the scene, the document joins its settings and the bar and board are
    // extended in place. Without one, a source is created below and loadPPT fills the bar from its
    // settings instead.
    if (OBSSource source = documentSourceInScene()) {
        slidesource::addDocument(source, documentId);
        const Pages pages = readPages(documentId);
        if (pages.leftOut > 0)
            showErrorPrompt(leftOutNotice(pages));
        pptControlBar->addPPT(documentId, pages.name, pages.pictures, 0);
        if (whiteBoardView)
            whiteBoardView->addCanvas(documentId, pages.pictures.size());
        // Selection goes by document id, so it follows the calls that gave the bar and the board
        // this id.
        pptControlBar->setCurrentPPT(documentId);
        if (whiteBoardView)
            whiteBoardView->setCurrentCanvasDocId(documentId);
        return;
    }

    OBSScene scene = activeScene(false);
    if (!scene || !engine::inputTypeExists("image_source")) {
        blog(LOG_ERROR, "Failed to create ppt image source");
        return;
    }
    const QString base = QString::fromUtf8(sourceroles::documentName);
    QString name = base;
    // Takes the first free name: if the base name and the one ending in 2 are both in use, n
    // reaches 3 and that name is kept. The reference from each lookup is released at the end of
    // its round.
    for (int n = 2;; ++n) {
        OBSSourceAutoRelease existing = obs_get_source_by_name(name.toUtf8().constData());
        if (!existing)
            break;
        name = QStringLiteral("%1 %2").arg(base).arg(n);
    }
    OBSDataAutoRelease settings = slidesource::newSettings(documentId);
    OBSSourceAutoRelease created =
        obs_source_create(obs_get_latest_input_type_id("image_source"), name.toUtf8().constData(), settings, nullptr);
    if (!created) {
        blog(LOG_ERROR, "Failed to create ppt image source");
        return;
    }
    // The slides enter the scene before loadPPT adds the whiteboard capture. New items go on top,
    // so this order puts the drawing above the page.
    addFittedLocked(scene, created);
    loadPPT(OBSSource(created.Get()));
}

// Rebuilds the slide bar from the documents stored in the source's settings, adds a canvas for
// each to the whiteboard, restores the last selection, and then makes sure the scene captures the
// board.
void LiveWindow::loadPPT(OBSSource source)
{
    // Emptied and hidden before anything can return early, so a null source, missing settings or
    // an empty list leaves no pages of an earlier source on the bar.
    pptControlBar->clearPPT();
    pptControlBar->hide();
    if (!source)
        return;
    // Runs before readPages, because the whiteboard (id 0) is read from disk like other documents
    // and its pages must be there by then.
    generateWhiteImages();
    std::vector<slidesource::Document> documents;
    int lastSelected = 0;
    if (!slidesource::documents(source, &documents, &lastSelected)) {
        blog(LOG_INFO, "loadPPT: No ppts settings found in the source");
        return;
    }
    for (const slidesource::Document &document : documents) {
        const int id = document.id;
        const int last = document.lastPage;
        const Pages pages = readPages(id);
        if (pages.leftOut > 0)
            showErrorPrompt(leftOutNotice(pages));
        const int pageCount = pages.pictures.size();
        // The remembered page counts only while it exists: with 12 pages, 7 stays 7, but 12 or -1
        // becomes 0. A document without pages starts at -1, meaning no page.
        const int start = pageCount == 0 ? -1 : (last >= 0 && last < pageCount ? last : 0);
        {
            // Signals are held back while the bar is filled, so slots connected to it do not run
            // for each document added. The block ends with the braces, and the selection below can
            // signal again.
            QSignalBlocker block(pptControlBar);
            pptControlBar->addPPT(id, pages.name, pages.pictures, start);
        }
        if (whiteBoardView)
            whiteBoardView->addCanvas(id, pageCount);
    }
    if (documents.empty())
        return;
    // Selected after the loop, when every document has its tab and canvas. The bar may signal this
    // change, while the board's signals are blocked.
    pptControlBar->setCurrentPPT(lastSelected);
    if (whiteBoardView) {
        QSignalBlocker block(whiteBoardView.data());
        whiteBoardView->setCurrentCanvasDocId(lastSelected);
    }
    mainPreview->setMinimumHeight(438);
    pptControlBar->show();
    captureWhiteBoard();
}

// A failed write is logged and not reported to the caller, so callers carry on with whatever pages
// the cache holds.
void LiveWindow::generateWhiteImages()
{
    if (!documentcache::makeWhiteboardPages(documentcache::rootDir()))
        blog(LOG_WARNING, "The whiteboard's pages could not be written to %s",
             documentcache::rootDir().toUtf8().constData());
}

// Takes the document out of the source's settings; the slide bar and the whiteboard are not
// touched here.
void LiveWindow::removePPTInSource(int documentId)
{
    if (OBSSource source = documentSourceInScene())
        slidesource::removeDocument(source, documentId);
}

void LiveWindow::showDocumentPage(int id, int index)
{
    blog(LOG_INFO, "PPTControlBarView::notifyChangedPicture(id: %d, index: %d)", id, index);
    OBSSource source = documentSourceInScene();
    // The bar counts pages from 0 and the cache from 1, so index 0 asks for page 1. An empty path
    // means there is no usable page, and then both the source and the board stay on what they
    // show.
    const QString page = documentcache::usablePage(documentcache::folderOf(documentcache::rootDir(), id), index + 1);
    if (!source || page.isEmpty())
        return;
    slidesource::showPage(source, id, index, page);
    if (whiteBoardView) {
        // The canvas is chosen before its page, because setCurrentCanvasPage names no document and
        // works on the current one.
        whiteBoardView->setCurrentCanvasDocId(id);
        whiteBoardView->setCurrentCanvasPage(index);
    }
}

void LiveWindow::documentSourceRemoved(OBSSource source)
{
    if (!sourceroles::isDocument(source))
        return;
    // The capture is removed as a source, not as an item of one scene: captureWhiteBoard may have
    // added the same source to several scenes, and it goes from all of them.
    if (OBSSource capture = whiteboardCaptureSource())
        obs_source_remove(capture);
    pptControlBar->clearPPT();
    pptControlBar->hide();
}

// ---- the whiteboard -----------------------------------------------------------

void LiveWindow::captureWhiteBoard()
{
    // Keeps one capture per scene: if the scene already holds it, nothing is done, so loadPPT can
    // call this each time.
    OBSScene scene = activeScene(false);
    if (!scene || obs_scene_find_source(scene, whiteboardName))
        return;
    // Another scene's capture shows the same window: that one joins this scene.
    OBSSourceAutoRelease existing = obs_get_source_by_name(whiteboardName);
    // The name alone is not enough, since a source of another kind may carry it. The unversioned
    // id is compared so that a version suffix in the type does not matter.
    if (existing && std::strcmp(obs_source_get_unversioned_id(existing), "window_capture") == 0) {
        addFittedLocked(scene, existing);
        return;
    }
    if (!engine::inputTypeExists("window_capture")) {
        blog(LOG_ERROR, "Failed to capture white board window source");
        return;
    }
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_string(settings, "window", whiteboardWindow);
    obs_data_set_int(settings, "priority", 1);
    // The capture starts without the pointer; captureWhiteBoardCursor switches it on while the
    // laser is in use.
    obs_data_set_bool(settings, "cursor", false);
    OBSSourceAutoRelease capture =
        obs_source_create(obs_get_latest_input_type_id("window_capture"), whiteboardName, settings, nullptr);
    if (!capture) {
        blog(LOG_ERROR, "Failed to capture white board window source");
        return;
    }
    // Without the filter the capture is still added, but its black background then stays opaque
    // and hides the slides beneath it.
    if (filterTypeExists("color_key_filter_v2")) {
        OBSDataAutoRelease keySettings = obs_data_create();
        obs_data_set_string(keySettings, "key_color_type", "custom");
        obs_data_set_int(keySettings, "key_color", 0xFF000000);
        obs_data_set_int(keySettings, "similarity", 30);
        obs_data_set_int(keySettings, "smoothness", 800);
        obs_data_set_double(keySettings, "contrast", 4.0);
        // A private source is not listed among the named ones, so the filter cannot be found or
        // taken by name. The capture holds its own reference once the filter is added.
        OBSSourceAutoRelease key =
            obs_source_create_private("color_key_filter_v2", whiteboardFilterName, keySettings);
        if (key)
            obs_source_filter_add(capture, key);
    } else {
        blog(LOG_ERROR, "The whiteboard capture has no colour key: color_key_filter_v2 is missing");
    }
    // Added after the filter is in place, so the capture does not appear with its black background
    // first.
    addFittedLocked(scene, capture);
}

// The number is cast unchecked, so it must be a PenType value. The pointer is updated afterwards
// because that step reads the pen type back from the board.
void LiveWindow::setWhiteBoardPenType(int type)
{
    if (whiteBoardView)
        whiteBoardView->setCurrentCanvasPenType(PenType(type));
    followWhiteBoardPointer();
}

void LiveWindow::followWhiteBoardCanvas()
{
    if (!whiteBoardView)
        return;
    const int type = whiteBoardView->currentCanvasPenType();
    {
        // The values come from the board and are not choices made on the bar, so the bar does not
        // announce them.
        QSignalBlocker block(pptControlBar);
        pptControlBar->setPenType(type);
        pptControlBar->setPenWidth(whiteBoardView->currentCanvasPenWidth());
        pptControlBar->setPenColor(whiteBoardView->currentCanvasPenColor());
    }
    followWhiteBoardPointer();
}

// The teacher's pointer is in the broadcast only while the laser is the tool
// of the pen in use; with the pen put away it is not.
void LiveWindow::followWhiteBoardPointer()
{
    captureWhiteBoardCursor(whiteBoardView && pptControlBar->penEnabled() &&
                            whiteBoardView->currentCanvasPenType() == Ray);
}

void LiveWindow::captureWhiteBoardCursor(bool on)
{
    OBSSource capture = whiteboardCaptureSource();
    if (!capture)
        return;
    OBSDataAutoRelease settings = obs_source_get_settings(capture);
    // Returns early when the flag already matches, which spares the capture an update on each pen
    // change.
    if (obs_data_get_bool(settings, "cursor") == on)
        return;
    obs_data_set_bool(settings, "cursor", on);
    obs_source_update(capture, settings);
}

void LiveWindow::showWhiteBoard(bool show)
{
    if (!whiteBoardView)
        return;
    // The dynamic property remembers whether the board was raised; unset, it reads as false. The
    // window is thus restacked only when its state changes.
    const bool topMost = whiteBoardView->property("topMost").toBool();
    if (show) {
        // Raising needs the pen enabled, lowering does not, so a raised board can still be lowered
        // after the pen is put away.
        if (!pptControlBar->penEnabled() || topMost)
            return;
        stackWindowTopMost(whiteBoardView, true);
        whiteBoardView->setProperty("topMost", true);
    } else if (topMost) {
        stackWindowTopMost(whiteBoardView, false);
        whiteBoardView->setProperty("topMost", false);
    }
}

// The board covers exactly the video area of the preview, as drawn by the
// preview from the zoom and offset that fitPreviewToWidget computed.
void LiveWindow::adjustWhiteBoardGeometry()
{
    if (!whiteBoardView || !mainPreview)
        return;
    obs_video_info ovi = {};
    if (!obs_get_video_info(&ovi))
        return;
    // Zoom and offsets are in device pixels, while Qt sizes and moves windows in logical ones. A
    // 1920 by 1080 canvas at zoom 0.5 is 960 by 540 device pixels, and at ratio 1.25 the board
    // becomes 768 by 432.
    const double ratio = mainPreview->devicePixelRatioF();
    const float zoom = previewZoom.load(std::memory_order_relaxed);
    const int width = int(double(float(ovi.base_width) * zoom) / ratio);
    const int height = int(double(float(ovi.base_height) * zoom) / ratio);
    if (width <= 0 || height <= 0)
        return;
    whiteBoardView->resize(width, height);
    // The offset is converted the same way and then mapped to the screen, because the board is
    // placed in global coordinates and not inside the preview.
    whiteBoardView->move(mainPreview->mapToGlobal(QPoint(int(previewLeft.load() / ratio), int(previewTop.load() / ratio))));
}
