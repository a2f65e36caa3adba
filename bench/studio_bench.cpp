// The whole studio streaming its default scene: starts as vexa does, lets the
// local platform's sign-in page open a class by itself, presses the class
// window's stream button and measures the streamed seconds that follow.
//   zenta_studio_bench --out FILE [--seconds 60] [--record] [--monitor-preview]
//                      [--share-screen | --share-region]
//                      [--moving-class CLIP --image PICTURE [--tilt-picture]]
//                      [--documents PAGE [--whiteboard] [--strokes FILE]]
//                      [--call]
// --record records the class while live, --monitor-preview opens the
// monitor preview window (both as the teacher does, before the measured
// seconds), --share-screen shares the whole screen as the teacher's screen
// share does (the class window hidden, the live bar shown), --share-region
// shares the region frame's inside where the frame first opens (the middle
// 640x360 of the screen). --moving-class fills the class's scene before it
// goes live: CLIP looping across the canvas, a line of text, PICTURE and the
// built-in test-pattern camera in a corner. --tilt-picture turns that
// picture by 10 degrees, which the renderer has to draw on the canvas.
// --documents gives the class a course document of one page (PAGE, a JPEG,
// put into the document cache as a downloaded document), shown as slides
// with the whiteboard over them and the built-in test-pattern camera in a
// corner, with a few strokes drawn on the whiteboard; --whiteboard shows
// the whiteboard's own white page instead of the document's. --strokes saves the strokes'
// picture (what the whiteboard shows) as a PNG, for ffmpeg's side.
// --call starts the one-to-one video call once the class is live, as the
// teacher does (the class window's call button, then the call page's start
// button), with the student who waits in the class's room; the measured
// seconds start once the student's picture is in the class's scene.
// Run it in the runnable tree's bin folder, with ZENTA_API_BASE_URL and
// ZENTA_TEACHER_WEB_BASE pointing at a local platform started with --auto.
// FILE gets one "key=value" per line; the CPU by thread goes to stderr.
#include "app/CrashReport.h"
#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "scene/AdvancedOutput.h"
#include "scene/BasicOutputHandler.h"
#include "scene/CanvasVideo.h"
#include "scene/MonitorPreview.h"
#include "scene/VexaBasicProperties.h"
#include "tools/LiveBar.h"
#include "tools/PPTControlBarView.h"
#include "tools/WhiteBoardView.h"
#include "tools/RegionWindow.h"
#include "tools/LoginWindow.h"
#include "tools/RtcSource.h"
#include "tools/VideoCallWindow.h"

#include "ProcStats.h"
#include "StallSampler.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QEventLoop>
#include <QFile>
#include <QDir>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWebEnginePage>

#include <media-io/video-io.h>
#include <obs.h>
#include <util/platform.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <sstream>
#include <string>

namespace {

using namespace procstats;

// The web engine's helper processes (pages, GPU, zygote): every descendant
// of this process, by pid, with its CPU seconds and resident memory in kB.
struct Helper {
    double cpu = 0;
    long rssKb = 0;
};

std::map<int, Helper> helperProcesses()
{
    std::map<int, int> parentOf;
    std::map<int, Helper> all;
    DIR *dir = opendir("/proc");
    if (!dir)
        return {};
    while (dirent *e = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        const int pid = atoi(e->d_name);
        const auto f = statFields(readFile(std::string("/proc/") + e->d_name + "/stat"));
        if (f.size() < 22)
            continue;
        parentOf[pid] = std::stoi(f[1]);
        all[pid] = {statCpu(f), std::stol(f[21]) * (sysconf(_SC_PAGESIZE) / 1024)};
    }
    closedir(dir);
    std::map<int, Helper> mine;
    const int self = getpid();
    for (const auto &[pid, helper] : all) {
        int p = parentOf[pid];
        for (int depth = 0; p > 1 && depth < 16; ++depth) {
            if (p == self) {
                mine[pid] = helper;
                break;
            }
            p = parentOf.count(p) ? parentOf[p] : 0;
        }
    }
    return mine;
}

// Runs the event loop, asleep between events, until done() holds or the time
// is up; false on time-out. (processEvents in a loop would keep the GUI
// thread busy and count as the studio's CPU.)
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || timer.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start(10);
    loop.exec();
    return done();
}

// A message box or prompt that a failure left open, as text for the error.
QString openPrompts()
{
    QStringList texts;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->isVisible())
            continue;
        if (auto *box = qobject_cast<QMessageBox *>(w))
            texts << box->windowTitle() + ": " + box->text();
        else if (w->isModal())
            texts << QString::fromUtf8(w->metaObject()->className());
    }
    return texts.join("; ");
}

[[noreturn]] void fail(const QString &why)
{
    fprintf(stderr, "studio bench: %s\n", qPrintable(why));
    const QString prompts = openPrompts();
    if (!prompts.isEmpty())
        fprintf(stderr, "open prompts: %s\n", qPrintable(prompts));
    fflush(stderr);
    // The windows and libobs are half set up; no orderly shutdown.
    _exit(1);
}

std::string sceneDescription()
{
    obs_source_t *source = obs_get_output_source(0);
    if (!source)
        return "none";
    std::string text = obs_source_get_name(source);
    if (obs_scene_t *scene = obs_scene_from_source(source)) {
        std::string items;
        obs_scene_enum_items(
            scene,
            [](obs_scene_t *, obs_sceneitem_t *item, void *p) {
                auto *s = static_cast<std::string *>(p);
                obs_source_t *src = obs_sceneitem_get_source(item);
                *s += std::string(s->empty() ? "" : ", ") + obs_source_get_id(src) +
                      (obs_sceneitem_visible(item) ? "" : " (hidden)");
                return true;
            },
            &items);
        text += " [" + (items.empty() ? std::string("empty") : items) + "]";
    }
    obs_source_release(source);
    return text;
}

std::string encoderDescription(obs_encoder_t *encoder)
{
    if (!encoder)
        return "none";
    std::string text = obs_encoder_get_id(encoder);
    obs_data_t *s = obs_encoder_get_settings(encoder);
    for (const char *key : {"rate_control", "bitrate", "keyint_sec", "preset", "profile"}) {
        if (!obs_data_has_user_value(s, key) && !obs_data_has_default_value(s, key))
            continue;
        obs_data_item_t *item = obs_data_item_byname(s, key);
        std::string value;
        switch (obs_data_item_gettype(item)) {
        case OBS_DATA_STRING: value = obs_data_item_get_string(item); break;
        case OBS_DATA_NUMBER: value = std::to_string(obs_data_item_get_int(item)); break;
        case OBS_DATA_BOOLEAN: value = obs_data_item_get_bool(item) ? "true" : "false"; break;
        default: break;
        }
        obs_data_item_release(&item);
        text += std::string(" ") + key + "=" + value;
    }
    obs_data_release(s);
    return text;
}

// The machine's load averages over 1, 5 and 15 minutes.
std::string loadAverage()
{
    std::istringstream in(readFile("/proc/loadavg"));
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Ends the run when a phase overruns, also from inside a nested event loop
// (a message box that a failure opened).
struct Watchdog {
    QElapsedTimer clock;
    qint64 deadlineMs = 0;
    QString phase;
    QTimer timer;

    Watchdog()
    {
        clock.start();
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (deadlineMs && clock.elapsed() > deadlineMs)
                fail("timed out waiting for " + phase);
            // A message box is the studio reporting a failure.
            for (QWidget *w : QApplication::topLevelWidgets())
                if (qobject_cast<QMessageBox *>(w) && w->isVisible())
                    fail("a message box opened while waiting for " + phase);
        });
        timer.start(250);
    }
    void expect(const QString &what, int withinMs)
    {
        phase = what;
        deadlineMs = clock.elapsed() + withinMs;
    }
};

// Adds a source of `kind` to the class's scene, visible, placed by `place`.
void addItem(obs_scene_t *scene, const char *kind, const char *name, obs_data_t *settings,
             const std::function<void(obs_sceneitem_t *)> &place)
{
    OBSSourceAutoRelease source = obs_source_create(kind, name, settings, nullptr);
    if (!source)
        fail(QString("cannot create a %1").arg(kind));
    obs_sceneitem_t *item = obs_scene_add(scene, source);
    if (!item)
        fail(QString("cannot add the %1 to the scene").arg(kind));
    place(item);
    obs_sceneitem_set_visible(item, true);
}

// Puts an item's picture into a box of the canvas, kept in proportion.
void placeInBox(obs_sceneitem_t *item, float x, float y, float width, float height)
{
    obs_transform_info info = {};
    vec2_set(&info.pos, x, y);
    vec2_set(&info.scale, 1.0f, 1.0f);
    info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
    info.bounds_type = OBS_BOUNDS_SCALE_INNER;
    info.bounds_alignment = OBS_ALIGN_CENTER;
    vec2_set(&info.bounds, width, height);
    obs_sceneitem_set_info(item, &info);
}

// Whether every item's source of `scene` has a picture within 20 s.
bool allSourcesShow(obs_scene_t *scene)
{
    return waitFor(
        [&] {
            bool all = true;
            obs_scene_enum_items(
                scene,
                [](obs_scene_t *, obs_sceneitem_t *item, void *p) {
                    obs_source_t *s = obs_sceneitem_get_source(item);
                    if (obs_source_get_width(s) == 0 || obs_source_get_height(s) == 0)
                        *static_cast<bool *>(p) = false;
                    return true;
                },
                &all);
            return all;
        },
        20000);
}

// A class that moves: the clip looping across the whole canvas, a line of
// text and a picture over it, the built-in test-pattern camera in the
// bottom right corner; each playing before the stream goes live.
void addMovingClass(LiveWindow *window, const QString &clip, const QString &picture, bool tilted, bool teacher)
{
    obs_scene_t *scene = window->activeScene(false);
    if (!scene || clip.isEmpty() || picture.isEmpty())
        fail("--moving-class needs the class's scene, a clip and --image");
    OBSDataAutoRelease media = obs_data_create();
    obs_data_set_bool(media, "is_local_file", true);
    obs_data_set_string(media, "local_file", clip.toUtf8().constData());
    obs_data_set_bool(media, "looping", true);
    obs_data_set_bool(media, "restart_on_activate", false);
    obs_data_set_bool(media, "clear_on_media_end", false);
    addItem(scene, "ffmpeg_source", "bench clip", media,
            [window](obs_sceneitem_t *item) { window->fitItemToScreen(OBSSceneItem(item)); });

    OBSDataAutoRelease text = obs_data_create();
    OBSDataAutoRelease font = obs_data_create();
    obs_data_set_string(font, "face", "DejaVu Sans");
    obs_data_set_int(font, "size", 64);
    obs_data_set_obj(text, "font", font);
    obs_data_set_string(text, "text", "Zenta 课堂 bench");
    obs_data_set_bool(text, "outline", true);
    // A teacher drags items anywhere: off whole output pixels.
    addItem(scene, "text_gdiplus", "bench text", text, [teacher](obs_sceneitem_t *item) {
        vec2 pos;
        vec2_set(&pos, teacher ? 61.3f : 60.0f, teacher ? 57.7f : 60.0f);
        obs_sceneitem_set_pos(item, &pos);
    });

    OBSDataAutoRelease image = obs_data_create();
    obs_data_set_string(image, "file", picture.toUtf8().constData());
    addItem(scene, "image_source", "bench picture", image,
            [tilted, teacher](obs_sceneitem_t *item) {
                if (teacher)
                    placeInBox(item, 1493.4f, 61.7f, 361.5f, 203.3f);
                else
                    placeInBox(item, 1500, 60, 360, 203);
                if (tilted)
                    obs_sceneitem_set_rot(item, 10.0f);
            });

    OBSDataAutoRelease camera = obs_get_source_defaults("dshow_input");
    addItem(scene, "dshow_input", "bench camera", camera,
            [teacher](obs_sceneitem_t *item) {
                if (teacher) {
                    // Its own size (scale 1), where it was dropped.
                    vec2 pos;
                    vec2_set(&pos, 1240.5f, 690.3f);
                    obs_sceneitem_set_pos(item, &pos);
                } else {
                    placeInBox(item, 1380, 750, 480, 270);
                }
            });

    // Every source has a picture (the clip opened, the camera running).
    if (!allSourcesShow(scene))
        fail("the moving class's sources have no picture within 20 s");
}

// Where the class's camera goes: the bottom right corner, as a teacher puts it.
void addCornerCamera(obs_scene_t *scene)
{
    OBSDataAutoRelease camera = obs_get_source_defaults("dshow_input");
    addItem(scene, "dshow_input", "bench camera", camera,
            [](obs_sceneitem_t *item) { placeInBox(item, 1380, 750, 480, 270); });
}

// A stroke on the whiteboard's current page, through the board's own
// pointer handling (as the pointer draws it), from `from` to `to` in
// fractions of the board.
void strokeOnBoard(WhiteBoardView *board, QPointF from, QPointF to)
{
    QWidget *canvas = board->currentCanvas();
    if (!canvas)
        fail("the whiteboard has no canvas");
    auto at = [&](QPointF f) { return QPoint(int(f.x() * canvas->width()), int(f.y() * canvas->height())); };
    auto send = [&](QEvent::Type type, QPoint p, Qt::MouseButtons buttons) {
        QMouseEvent event(type, p, canvas->mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(canvas, &event);
    };
    send(QEvent::MouseButtonPress, at(from), Qt::LeftButton);
    for (int step = 1; step <= 16; ++step)
        send(QEvent::MouseMove, at(from + (to - from) * step / 16.0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, at(to), Qt::NoButton);
}

// Slides (a downloaded document of one page) or the whiteboard's own white
// page, the whiteboard over them with a few strokes, the test-pattern
// camera in a corner: the class a teacher gives most.
void addDocumentsClass(LiveWindow *window, const QString &page, bool whiteboard, const QString &strokesFile)
{
    obs_scene_t *scene = window->activeScene(false);
    if (!scene)
        fail("no class scene for the documents");
    const int documentId = 9001;
    const QString folder = LiveWindow::documentCacheDir(documentId);
    if (!QDir().mkpath(folder))
        fail("cannot make the document's cache folder " + folder);
    if (page.isEmpty() || !QFile::copy(page, folder + "/1.jpg"))
        fail("--documents needs a JPEG page");
    QFile marker(folder + "/bench.name");
    if (!marker.open(QIODevice::WriteOnly))
        fail("cannot write the document's marker");
    marker.close();
    window->addPPT(documentId);
    if (!window->documentSourceInScene() || !window->whiteboardCaptureSource() || !window->whiteBoardView)
        fail("the document did not become slides with the whiteboard");
    if (whiteboard)
        window->pptControlBar->setCurrentPPT(0);
    addCornerCamera(scene);
    WhiteBoardView *board = window->whiteBoardView;
    if (!waitFor([&] { return board->currentCanvas() && board->currentCanvas()->currentPage() == 0; }, 10000))
        fail("the whiteboard shows no page");
    // A few strokes of a teacher's explanation.
    strokeOnBoard(board, {0.15, 0.2}, {0.55, 0.25});
    strokeOnBoard(board, {0.2, 0.35}, {0.6, 0.3});
    strokeOnBoard(board, {0.3, 0.6}, {0.5, 0.8});
    if (!strokesFile.isEmpty() && !board->currentCanvas()->pageImage(0).save(strokesFile, "PNG"))
        fail("cannot save the strokes' picture to " + strokesFile);
    if (!allSourcesShow(scene))
        fail("the documents class's sources have no picture within 20 s");
}

// The frames libobs's renderer could not draw in time from the click on
// the stream button to the end, with what happened meanwhile: each step
// ("live", "recording", "preview" ...) at its seconds since the click, and
// the lagged frames of each second since the click that had any.
struct LagTimeline {
    uint64_t startNs = 0;
    // Taken at the second tick after start(): libobs counts a frame lagged
    // as the tick's work ends, so a hold that ends with the first tick
    // (begun in the class's setup, before the click that follows) is
    // counted by the second.
    std::atomic<uint32_t> startLagged{0};
    std::atomic<bool> counting{false};
    int ticksSeen = 0;
    std::string steps;
    std::map<int, uint32_t> bySecond;
    uint32_t seen = 0;
    bool baseline = false;
    QTimer timer;
    // The graphics thread's ticks that came late (more than a frame and a
    // half after the one before): when the tick before began, how late.
    std::mutex lateMutex;
    std::vector<std::pair<uint64_t, uint64_t>> late;
    std::atomic<uint64_t> lastTick{0};
    // BENCH_TICK_GAPS: every tick's distance from the one before over the
    // first two seconds, with the lagged frames libobs counted at it.
    std::vector<std::string> gaps;
    uint32_t tickLagged = 0;

    ~LagTimeline() { obs_remove_tick_callback(&LagTimeline::onTick, this); }
    static void onTick(void *param, float)
    {
        auto *self = static_cast<LagTimeline *>(param);
        const uint64_t now = os_gettime_ns();
        const uint64_t last = self->lastTick.load();
        const uint32_t lagged = obs_get_lagged_frames();
        if (++self->ticksSeen <= 2) {
            self->startLagged = self->tickLagged = lagged;
            self->lastTick = now;
            self->counting = self->ticksSeen == 2;
            return;
        }
        std::lock_guard<std::mutex> lock(self->lateMutex);
        if (now - last > std::min<uint64_t>(50000000ull, StallSampler::lateNs()))
            self->late.emplace_back(last, now - last);
        self->lastTick = now;
        if (getenv("BENCH_TICK_GAPS") && now - self->startNs < 2000000000ull)
            self->gaps.push_back(std::to_string((now - last) / 1000000) +
                                 (lagged != self->tickLagged ? "(+" + std::to_string(lagged - self->tickLagged) + ")" : ""));
        self->tickLagged = lagged;
    }
    void start()
    {
        startNs = os_gettime_ns();
        QObject::connect(&timer, &QTimer::timeout, [this] { sample(); });
        timer.start(100);
        obs_add_tick_callback(&LagTimeline::onTick, this);
    }
    double seconds() const { return double(os_gettime_ns() - startNs) / 1e9; }
    bool ticked() const { return counting.load(); }
    void sample()
    {
        if (!baseline) {
            if (!ticked())
                return;
            baseline = true;
            seen = startLagged;
        }
        const uint32_t lagged = obs_get_lagged_frames();
        if (lagged != seen)
            bySecond[int(seconds())] += lagged - seen;
        seen = lagged;
    }
    void step(const char *what)
    {
        sample();
        char text[64];
        snprintf(text, sizeof(text), "%s%s@%.1f", steps.empty() ? "" : ", ", what, seconds());
        steps += text;
    }
    uint32_t lagged() const { return obs_get_lagged_frames() - startLagged; }
    std::string text() const
    {
        std::string lags;
        for (const auto &[second, count] : bySecond)
            lags += (lags.empty() ? "" : ",") + std::to_string(second) + ":" + std::to_string(count);
        std::string ticks;
        {
            std::lock_guard<std::mutex> lock(const_cast<std::mutex &>(lateMutex));
            for (const auto &[at, gap] : late) {
                char text[64];
                snprintf(text, sizeof(text), "%s%.2f+%.0fms", ticks.empty() ? "" : ",",
                         double(at - startNs) / 1e9, double(gap) / 1e6);
                ticks += text;
            }
        }
        std::string gapText;
        for (const std::string &g : gaps)
            gapText += g + " ";
        if (!gapText.empty())
            gapText = "; tick gaps (ms) over the first 2 s: " + gapText;
        return steps + gapText + "; lagged by second since the click: " + (lags.empty() ? "none" : lags) +
               "; late ticks (seconds since the click + gap): " + (ticks.empty() ? "none" : ticks);
    }
};

// A script's value in the page; invalid when it gives no answer within 5 s.
QVariant pageValue(QWebEnginePage *page, const QString &script)
{
    // The answer may come after the wait: it goes to a place of its own.
    auto answer = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    page->runJavaScript(script, [answer](const QVariant &v) { *answer = {true, v}; });
    waitFor([&] { return answer->first; }, 5000);
    return answer->second;
}

// The call page's own words on the call (its state line).
QString callPageState(VideoCallWindow *call)
{
    return pageValue(call->page, "(document.getElementById('callState')||{}).textContent||''").toString();
}

// The student's picture in the class's scene, on the canvas: "x,y,w,h", or
// empty while it has none.
QString studentPlace(LiveWindow *window)
{
    RtcSource *student = window->remoteRtcSource;
    if (!student || !student->source || obs_source_get_width(student->source) == 0)
        return QString();
    OBSSceneItemAutoRelease item = obs_scene_sceneitem_from_source(window->activeScene(false), student->source);
    if (!item || !obs_sceneitem_visible(item))
        return QString();
    vec2 pos, scale;
    obs_sceneitem_get_pos(item, &pos);
    obs_sceneitem_get_scale(item, &scale);
    return QString("%1,%2,%3,%4")
        .arg(double(pos.x))
        .arg(double(pos.y))
        .arg(obs_source_get_width(student->source) * double(scale.x))
        .arg(obs_source_get_height(student->source) * double(scale.y));
}

// As the teacher starts the call: the class window's call button opens the
// call window, whose page's start button enters the class's room; the
// student waiting there comes in, and the call is on once the student's
// picture shows in the class's scene. Returns where it is (studentPlace).
QString startCall(LiveWindow *window)
{
    window->addVideoCallButton->click();
    if (!waitFor([&] { return window->videoCallWindow && window->videoCallWindow->isVisible(); }, 10000))
        fail("the call window did not open");
    VideoCallWindow *call = window->videoCallWindow;
    const QString button = "document.getElementById('startCall')";
    QElapsedTimer waited;
    waited.start();
    while (!pageValue(call->page, QString("!!%1 && !%1.disabled").arg(button)).toBool()) {
        if (waited.elapsed() > 30000)
            fail("the call page shows no start button within 30 s");
        waitFor([] { return false; }, 200);
    }
    pageValue(call->page, button + ".click(); true");
    if (!waitFor([&] { return !studentPlace(window).isEmpty(); }, 60000))
        fail("no student's picture in the class within 60 s of starting the call (the call page says \"" +
             callPageState(call) + "\")");
    return studentPlace(window);
}

// The region frame is shown and the shared capture is cut to its inside.
bool croppedToRegion(LiveWindow *window)
{
    LiveBar *bar = window->liveBar;
    if (!bar || !bar->regionShare || !bar->regionWindow || !bar->regionWindow->isVisible() || !bar->shareSource)
        return false;
    obs_sceneitem_t *item = obs_scene_sceneitem_from_source(bar->shareScene, bar->shareSource);
    if (!item)
        return false;
    obs_sceneitem_crop crop = {};
    obs_sceneitem_get_crop(item, &crop);
    obs_sceneitem_release(item);
    return crop.left > 0 || crop.top > 0 || crop.right > 0 || crop.bottom > 0;
}

} // namespace

int main(int argc, char **argv)
{
    prepareProcess();
    setProcessPrivileges();
    installCrashReporting();
    qInstallMessageHandler(qtMessageHandler);

    ZentaApp app(argc, argv);
    QCommandLineParser cli;
    cli.addOptions({{"out", "file for the figures", "file"},
                    {"seconds", "streamed seconds", "n", "60"},
                    {"record", "record while live"},
                    {"monitor-preview", "open the monitor preview"},
                    {"share-screen", "the whole screen in the class's scene"},
                    {"share-region", "the region frame's inside in the class's scene"},
                    {"moving-class", "a looping clip, text, a picture and a camera in the scene", "clip"},
                    {"image", "the picture of --moving-class", "file"},
                    {"tilt-picture", "turn the picture of --moving-class by 10 degrees"},
                    {"region", "with --share-region: the frame placed so that its inside is near X,Y,W,H (device "
                               "pixels)", "X,Y,W,H"},
                    {"teacher-places", "--moving-class as a teacher places it: items off whole pixels, the picture "
                                       "half transparent (--image is)"},
                    {"documents", "slides of one page (a JPEG), the whiteboard with strokes and the camera", "page"},
                    {"whiteboard", "with --documents: the whiteboard's white page shown instead of the document's"},
                    {"strokes", "with --documents or --whiteboard: save the strokes' picture here (PNG)", "file"},
                    {"call", "the video call with the student waiting in the class's room, once live"},
                    {"step-gap", "wait this long after going live and after each step before the next (to tell "
                                 "which step lags frames)", "ms", "0"}});
    cli.process(app);
    const int seconds = cli.value("seconds").toInt();
    const int stepGapMs = cli.value("step-gap").toInt();
    if (!cli.isSet("out") || seconds <= 0)
        fail("usage: zenta_studio_bench --out FILE [--seconds N]");

    applyProgramStyle(app);
    Watchdog watchdog; // also over the notice that a second copy shows
    watchdog.expect("the single-instance check", 10000);
    if (checkSingleInstance())
        fail("another copy of the studio runs with this configuration folder");

    watchdog.expect("the class window (is the platform in --auto mode?)", 62000);
    // As main does; the platform's page then signs in and opens class 3101.
    QElapsedTimer sinceStart;
    sinceStart.start();
    showLoginWindow();

    if (!waitFor([&] { return LiveWindow::open() != nullptr; }, 60000))
        fail("no class window within 60 s (is the platform in --auto mode?)");
    LiveWindow *window = LiveWindow::open();
    const double classWindowS = sinceStart.elapsed() / 1000.0;
    if (!window->startedUp())
        fail("class window did not start: " + window->startupError());
    if (!window->streamService)
        fail("class window has no push address");
    // Pages (sign-in, chat) finish loading and the engine settles first.
    waitFor([] { return false; }, 3000);
    if (!window->handler)
        fail("class window has no output handler");

    if (cli.isSet("moving-class")) {
        watchdog.expect("the moving class's sources", 22000);
        addMovingClass(window, cli.value("moving-class"), cli.value("image"), cli.isSet("tilt-picture"),
                       cli.isSet("teacher-places"));
    }

    if (cli.isSet("documents")) {
        watchdog.expect("the documents class", 40000);
        addDocumentsClass(window, cli.value("documents"), cli.isSet("whiteboard"), cli.value("strokes"));
    }

    watchdog.expect("the stream to go live", 22000 + stepGapMs);
    QPushButton *button = window->streamButton;
    bool live = false;
    uint64_t liveNs = 0;
    LagTimeline timeline;
    timeline.start();
    // The graphics thread's stacks while it is held up, into the log.
    StallSampler stalls;
    // Ticks seen first: the count starts from them, and a hold that starts
    // with the click is measured from the tick before it.
    if (!waitFor([&] { return timeline.ticked() && stalls.ticked(); }, 5000))
        fail("libobs's graphics thread does not tick");
    const uint64_t clickNs = os_gettime_ns();
    button->click();
    // The button is disabled while the stream connects and comes back
    // enabled and checked once the window has the stream's start.
    QObject::connect(button, &QPushButton::toggled, button, [&](bool checked) {
        if (checked && button->isEnabled() && !live) {
            live = true;
            liveNs = os_gettime_ns();
        }
    });
    if (!live && button->isEnabled() && button->isChecked() && window->handler->streamActive()) {
        live = true; // started within the click
        liveNs = os_gettime_ns();
    }
    // Enabled and unchecked again: the stream ended before it was live.
    auto gaveUp = [&] { return !live && button->isEnabled() && !button->isChecked(); };
    if (!waitFor([&] { return live || gaveUp(); }, 20000) || gaveUp())
        fail(QStringLiteral("stream not live within 20 s") +
             (gaveUp() ? QStringLiteral(": it stopped; last error \"%1\"")
                             .arg(QString::fromStdString(window->handler->lastStreamError))
                       : QString()));
    const double clickToLiveMs = double(liveNs - clickNs) / 1e6;
    timeline.step("live");
    if (stepGapMs > 0)
        waitFor([] { return false; }, stepGapMs);
    uint64_t recordNs = 0; // when the recording was under way

    if (cli.isSet("record")) {
        watchdog.expect("the recording to start", 12000 + stepGapMs);
        window->startRecord();
        if (!waitFor([&] { return window->handler->recordActive(); }, 10000))
            fail("the recording did not start");
        recordNs = os_gettime_ns();
        timeline.step("recording");
        if (stepGapMs > 0)
            waitFor([] { return false; }, stepGapMs);
    }
    QString callPlace; // the student's picture on the canvas
    double callStartS = 0;
    if (cli.isSet("call")) {
        watchdog.expect("the call with the student", 100000 + stepGapMs);
        QElapsedTimer calling;
        calling.start();
        callPlace = startCall(window);
        callStartS = calling.elapsed() / 1000.0;
        timeline.step("call");
        if (stepGapMs > 0)
            waitFor([] { return false; }, stepGapMs);
    }
    QString sharedRegion; // the region frame's inside, device pixels
    if (cli.isSet("share-screen") || cli.isSet("share-region")) {
        // As the teacher's screen share does once its properties are
        // accepted: the first monitor fitted into the share scene, the class
        // window hidden, the live bar shown (and for a region, the frame
        // shown: its place crops the capture).
        // As the teacher shares it: the side bar's button, the dialog whose
        // preview shows the screen, then its OK.
        watchdog.expect("the screen share", 20000 + stepGapMs);
        const bool region = cli.isSet("share-region");
        (region ? window->addRegionButton : window->addMonitorButton)->click();
        if (!waitFor([&] { return window->propertiesWindow && window->propertiesWindow->isVisible(); }, 10000))
            fail("the screen's dialog did not open");
        QPointer<VexaBasicProperties> dialog = window->propertiesWindow.data();
        OBSSource capture = dialog->source();
        // The teacher sees the screen in the dialog before taking it.
        if (!capture || !waitFor([&] { return obs_source_showing(capture); }, 5000))
            fail("the screen's dialog shows no screen");
        waitFor([] { return false; }, 1000);
        auto *ok = dialog->findChild<QPushButton *>("okButton");
        if (!ok)
            fail("the screen's dialog has no OK button");
        ok->click();
        if (!waitFor([&] { return window->desktopSharing && window->liveBar->isVisible(); }, 10000))
            fail("the screen share did not start");
        if (region && !waitFor([&] { return croppedToRegion(window); }, 10000))
            fail("the region frame did not crop the shared screen");
        if (region && cli.isSet("region")) {
            // The frame placed, in logical pixels, so that its inside comes
            // near the region asked for; the inside it has is what is shared.
            const QStringList parts = cli.value("region").split(',');
            if (parts.size() != 4)
                fail("--region takes X,Y,W,H");
            RegionWindow *frame = window->liveBar->regionWindow;
            const double ratio = frame->devicePixelRatioF();
            const int border = qRound(10 * ratio);
            frame->setGeometry(qRound((parts[0].toInt() - border) / ratio), qRound((parts[1].toInt() - border) / ratio),
                               qRound((parts[2].toInt() + 2 * border) / ratio),
                               qRound((parts[3].toInt() + 2 * border) / ratio));
            waitFor([] { return false; }, 500);
        }
        if (region) {
            const QRect inside = window->liveBar->regionWindow->region();
            sharedRegion = QString("%1,%2,%3,%4").arg(inside.x()).arg(inside.y()).arg(inside.width()).arg(inside.height());
        }
        timeline.step("sharing");
        if (stepGapMs > 0)
            waitFor([] { return false; }, stepGapMs);
    }
    if (cli.isSet("monitor-preview")) {
        watchdog.expect("the monitor preview", 12000 + stepGapMs);
        window->previewButton->click();
        if (!waitFor([&] { return window->monitorPreview && window->monitorPreview->isVisible(); }, 10000))
            fail("the monitor preview did not open");
        timeline.step("preview");
    }
    // Going live, starting the recording and opening a window settle first.
    watchdog.expect("the settling seconds", 10000);
    waitFor([] { return false; }, 2000);

    obs_output_t *out = window->handler->streamOut;
    // Skipped frames are counted on the video the encoder reads (libobs's,
    // or the canvas scaled on the CPU), with the frames the CPU scaler had
    // no room for.
    auto *advanced = dynamic_cast<AdvancedOutput *>(window->handler.get());
    CanvasVideo *canvas = advanced ? advanced->canvasVideo.get() : nullptr;
    video_t *video = obs_encoder_video(obs_output_get_video_encoder(out));
    auto skippedFrames = [&] { return video_output_get_skipped_frames(video) + (canvas ? canvas->droppedFrames() : 0); };
    timeline.step("measured");
    const uint64_t screenBefore = canvas ? canvas->screenFrames() : 0;
    const uint64_t composedBefore = canvas ? canvas->composedFrames() : 0;
    const std::string loadBefore = loadAverage();
    const uint32_t totalBefore = obs_get_total_frames();
    const uint32_t laggedBefore = obs_get_lagged_frames();
    const uint32_t skippedBefore = skippedFrames();
    const int droppedBefore = obs_output_get_frames_dropped(out);
    const int outputBefore = obs_output_get_total_frames(out);
    const auto threadsBefore = threadCpu();
    const auto helpersBefore = helperProcesses();
    const double cpuBefore = cpuSeconds();
    watchdog.expect("the streamed seconds to pass", seconds * 1000 + 10000);
    QElapsedTimer streamed;
    streamed.start();

    bool stoppedEarly = false;
    long helperPeakKb = 0;
    // When the lagged frames happened: "second:count" for each second with any.
    std::string laggedBySecond;
    uint32_t laggedSeen = laggedBefore;
    int second = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const uint32_t lagged = obs_get_lagged_frames();
        if (lagged != laggedSeen)
            laggedBySecond += (laggedBySecond.empty() ? "" : ",") + std::to_string(second) + ":" +
                              std::to_string(lagged - laggedSeen);
        laggedSeen = lagged;
        ++second;
        long sum = 0;
        for (const auto &[pid, h] : helperProcesses())
            sum += h.rssKb;
        helperPeakKb = std::max(helperPeakKb, sum);
    });
    sampler.start(1000);
    waitFor([&] {
        stoppedEarly = !window->handler->streamActive();
        return stoppedEarly || streamed.elapsed() >= seconds * 1000;
    }, seconds * 1000 + 1000);
    sampler.stop();

    const double cpu = cpuSeconds() - cpuBefore;
    // The call held over the measured seconds: still in the room, the
    // student's picture still in the scene.
    const bool callHeld = callPlace.isEmpty() ||
                          (window->videoCallWindow && window->videoCallWindow->isInRoom() &&
                           !studentPlace(window).isEmpty());
    const double streamedS = streamed.elapsed() / 1000.0;
    const auto threadsAfter = threadCpu();
    const auto helpersAfter = helperProcesses();
    double helperCpu = 0;
    long helperRssKb = 0;
    for (const auto &[pid, h] : helpersAfter) {
        helperCpu += h.cpu - (helpersBefore.count(pid) ? helpersBefore.at(pid).cpu : 0.0);
        helperRssKb += h.rssKb;
    }
    helperPeakKb = std::max(helperPeakKb, helperRssKb);

    obs_video_info ovi = {};
    obs_get_video_info(&ovi);
    const std::string loadAfter = loadAverage();

    FILE *f = fopen(qPrintable(cli.value("out")), "w");
    if (!f)
        fail("cannot write " + cli.value("out"));
    fprintf(f, "streamed_seconds=%.2f\n", streamedS);
    fprintf(f, "stopped_early=%d\n", stoppedEarly ? 1 : 0);
    fprintf(f, "cpu_seconds=%.2f\n", cpu);
    fprintf(f, "cpu_per_streamed_second=%.3f\n", cpu / streamedS);
    fprintf(f, "peak_rss_mb=%.1f\n", statusKb("VmHWM:") / 1024.0);
    fprintf(f, "frames_rendered=%u\n", obs_get_total_frames() - totalBefore);
    fprintf(f, "frames_lagged=%u\n", obs_get_lagged_frames() - laggedBefore);
    fprintf(f, "frames_lagged_by_second=%s\n", laggedBySecond.c_str());
    timeline.step("end");
    fprintf(f, "frames_lagged_from_live=%u\n", timeline.lagged());
    fprintf(f, "lag_timeline=%s\n", timeline.text().c_str());
    printf("graphics thread held up since the click:\n%s", stalls.report(timeline.startNs).c_str());
    fflush(stdout);
    fprintf(f, "click_monotonic_ns=%llu\n", (unsigned long long)timeline.startNs);
    fprintf(f, "frames_skipped=%u\n", skippedFrames() - skippedBefore);
    fprintf(f, "frames_dropped=%d\n", obs_output_get_frames_dropped(out) - droppedBefore);
    fprintf(f, "frames_output=%d\n", obs_output_get_total_frames(out) - outputBefore);
    fprintf(f, "click_to_live_ms=%.1f\n", clickToLiveMs);
    fprintf(f, "connect_ms=%d\n", obs_output_get_connect_time_ms(out));
    fprintf(f, "login_to_class_window_s=%.2f\n", classWindowS);
    fprintf(f, "helper_processes=%zu\n", helpersAfter.size());
    fprintf(f, "helper_cpu_per_streamed_second=%.3f\n", helperCpu / streamedS);
    fprintf(f, "helper_peak_rss_mb=%.1f\n", helperPeakKb / 1024.0);
    fprintf(f, "video=canvas %ux%u, output %ux%u, %u/%u fps\n", ovi.base_width, ovi.base_height, ovi.output_width,
            ovi.output_height, ovi.fps_num, ovi.fps_den);
    fprintf(f, "scene=%s\n", sceneDescription().c_str());
    fprintf(f, "video_encoder=%s\n", encoderDescription(obs_output_get_video_encoder(out)).c_str());
    fprintf(f, "audio_encoder=%s\n", encoderDescription(obs_output_get_audio_encoder(out, 0)).c_str());
    std::string path = canvas ? "the canvas scaled on the CPU" : "libobs's video (scaled by the renderer)";
    if (canvas && canvas->screenFrames() > screenBefore)
        path += " (" + std::to_string(canvas->screenFrames() - screenBefore) +
                " frames taken straight from the screen capture)";
    if (canvas && canvas->composedFrames() > composedBefore)
        path += " (" + std::to_string(canvas->composedFrames() - composedBefore) +
                " frames put together from the sources' pictures)";
    const QByteArray rasterThreads = qgetenv("LP_NUM_THREADS");
    fprintf(f, "renderer=%s (%d llvmpipe threads, LP_NUM_THREADS=%s); encoders read %s\n",
            videopath::rendererName().c_str(), threadsNamed("llvmpipe"),
            rasterThreads.isNull() ? "unset" : rasterThreads.constData(), path.c_str());
    fprintf(f, "recording=%s\n", window->handler->recordActive() ? "yes" : "no");
    fprintf(f, "monitor_preview=%s\n", window->monitorPreview ? "open" : "closed");
    fprintf(f, "class_window=%s\n", window->desktopSharing ? "hidden (sharing the screen)" : "shown");
    fprintf(f, "load_before=%s\n", loadBefore.c_str());
    if (!sharedRegion.isEmpty())
        fprintf(f, "region=%s\n", qPrintable(sharedRegion));
    if (!callPlace.isEmpty()) {
        fprintf(f, "student_place=%s\n", qPrintable(callPlace));
        fprintf(f, "call_start_s=%.2f\n", callStartS);
        fprintf(f, "call_held=%s\n", callHeld ? "yes" : "no");
        fprintf(f, "call_page_state=%s\n",
                qPrintable(window->videoCallWindow ? callPageState(window->videoCallWindow) : QString("closed")));
    }
    fprintf(f, "display_scale=%.4f\n", QGuiApplication::primaryScreen()->devicePixelRatio());
    fprintf(f, "load_after=%s\n", loadAfter.c_str());
    // The figures that need the stop follow.
    fflush(f);
    for (const auto &[name, after] : threadsAfter) {
        const double secs = after - (threadsBefore.count(name) ? threadsBefore.at(name) : 0.0);
        if (secs >= 0.5)
            fprintf(stderr, "thread %-20s %7.2f s\n", name.c_str(), secs);
    }
    fflush(stderr);

    // Stop as the user does, then leave: the call, the class window, then
    // the sign-in window.
    if (window->videoCallWindow && window->videoCallWindow->isInRoom()) {
        watchdog.expect("the call to end", 12000);
        window->videoCallWindow->delegate->exitRoom();
        waitFor([&] { return !window->videoCallWindow || !window->videoCallWindow->isInRoom(); }, 10000);
    }
    if (window->handler->recordActive()) {
        watchdog.expect("the recording to stop", 17000);
        // What the teacher recorded, from start to stop, against which the
        // file's length is measured.
        fprintf(f, "record_wall_seconds=%.2f\n", double(os_gettime_ns() - recordNs) / 1e9);
        window->stopRecord();
        if (!waitFor([&] { return !window->handler->recordActive(); }, 15000))
            fail("the recording did not stop within 15 s");
    }
    if (!stoppedEarly) {
        watchdog.expect("the stream to stop", 17000);
        fprintf(f, "live_wall_seconds=%.2f\n", double(os_gettime_ns() - liveNs) / 1e9);
        button->click();
        if (!waitFor([&] { return !window->handler->streamActive() && button->isEnabled(); }, 15000))
            fail("stream did not stop within 15 s");
    }
    fclose(f);
    watchdog.deadlineMs = 0;
    QTimer::singleShot(15000, [] { _exit(0); }); // figures are written; do not hang on teardown
    QPointer<LiveWindow> classWindow = window;
    window->close();
    waitFor([&] { return classWindow.isNull(); }, 10000);
    if (LoginWindow *w = LoginWindow::current())
        w->close();
    else
        return 0;
    return app.exec();
}
