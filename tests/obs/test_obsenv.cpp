/*
 * Starts libobs through ObsTestEnv and checks that the video frame time moves on while a scene is
 * the output.
 */
#include <QtTest>

#include "ObsTestEnv.h"

#include <obs.h>

// libobs starts on the test display with the OpenGL renderer and renders.
class TestObsEnv : public QObject {
    Q_OBJECT

private slots:
    void startsAndRenders()
    {
        ObsTestEnv env;
        QVERIFY2(env.ok(), qPrintable(env.error()));
        obs_scene_t *scene = obs_scene_create("test scene");
        QVERIFY(scene);
        obs_set_output_source(0, obs_scene_get_source(scene));
        const uint64_t before = obs_get_video_frame_time();
        QTRY_VERIFY_WITH_TIMEOUT(obs_get_video_frame_time() > before, 5000);
        // The output channel keeps its own reference to the source, so clear it before letting go
        // of ours.
        obs_set_output_source(0, nullptr);
        obs_scene_release(scene);
    }
};

QTEST_GUILESS_MAIN(TestObsEnv)
#include "test_obsenv.moc"
