// Course documents, slides and the whiteboard of the class window.

#include "LiveWindow.h"
#include "scene/MainPreview.h"
#include "tools/PPTControlBarView.h"
#include "tools/WhiteBoardView.h"

#include <QVariant>

void LiveWindow::fetchDocumentImages(DocumentInfo) {}
void LiveWindow::addPPT(int) {}
void LiveWindow::loadPPT(OBSSource) {}
void LiveWindow::captureWhiteBoard() {}
void LiveWindow::generateWhiteImages() {}
void LiveWindow::removePPTInSource(int) {}

// ---- whiteboard placement ------------------------------------------------

void LiveWindow::showWhiteBoard(bool show)
{
    if (!whiteBoardView)
        return;
    if (show && pptControlBar->penEnabled()) {
        whiteBoardView->setProperty("topMost", true);
        whiteBoardView->raise();
    } else {
        whiteBoardView->setProperty("topMost", false);
        whiteBoardView->lower();
    }
}

void LiveWindow::adjustWhiteBoardGeometry()
{
    if (!whiteBoardView || !mainPreview)
        return;
    const qreal ratio = mainPreview->devicePixelRatioF();
    const QPoint origin = mainPreview->mapToGlobal(QPoint(0, 0));
    const QRect area(origin.x() + int(previewLeft / ratio), origin.y() + int(previewTop / ratio),
                     int(previewWidth / ratio), int(previewHeight / ratio));
    if (area.width() > 0 && area.height() > 0)
        whiteBoardView->setGeometry(area);
    if (!whiteBoardView->property("topMost").toBool())
        whiteBoardView->lower();
}
