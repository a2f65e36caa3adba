// The whiteboard window and its canvases, the page thumbnail strip and the
// document and pen bar, as widgets on the display (pointer input through Qt's
// window system layer; the class window test drives them with the X pointer).

#include <QtTest>

#include "app/Paths.h"
#include "PrivateXvfb.h"
#include "Settled.h"
#include "TestProcess.h"
#include "tools/PPTControlBarView.h"
#include "tools/PenType.h"
#include "tools/PicturePreviewList.h"
#include "tools/WhiteBoardView.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>

#include <memory>

// Lets a mouse button travel in a QVariant: QSignalSpy stores signal arguments that way, and
// keysAndPressesAreReported takes them out again with value<Qt::MouseButton>().
Q_DECLARE_METATYPE(Qt::MouseButton)

namespace {

// The bar's texts as the language file has them (the key here, where the
// test has no text lookup).
QString text(const char *key)
{
    return QString::fromStdString(localeText(key));
}

} // namespace

namespace {

// The colour a new canvas is expected to start with. It is one step below pure red (254, not 255),
// so it must not be swapped for Qt::red in exact comparisons.
const QColor red(QStringLiteral("#FE0000"));

// True where a page image is more than half opaque, so faint antialiased edges count as unpainted.
// The bounds check comes first and also covers a null image, whose empty rectangle contains no
// point. A "not painted" check therefore passes on a null image too; where that matters, check
// isNull() as well.
bool painted(const QImage &image, int x, int y)
{
    return image.rect().contains(x, y) && qAlpha(image.pixel(x, y)) > 128;
}

// A pixel of what the board shows, as drawn onto black.
QColor shown(QWidget *board, const QPoint &at)
{
    // Drawing onto black turns opacity into brightness: a half-opaque red stroke reads as about
    // 127 red, a full one as 254. render() draws the child widgets as well, so the visible canvas
    // is part of the picture. The point asked for must lie inside the board's current size.
    QImage picture(board->size(), QImage::Format_ARGB32);
    picture.fill(Qt::black);
    QPainter painter(&picture);
    board->render(&painter);
    painter.end();
    return picture.pixelColor(at);
}

// The margins let slight blending through: #FE0000 gives 254, 0, 0 and passes, while the same
// colour at half opacity over black gives about 127 and fails.
bool isRed(const QColor &c)
{
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;
}

// A page picture of one colour, for thumbnails.
QPixmap pagePicture(const QColor &colour, const QSize &size = QSize(320, 180))
{
    QPixmap pixmap(size);
    pixmap.fill(colour);
    return pixmap;
}

QVector<QPixmap> pages(int count)
{
    QVector<QPixmap> list;
    // Hues step by 30 degrees, so up to 12 pages differ in colour; the page at index 12 wraps to
    // hue 0 and looks like the one at index 0. A count of 0 gives an empty list.
    for (int i = 0; i < count; ++i)
        list << pagePicture(QColor::fromHsv((i * 30) % 360, 200, 200));
    return list;
}

} // namespace

// Drives a real WhiteBoardView with window-level pointer and key events, then checks the result in
// two ways: pageImage() for what is stored on a page, and shown() for what the widget displays.
// Each test function gets a fresh board from init(), which cleanup() closes and deletes.
class TestWhiteBoard : public QObject {
    Q_OBJECT

    std::unique_ptr<WhiteBoardView> board;

    // Null when the current document id has no canvas, as with id 99 in
    // documentsHaveTheirOwnCanvas, so callers must first make a document with a canvas current.
    WhiteBoardCanvas *canvas() const { return board->currentCanvas(); }

    // Pointer input through the window system layer, as the display gives
    // it: it reaches the canvas under the pointer, moves with the button held.
    QWindow *window() const { return board->windowHandle(); }
    // Points are relative to the board's window. They serve as canvas coordinates too, because the
    // canvas fills the board, which openBoard() waits for.
    void press(const QPoint &at, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mousePress(window(), button, {}, at);
    }
    void move(const QPoint &to) { QTest::mouseMove(window(), to); }
    void release(const QPoint &at, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseRelease(window(), button, {}, at);
    }
    // A drag through the given points on the board.
    void drag(const QVector<QPoint> &points, Qt::MouseButton button = Qt::LeftButton)
    {
        // The list must not be empty. With a single point no move is sent, and the drag is a press
        // and release on the spot, which is how eraser() uses it.
        press(points.first(), button);
        for (int i = 1; i < points.size(); ++i)
            move(points[i]);
        release(points.last(), button);
    }

    // A board of 400x300 on screen with one document (7) on its page 0.
    void openBoard()
    {
        // The order matters: the canvas has to exist before its document is made current, and the
        // page is set through the current canvas. A new canvas is on page -1, so page 0 must be
        // chosen explicitly before anything is drawn.
        board = std::make_unique<WhiteBoardView>();
        board->setGeometry(100, 100, 400, 300);
        board->addCanvas(7, 5);
        board->setCurrentCanvasDocId(7);
        board->setCurrentCanvasPage(0);
        board->show();
        QVERIFY(QTest::qWaitForWindowExposed(board.get()));
        // Drags use window coordinates, so nothing may be drawn until the layout has stretched the
        // canvas over the whole board.
        QTRY_COMPARE(canvas()->size(), QSize(400, 300));
    }

    // Paints page 0 of the current canvas solid in x 60..140, y 60..140.
    void fillBlock()
    {
        // The caller's tool and width are overwritten and left at Pencil and Bold, so any other
        // tool has to be chosen after this call.
        board->setCurrentCanvasPenType(Pencil);
        board->setCurrentCanvasPenWidth(Bold);
        // Rows are 3 pixels apart and the bold pen is 5 wide, so neighbouring strokes overlap and
        // leave no gaps. The rows run 60, 63 and so on up to 138, which makes 27 strokes.
        for (int y = 60; y <= 140; y += 3)
            drag({QPoint(60, y), QPoint(140, y)});
    }

private slots:
    void init() { openBoard(); }
    void cleanup()
    {
        // A plain close() is refused by the board, hence reallyClose(). The pointer is empty here
        // after closeIsRefusedUntilReallyClosing, which gives the board up.
        if (board)
            board->reallyClose();
        board.reset();
    }

    void windowIsTheCapturedBoard()
    {
        QCOMPARE(board->windowTitle(), QStringLiteral("Zenta画板"));
        QVERIFY(board->isWindow());
        QVERIFY(board->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(board->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(board->testAttribute(Qt::WA_NativeWindow));
        QVERIFY(!board->property("topMost").toBool());
        // Nothing but strokes is more than 1 % opaque, and that is black: the
        // capture keys it out.
        QImage picture(board->size(), QImage::Format_ARGB32);
        // Starting from full transparency leaves only the board's own contribution in the picture;
        // any other fill would mix into the alpha value read below.
        picture.fill(Qt::transparent);
        board->render(&picture);
        const QRgb background = picture.pixel(200, 150);
        // Alpha must be 1 to 3 out of 255, where 1 % is about 2.5. Zero is rejected as well: the
        // background has to be there, if barely.
        QVERIFY2(qAlpha(background) > 0 && qAlpha(background) <= 3, qPrintable(QString::number(qAlpha(background))));
        // The three channels are ORed together, so the result is 0 only if each of them is 0.
        QCOMPARE(qRed(background) | qGreen(background) | qBlue(background), 0);
    }

    void closeIsRefusedUntilReallyClosing()
    {
        QVERIFY(!board->close());
        QVERIFY(board->isVisible());
        // QPointer turns null when the object is destroyed, which gives a way to see the deletion
        // without touching freed memory.
        QPointer<WhiteBoardView> guard(board.get());
        // Set only for this test, so that an accepted close also deletes the board. The refused
        // close() above ran without it and could not have destroyed the object.
        board->setAttribute(Qt::WA_DeleteOnClose);
        board->reallyClose();
        // The deletion may come through the event loop, so the check keeps processing events until
        // it has happened.
        QTRY_VERIFY(!guard);
        // The unique_ptr must let go without deleting, or cleanup() would call reallyClose() on a
        // destroyed board and then delete it a second time.
        board.release(); // deleted on close
    }

    void keysAndPressesAreReported()
    {
        QSignalSpy keys(board.get(), &WhiteBoardView::keyPressed);
        for (int key : {Qt::Key_Escape, Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_A, Qt::Key_Space})
            QTest::keyClick(window(), Qt::Key(key));
        // Six keys are sent and three come through: Escape, Left and Right. Up, A and Space must
        // stay silent, and the reports keep the order of the key strokes.
        QCOMPARE(keys.size(), 3);
        QCOMPARE(keys[0][0].toInt(), int(Qt::Key_Escape));
        QCOMPARE(keys[1][0].toInt(), int(Qt::Key_Left));
        QCOMPARE(keys[2][0].toInt(), int(Qt::Key_Right));

        // A right-button drag on the canvas reaches the window and draws nothing.
        QSignalSpy presses(board.get(), &WhiteBoardView::mousePressed);
        drag({QPoint(50, 50), QPoint(150, 150)}, Qt::RightButton);
        // One report for the whole drag: the signal follows the press, not the moves or the
        // release.
        QCOMPARE(presses.size(), 1);
        QCOMPARE(presses[0][0].value<Qt::MouseButton>(), Qt::RightButton);
        // The page has no image at all, which is stricter than an image without strokes: the right
        // button must not even start one.
        QVERIFY(canvas()->pageImage(0).isNull());
        drag({QPoint(50, 50), QPoint(150, 150)});
        // The left button, which does draw, is reported as well, so drawing on the canvas does not
        // swallow the press.
        QCOMPARE(presses.size(), 2);
        QCOMPARE(presses[1][0].value<Qt::MouseButton>(), Qt::LeftButton);
    }

    // One rectangle at a time while dragging, and only the last one stays.
    void shapeDragsLeaveTheReleasedShape()
    {
        board->setCurrentCanvasPenType(Rectangle);
        // The press fixes one corner at 50,60. With the pointer at 80,90 the right edge runs down
        // x = 80 from y 60 to 90, so 80,75 lies on it.
        press(QPoint(50, 60));
        move(QPoint(80, 90));
        // The rubber band is shown, not yet on the page.
        QVERIFY(isRed(shown(board.get(), QPoint(80, 75))));
        move(QPoint(100, 100));
        // The rectangle now reaches 100,100 and its right edge has moved to x = 100. The point
        // 80,75 is inside the new outline, so red there would mean the earlier band was left
        // behind.
        QVERIFY(!isRed(shown(board.get(), QPoint(80, 75))));
        QVERIFY(isRed(shown(board.get(), QPoint(100, 80))));
        release(QPoint(100, 100));
        const QImage page = canvas()->pageImage(0);
        // One point on each side of the final rectangle: left x = 50, right x = 100, top y = 60,
        // bottom y = 100.
        QVERIFY(painted(page, 50, 80) && painted(page, 100, 80) && painted(page, 75, 60) && painted(page, 75, 100));
        // 80,75 and 65,90 lie on the right and bottom edges of the intermediate rectangle, which
        // must not reach the page. 75,80 is plain interior and shows that the shape is not filled.
        QVERIFY(!painted(page, 80, 75) && !painted(page, 65, 90) && !painted(page, 75, 80));

        // The other tools on fresh pages: a line and an ellipse, outlines only.
        board->setCurrentCanvasPage(1);
        board->setCurrentCanvasPenType(Line);
        // The pointer goes down to 120,120 and up again, but only the start and end count: the
        // line is level at y = 20. The points 70,70 and 170,70 lie on the pointer's path and would
        // be painted if the tool drew freehand.
        drag({QPoint(20, 20), QPoint(120, 120), QPoint(220, 20)});
        QImage line = canvas()->pageImage(1);
        QVERIFY(painted(line, 120, 20) && !painted(line, 70, 70) && !painted(line, 170, 70));
        board->setCurrentCanvasPage(2);
        board->setCurrentCanvasPenType(Circle);
        // The corners of the bounding box. The ellipse touches it at 100,150, 200,100 and 300,150;
        // its centre 200,150 stays empty, and so does 105,105 by the corner, where a rectangle
        // would be much nearer.
        drag({QPoint(100, 100), QPoint(300, 200)});
        QImage ellipse = canvas()->pageImage(2);
        QVERIFY(painted(ellipse, 100, 150) && painted(ellipse, 200, 100) && painted(ellipse, 300, 150));
        QVERIFY(!painted(ellipse, 200, 150) && !painted(ellipse, 105, 105));
    }

    void pencilDrawsOnePolyline()
    {
        // No tool is chosen, so this also relies on a new canvas starting with the pencil. The
        // path makes three sides of a square; the fourth, at x = 20, would be painted only if the
        // stroke were closed.
        drag({QPoint(20, 20), QPoint(120, 20), QPoint(120, 120), QPoint(20, 120)});
        const QImage page = canvas()->pageImage(0);
        for (const QPoint &p : {QPoint(70, 20), QPoint(120, 70), QPoint(70, 120)})
            QVERIFY2(painted(page, p.x(), p.y()), qPrintable(QString("%1,%2").arg(p.x()).arg(p.y())));
        QVERIFY(!painted(page, 20, 70)); // not closed
        // An exact match, unlike isRed(): the middle of the stroke must hold the pen colour
        // itself. rgb() leaves out the alpha, which painted() has already checked.
        QCOMPARE(page.pixelColor(70, 20).rgb(), red.rgb());
        QVERIFY(isRed(shown(board.get(), QPoint(70, 20))));
    }

    // The rectangles are what one click at 100,100 clears, both corners included: 24x30 for light,
    // 30x40 for regular and 38x50 for bold. With even sizes the area reaches one pixel further
    // left and up, as in 88 = 100 - 12 against 111 = 100 + 11. An empty QRect contains no pixel,
    // so the last row expects the block to stay whole.
    void eraser_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QRect>("cleared");
        QTest::newRow("light") << int(Light) << QRect(QPoint(88, 85), QPoint(111, 114));
        QTest::newRow("regular") << int(Regular) << QRect(QPoint(85, 80), QPoint(114, 119));
        QTest::newRow("bold") << int(Bold) << QRect(QPoint(81, 75), QPoint(118, 124));
        QTest::newRow("other width erases nothing") << 4 << QRect();
    }
    void eraser()
    {
        QFETCH(int, width);
        QFETCH(QRect, cleared);
        // The block comes first because fillBlock() sets its own tool and width, which would
        // replace the eraser.
        fillBlock();
        board->setCurrentCanvasPenType(Eraser);
        board->setCurrentCanvasPenWidth(PenWidth(width));
        drag({QPoint(100, 100)});
        const QImage page = canvas()->pageImage(0);
        // The scan stays two pixels inside the block's nominal border of 60 to 140, so the shape
        // of the stroke ends does not matter.
        for (int y = 62; y <= 138; ++y) {
            for (int x = 62; x <= 138; ++x) {
                const bool expectClear = cleared.contains(x, y);
                // Equal values mean an error: a pixel that should be clear is painted, or one that
                // should be kept is not. The first such pixel ends the row and is named in the
                // message.
                if (expectClear == painted(page, x, y))
                    QFAIL(qPrintable(QString("pixel %1,%2 %3").arg(x).arg(y).arg(expectClear ? "kept" : "erased")));
            }
        }
    }

    void laserPointerDrawsNothingAndShowsItsCursor()
    {
        board->setCurrentCanvasPenType(Ray);
        drag({QPoint(50, 50), QPoint(150, 150), QPoint(250, 50)});
        const QImage page = canvas()->pageImage(0);
        // Needed for the loop below, since painted() is false everywhere on a null image. Unlike a
        // right-button drag, the laser drag does leave a page image, only an empty one.
        QVERIFY(!page.isNull());
        for (int y = 0; y < page.height(); y += 5)
            for (int x = 0; x < page.width(); x += 5)
                QVERIFY(!painted(page, x, y));
        QCOMPARE(canvas()->cursor().shape(), Qt::BitmapCursor);
        // A relative path, so the working directory must hold the images folder. The canvas is
        // still at its regular width here, which goes with picture 2; bold goes with picture 3.
        const QImage expected("images/white_board_ray_cursor_2.png");
        QVERIFY(!expected.isNull());
        const QImage cursorImage = canvas()->cursor().pixmap().toImage();
        QCOMPARE(cursorImage.size(), expected.size());
        const QPoint centre(expected.width() / 2, expected.height() / 2);
        QCOMPARE(cursorImage.pixelColor(centre).rgb(), expected.pixelColor(centre).rgb());
        // The hot spot has to be the middle of the picture so that the laser dot sits on the point
        // aimed at, not beside it.
        QCOMPARE(canvas()->cursor().hotSpot(), centre);
        board->setCurrentCanvasPenWidth(Bold);
        QCOMPARE(canvas()->cursor().pixmap().toImage().size(), QImage("images/white_board_ray_cursor_3.png").size());
        board->setCurrentCanvasPenType(Eraser);
        // The eraser's cursor at bold width has the size of the area it clears, 38x50, the same as
        // the bold row in eraser_data().
        QCOMPARE(canvas()->cursor().pixmap().toImage().size(), QSize(38, 50));
        // An unknown width leaves the cursor; another tool gives the arrow.
        board->setCurrentCanvasPenWidth(PenWidth(4));
        QCOMPARE(canvas()->cursor().pixmap().toImage().size(), QSize(38, 50));
        board->setCurrentCanvasPenType(Line);
        QCOMPARE(canvas()->cursor().shape(), Qt::ArrowCursor);
    }

    // Strokes stay with their page and come back with it; clearing clears
    // the shown page only.
    void pagesKeepTheirStrokes()
    {
        board->setCurrentCanvasPage(2);
        // This stroke is level at y = 150 and the one for page 3 is upright at x = 200. They would
        // cross at 200,150, so the later checks use 100,150 and 200,80, each of which lies on one
        // stroke only.
        drag({QPoint(50, 150), QPoint(350, 150)});
        QVERIFY(isRed(shown(board.get(), QPoint(200, 150))));
        board->setCurrentCanvasPage(3);
        // The page's image is missing until something is drawn, so choosing a page does not create
        // one.
        QVERIFY(canvas()->pageImage(3).isNull());
        QVERIFY(!isRed(shown(board.get(), QPoint(200, 150))));
        drag({QPoint(200, 50), QPoint(200, 250)});
        board->setCurrentCanvasPage(2);
        QVERIFY(isRed(shown(board.get(), QPoint(100, 150))));
        QVERIFY(!isRed(shown(board.get(), QPoint(200, 80))));

        // Page 2 is current at this point, so its stroke must go while page 3 keeps the one
        // checked below.
        board->clearCurrentCanvas();
        QVERIFY(!isRed(shown(board.get(), QPoint(100, 150))));
        board->setCurrentCanvasPage(3);
        QVERIFY(isRed(shown(board.get(), QPoint(200, 80))));
    }

    // Each document has its own canvas, tool, width and colour.
    void documentsHaveTheirOwnCanvas()
    {
        QSignalSpy changed(board.get(), &WhiteBoardView::currentCanvasChanged);
        board->addCanvas(8, 3);
        // Adding a new document makes its id current without announcing it and without switching
        // the visible canvas. The visible switch and the signal come only with
        // setCurrentCanvasDocId().
        QCOMPARE(board->currentCanvasDocId(), 8);
        QCOMPARE(changed.size(), 0);
        // The shown canvas is still the first.
        QCOMPARE(board->currentCanvas(), board->canvas(8));
        QVERIFY(board->canvas(7)->isVisible() && !board->canvas(8)->isVisible());
        QCOMPARE(board->currentCanvasPenType(), Pencil);
        QCOMPARE(board->currentCanvasPenWidth(), Regular);
        QCOMPARE(board->currentCanvasPenColor(), red);

        board->setCurrentCanvasDocId(7);
        board->setCurrentCanvasPenType(Eraser);
        board->setCurrentCanvasPenWidth(Light);
        drag({QPoint(10, 10), QPoint(10, 10)});
        board->setCurrentCanvasDocId(8);
        board->setCurrentCanvasPenColor(QColor("#1500FF"));
        // One signal for each of the two switches above, to 7 and to 8; the pen changes and the
        // drag add none.
        QCOMPARE(changed.size(), 2);
        QVERIFY(board->canvas(8)->isVisible() && !board->canvas(7)->isVisible());
        // The eraser was chosen while 7 was current, so it must not have carried over to 8.
        QCOMPARE(board->currentCanvasPenType(), Pencil);
        QCOMPARE(board->currentCanvasPenColor(), QColor("#1500FF"));
        board->setCurrentCanvasDocId(7);
        QCOMPARE(board->currentCanvasPenType(), Eraser);
        QCOMPARE(board->currentCanvasPenWidth(), Light);
        QCOMPARE(board->currentCanvasPenColor(), red);

        // Added again: the same canvas with its pen, current id unchanged.
        WhiteBoardCanvas *seven = board->canvas(7);
        board->setCurrentCanvasDocId(8);
        board->addCanvas(7, 9);
        QCOMPARE(board->canvas(7), seven);
        // A new id would have become current, as 8 did when first added. An id that already has a
        // canvas changes nothing, even with a different second argument.
        QCOMPARE(board->currentCanvasDocId(), 8);

        // A document without a canvas: still current and announced, nothing shown changes.
        board->setCurrentCanvasDocId(99);
        // Three more switches since the count of 2: to 7, to 8 and to 99. The last one counts
        // although no canvas belongs to it.
        QCOMPARE(changed.size(), 5);
        QCOMPARE(board->currentCanvasDocId(), 99);
        // The current id and the visible canvas part ways here: nothing is current, yet 8 remains
        // on display. The three calls that follow must not fall through to it.
        QVERIFY(!board->currentCanvas());
        QVERIFY(board->canvas(8)->isVisible());
        board->setCurrentCanvasPenType(Circle);
        board->clearCurrentCanvas();
        board->setCurrentCanvasPage(1);
        QCOMPARE(board->canvas(8)->penType(), int(Pencil));
        // Document 8 was given no page in this test, so it still has the starting value -1; a 1
        // here would mean that the call meant for 99 had reached it.
        QCOMPARE(board->canvas(8)->currentPage(), -1);
        board->addCanvas(99, 1);
        QVERIFY(board->canvas(99));
    }

    // Resizing scales what was drawn and never resamples it: a one-pixel line
    // survives being shrunk to a quarter and brought back.
    void resizingKeepsWhatWasDrawn()
    {
        board->setCurrentCanvasPenWidth(Light);
        drag({QPoint(20, 100), QPoint(380, 100)});
        const QImage before = canvas()->pageImage(0);
        QVector<QColor> rowsBefore;
        // Seven rows around the line are recorded, not just its middle, so a blurred or shifted
        // line shows up as well as a vanished one.
        for (int y = 97; y <= 103; ++y)
            rowsBefore << shown(board.get(), QPoint(200, y));
        // Entries 2 and 3 are rows 99 and 100. A thin line at y = 100 may fall on either,
        // depending on how it is rasterised, so one bright row is enough.
        QVERIFY2(rowsBefore[2].red() > 100 || rowsBefore[3].red() > 100, qPrintable(rowsBefore[3].name()));

        board->resize(100, 75);
        // The small size must really be reached before growing again; otherwise the two resizes
        // could merge and nothing would be scaled.
        QTRY_COMPARE(canvas()->size(), QSize(100, 75));
        board->resize(400, 300);
        QTRY_COMPARE(canvas()->size(), QSize(400, 300));
        for (int y = 97; y <= 103; ++y) {
            const QColor now = shown(board.get(), QPoint(200, y));
            const QColor was = rowsBefore[y - 97];
            // A difference of 6 out of 255 allows for rounding. Resampling a thin line to a
            // quarter and back would change its rows by far more.
            QVERIFY2(qAbs(now.red() - was.red()) <= 6 && qAbs(now.green() - was.green()) <= 6,
                     qPrintable(QString("row %1: %2, was %3").arg(y).arg(now.name(), was.name())));
        }

        // Twice as wide: the strokes stretch with the board.
        board->resize(800, 300);
        QTRY_COMPARE(canvas()->size(), QSize(800, 300));
        auto lineAt = [&](int x) {
            const QColor a = shown(board.get(), QPoint(x, 99)), b = shown(board.get(), QPoint(x, 100));
            return std::max(a.red(), b.red()) > 100;
        };
        // The line ended at x = 380 on a board 400 wide, so at 800 it ends at 760: 740 is on it
        // and 780 is past it.
        QVERIFY(lineAt(740));
        QVERIFY(!lineAt(780));
        // A stroke drawn now lands where it is drawn.
        drag({QPoint(780, 20), QPoint(780, 280)});
        // The stroke passes through the horizontal scaling, so it may land on column 779 or 780;
        // the brighter of the two decides.
        QVERIFY(std::max(shown(board.get(), QPoint(779, 150)).red(), shown(board.get(), QPoint(780, 150)).red()) > 100);

        // No height: no image changes.
        const QImage wide = canvas()->pageImage(0);
        board->resize(800, 0);
        QVERIFY(settled::layouts());
        // Images compare by content, so this shows that the strokes survive a board without
        // height, not merely that some image is left.
        QCOMPARE(canvas()->pageImage(0), wide);
        // The page image has the same size as before all the resizing: only the display is scaled,
        // the stored picture is not.
        QVERIFY(wide.size() == before.size());
    }

    // The activation rules: another window taking the activation from the
    // top-most board sends it down; the board switched to (not clicked)
    // asks to rise.
    void activationMovesTheBoard()
    {
        QWidget other;
        // Placed to the right of the board, which ends before x = 500, so the two windows do not
        // overlap.
        other.setGeometry(600, 100, 200, 200);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        other.activateWindow();
        // The board must lose the activation before the spy exists. It may have been active since
        // openBoard(), and then activating it again would change nothing.
        QTRY_VERIFY(other.isActiveWindow());

        QSignalSpy requests(board.get(), &WhiteBoardView::requireShowWhiteBoard);
        board->activateWindow();
        QTRY_VERIFY(board->isActiveWindow());
        QTRY_COMPARE(requests.size(), 1);
        QCOMPARE(requests[0][0].toBool(), true);

        // The property is set by hand, in place of whatever raises the board. It decides whether
        // losing the activation asks for anything.
        board->setProperty("topMost", true);
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        QTRY_COMPARE(requests.size(), 2);
        QCOMPARE(requests[1][0].toBool(), false);

        // Not top-most: losing the activation asks nothing.
        board->setProperty("topMost", false);
        board->activateWindow();
        QTRY_VERIFY(board->isActiveWindow());
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        // Waiting matters for a check that something did not happen: a wrong request could
        // otherwise arrive after the count was compared.
        QVERIFY(settled::guiQueue());
        QCOMPARE(requests.size(), 3); // the rise when the board was switched to
    }
};

// The page thumbnail strip of one document.
class TestPicturePreviewList : public QObject {
    Q_OBJECT

    std::unique_ptr<PicturePreviewList> list;

    void clickPage(int index, Qt::MouseButton button = Qt::LeftButton)
    {
        // A failed check here ends only this helper; the calling test is marked as failed but runs
        // on to its next line.
        PicturePreview *picture = list->pictureAt(index);
        QVERIFY(picture);
        QTest::mouseClick(picture, button, {}, QPoint(50, 30));
    }

    // Returns the index of the one selected page, -1 if there is none and -2 if there are several.
    // A page counts only if its flag is set and its border is visible, so the two cannot drift
    // apart unnoticed. isVisible() also needs the strip itself to be on screen.
    int selectedPage() const
    {
        int found = -1;
        for (int i = 0; i < list->count(); ++i) {
            PicturePreview *p = list->pictureAt(i);
            if (p->isSelected() && p->findChild<QWidget *>("borderWidget")->isVisible())
                found = found == -1 ? i : -2;
        }
        return found;
    }

private slots:
    void init()
    {
        list = std::make_unique<PicturePreviewList>(nullptr);
        list->resize(500, 80);
        // Twelve thumbnails of 106 pixels need at least 1272, far more than the strip's 500, which
        // gives stripScrollsSideways something to scroll.
        list->setPictures(pages(12));
        list->show();
        QVERIFY(QTest::qWaitForWindowExposed(list.get()));
    }
    void cleanup() { list.reset(); }

    void clickSelectsAPage()
    {
        QCOMPARE(list->count(), 12);
        for (int i = 0; i < 12; ++i) {
            QCOMPARE(list->pictureAt(i)->size(), QSize(106, 60));
            QCOMPARE(list->pictureAt(i)->findChild<QLabel *>("indexLabel")->text(), QString::number(i + 1));
        }
        // Filling the strip selects nothing; the first selection has to be made from outside or by
        // a click.
        QCOMPARE(list->currentIndex(), -1);
        QSignalSpy changed(list.get(), &PicturePreviewList::currentIndexChanged);
        list->setCurrentIndex(1);
        QCOMPARE(selectedPage(), 1);
        clickPage(4);
        QCOMPARE(list->currentIndex(), 4);
        QCOMPARE(selectedPage(), 4);
        // Selecting by call and by click announce alike, one signal each.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed[1][0].toInt(), 4);

        // A right click selects nothing.
        clickPage(2, Qt::RightButton);
        QCOMPARE(list->currentIndex(), 4);
        QCOMPARE(changed.size(), 2);

        // -1 does nothing; the same page is announced again.
        list->setCurrentIndex(-1);
        QCOMPARE(changed.size(), 2);
        list->setCurrentIndex(4);
        QCOMPARE(changed.size(), 3);
        list->notifyCurrentIndex();
        QCOMPARE(changed.size(), 4);
        QCOMPARE(changed[3][0].toInt(), 4);

        // No pictures: the strip keeps what it shows.
        list->setPictures({});
        QCOMPARE(list->count(), 12);
        QVERIFY(list->pictureAt(11));
        // Refilled: the current page keeps its border, nothing announced.
        list->setPictures(pages(6));
        // Runs the pending deleteLater() deletions at once, so thumbnails of the previous filling
        // cannot linger into the checks below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(list->count(), 6);
        // Page 4 still exists among the six new ones, so its selection carries over to a new
        // thumbnail. The border may become visible only after events are processed, hence the
        // repeated check.
        QTRY_COMPARE(selectedPage(), 4);
        QCOMPARE(changed.size(), 4);

        // A null picture still gets its number.
        PicturePreview empty(QPixmap(), 2, nullptr);
        QCOMPARE(empty.findChild<QLabel *>("indexLabel")->text(), QStringLiteral("3"));
        // The label shows index + 1, so 2 above gives "3"; a negative index means no number, not
        // "0".
        PicturePreview none(QPixmap(), -1, nullptr);
        QCOMPARE(none.findChild<QLabel *>("indexLabel")->text(), QString());
    }

    void stripScrollsSideways()
    {
        QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QScrollBar *bar = list->horizontalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), 0);
        const QPoint at(250, 40);
        // One notch down, -120 vertically, has to move the strip to the right, since it has no
        // vertical way to go.
        QWheelEvent wheel(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list->viewport(), &wheel);
        QVERIFY(bar->value() > 0);
        // A purely sideways turn becomes no turn.
        const int value = bar->value();
        // By default Qt would pass a sideways turn to the horizontal bar, so an unchanged value
        // shows that the strip handles the wheel itself.
        QWheelEvent sideways(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(-120, 0), Qt::NoButton,
                             Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list->viewport(), &sideways);
        QCOMPARE(bar->value(), value);

        // The last page selected is fully in view with 10 pixels to spare.
        list->setCurrentIndex(11);
        PicturePreview *last = list->pictureAt(11);
        const QRect inViewport(last->mapTo(list->viewport(), QPoint(0, 0)), last->size());
        // right() is the last column inside the thumbnail, hence the extra 1: in a viewport 500
        // wide, 489 is the highest value that leaves columns 490 to 499 free.
        QVERIFY2(inViewport.right() <= list->viewport()->width() - 10 - 1,
                 qPrintable(QString("%1 of %2").arg(inViewport.right()).arg(list->viewport()->width())));
        QVERIFY(inViewport.left() >= 0);

        // Taller list, exactly as tall pictures widget.
        list->resize(500, 140);
        QTRY_COMPARE(list->findChild<QWidget *>("picturesWidget")->height(), 140);
    }
};

// The document and pen bar.
class TestPPTControlBar : public QObject {
    Q_OBJECT

    std::unique_ptr<PPTControlBarView> bar;

    // Finds a part of the bar by type and object name. A missing name aborts the whole program
    // with a message instead of handing a null pointer to the caller, so renaming a widget in the
    // bar needs the same change here.
    template<typename T> T *child(const char *name) const
    {
        T *found = bar->findChild<T *>(name);
        if (!found)
            qFatal("no %s", name);
        return found;
    }
    QString pageLabel() const { return child<QLabel>("pageLabel")->text(); }
    // Document ids in tab order from left to right, so comparisons with it check the order as well
    // as the contents.
    QList<int> tabIds() const
    {
        QList<int> ids;
        for (int i = 0; i < bar->tabs()->count(); ++i)
            ids << bar->documentIdAt(i);
        return ids;
    }

    // Tabs of the whiteboard and documents 11, 12, 13, with `current` current.
    void openFour(int current)
    {
        // Fills the bar to its limit of four tabs. The comparison at the end makes sure that none
        // has been pushed out yet; the next addPPT() will make room first.
        bar->addPPT(0, QStringLiteral("白板"), pages(50), 0);
        for (int id : {11, 12, 13})
            bar->addPPT(id, QStringLiteral("讲义%1.pdf").arg(id), pages(5), 0);
        bar->setCurrentPPT(current);
        QCOMPARE(tabIds(), (QList<int>{0, 11, 12, 13}));
    }

private slots:
    void init()
    {
        bar = std::make_unique<PPTControlBarView>(nullptr);
        bar->resize(900, 110);
        bar->show();
        QVERIFY(QTest::qWaitForWindowExposed(bar.get()));
    }
    void cleanup() { bar.reset(); }

    void startsEmptyWithTheDefaultPen()
    {
        QCOMPARE(bar->height(), 110);
        // The question marks are escaped because two of them followed by a slash form a trigraph,
        // which some language modes turn into a backslash.
        QCOMPARE(pageLabel(), QStringLiteral("\?\?\?/\?\?\?"));
        QCOMPARE(bar->currentPPT(), -1);
        QVERIFY(!bar->penEnabled());
        QVERIFY(!child<QWidget>("penPanel")->isVisible());
        QCOMPARE(child<QPushButton>("penButton")->text(), "<< " + text("PPTControlBar.Pen"));
        QVERIFY(child<QRadioButton>("pencilButton")->isChecked());
        QVERIFY(child<QRadioButton>("redButton")->isChecked());
        QVERIFY(child<QRadioButton>("regularButton")->isChecked());
        QCOMPARE(child<QCheckBox>("penColorButton")->styleSheet(),
                 QStringLiteral("QCheckBox::indicator { background: #fe0000; }"));
        // Matched by position with the button names in the loop below, so the two lists must keep
        // the same order.
        const QStringList tips{"Pencil", "Rectangle", "Circle", "Line", "Eraser", "Laser"};
        int i = 0;
        for (const char *name : {"pencilButton", "rectButton", "circleButton", "lineButton", "eraserButton", "rayButton"})
            QCOMPARE(child<QRadioButton>(name)->toolTip(), text(("PPTControlBar." + tips[i++]).toUtf8().constData()));
        QCOMPARE(child<QCheckBox>("clearButton")->toolTip(), text("PPTControlBar.Clear"));
    }

    void firstDocumentIsAnnouncedOnce()
    {
        QSignalSpy pages_(bar.get(), &PPTControlBarView::notifyChangedPicture);
        bar->addPPT(21, QStringLiteral("讲义.pdf"), pages(5), 2);
        // The first document becomes current by itself and announces its id and starting page.
        // Pages count from 0 in the signal and from 1 in the label, so page 2 of 5 reads "3/5".
        QCOMPARE(pages_.size(), 1);
        QCOMPARE(pages_[0][0].toInt(), 21);
        QCOMPARE(pages_[0][1].toInt(), 2);
        QCOMPARE(pageLabel(), QStringLiteral("3/5"));
        QCOMPARE(bar->currentPPT(), 21);
        // The same id again adds nothing.
        bar->addPPT(21, QStringLiteral("讲义.pdf"), pages(5), 0);
        QCOMPARE(bar->tabs()->count(), 1);
        // The whiteboard's tab has no close button, a document's has.
        bar->addPPT(0, QStringLiteral("白板"), pages(50), 0);
        // The whiteboard was added second here, so it is tab 1 and the document is tab 0. The
        // button's width tells the two kinds apart: 15 against 35 pixels.
        QCOMPARE(bar->tabs()->tabBar()->tabButton(1, QTabBar::RightSide)->size(), QSize(15, 30));
        QCOMPARE(bar->tabs()->tabBar()->tabButton(0, QTabBar::RightSide)->size(), QSize(35, 30));
        // Its narrow button selects it.
        qobject_cast<QPushButton *>(bar->tabs()->tabBar()->tabButton(1, QTabBar::RightSide))->click();
        QCOMPARE(bar->currentPPT(), 0);
        QCOMPARE(pages_.last()[0].toInt(), 0);
    }

    // Each row starts from tabs 0, 11, 12, 13. The current document gives way, or the last tab if
    // the whiteboard is current. Room is made before the id is looked up: in the third row 11 is
    // already open, so 12 goes, nothing is added and three tabs remain.
    void atMostFourTabs_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("removed");
        QTest::addColumn<QList<int>>("after");
        QTest::newRow("the current document makes room") << 12 << 14 << 12 << QList<int>{0, 11, 13, 14};
        QTest::newRow("the last while the whiteboard is current") << 0 << 14 << 13 << QList<int>{0, 11, 12, 14};
        QTest::newRow("room made also for an open id") << 12 << 11 << 12 << QList<int>{0, 11, 13};
    }
    void atMostFourTabs()
    {
        QFETCH(int, current);
        QFETCH(int, added);
        QFETCH(int, removed);
        QFETCH(QList<int>, after);
        openFour(current);
        // Created after the four tabs are open, so the single signal expected can come only from
        // the addition below.
        QSignalSpy removedSpy(bar.get(), &PPTControlBarView::requireRemovePPTInSource);
        bar->addPPT(added, QStringLiteral("新讲义"), pages(3), 0);
        QCOMPARE(removedSpy.size(), 1);
        QCOMPARE(removedSpy[0][0].toInt(), removed);
        QCOMPARE(tabIds(), after);
    }

    void pagesWrapAround()
    {
        // Starts on the last of five pages, index 4, so one step forward already wraps to 0. The
        // spy comes afterwards and misses the announcement made by the adding.
        bar->addPPT(31, QStringLiteral("五页.pdf"), pages(5), 4);
        QSignalSpy pages_(bar.get(), &PPTControlBarView::notifyChangedPicture);
        bar->pageNext();
        QCOMPARE(bar->currentList()->currentIndex(), 0);
        QCOMPARE(pageLabel(), QStringLiteral("1/5"));
        bar->pagePrev();
        QCOMPARE(bar->currentList()->currentIndex(), 4);
        QCOMPARE(pageLabel(), QStringLiteral("5/5"));
        child<QPushButton>("prevPageButton")->click();
        QCOMPARE(pageLabel(), QStringLiteral("4/5"));
        child<QPushButton>("nextPageButton")->click();
        // Next, previous and one click on each of the two buttons make four announcements, ending
        // back on index 4.
        QCOMPARE(pages_.size(), 4);
        QCOMPARE(pages_.last()[1].toInt(), 4);
        // A click on a thumbnail announces it too.
        QTest::mouseClick(bar->currentList()->pictureAt(1), Qt::LeftButton, {}, QPoint(50, 30));
        QCOMPARE(pages_.last()[0].toInt(), 31);
        QCOMPARE(pages_.last()[1].toInt(), 1);
        QCOMPARE(pageLabel(), QStringLiteral("2/5"));
        // A document without pages and an empty bar turn nothing.
        bar->addPPT(32, QStringLiteral("空.pdf"), {}, -1);
        bar->setCurrentPPT(32);
        // Counted after the switch to 32, so anything announced by the switch itself does not
        // matter; only the page turns are checked.
        const int count = pages_.size();
        bar->pageNext();
        bar->pagePrev();
        QCOMPARE(pages_.size(), count);
        bar->clearPPT();
        bar->pageNext();
        // The count is unchanged across clearPPT() too, so emptying the bar announces no page.
        QCOMPARE(pages_.size(), count);
    }

    void closingTabsAndClearing()
    {
        openFour(12);
        QSignalSpy removed(bar.get(), &PPTControlBarView::requireRemovePPTInSource);
        QSignalSpy pages_(bar.get(), &PPTControlBarView::notifyChangedPicture);
        const int tab = bar->tabs()->currentIndex();
        qobject_cast<QPushButton *>(bar->tabs()->tabBar()->tabButton(tab, QTabBar::RightSide))->click();
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed[0][0].toInt(), 12);
        QVERIFY(!tabIds().contains(12));
        // The tab that became current announced its page.
        QCOMPARE(pages_.size(), 1);
        // Which neighbour takes over is left open; the announcement only has to agree with the
        // bar.
        QCOMPARE(pages_[0][0].toInt(), bar->currentPPT());
        // Unknown ids: nothing.
        bar->removePPT(12);
        bar->setCurrentPPT(77);
        QCOMPARE(removed.size(), 1);

        bar->clearPPT();
        QCOMPARE(bar->tabs()->count(), 0);
        // Clearing sends no removal requests, unlike the close button, which sends one for its
        // document.
        QCOMPARE(removed.size(), 1);
        QCOMPARE(pages_.size(), 1);
        // The ids may come again.
        bar->addPPT(11, QStringLiteral("讲义11.pdf"), pages(2), 0);
        // The bar must forget its ids when cleared; an id still remembered would be taken for an
        // open document and get no tab.
        QCOMPARE(tabIds(), QList<int>{11});
    }

    void penPanelAndTools()
    {
        QSignalSpy show(bar.get(), &PPTControlBarView::requireShowWhiteBoard);
        QSignalSpy types(bar.get(), &PPTControlBarView::requireChangeWhiteBoardPenType);
        QSignalSpy widths(bar.get(), &PPTControlBarView::requireChangeWhiteBoardPenWidth);
        QSignalSpy colours(bar.get(), &PPTControlBarView::requireChangeWhiteBoardPenColor);
        QSignalSpy clears(bar.get(), &PPTControlBarView::requireClearWhiteBoard);
        auto *pen = child<QPushButton>("penButton");
        QTest::mouseClick(pen, Qt::LeftButton);
        QVERIFY(bar->penEnabled());
        QVERIFY(child<QWidget>("penPanel")->isVisible());
        QCOMPARE(pen->text(), ">> " + text("PPTControlBar.Pen"));
        QCOMPARE(show.size(), 1);
        QCOMPARE(show[0][0].toBool(), true);

        // Pencil is checked at the start and comes last here, so each click picks a button that is
        // not yet checked.
        const std::pair<const char *, int> tools[] = {{"eraserButton", Eraser}, {"rayButton", Ray},
                                                      {"lineButton", Line},     {"rectButton", Rectangle},
                                                      {"circleButton", Circle}, {"pencilButton", Pencil}};
        for (const auto &[name, id] : tools) {
            QTest::mouseClick(child<QRadioButton>(name), Qt::LeftButton);
            QCOMPARE(types.last()[0].toInt(), id);
        }
        QTest::mouseClick(child<QRadioButton>("boldButton"), Qt::LeftButton);
        QCOMPARE(widths.last()[0].toInt(), 5);
        QTest::mouseClick(child<QRadioButton>("lightButton"), Qt::LeftButton);
        QCOMPARE(widths.last()[0].toInt(), 1);
        QTest::mouseClick(child<QCheckBox>("clearButton"), Qt::LeftButton);
        QCOMPARE(clears.size(), 1);
        // The clear button is a check box used as a push button: it has to uncheck itself so that
        // the next click works the same way.
        QVERIFY(!child<QCheckBox>("clearButton")->isChecked());

        // The palette pops up centred above the colour button.
        auto *colourButton = child<QCheckBox>("penColorButton");
        QTest::mouseClick(colourButton, Qt::LeftButton);
        auto *popup = child<QWidget>("penColorWidget");
        QTRY_VERIFY(popup->isVisible());
        // The button's position is relative to its parent, so the parent does the mapping to
        // screen coordinates, in which the popup is placed.
        const QPoint origin = colourButton->parentWidget()->mapToGlobal(colourButton->pos());
        // The offset is negative if the popup is wider than the button: 100 pixels wider puts its
        // left edge 50 pixels left of the button's. Vertically, 12 pixels stay free between the
        // two.
        QCOMPARE(popup->pos(), QPoint(origin.x() + (colourButton->width() - popup->width()) / 2,
                                      origin.y() - popup->height() - 12));
        QTest::mouseClick(child<QRadioButton>("blueButton"), Qt::LeftButton);
        QCOMPARE(colours.last()[0].value<QColor>(), QColor("#1500FF"));
        QCOMPARE(colourButton->styleSheet(), QStringLiteral("QCheckBox::indicator { background: #1500ff; }"));
        // Choosing a colour also closes the palette, possibly only after events have been
        // processed.
        QTRY_VERIFY(!popup->isVisible());
        // Black must not be on offer: the capture keys it out, so black strokes would be lost.
        for (const char *name : {"redButton", "purpleButton", "blueButton", "greenButton", "yellowButton", "whiteButton"})
            QVERIFY(child<QRadioButton>(name)->property("whiteBoardColor").value<QColor>() != QColor(Qt::black));

        // Set from outside: the buttons follow; values without a button change nothing.
        bar->setPenType(Eraser);
        QVERIFY(child<QRadioButton>("eraserButton")->isChecked());
        bar->setPenType(5);
        QVERIFY(child<QRadioButton>("eraserButton")->isChecked());
        bar->setPenWidth(3);
        QVERIFY(child<QRadioButton>("regularButton")->isChecked());
        bar->setPenWidth(4);
        QVERIFY(child<QRadioButton>("regularButton")->isChecked());
        bar->setPenColor(QColor("#008002"));
        QVERIFY(child<QRadioButton>("greenButton")->isChecked());
        bar->setPenColor(QColor("#123456"));
        QVERIFY(child<QRadioButton>("greenButton")->isChecked());

        // Hiding the bar switches the pen off, once.
        bar->hide();
        // The pen goes off together with the bar, through the same signal as a click: the first
        // was true, this one is false.
        QVERIFY(!bar->penEnabled());
        QCOMPARE(show.size(), 2);
        QCOMPARE(show[1][0].toBool(), false);
        QCOMPARE(pen->text(), "<< " + text("PPTControlBar.Pen"));
        bar->show();
        bar->hide();
        // Showing the bar again does not bring the pen back, so the second hide() finds it off and
        // has nothing to announce.
        QCOMPARE(show.size(), 2);
        bar->show();
        bar->setPenEnabled(true);
        bar->setPenEnabled(true);
        // Two calls with the same value give one signal; only a real change is announced.
        QCOMPARE(show.size(), 3);
        bar->setPenEnabled(false);
        QCOMPARE(show.size(), 4);
    }
};

int main(int argc, char **argv)
{
    // Window activation and stacking on a display of the test's own: other
    // tests' windows take the focus on the shared one.
    reserveEnvironment({"DISPLAY"});
    // Declared before the application so that it is destroyed after it: the display must outlast
    // the connection QApplication holds.
    PrivateXvfb display;
    if (!display.start()) {
        fprintf(stderr, "Xvfb could not be started\n");
        // Gives up with a failure rather than running on the shared display, where other windows
        // could take the activation.
        return 1;
    }
    // Comes after the display has started, because QApplication connects to it while being
    // constructed.
    QApplication app(argc, argv);
    // Registers the type at run time, so that signal spies can record mouse button arguments; this
    // must precede the first spy.
    qRegisterMetaType<Qt::MouseButton>();
    // The results are ORed, so a failure in one class is kept even if the later ones pass, and all
    // three classes run regardless.
    int status = 0;
    {
        TestWhiteBoard test;
        status |= QTest::qExec(&test, argc, argv);
    }
    {
        TestPicturePreviewList test;
        status |= QTest::qExec(&test, argc, argv);
    }
    {
        TestPPTControlBar test;
        status |= QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "test_whiteboard.moc"
