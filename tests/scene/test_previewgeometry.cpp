/*
 * Checks the geometry functions of previewgeo with plain numbers, no window and no running OBS. A
 * slot ending in _data fills a table, and Qt Test runs the slot of the same base name once per
 * row, where QFETCH reads the columns by name. The helpers in the unnamed namespace build the
 * inputs: item boxes, the state of a handle drag, and a snapping context that is switched off. The
 * tests share no state, so they run alone or in any order.
 */
#include <QtTest>

#include "scene/PreviewGeometry.h"

#include <util/config-file.h>

#include <cmath>

using namespace previewgeo;

// Test tables carry their values as Qt metatypes, so both libobs structs must be declared before
// the first addColumn or QFETCH uses them. The macro specialises a Qt template and has to stay at
// global scope.
Q_DECLARE_METATYPE(vec2)
Q_DECLARE_METATYPE(matrix4)

namespace {

// A box as libobs gives it: origin t, width w along the rotated x axis,
// height h along the rotated y axis.
matrix4 makeBox(float tx, float ty, float w, float h, float degrees = 0.0f)
{
    // The angle is a float, so 90 degrees gives a cosine near -4e-8 rather than 0. Checks on
    // turned boxes should not rely on exact coordinates.
    const float r = degrees * float(M_PI) / 180.0f;
    matrix4 m;
    matrix4_identity(&m);
    // Each row is the image of a unit axis, so the point (u, v) lands at t + u * x + v * y.
    // makeBox(500, 100, 200, 100, 90) has the rows (0, 200) and (-100, 0), which puts the
    // bottom-right corner (1, 1) at (400, 300).
    vec4_set(&m.x, w * std::cos(r), w * std::sin(r), 0.0f, 0.0f);
    vec4_set(&m.y, -h * std::sin(r), h * std::cos(r), 0.0f, 0.0f);
    vec4_set(&m.t, tx, ty, 0.0f, 1.0f);
    return m;
}

QString show(const vec2 &v)
{
    return QString("(%1, %2)").arg(double(v.x)).arg(double(v.y));
}

// The tolerance is absolute and applies to each axis. A NaN makes both comparisons false, so it
// counts as a mismatch.
bool close(const vec2 &a, const vec2 &b, float tolerance = 0.01f)
{
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance;
}

// This is a macro because QVERIFY2 returns from the function it stands in and reports that line;
// inside a helper function the test would carry on. Each argument is expanded twice, so it must
// have no side effects.
#define COMPARE_VEC2(actual, expected)                                                                               \
    QVERIFY2(close(actual, expected), qPrintable(show(actual) + " != " + show(expected)))

// An item of a 400 x 300 source at pos (100, 100), top-left aligned, for
// handle drags.
HandleDrag dragOf(int handle, float rotation, const vec2 &origin, const vec2 &size, bool hasBounds = false,
                  Crop crop = {}, uint32_t alignment = HandleLeft | HandleTop)
{
    HandleDrag d;
    d.handle = handle;
    // The size is in canvas units with scale and crop already applied, and its sign matters:
    // crops() passes a negative width for a mirrored item.
    d.size = size;
    d.matrices = itemMatrices(rotation, origin);
    d.crop = crop;
    d.hasBounds = hasBounds;
    d.alignment = alignment;
    return d;
}

SnapContext noSnap()
{
    SnapContext c;
    // Only this flag switches snapping off. Canvas and reach are filled in all the same, so a test
    // can turn snapping on by setting snap alone.
    c.snap = false;
    c.canvas = v2(1920, 1080);
    c.reach = 10;
    return c;
}

} // namespace

// The preview's geometry without a display: canvas fitting, hit-tests,
// handles, snapping, stretching and cropping, the transform menu's sums.
class TestPreviewGeometry : public QObject {
    Q_OBJECT

private slots:
    void fitsCanvasCentredWithMargins_data()
    {
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        // A streamed value must have exactly the type of its column, hence the f suffixes and
        // float() casts in the rows: a double in a float column makes Qt Test assert.
        QTest::addColumn<float>("zoom");
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // Ten pixels stay free on each side: 980 - 20 = 960 and 560 - 20 = 540, both half of the
        // canvas.
        QTest::newRow("exact room") << 980 << 560 << 0.5f << 10 << 10 << 960 << 540;
        QTest::newRow("wider room") << 1200 << 560 << 0.5f << 120 << 10 << 960 << 540;
        // Here the width decides: 780 / 1920 = 0.40625. The height 1080 * 0.40625 = 438.75 is cut
        // to 438, and the top is 10 + (780 - 438) / 2 = 181.
        QTest::newRow("taller room") << 800 << 800 << 0.40625f << 10 << 181 << 780 << 438;
        // The height decides with 591 / 1080. The width 1050.67 is cut to 1050, and half of the
        // remaining 231 is cut to 115, so left is 10 + 115 = 125.
        QTest::newRow("odd sizes") << 1301 << 611 << float(591.0 / 1080.0) << 125 << 10 << 1050 << 591;
        // Smaller than the margins: one pixel of room, the zoom stays usable.
        QTest::newRow("no room") << 15 << 12 << float(1.0 / 1920.0) << 10 << 10 << 1 << 0;
    }

    void fitsCanvasCentredWithMargins()
    {
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(float, zoom);
        CanvasFit fit;
        // In the "no room" row the offsets still count from the margin: left is 10 although
        // centring one pixel in 15 would give 7. The height 1080 / 1920 is cut to 0, so a
        // successful fit may have no height.
        QVERIFY(fitCanvas(w, h, 1920, 1080, &fit));
        // The zoom is a rounded quotient and gets a small tolerance, while the pixel fields are
        // integers and must match exactly.
        QVERIFY2(std::fabs(fit.zoom - zoom) < 1e-6f, qPrintable(QString::number(double(fit.zoom))));
        QTEST(fit.left, "left");
        QTEST(fit.top, "top");
        QTEST(fit.width, "width");
        QTEST(fit.height, "height");
        // A canvas without width must be refused whatever the room, since no zoom can be derived
        // from it.
        QVERIFY(!fitCanvas(w, h, 0, 1080, &fit));
    }

    void pointInBoxFollowsRotationAndRejectsZeroSize_data()
    {
        QTest::addColumn<matrix4>("box");
        QTest::addColumn<vec2>("point");
        QTest::addColumn<bool>("inside");
        const matrix4 plain = makeBox(100, 100, 200, 100);
        QTest::newRow("inside") << plain << v2(150, 150) << true;
        QTest::newRow("corner, inclusive") << plain << v2(300, 200) << true;
        QTest::newRow("right of it") << plain << v2(301, 150) << false;
        // A square turned 45 degrees about its corner at (500, 500).
        const matrix4 turned = makeBox(500, 500, 100, 100, 45);
        QTest::newRow("turned: inside") << turned << v2(500, 560) << true;
        // The offset from the corner is (90, 10). Along the turned axes that is u = 100 * 0.707 /
        // 100 = 0.71 and v = -80 * 0.707 / 100 = -0.57, so the negative v puts the point outside.
        QTest::newRow("turned: in the unturned square only") << turned << v2(590, 510) << false;
        // The point lies right on the line the box has shrunk to. It must still miss, because a
        // box without area has no inverse to map the point with.
        QTest::newRow("zero width") << makeBox(100, 100, 0, 100) << v2(100, 150) << false;
        QTest::newRow("zero height") << makeBox(100, 100, 200, 0) << v2(150, 100) << false;
    }

    void pointInBoxFollowsRotationAndRejectsZeroSize()
    {
        QFETCH(matrix4, box);
        QFETCH(vec2, point);
        QTEST(pointInBox(box, point), "inside");
    }

    void invertibleOnlyWithSize()
    {
        QVERIFY(boxInvertible(makeBox(10, 10, 40, 30, 30)));
        // A negative width mirrors the item but keeps its area, so only a zero side counts as not
        // invertible.
        QVERIFY(boxInvertible(makeBox(10, 10, -40, 30)));
        QVERIFY(!boxInvertible(makeBox(10, 10, 0, 30)));
        QVERIFY(!boxInvertible(makeBox(10, 10, 0, 0)));
    }

    void clickPicksTopOrTheItemBelowTheSelection_data()
    {
        QTest::addColumn<QVector<bool>>("selected");
        QTest::addColumn<vec2>("point");
        QTest::addColumn<bool>("selectBelow");
        QTest::addColumn<int>("index");
        // 0: (0,0) 200x200 at the bottom, 1: (100,100) 200x200, 2: (150,150) 100x100 on top.
        QTest::newRow("top of three") << QVector<bool>{false, false, false} << v2(160, 160) << true << 2;
        QTest::newRow("only the bottom one") << QVector<bool>{false, false, false} << v2(50, 50) << true << 0;
        QTest::newRow("nothing") << QVector<bool>{false, false, false} << v2(500, 50) << true << -1;
        QTest::newRow("selected top answers the one below")
            << QVector<bool>{false, false, true} << v2(160, 160) << true << 1;
        QTest::newRow("selected middle answers the bottom")
            << QVector<bool>{false, true, false} << v2(160, 160) << true << 0;
        // Nothing lies below the bottom item, so the search starts again at the top. If each
        // answer is selected in turn, clicks at this point run 2, 1, 0 and back to 2.
        QTest::newRow("selected bottom: the top one again")
            << QVector<bool>{true, false, false} << v2(160, 160) << true << 2;
        QTest::newRow("without selectBelow the top one")
            << QVector<bool>{false, false, true} << v2(160, 160) << false << 2;
        // Only item 1 reaches (290, 290). With nothing else under the point, the selected item is
        // answered again rather than -1.
        QTest::newRow("selected alone under the point")
            << QVector<bool>{false, true, false} << v2(290, 290) << true << 1;
    }

    void clickPicksTopOrTheItemBelowTheSelection()
    {
        QFETCH(QVector<bool>, selected);
        QFETCH(vec2, point);
        QFETCH(bool, selectBelow);
        // The candidates are listed bottom first, and the expected index is a position in this
        // list, with -1 for no hit.
        std::vector<HitCandidate> items = {{makeBox(0, 0, 200, 200), selected[0]},
                                           {makeBox(100, 100, 200, 200), selected[1]},
                                           {makeBox(150, 150, 100, 100), selected[2]}};
        QTEST(topItemAt(items, point, selectBelow), "index");
    }

    void boxSelectionTouches_data()
    {
        QTest::addColumn<matrix4>("box");
        QTest::addColumn<vec2>("from");
        QTest::addColumn<vec2>("to");
        QTest::addColumn<bool>("touched");
        // A diamond: a 100 x 100 square turned 45 degrees, centre (500, 571).
        const matrix4 diamond = makeBox(500, 500, 100, 100, 45);
        // The rectangle spans 430-470 by 520-560. It holds no corner of the diamond, and neither
        // drag end is inside the diamond. The edge x + y = 1000 still crosses its lower side,
        // where the sum runs from 990 to 1030.
        QTest::newRow("crosses one edge only") << diamond << v2(470, 520) << v2(430, 560) << true;
        QTest::newRow("beside it") << diamond << v2(380, 420) << v2(420, 480) << false;
        QTest::newRow("pointer inside") << diamond << v2(300, 300) << v2(500, 571) << true;
        // The rectangle lies wholly inside the diamond, so no edges cross and it holds no corner
        // of the diamond. Containment has to be checked as well.
        QTest::newRow("around the centre") << diamond << v2(490, 560) << v2(510, 580) << true;
        const matrix4 plain = makeBox(100, 100, 200, 100);
        QTest::newRow("corner inside, pointer outside") << plain << v2(150, 150) << v2(50, 50) << true;
        // The rectangle's right side is on the line of the box's left edge, x = 100, but it ends
        // at y = 90, ten above the box. Sharing a line is not touching.
        QTest::newRow("corner on the rectangle's side") << plain << v2(50, 50) << v2(100, 90) << false;
        // The drag starts at the bottom right, so its ends have to be sorted into minimum and
        // maximum before comparing.
        QTest::newRow("dragged backwards") << plain << v2(350, 250) << v2(250, 150) << true;
    }

    void boxSelectionTouches()
    {
        QFETCH(matrix4, box);
        QFETCH(vec2, from);
        QFETCH(vec2, to);
        QTEST(boxTouchesSelection(box, from, to), "touched");
    }

    void handleWithinReach_data()
    {
        QTest::addColumn<matrix4>("box");
        QTest::addColumn<vec2>("point");
        // The flags are bits: 1 left, 2 right, 4 top, 8 bottom. A corner is the sum of its two
        // sides, so top-left is 5 and bottom-right 10.
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("cursor");
        const matrix4 plain = makeBox(100, 100, 200, 100);
        QTest::newRow("top-left") << plain << v2(103, 98) << 5 << int(Qt::SizeFDiagCursor);
        QTest::newRow("top") << plain << v2(200, 104) << 4 << int(Qt::SizeVerCursor);
        QTest::newRow("top-right") << plain << v2(300, 100) << 6 << int(Qt::SizeBDiagCursor);
        QTest::newRow("left") << plain << v2(96, 150) << 1 << int(Qt::SizeHorCursor);
        QTest::newRow("right") << plain << v2(305, 150) << 2 << int(Qt::SizeHorCursor);
        QTest::newRow("bottom-left") << plain << v2(100, 200) << 9 << int(Qt::SizeBDiagCursor);
        QTest::newRow("bottom") << plain << v2(200, 195) << 8 << int(Qt::SizeVerCursor);
        QTest::newRow("bottom-right") << plain << v2(301, 201) << 10 << int(Qt::SizeFDiagCursor);
        // The distance to the corner at (100, 100) is exactly the radius of 6, which no longer
        // counts as a hit.
        QTest::newRow("exactly at the radius") << plain << v2(106, 100) << 0 << int(Qt::ArrowCursor);
        QTest::newRow("middle of the item") << plain << v2(200, 150) << 0 << int(Qt::ArrowCursor);
        // A small item: two handles in reach, the nearer wins.
        QTest::newRow("nearer of two") << makeBox(100, 100, 8, 8) << v2(105, 108) << 8 << int(Qt::SizeVerCursor);
        // Turned 90 degrees: its top-left handle is at the origin, its
        // bottom-right one down-left of it.
        QTest::newRow("turned item") << makeBox(500, 100, 200, 100, 90) << v2(400, 300) << 10
                                     << int(Qt::SizeFDiagCursor);
    }

    void handleWithinReach()
    {
        QFETCH(matrix4, box);
        QFETCH(vec2, point);
        QFETCH(int, flags);
        // In the 8 x 8 box the point (105, 108) is 1 away from the bottom handle at (104, 108) and
        // 3 from the corner at (108, 108), so 8 is expected and not 10.
        QCOMPARE(nearestHandle(box, point, 6.0f), flags);
        // The cursor depends on the flags alone. The turned item's bottom-right handle therefore
        // keeps the same diagonal cursor as an unturned one.
        QTEST(int(handleCursor(flags)), "cursor");
    }

    void snapsToCanvasEdgesAndCentre_data()
    {
        QTest::addColumn<vec2>("tl");
        QTest::addColumn<vec2>("br");
        QTest::addColumn<vec2>("canvas");
        QTest::addColumn<bool>("center");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<vec2>("offset");
        const vec2 canvas = v2(1920, 1080);
        QTest::newRow("left edge within reach") << v2(7, 300) << v2(207, 400) << canvas << false << true << v2(-7, 0);
        QTest::newRow("left edge out of reach") << v2(12, 300) << v2(212, 400) << canvas << false << true << v2(0, 0);
        QTest::newRow("left edge past the canvas") << v2(-9, 300) << v2(191, 400) << canvas << false << true
                                                   << v2(9, 0);
        QTest::newRow("right edge") << v2(1715, 300) << v2(1915, 400) << canvas << false << true << v2(5, 0);
        // The nearest edge does not decide: the right one is 2 away and the left one 3, yet the
        // left one sets the offset. The next row shows the same for top over bottom.
        QTest::newRow("both edges: the left wins") << v2(3, 300) << v2(1918, 400) << canvas << false << true
                                                   << v2(-3, 0);
        QTest::newRow("bottom and top") << v2(300, 1) << v2(400, 1075) << canvas << false << true << v2(0, -1);
        QTest::newRow("bottom") << v2(300, 700) << v2(400, 1072) << canvas << false << true << v2(0, 8);
        QTest::newRow("centre off") << v2(855, 300) << v2(1055, 400) << canvas << false << true << v2(0, 0);
        QTest::newRow("centre on") << v2(855, 300) << v2(1055, 400) << canvas << true << true << v2(5, 0);
        // The centre, 956.5, is only 3.5 from the canvas centre and so in reach. The box is just 8
        // narrower than the canvas, though, and the edge snap of -0.5 must stand.
        QTest::newRow("centre: nearly canvas-wide never centres")
            << v2(0.5, 300) << v2(1912.5, 400) << canvas << true << true << v2(-0.5, 0);
        // The left edge alone would give -5. The box's centre is 11 and the canvas's 15, so the
        // centre offset of 4 takes its place; the two are not added.
        QTest::newRow("centre replaces an edge snap")
            << v2(5, 300) << v2(17, 400) << v2(30, 1080) << true << true << v2(4, 0);
        QTest::newRow("snapping off") << v2(7, 3) << v2(207, 400) << canvas << false << false << v2(0, 0);
    }

    void snapsToCanvasEdgesAndCentre()
    {
        QFETCH(vec2, tl);
        QFETCH(vec2, br);
        QFETCH(vec2, canvas);
        QFETCH(bool, center);
        QFETCH(bool, enabled);
        QFETCH(vec2, offset);
        SnapSettings s;
        s.center = center;
        s.enabled = enabled;
        COMPARE_VEC2(snapOffset(tl, br, canvas, 10.0f, s), offset);
    }

    void movesSnapToOtherItems_data()
    {
        QTest::addColumn<vec2>("move");
        QTest::addColumn<vec2>("otherMin");
        QTest::addColumn<vec2>("otherMax");
        QTest::addColumn<bool>("source");
        QTest::addColumn<vec2>("result");
        // The selection covers (100, 100)-(200, 200) before the move.
        QTest::newRow("right edge to the item's left edge")
            << v2(0, 0) << v2(206, 150) << v2(300, 250) << true << v2(6, 0);
        // The edges are 6 apart horizontally, but the item starts at y 201 and the selection ends
        // at 200. Items that do not overlap on the other axis must not attract.
        QTest::newRow("no vertical overlap") << v2(0, 0) << v2(206, 201) << v2(300, 250) << true << v2(0, 0);
        QTest::newRow("left edge to the item's right edge")
            << v2(-40, 0) << v2(0, 120) << v2(55, 130) << true << v2(-45, 0);
        // After the move the top edge is at 110, and the item's bottom edge at 104 pulls it up by
        // 6, so the move of 10 becomes 4.
        QTest::newRow("top edge to the item's bottom edge")
            << v2(0, 10) << v2(150, 0) << v2(400, 104) << true << v2(0, 4);
        QTest::newRow("source snapping off") << v2(0, 0) << v2(206, 150) << v2(300, 250) << false << v2(0, 0);
        // Moved to x 4: the canvas takes the left edge, the item may not pull it.
        QTest::newRow("canvas axis not pulled") << v2(-96, 0) << v2(112, 150) << v2(300, 250) << true << v2(-100, 0);
    }

    void movesSnapToOtherItems()
    {
        QFETCH(vec2, move);
        QFETCH(vec2, otherMin);
        QFETCH(vec2, otherMax);
        QFETCH(bool, source);
        Rect selection;
        selection.extend(v2(100, 100));
        selection.extend(v2(200, 200));
        Rect other;
        other.extend(otherMin);
        other.extend(otherMax);
        SnapSettings s;
        s.source = source;
        QFETCH(vec2, result);
        // The result is the whole move, not just the correction. In the last row the moved right
        // edge at 104 is 8 from the item at 112, but the canvas has already taken that axis with
        // -4, so -96 becomes -100.
        COMPARE_VEC2(snapMove(move, selection, {other}, v2(1920, 1080), 10.0f, s), result);
        s.enabled = false;
        COMPARE_VEC2(snapMove(move, selection, {other}, v2(1920, 1080), 10.0f, s), move);
    }

    void snapReachIsInCanvasUnits()
    {
        QCOMPARE(snapReach(10.0, 0.5f), 20.0f);
        QCOMPARE(snapReach(10.0, 1.0f), 10.0f);
        // A zoom of 0 must give no reach at all. A plain division would make it infinite, and
        // everything would snap.
        QCOMPARE(snapReach(10.0, 0.0f), 0.0f);
    }

    void readsSnapSettingsFromTheConfiguration()
    {
        QCOMPARE(readSnapSettings(nullptr).distance, 10.0);
        config_t *config = nullptr;
        QCOMPARE(config_open_string(&config, "[BasicWindow]\nSnappingEnabled=false\nCenterSnapping=true\n"
                                             "SourceSnapping=false\nSnapDistance=25.5\n"),
                 CONFIG_SUCCESS);
        SnapSettings s = readSnapSettings(config);
        QCOMPARE(s.enabled, false);
        QCOMPARE(s.screen, true); // absent: the default
        QCOMPARE(s.center, true);
        QCOMPARE(s.source, false);
        QCOMPARE(s.distance, 25.5);
        // The pointer is used again for the second configuration, so the first has to be closed
        // here or it would leak.
        config_close(config);

        // Here the whole section is absent, not just a key, and every setting must fall back to
        // its default.
        QCOMPARE(config_open_string(&config, "[Other]\nx=1\n"), CONFIG_SUCCESS);
        s = readSnapSettings(config);
        QVERIFY(s.enabled && s.screen && !s.center && s.source && s.distance == 10.0);
        config_close(config);
    }

    void offsetIntoGroupUndoesItsRotationAndScale()
    {
        matrix4 group;
        matrix4_identity(&group);
        // The scale differs per axis and is applied before the rotation, so the result is right
        // only if the rotation is undone first. With equal scales a wrong order would go
        // unnoticed.
        matrix4_scale3f(&group, &group, 2.0f, 0.5f, 1.0f);
        matrix4_rotate_aa4f(&group, &group, 0, 0, 1, float(M_PI) / 3);
        matrix4_translate3f(&group, &group, 300, 200, 0);
        const vec2 inside = offsetIntoGroup(group, v2(10, -4));
        // Taken back through the group (without its translation) it is the canvas offset.
        matrix4 linear = group;
        // An offset is the difference of two points, so the group's translation cancels out. Left
        // in place, it would add (300, 200) to the result.
        vec4_set(&linear.t, 0, 0, 0, 1);
        COMPARE_VEC2(transformPoint(linear, inside.x, inside.y), v2(10, -4));
    }

    void stretches_data()
    {
        QTest::addColumn<int>("handle");
        QTest::addColumn<float>("rotation");
        QTest::addColumn<bool>("bounds");
        QTest::addColumn<int>("cropLeft");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<vec2>("pointer");
        QTest::addColumn<vec2>("value");
        QTest::addColumn<vec2>("pos");
        // The item: a 400 x 300 source at (100, 100), scale 1, top-left aligned.
        QTest::newRow("corner keeps the aspect")
            << 10 << 0.0f << false << 0 << false << v2(600, 380) << v2(1.25, 1.25) << v2(100, 100);
        // The pointer makes the box 500 x 280, so the free scales are 500 / 400 and 280 / 300. The
        // row above keeps the aspect and uses the larger, 1.25, for both axes.
        QTest::newRow("corner with Shift stretches freely")
            << 10 << 0.0f << false << 0 << true << v2(600, 380) << v2(1.25, 280.0f / 300) << v2(100, 100);
        QTest::newRow("cropped source keeps its own aspect")
            << 10 << 0.0f << false << 100 << false << v2(500, 400) << v2(400.0f / 300, 400.0f / 300) << v2(100, 100);
        QTest::newRow("bottom handle: width from height")
            << 8 << 0.0f << false << 0 << false << v2(250, 700) << v2(2, 2) << v2(100, 100);
        QTest::newRow("left handle moves the position")
            << 1 << 0.0f << false << 0 << false << v2(300, 150) << v2(0.5, 0.5) << v2(300, 100);
        // The right edge stays at 500, so the width becomes 500 - 600 = -100 and the scale -0.25.
        // The height follows by amount only and keeps its sign. The position is the item's own
        // left side, now at 600.
        QTest::newRow("left handle past the right edge mirrors")
            << 1 << 0.0f << false << 0 << false << v2(600, 150) << v2(-0.25, 0.25) << v2(600, 100);
        QTest::newRow("bounds: free without Shift")
            << 10 << 0.0f << true << 0 << false << v2(600, 380) << v2(500, 280) << v2(100, 100);
        // The aspect is that of the uncropped 400 x 300 source: 500 * 300 / 400 = 375. The cropped
        // 300 x 300 would give 500.
        QTest::newRow("bounds: Shift keeps the source's aspect")
            << 10 << 0.0f << true << 100 << true << v2(600, 380) << v2(500, 375) << v2(100, 100);
        QTest::newRow("bounds stay positive past the edge")
            << 1 << 0.0f << true << 0 << false << v2(600, 150) << v2(100, 300) << v2(500, 100);
        // Turned 90 degrees about (100, 100): its width runs down the canvas.
        QTest::newRow("turned item along its own axes")
            << 10 << 90.0f << false << 0 << true << v2(-200, 600) << v2(1.25, 1.0) << v2(100, 100);
    }

    void stretches()
    {
        QFETCH(int, handle);
        QFETCH(float, rotation);
        QFETCH(bool, bounds);
        QFETCH(int, cropLeft);
        QFETCH(bool, shift);
        QFETCH(vec2, pointer);
        Crop crop;
        crop.left = cropLeft;
        // With bounds the box has the size of the bounds, whatever the crop; without them it is
        // the cropped source at scale 1.
        const vec2 size = bounds ? v2(400, 300) : v2(400.0f - float(cropLeft), 300);
        const HandleDrag d = dragOf(handle, rotation, v2(100, 100), size, bounds, crop);
        // For the turned row the pointer is (-300, 500) from the origin. The item's x axis runs
        // down and its y axis left, so the box becomes 500 x 300 and the scale 1.25 by 1.
        const StretchResult r = stretchStep(d, pointer, v2(400, 300), crop, shift, noSnap());
        QVERIFY(r.changed);
        // This flag tells how to read the value: as a bounds size in canvas units or as scale
        // factors.
        QCOMPARE(r.setBounds, bounds);
        QFETCH(vec2, value);
        QFETCH(vec2, pos);
        COMPARE_VEC2(r.value, value);
        COMPARE_VEC2(r.pos, pos);
    }

    void stretchSnapsToTheCanvasUnlessCtrl()
    {
        const HandleDrag d = dragOf(10, 0, v2(100, 100), v2(400, 300));
        SnapContext snap = noSnap();
        snap.snap = true;
        // The right edge ends 4 short of the canvas's: it is pulled there
        // (and the height follows the aspect).
        StretchResult r = stretchStep(d, v2(1916, 500), v2(400, 300), {}, true, snap);
        // The snapped width is 1920 - 100 = 1820 and the height 500 - 100 = 400. Shift is passed
        // as true, so each is divided by its own source side.
        COMPARE_VEC2(r.value, v2(1820.0f / 400, 400.0f / 300));
        snap.snap = false;
        r = stretchStep(d, v2(1916, 500), v2(400, 300), {}, true, snap);
        COMPARE_VEC2(r.value, v2(1816.0f / 400, 400.0f / 300));
    }

    void stretchOfAnEmptySourceChangesNothing()
    {
        const HandleDrag d = dragOf(10, 0, v2(100, 100), v2(0, 0));
        QVERIFY(!stretchStep(d, v2(300, 300), v2(0, 0), {}, false, noSnap()).changed);
        Crop all;
        all.left = 200;
        all.right = 200;
        // The crops of 200 and 200 use up the full width of 400. As with the empty source above,
        // no scale can be worked out from what is left.
        QVERIFY(!stretchStep(d, v2(300, 300), v2(400, 300), all, true, noSnap()).changed);
    }

    void crops_data()
    {
        QTest::addColumn<int>("handle");
        QTest::addColumn<vec2>("scale");
        QTest::addColumn<int>("pressLeft");
        QTest::addColumn<uint32_t>("alignment");
        QTest::addColumn<vec2>("pointer");
        // The order is left, top, right, bottom, unlike the handle bits, where right comes before
        // top.
        QTest::addColumn<QVector<int>>("crop");
        QTest::addColumn<vec2>("pos");
        // Combining the flags need not give a uint32_t, but the column takes only that type, so
        // the value is typed once here.
        const uint32_t topLeft = HandleLeft | HandleTop;
        // A 400 x 300 source whose box starts at (100, 100).
        QTest::newRow("left side moves a left-aligned item with it")
            << 1 << v2(1, 1) << 0 << topLeft << v2(150, 170) << QVector<int>{50, 0, 0, 0} << v2(150, 100);
        QTest::newRow("right-aligned keeps its right edge")
            << 1 << v2(1, 1) << 0 << uint32_t(HandleRight | HandleTop) << v2(150, 170) << QVector<int>{50, 0, 0, 0}
            << v2(500, 100);
        // With 50 pixels already cropped, the full source would start at x = 50. The pointer is
        // far beyond that, so the crop stops at 0 and the position at 50.
        QTest::newRow("never beyond the uncropped source")
            << 1 << v2(1, 1) << 50 << topLeft << v2(-200, 170) << QVector<int>{0, 0, 0, 0} << v2(50, 100);
        QTest::newRow("two pixels stay") << 1 << v2(1, 1) << 0 << topLeft << v2(1000, 170)
                                         << QVector<int>{398, 0, 0, 0} << v2(498, 100);
        // The pointer is 50 canvas units inside the corner at (300, 250). At half scale that is
        // 100 source pixels on each side.
        QTest::newRow("bottom right at half scale") << 10 << v2(0.5, 0.5) << 0 << topLeft << v2(250, 200)
                                                    << QVector<int>{0, 0, 100, 100} << v2(100, 100);
        // The mirrored box runs from 100 left to -300. The crop stops at 400 - 2 = 398, which
        // moves the position to 100 - 398 = -298.
        QTest::newRow("mirrored: two pixels stay")
            << 1 << v2(-1, 1) << 0 << topLeft << v2(-900, 170) << QVector<int>{398, 0, 0, 0} << v2(-298, 100);
        QTest::newRow("mirrored: never beyond the source")
            << 1 << v2(-1, 1) << 0 << topLeft << v2(300, 170) << QVector<int>{0, 0, 0, 0} << v2(100, 100);
    }

    void crops()
    {
        QFETCH(int, handle);
        QFETCH(vec2, scale);
        QFETCH(int, pressLeft);
        QFETCH(uint32_t, alignment);
        QFETCH(vec2, pointer);
        QFETCH(QVector<int>, crop);
        Crop press;
        press.left = pressLeft;
        const vec2 size = v2((400.0f - float(pressLeft)) * scale.x, 300.0f * scale.y);
        const HandleDrag d = dragOf(handle, 0, v2(100, 100), size, false, press, alignment);
        const CropResult r = cropStep(d, pointer, scale);
        QVERIFY(r.changed);
        // The extra parentheses are needed because the preprocessor does not group by braces: the
        // commas in the list would split the macro's arguments.
        QCOMPARE((QVector<int>{r.crop.left, r.crop.top, r.crop.right, r.crop.bottom}), crop);
        QFETCH(vec2, pos);
        COMPARE_VEC2(r.pos, pos);
    }

    void cropWithZeroScaleChangesNothing()
    {
        const HandleDrag d = dragOf(1, 0, v2(100, 100), v2(0, 300));
        // The left handle works along x, where the scale is 0, so no canvas distance can be turned
        // into source pixels.
        QVERIFY(!cropStep(d, v2(150, 150), v2(0, 1)).changed);
        // The other axis may still be cropped.
        QVERIFY(cropStep(dragOf(8, 0, v2(100, 100), v2(0, 300)), v2(150, 150), v2(0, 1)).changed);
    }

    void alignsAgainstCanvasSides_data()
    {
        QTest::addColumn<int>("side");
        QTest::addColumn<bool>("bounds");
        QTest::addColumn<float>("scale");
        QTest::addColumn<float>("coordinate");
        // Source 400 long, bounds 500, canvas 1920.
        QTest::newRow("left") << int(Side::Left) << false << 0.5f << 0.0f;
        // A flipped item extends to the left of its position. Its shown length is 400 * 0.5 = 200,
        // so the position must be 200 for its left edge to be at 0.
        QTest::newRow("left, flipped") << int(Side::Left) << false << -0.5f << 200.0f;
        QTest::newRow("left, flipped with bounds") << int(Side::Left) << true << -0.5f << 0.0f;
        QTest::newRow("right") << int(Side::Right) << false << 0.5f << 1720.0f;
        QTest::newRow("right, flipped") << int(Side::Right) << false << -0.5f << 1920.0f;
        // With bounds their length counts and not the scaled source: 1920 - 500 = 1420.
        QTest::newRow("right with bounds") << int(Side::Right) << true << 0.5f << 1420.0f;
        QTest::newRow("top, flipped") << int(Side::Top) << false << -2.0f << 800.0f;
        QTest::newRow("bottom, flipped") << int(Side::Bottom) << false << -2.0f << 1920.0f;
    }

    void alignsAgainstCanvasSides()
    {
        QFETCH(int, side);
        QFETCH(bool, bounds);
        QFETCH(float, scale);
        // The three lengths belong to the axis of the side in question, so 1920 also serves as the
        // canvas height for top and bottom.
        QTEST(alignedCoordinate(Side(side), bounds, scale, 400, 500, 1920), "coordinate");
    }

    void rotationWrapsAtFullTurns()
    {
        float r = 0;
        for (int i = 0; i < 4; ++i)
            r = addRotation(r, 90);
        // QCOMPARE's fuzzy float comparison leaves no slack around zero, so the full turn has to
        // come back to 0 exactly.
        QCOMPARE(r, 0.0f);
        QCOMPARE(addRotation(-270, -90), 0.0f);
        QCOMPARE(addRotation(270, 180), 90.0f);
        QCOMPARE(addRotation(-90, 180), 90.0f);
    }

    void outlineIsTwoPixelsInsideTheBox()
    {
        // The bands are fractions of the box, so 2 pixels of 200 are 0.01. The mirrored width
        // checks that the fraction is taken from the size without its sign; otherwise the band
        // would have a negative width.
        for (const vec2 &scale : {v2(200, 100), v2(-200, 100)}) {
            Band b[4];
            outlineBands(2.0f, scale, b);
            QCOMPARE(b[0].w * 200, 2.0f);
            QCOMPARE(b[1].h * 100, 2.0f);
            for (const Band &band : b) {
                // The small excess over 1 allows for float rounding at the far edge, where
                // position and thickness are added.
                QVERIFY(band.x >= 0 && band.x + band.w <= 1.0001f);
                QVERIFY(band.y >= 0 && band.y + band.h <= 1.0001f);
            }
        }
        const Band bottom = edgeBand(Side::Bottom, 2.0f, v2(200, 100));
        QCOMPARE(bottom.y + bottom.h, 1.0f);
        QCOMPARE(bottom.h * 100, 2.0f);
    }
};

// No application object is created, which is enough as long as the tests need no widgets or event
// loop. The .moc include below must stay, because the Q_OBJECT class is defined in a .cpp file and
// its generated code comes in that way.
QTEST_APPLESS_MAIN(TestPreviewGeometry)

#include "test_previewgeometry.moc"
