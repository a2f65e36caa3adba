/*
 * Draws color_source, image_source and text_gdiplus through a real libobs video pipeline on a 640
 * x 360 canvas and checks the pixels that come out. One environment, one frame grabber and the
 * scene now on the output serve the whole run. A test creates a source from settings, checks its
 * size, puts it on the output with show() and then waits for expected colours or counts pixels in
 * the newest frame. Later updates act on the source already in that scene, so they need no second
 * showing. Changes reach the read-back late, so pixels are waited for, not read once.
 */
#include <QtTest>

#include "BigPictures.h"
#include "FrameGrabber.h"
#include "MemoryBound.h"
#include "ObsTestEnv.h"
#include "ProcStatus.h"
#include "TestMedia.h"

#include <obs.h>
#include <obs.hpp>

namespace {

using procstatus::resetPeakKb;
using procstatus::statusKb;

} // namespace

// color_source, image_source and text_gdiplus as the program output shows
// them, read back through a BGRA raw video callback.
class TestSources : public QObject {
    Q_OBJECT

    ObsTestEnv *env_ = nullptr;
    // Null until initTestCase gets that far. cleanupTestCase also runs after a failed start, and
    // deleting null does nothing.
    FrameGrabber *grabber_ = nullptr;
    // The scene now on the output, with a reference of our own. show() replaces it, and
    // cleanupTestCase releases the last one.
    obs_scene_t *scene_ = nullptr;
    // Counts showings to pick the next mark colour, so it must go up on each call of show().
    int shown_ = 0;
    // Holds the pictures the tests write and is removed with the test object. Tests share it, so a
    // file name used twice is overwritten.
    QTemporaryDir dir_;

    // Shows `source` alone at the top left of the output, with a mark of
    // this showing in the top right corner; true once the newest frame has
    // the mark. The read-back runs behind the composition by a queue of
    // frames, and a late picture is repeated with later times: neither a
    // count of frames nor their times tell that the output shows the change.
    [[nodiscard]] bool show(obs_source_t *source)
    {
        // Three colours in turn: a late frame from one or two showings ago has a different mark
        // and cannot pass for the new one.
        static const QColor marks[] = {QColor(255, 0, 255), QColor(0, 255, 255), QColor(255, 255, 0)};
        const QColor mark = marks[shown_++ % 3];
        obs_data_t *s = obs_data_create();
        // Colour settings hold alpha in the top byte, then blue, green and red. Yellow (255, 255,
        // 0) becomes 0xFF00FFFF.
        obs_data_set_int(s, "color", 0xFF000000LL | mark.blue() << 16 | mark.green() << 8 | mark.red());
        obs_data_set_int(s, "width", 8);
        obs_data_set_int(s, "height", 8);
        OBSSourceAutoRelease markSource = obs_source_create_private("color_source", "mark", s);
        obs_data_release(s);

        // The old scene is kept until the new one is on the output, then our reference to it is
        // dropped. The scene items hold their own references to the sources, so markSource may end
        // with this function.
        obs_scene_t *old = scene_;
        scene_ = obs_scene_create_private("sources test");
        obs_scene_add(scene_, source);
        // 640 - 8 = 632 puts the mark against the right edge. It is added after the source and so
        // lies on top, visible even when the source fills the canvas.
        const vec2 corner = {632.0f, 0.0f};
        obs_sceneitem_set_pos(obs_scene_add(scene_, markSource), &corner);
        obs_set_output_source(0, obs_scene_get_source(scene_));
        if (old)
            obs_scene_release(old);
        // (636, 4) is the middle of the 8 x 8 mark, away from its edges. Source and mark are in
        // the same scene, so a frame with this mark was composed with the source in place.
        return grabber_->waitForPixel(636, 4, mark, 40);
    }

    // Owned by the caller's scope: a check that fails midway leaves nothing.
    static OBSSourceAutoRelease makeText(const QString &text, int size = 48, int flags = 0,
                                         const std::function<void(obs_data_t *)> &more = nullptr)
    {
        // Builds the settings in the shape text_gdiplus reads, with the font as a nested object. A
        // fixed face and style keep sizes and pixel counts comparable between calls.
        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "text", text.toUtf8().constData());
        obs_data_t *font = obs_data_create();
        obs_data_set_string(font, "face", "DejaVu Sans");
        obs_data_set_string(font, "style", "Book");
        obs_data_set_int(font, "size", size);
        obs_data_set_int(font, "flags", flags);
        obs_data_set_obj(s, "font", font);
        // The settings hold their own reference to the font object, so ours can go.
        obs_data_release(font);
        // Runs last, so a caller can add settings or override the ones above before the source is
        // created.
        if (more)
            more(s);
        OBSSourceAutoRelease src = obs_source_create("text_gdiplus", "text", s, nullptr);
        obs_data_release(s);
        return src;
    }

    // Pixels of the output's top-left w x h area whose colour is near `c`.
    int countNear(const QImage &img, int w, int h, const QColor &c, int tolerance = 40)
    {
        // The area is cut to the image. A null image has no rows and gives 0, so a failed
        // capture() cannot reach a minimum count.
        int n = 0;
        for (int y = 0; y < h && y < img.height(); ++y)
            for (int x = 0; x < w && x < img.width(); ++x)
                n += FrameGrabber::near(QColor(img.pixel(x, y)), c, tolerance) ? 1 : 0;
        return n;
    }

    // The text's coverage as an image of its own size (null when the output
    // never showed it).
    QImage capture(obs_source_t *src)
    {
        if (!show(src))
            return QImage();
        // The source sits unscaled at (0, 0), so its own size is also its box on the output.
        // Frames after the marked one still show the same scene, so the newest will do.
        const int w = int(obs_source_get_width(src)), h = int(obs_source_get_height(src));
        return grabber_->latest().copy(0, 0, w, h);
    }

private slots:
    void initTestCase()
    {
        // The environment must be up before the grabber, which reads its video. A failed check
        // returns from this function at once, so the grabber is then never made.
        env_ = new ObsTestEnv(ObsTestEnv::Video{640, 360});
        QVERIFY2(env_->ok(), qPrintable(env_->error()));
        grabber_ = new FrameGrabber;
        QVERIFY(dir_.isValid());
    }

    void cleanupTestCase()
    {
        // Goes against the order of setup: the output lets go of the scene first, then our
        // reference goes, then the grabber, and libobs last, as the others depend on it.
        obs_set_output_source(0, nullptr);
        if (scene_)
            obs_scene_release(scene_);
        delete grabber_;
        delete env_;
    }

    void propertiesCarryTheSettingNames()
    {
        // The setting names a source must offer, with the kind of editor each one gets. Properties
        // outside the table are not an error.
        struct Expect {
            const char *id;
            QMap<QString, obs_property_type> props;
        };
        const Expect table[] = {
            {"color_source",
             {{"color", OBS_PROPERTY_COLOR_ALPHA}, {"width", OBS_PROPERTY_INT}, {"height", OBS_PROPERTY_INT}}},
            {"image_source", {{"file", OBS_PROPERTY_PATH}}},
            {"text_gdiplus",
             {{"text", OBS_PROPERTY_TEXT},
              {"font", OBS_PROPERTY_FONT},
              {"color", OBS_PROPERTY_COLOR},
              {"opacity", OBS_PROPERTY_INT},
              {"outline", OBS_PROPERTY_BOOL},
              {"outline_size", OBS_PROPERTY_INT},
              {"outline_color", OBS_PROPERTY_COLOR},
              {"outline_opacity", OBS_PROPERTY_INT}}},
        };
        for (const Expect &e : table) {
            obs_properties_t *props = obs_get_source_properties(e.id);
            QVERIFY2(props, e.id);
            for (auto it = e.props.begin(); it != e.props.end(); ++it) {
                obs_property_t *p = obs_properties_get(props, it.key().toUtf8().constData());
                // Names the missing property in full, for example "text_gdiplus.outline_size".
                QVERIFY2(p, qPrintable(QString(e.id) + "." + it.key()));
                QCOMPARE(obs_property_get_type(p), it.value());
            }
            obs_properties_destroy(props);
        }
        // The opacities are sliders, which the properties editor shows.
        obs_properties_t *props = obs_get_source_properties("text_gdiplus");
        QCOMPARE(obs_property_int_type(obs_properties_get(props, "opacity")), OBS_NUMBER_SLIDER);
        QCOMPARE(obs_property_int_type(obs_properties_get(props, "outline_opacity")), OBS_NUMBER_SLIDER);
        QCOMPARE(obs_property_text_type(obs_properties_get(props, "text")), OBS_TEXT_MULTILINE);
        obs_properties_destroy(props);

        // A font object with face, style, size and flags by default.
        obs_data_t *defaults = obs_get_source_defaults("text_gdiplus");
        // Returns a new reference, so the font is released as well as the defaults it came from.
        obs_data_t *font = obs_data_get_obj(defaults, "font");
        QVERIFY(font);
        // The face may be any name, as the default can differ between systems. It only must not be
        // empty, and the size must be above 0.
        QVERIFY(QString(obs_data_get_string(font, "face")).size() > 0);
        QVERIFY(obs_data_get_int(font, "size") > 0);
        obs_data_release(font);
        obs_data_release(defaults);
    }

    void colorSourceFillsItsArea_data()
    {
        // 64 bits wide, because a colour with full alpha such as 0xFF0000FF does not fit a signed
        // 32-bit integer.
        QTest::addColumn<qlonglong>("color");
        QTest::addColumn<QColor>("expected");
        // 0xAABBGGRR
        QTest::newRow("red") << 0xFF0000FFLL << QColor(255, 0, 0);
        // Red and blue rows together catch swapped channels, which the grey row cannot show.
        QTest::newRow("blue") << 0xFFFF0000LL << QColor(0, 0, 255);
        QTest::newRow("grey") << 0xFF808080LL << QColor(128, 128, 128);
        // Alpha 0x80 is 128 of 255. Over the black background red becomes 255 * 128 / 255 = 128.
        QTest::newRow("half red") << 0x800000FFLL << QColor(128, 0, 0);
    }

    void colorSourceFillsItsArea()
    {
        QFETCH(qlonglong, color);
        QFETCH(QColor, expected);
        obs_data_t *s = obs_data_create();
        obs_data_set_int(s, "color", color);
        obs_data_set_int(s, "width", 200);
        obs_data_set_int(s, "height", 100);
        OBSSourceAutoRelease src = obs_source_create("color_source", "colour", s, nullptr);
        obs_data_release(s);
        QCOMPARE(obs_source_get_width(src), 200u);
        QCOMPARE(obs_source_get_height(src), 100u);
        QVERIFY(show(src));
        QVERIFY2(grabber_->waitForPixel(100, 50, expected, 12), qPrintable(grabber_->pixel(100, 50).name()));
        // (190, 90) lies just inside the far corner of the 200 x 100 area. The next two points lie
        // 10 pixels past its right and bottom edges, so a source drawn too large or too small
        // fails.
        QVERIFY(grabber_->waitForPixel(190, 90, expected, 12));
        QVERIFY(grabber_->waitForPixel(210, 50, QColor(0, 0, 0), 12)); // outside its area
        QVERIFY(grabber_->waitForPixel(100, 110, QColor(0, 0, 0), 12));
    }

    void colorSourceDefaultsToTheCanvas()
    {
        // Without settings the source takes its defaults: white, and the canvas size that
        // initTestCase chose.
        OBSSourceAutoRelease src = obs_source_create("color_source", "full", nullptr, nullptr);
        QCOMPARE(obs_source_get_width(src), 640u);
        QCOMPARE(obs_source_get_height(src), 360u);
        QVERIFY(show(src));
        // Close to the far corner, which only a full-size source covers, and clear of the mark at
        // the top right.
        QVERIFY(grabber_->waitForPixel(630, 350, QColor(255, 255, 255), 12));
    }

    void imageSourceShowsTheFile()
    {
        QImage img(64, 48, QImage::Format_ARGB32);
        img.fill(QColor(0, 200, 0));
        // Left half green, right half blue: a mirrored picture or one with swapped channels fails
        // at (10, 24) or (54, 24). x = 80 is past the 64 pixels of width and must stay black.
        for (int y = 0; y < 48; ++y)
            for (int x = 32; x < 64; ++x)
                img.setPixelColor(x, y, QColor(0, 0, 220));
        const QString file = dir_.filePath("picture.png");
        QVERIFY(img.save(file));

        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "file", file.toUtf8().constData());
        OBSSourceAutoRelease src = obs_source_create("image_source", "picture", s, nullptr);
        obs_data_release(s);
        // Read straight after creation, without waiting: the first file is loaded while the source
        // is being created.
        QCOMPARE(obs_source_get_width(src), 64u);
        QCOMPARE(obs_source_get_height(src), 48u);
        QVERIFY(show(src));
        QVERIFY2(grabber_->waitForPixel(10, 24, QColor(0, 200, 0), 12), qPrintable(grabber_->pixel(10, 24).name()));
        QVERIFY(grabber_->waitForPixel(54, 24, QColor(0, 0, 220), 12));
        QVERIFY(grabber_->waitForPixel(80, 24, QColor(0, 0, 0), 12));

        // Another file replaces the picture; a missing one shows nothing.
        QImage small(16, 16, QImage::Format_ARGB32);
        small.fill(QColor(220, 0, 0));
        const QString second = dir_.filePath("second.jpg");
        QVERIFY(small.save(second));
        s = obs_data_create();
        obs_data_set_string(s, "file", second.toUtf8().constData());
        obs_source_update(src, s); // applied on the next video tick
        QTRY_COMPARE(obs_source_get_width(src), 16u);
        QVERIFY(grabber_->waitForPixel(8, 8, QColor(220, 0, 0), 20));
        // x = 30 was green in the 64 pixel wide picture and is outside the 16 pixel one, so black
        // here shows that nothing of the old picture is left.
        QVERIFY(grabber_->waitForPixel(30, 8, QColor(0, 0, 0), 12));
        obs_data_set_string(s, "file", dir_.filePath("missing.png").toUtf8().constData());
        obs_source_update(src, s);
        obs_data_release(s);
        // The width falls to 0 and the old picture goes too: a file that cannot be loaded does not
        // leave the last one standing.
        QTRY_COMPARE(obs_source_get_width(src), 0u);
        QVERIFY(grabber_->waitForPixel(8, 8, QColor(0, 0, 0), 12));
    }

    // A GIF is read from the file that was checked and still plays: red,
    // then blue, again and again.
    void animatedGifPlays()
    {
        const QString file = dir_.filePath("moving.gif");
        QString error;
        // Two clips of one second at 2 frames a second, joined to a loop of about two seconds.
        // "-loop 0" makes the GIF repeat without end.
        QVERIFY2(runFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32:r=2:d=1", "-f", "lavfi", "-i",
                            "color=c=blue:s=32x32:r=2:d=1", "-filter_complex", "[0][1]concat=n=2:v=1", "-loop", "0",
                            file},
                           &error),
                 qPrintable(error));
        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "file", file.toUtf8().constData());
        OBSSourceAutoRelease src = obs_source_create("image_source", "moving", s, nullptr);
        obs_data_release(s);
        QCOMPARE(obs_source_get_width(src), 32u);
        QVERIFY(show(src));
        // The second round needs red after blue, which appears only if the animation starts over.
        // A GIF that stops on its last frame passes the first round and fails here.
        for (int round = 0; round < 2; ++round) {
            QVERIFY2(grabber_->waitForPixel(8, 8, QColor(255, 0, 0), 40), qPrintable(grabber_->pixel(8, 8).name()));
            QVERIFY2(grabber_->waitForPixel(8, 8, QColor(0, 0, 255), 40), qPrintable(grabber_->pixel(8, 8).name()));
        }
    }

    // A picture past the bounds (16384 a side, 8192 x 8192 in all; an
    // animated one its frames times its canvas, which grows to its frames),
    // or in a format whose size is not read before decoding, is never
    // decoded: the source shows nothing and says why.
    void imageSourceKeepsToThePictureBounds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        // 16000 a side is under 16384, but the area is 256 million pixels against 8192 * 8192 =
        // 67,108,864.
        QTest::newRow("TIFF of 16000 x 16000") << "wall.tif" << bigpictures::tiff(16000, 16000);
        // Far inside both bounds, so only its format can keep it out.
        QTest::newRow("small TIFF") << "small.tif" << bigpictures::tiff(64, 48);
        // Each side is allowed, the area of 144 million pixels is not. Decoded at 4 bytes a pixel
        // it would take about 549 MB.
        QTest::newRow("PNG of 12000 x 12000") << "wall.png" << bigpictures::png(12000, 12000);
        QTest::newRow("JPEG claiming 65000 x 65000") << "wall.jpg" << bigpictures::jpegClaiming(65000, 65000);
        // The canvas alone is about 4.2 million pixels and fits. Times 120 frames it is about 503
        // million. The frames themselves are only 1 x 1, so adding up their sizes would miss it.
        QTest::newRow("GIF of 120 frames on 2048 x 2048") << "moving.gif" << bigpictures::gif(2048, 2048, 120, 1, 1);
        // The header claims one pixel, but the frames stretch the canvas to 4000 x 4000. That is
        // 16 million pixels, allowed once, and 80 million for five frames.
        QTest::newRow("GIF saying 1 x 1 with 5 frames of 4000 x 4000")
            << "small.gif" << bigpictures::gif(1, 1, 5, 4000, 4000);
    }
    void imageSourceKeepsToThePictureBounds()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        const QString file = dir_.filePath(name);
        QFile f(file);
        // A short write would leave a cut-off file, refused for the wrong reason, so the full
        // length is checked.
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        f.close();
        // Taken after the file is written and just before the source is created, so the growth
        // measured below comes from loading.
        const long before = resetPeakKb();
        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "file", file.toUtf8().constData());
        OBSSourceAutoRelease src = obs_source_create("image_source", "picture", s, nullptr);
        obs_data_release(s);
        // The peak, not the present use, is compared: a picture decoded and freed again would
        // still show. The values are in kB, so dividing by 1024 gives MB.
        const long grown = (statusKb("VmHWM") - before) / 1024;
        QCOMPARE(obs_source_get_width(src), 0u);
        QVERIFY2(grown < memoryBoundMb(32), qPrintable(QString("peak %1 MB above the process before").arg(grown)));
    }

    void textDrawsInItsColour()
    {
        // Red in the low byte, as colour settings are stored.
        OBSSourceAutoRelease src = makeText("Hello", 48, 0, [](obs_data_t *s) { obs_data_set_int(s, "color", 0x0000FF); });
        // Taken once here and used to the end, so the counts after the opacity change cover the
        // same box as before.
        const int w = int(obs_source_get_width(src)), h = int(obs_source_get_height(src));
        // Wide limits, since the exact size depends on the font rendering.
        QVERIFY2(w > 80 && w < 250 && h > 40 && h < 90, qPrintable(QString("%1x%2").arg(w).arg(h)));
        QVERIFY(show(src));
        QVERIFY(grabber_->waitFor([&](const QImage &img) { return countNear(img, w, h, QColor(255, 0, 0)) > 150; }));
        // Transparent around the glyphs, and nothing outside the box.
        const QImage img = grabber_->latest();
        // A filled background would leave hardly any black in the box, while glyphs alone leave
        // well over a third of it.
        QVERIFY(countNear(img, w, h, QColor(0, 0, 0), 10) > w * h / 3);
        QVERIFY(FrameGrabber::near(QColor(img.pixel(w + 5, h / 2)), QColor(0, 0, 0), 10));

        // Opacity 0 draws nothing.
        obs_data_t *s = obs_data_create();
        obs_data_set_int(s, "opacity", 0);
        obs_source_update(src, s);
        obs_data_release(s);
        // Every pixel of the old box must be black, so one leftover glyph edge keeps the wait
        // going.
        QVERIFY(grabber_->waitFor([&](const QImage &i) { return countNear(i, w, h, QColor(0, 0, 0), 10) == w * h; }));
    }

    void textOutlineSurroundsTheGlyphs()
    {
        OBSSourceAutoRelease plain = makeText("Class", 48);
        const uint32_t plainWidth = obs_source_get_width(plain);
        // Releases the plain source; only its width is needed from here on.
        plain = nullptr;
        OBSSourceAutoRelease src = makeText("Class", 48, 0, [](obs_data_t *s) {
            obs_data_set_bool(s, "outline", true);
            obs_data_set_int(s, "outline_size", 4);
            obs_data_set_int(s, "outline_color", 0x00FF00); // green
        });
        // The outline of 4 pixels lies outside the glyphs on both sides: 2 * 4 = 8 pixels more
        // width.
        QCOMPARE(obs_source_get_width(src), plainWidth + 8);
        const QImage img = capture(src);
        QVERIFY2(!img.isNull(), "the output never showed the text");
        const int green = countNear(img, img.width(), img.height(), QColor(0, 255, 0));
        const int white = countNear(img, img.width(), img.height(), QColor(255, 255, 255));
        // Green shows the outline, white the fill in the default colour. Both are needed, as an
        // outline drawn over the glyphs would hide the white.
        QVERIFY2(green > 300 && white > 150, qPrintable(QString("green %1 white %2").arg(green).arg(white)));
    }

    void textSizeLinesAndStyles()
    {
        OBSSourceAutoRelease small = makeText("Ag", 24);
        OBSSourceAutoRelease big = makeText("Ag", 72);
        OBSSourceAutoRelease twoLines = makeText("Ag\nAg", 24);
        // Cast first, as dividing the two integers would cut the fraction off. 72 / 24 = 3 is
        // expected, with room for rounding and line spacing.
        const double ratio = double(obs_source_get_height(big)) / obs_source_get_height(small);
        QVERIFY2(ratio > 2.5 && ratio < 3.5, qPrintable(QString::number(ratio)));
        // Two lines should be about twice as high as one. A newline ignored would give about 1.
        const double lines = double(obs_source_get_height(twoLines)) / obs_source_get_height(small);
        QVERIFY2(lines > 1.6 && lines < 2.4, qPrintable(QString::number(lines)));

        // Bold puts down more ink than regular; underline adds a line.
        OBSSourceAutoRelease regular = makeText("Bold", 48);
        // Font flags are bits: 1 is bold, 4 is underline.
        OBSSourceAutoRelease bold = makeText("Bold", 48, 1);
        OBSSourceAutoRelease underline = makeText("Bold", 48, 4);
        const auto ink = [&](obs_source_t *s) {
            const QImage img = capture(s);
            // The wide tolerance of 80 also counts the lighter grey pixels at glyph edges, where
            // much of the difference in weight lies.
            return countNear(img, img.width(), img.height(), QColor(255, 255, 255), 80);
        };
        const int r = ink(regular), b = ink(bold), u = ink(underline);
        // Bold must have over 15 % more ink: 1000 pixels regular need more than 1150.
        QVERIFY2(b > r * 1.15, qPrintable(QString("regular %1 bold %2").arg(r).arg(b)));
        // A line one pixel thick under the whole text adds about its width. Half of that is asked
        // for: at a width of 120, more than 60 pixels extra.
        QVERIFY2(u > r + int(obs_source_get_width(regular)) / 2, qPrintable(QString("regular %1 underline %2").arg(r).arg(u)));
    }

    // The system's texts are Chinese: each character must get its own glyph
    // from a face that has it, not the same missing-glyph box.
    void textDrawsChinese()
    {
        OBSSourceAutoRelease a = makeText("课", 48);
        OBSSourceAutoRelease b = makeText("堂", 48);
        QVERIFY(obs_source_get_width(a) > 20);
        const QImage ia = capture(a);
        const QImage ib = capture(b);
        const int inkA = countNear(ia, ia.width(), ia.height(), QColor(255, 255, 255), 80);
        const int inkB = countNear(ib, ib.width(), ib.height(), QColor(255, 255, 255), 80);
        // Rules out blank captures before the two are compared.
        QVERIFY2(inkA > 100 && inkB > 100, qPrintable(QString("%1 %2").arg(inkA).arg(inkB)));
        // The loop below takes its limits from the first image and reads both, so the sizes must
        // match.
        QVERIFY(ia.size() == ib.size());
        int differing = 0;
        for (int y = 0; y < ia.height(); ++y)
            for (int x = 0; x < ia.width(); ++x)
                differing += qAbs(qGray(ia.pixel(x, y)) - qGray(ib.pixel(x, y))) > 100 ? 1 : 0;
        // Two missing-glyph boxes would be the same picture and give a count near 0, however much
        // ink they have.
        QVERIFY2(differing > 100, qPrintable(QString::number(differing)));
    }

    void emptyTextHasNoSize()
    {
        OBSSourceAutoRelease src = makeText("");
        QCOMPARE(obs_source_get_width(src), 0u);
        QCOMPARE(obs_source_get_height(src), 0u);
        // Succeeds even though the source draws nothing, because the mark belongs to show() and
        // not to the source.
        QVERIFY(show(src));
        QVERIFY(grabber_->waitForPixel(5, 5, QColor(0, 0, 0), 10));
    }
};

// Starts a QCoreApplication, so no display is needed. The include after it brings in the code moc
// makes for a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSources)
#include "test_sources.moc"
