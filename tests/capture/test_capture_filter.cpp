/*
 * Checks libobs's colour-key filter by what ends up on screen, not by its return values. A test
 * stacks two sources in a scene, pushes one still picture into each, attaches the filter to the
 * upper one and waits until probed output pixels have the expected colour. The libobs environment
 * and the grabber that reads the output are made once, before the first test, and shared by both.
 */
#include <QtTest>

#include "CaptureTestUtil.h"
#include "FrameGrabber.h"
#include "ObsTestEnv.h"

#include <obs.h>

#include <memory>
#include <vector>

// The colour-key filter makes its key colour transparent: a keyed picture
// over a green one lets the green through where the key colour was.
class TestCaptureFilter : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    // Declared after env, so that default destruction also ends the grabber first.
    std::unique_ptr<FrameGrabber> grabber;

    // Pushes a 64x64 RGBA frame whose left half is `left` and right half `right`.
    static void pushFrame(obs_source_t *src, const QColor &left, const QColor &right)
    {
        const int w = 64, h = 64;
        std::vector<uint8_t> pixels(size_t(w * h * 4));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const QColor &c = x < w / 2 ? left : right;
                // Four bytes a pixel, row after row: x 48, y 32 starts at (32 * 64 + 48) * 4 =
                // 8384.
                uint8_t *p = &pixels[size_t((y * w + x) * 4)];
                p[0] = uint8_t(c.red());
                p[1] = uint8_t(c.green());
                p[2] = uint8_t(c.blue());
                p[3] = 255;
            }
        obs_source_frame frame = {};
        frame.data[0] = pixels.data();
        frame.linesize[0] = uint32_t(w * 4);
        frame.width = w;
        frame.height = h;
        frame.format = VIDEO_FORMAT_RGBA;
        // The frame only points at pixels, which is freed on return: libobs must have taken its
        // copy by then.
        obs_source_output_video(src, &frame);
    }

private slots:
    void initTestCase()
    {
        ObsTestEnv::Video video;
        video.width = 128;
        video.height = 72;
        env = std::make_unique<ObsTestEnv>(video);
        QVERIFY2(env->ok(), qPrintable(env->error()));
        // libobs makes a source object even for an id it does not know, so a null check on
        // creation would not notice a missing plugin.
        QVERIFY(typeExists("color_key_filter_v2"));
        QVERIFY(typeExists("zenta_video_call"));
        grabber = std::make_unique<FrameGrabber>();
    }

    void cleanupTestCase()
    {
        // The grabber depends on a running libobs, so it goes first. Qt calls this also when
        // initTestCase failed, and reset() on an empty pointer does nothing.
        grabber.reset();
        env.reset();
    }

    void keysItsColour_data()
    {
        QTest::addColumn<QString>("keyType");
        // 64 bits, as 0xFF000000 is beyond a signed 32-bit int.
        QTest::addColumn<qint64>("keyColor");
        QTest::addColumn<QColor>("left");
        QTest::addColumn<QColor>("right");
        // One half is keyed in each row, the left in two and the right in two, so clearing a fixed
        // side cannot pass.
        QTest::addColumn<bool>("leftKeyed");
        QTest::addColumn<bool>("rightKeyed");
        QTest::addColumn<double>("contrast");
        // An invalid colour means that the right half is shown as pushed.
        QTest::addColumn<QColor>("rightShown");
        // The whiteboard's settings: custom opaque black, similarity 30,
        // smoothness 800, contrast 4.
        // Contrast stretches what is kept: (230, 20, 20) becomes pure red.
        QTest::newRow("custom black") << "custom" << qint64(0xFF000000) << QColor(0, 0, 0) << QColor(230, 20, 20)
                                      << true << false << 4.0 << QColor(255, 0, 0);
        // Blue is the high colour byte here. Read as 0xAARRGGBB the key would be red, and the left
        // half would be the one near it.
        QTest::newRow("custom blue, written 0xAABBGGRR")
            << "custom" << qint64(0xFFFF0000) << QColor(230, 20, 20) << QColor(0, 0, 255) << false << true << 0.0 << QColor();
        // The key colour of 0 is near neither half: the row passes only if the preset supplies the
        // key.
        QTest::newRow("green preset") << "green" << qint64(0) << QColor(0, 255, 0) << QColor(255, 255, 255) << true
                                      << false << 0.0 << QColor();
        QTest::newRow("magenta preset") << "magenta" << qint64(0) << QColor(255, 255, 255) << QColor(255, 0, 255)
                                        << false << true << 0.0 << QColor();
    }

    void keysItsColour()
    {
        QFETCH(QString, keyType);
        QFETCH(qint64, keyColor);
        QFETCH(QColor, left);
        QFETCH(QColor, right);
        QFETCH(bool, leftKeyed);
        QFETCH(bool, rightKeyed);
        QFETCH(double, contrast);
        QFETCH(QColor, rightShown);
        if (!rightShown.isValid())
            rightShown = right;

        TestScene scene;
        obs_source_t *under = obs_source_create_private("zenta_video_call", "under", nullptr);
        obs_source_t *keyed = obs_source_create_private("zenta_video_call", "keyed", nullptr);
        scene.add(under);
        scene.add(keyed);
        // Darker than the green preset's (0, 255, 0), so a keyed half differs from one left
        // unfiltered.
        const QColor green(0, 160, 0);
        pushFrame(under, green, green);
        pushFrame(keyed, left, right);

        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "key_color_type", keyType.toUtf8().constData());
        obs_data_set_int(s, "key_color", keyColor);
        obs_data_set_int(s, "similarity", 30);
        obs_data_set_int(s, "smoothness", 800);
        obs_data_set_double(s, "contrast", contrast);
        obs_source_t *filter = obs_source_create_private("color_key_filter_v2", "key", s);
        obs_data_release(s);
        QVERIFY(filter);

        // Without the filter both halves are opaque.
        QVERIFY(grabber->waitForPixel(16, 32, left));
        QVERIFY(grabber->waitForPixel(48, 32, right));

        // Added only once both halves were seen unfiltered; otherwise the green below could show
        // merely because the upper picture had not arrived.
        obs_source_filter_add(keyed, filter);
        QVERIFY2(grabber->waitForPixel(16, 32, leftKeyed ? green : left), qPrintable(grabber->pixel(16, 32).name()));
        QVERIFY2(grabber->waitForPixel(48, 32, rightKeyed ? green : rightShown), qPrintable(grabber->pixel(48, 32).name()));

        // Removal drops the reference held by the source, the release after it the one from
        // creation.
        obs_source_filter_remove(keyed, filter);
        obs_source_release(filter);
        obs_source_release(keyed);
        obs_source_release(under);
    }

    void opacityAppliesToWhatIsKept()
    {
        TestScene scene;
        obs_source_t *under = obs_source_create_private("zenta_video_call", "under", nullptr);
        obs_source_t *keyed = obs_source_create_private("zenta_video_call", "keyed", nullptr);
        scene.add(under);
        scene.add(keyed);
        pushFrame(under, QColor(0, 0, 0), QColor(0, 0, 0));
        pushFrame(keyed, QColor(255, 255, 255), QColor(255, 255, 255));
        // The key stays at its defaults, which must leave white alone.
        obs_data_t *s = obs_data_create();
        obs_data_set_double(s, "opacity", 0.5);
        obs_source_t *filter = obs_source_create_private("color_key_filter_v2", "key", s);
        obs_data_release(s);
        obs_source_filter_add(keyed, filter);
        // Half of white over black is 0.5 * 255, about 128. Neither picture is grey, so no earlier
        // wait for the unfiltered one is needed.
        QVERIFY2(grabber->waitForPixel(32, 32, QColor(128, 128, 128), 24), qPrintable(grabber->pixel(32, 32).name()));
        obs_source_filter_remove(keyed, filter);
        obs_source_release(filter);
        obs_source_release(keyed);
        obs_source_release(under);
    }
};

QTEST_GUILESS_MAIN(TestCaptureFilter)
#include "test_capture_filter.moc"
