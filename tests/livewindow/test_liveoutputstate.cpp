/*
 * Feeds a LiveOutputState short sequences of stream and record reports and compares its queries
 * and return values with what is expected. The stream cases come from a data table in which one
 * string of words is replayed report by report, while the record case calls the state directly.
 * The two watch tests instead create real libobs outputs of a stub type, which initTestCase must
 * have registered first. They raise signals on a worker thread and run the Qt event loop so that
 * queued deliveries arrive before the counts are compared.
 */
#include <QtTest>

#include "ObsTestEnv.h"
#include "livewindow/LiveOutputState.h"

#include <obs.hpp>

#include <thread>

// The stream and record state the class window's controls act on, told the
// output's reports in the orders libobs gives them; and the watch on a real
// libobs output's reconnect signals, sent from another thread as libobs does.
class TestLiveOutputState : public QObject {
    Q_OBJECT

    ObsTestEnv *env = nullptr;

    // An output that does nothing: only its signal handler is used.
    static obs_output_info quietOutput()
    {
        // The encoded flag makes libobs require an encoded_packet callback at registration, so
        // even this idle type supplies one. The pointer value 1 that create returns is just a
        // non-null marker: every callback here ignores its data argument, so it is not
        // dereferenced.
        obs_output_info info = {};
        info.id = "test_quiet_output";
        info.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED;
        info.get_name = [](void *) { return "quiet"; };
        info.create = [](obs_data_t *, obs_output_t *) -> void * { return reinterpret_cast<void *>(1); };
        info.destroy = [](void *) {};
        info.start = [](void *) { return false; };
        info.stop = [](void *, uint64_t) {};
        info.encoded_packet = [](void *, encoder_packet *) {};
        return info;
    }

    // Signals the output from a thread of its own, as libobs does.
    static void tell(obs_output_t *output, const char *signal)
    {
        // The join means that every signal handler has run by the time this returns, so anything a
        // handler queued for the GUI thread is already posted. It also keeps the captured raw
        // pointers valid for the life of the thread.
        std::thread([output, signal]() {
            calldata_t cd = {};
            calldata_set_ptr(&cd, "output", output);
            signal_handler_signal(obs_output_get_signal_handler(output), signal, &cd);
            calldata_free(&cd);
        }).join();
    }

private slots:
    void initTestCase()
    {
        // libobs has to be running before an output type can be registered. If the environment
        // fails, QVERIFY2 returns early and the registration is not reached.
        env = new ObsTestEnv(ObsTestEnv::Video(), false);
        QVERIFY2(env->ok(), qPrintable(env->error()));
        obs_output_info info = quietOutput();
        obs_register_output(&info);
    }

    void cleanupTestCase() { delete env; }

    void streamReports_data()
    {
        QTest::addColumn<QString>("reports");
        QTest::addColumn<bool>("inProgress");
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<bool>("stopping");
        QTest::addColumn<bool>("reconnecting");
        // What the last report answered: a failed start, a reconnect shown
        // or ended.
        QTest::addColumn<bool>("answer");

        // accepted, started, stopping, stopped:<code>, reconnect, reconnected
        QTest::newRow("connecting") << "accepted" << true << true << false << false << false;
        // A non-zero code before "started" is a failed start, so the answer is true. The same kind
        // of code after "started", as in "lost while live", answers false because the start had
        // already succeeded.
        QTest::newRow("connection fails") << "accepted stopped:-2" << false << false << false << false << true;
        QTest::newRow("attempt ended by the teacher") << "accepted stopped:0" << false << false << false << false << false;
        QTest::newRow("live") << "accepted started" << true << false << false << false << false;
        QTest::newRow("lost while live") << "accepted started stopped:-5" << false << false << false << false << false;
        QTest::newRow("stopping") << "accepted started stopping" << true << false << true << false << false;
        QTest::newRow("stopped") << "accepted started stopping stopped:0" << false << false << false << false << false;
        QTest::newRow("started again after a stop")
            << "accepted started stopping stopped:0 accepted started" << true << false << false << false << false;
        QTest::newRow("reconnect while live") << "accepted started reconnect" << true << false << false << true << true;
        QTest::newRow("reconnected") << "accepted started reconnect reconnected" << true << false << false << false
                                     << true;
        // A reconnect report without a running stream must change nothing and answer false,
        // whether the stream was never accepted or has already stopped.
        QTest::newRow("reconnect with no stream") << "reconnect" << false << false << false << false << false;
        QTest::newRow("reconnect after the stop") << "accepted started stopped:0 reconnect" << false << false << false
                                                  << false << false;
        // The second "reconnected" finds no reconnect to end, so it answers false although the
        // first one answered true.
        QTest::newRow("reconnected twice") << "accepted started reconnect reconnected reconnected" << true << false
                                           << false << false << false;
        QTest::newRow("stopped while reconnecting")
            << "accepted started reconnect stopped:-5" << false << false << false << false << false;
    }

    void streamReports()
    {
        // Each report overwrites the answer, and those without a return value reset it to false,
        // so the row's expected answer belongs to its last report alone. For "accepted stopped:-2"
        // the answer goes false, then true.
        QFETCH(QString, reports);
        LiveOutputState state;
        bool answer = false;
        for (const QString &report : reports.split(' ')) {
            if (report == "accepted") {
                state.onStreamStartAccepted();
                answer = false;
            } else if (report == "started") {
                state.onStreamStarted();
                answer = false;
            } else if (report == "stopping") {
                state.onStreamStopping();
                answer = false;
            } else if (report.startsWith("stopped:")) {
                // The part after the colon is the stop code, so "stopped:-2" passes -2. Text that
                // is not a number would become 0 and pass for a normal stop.
                answer = state.onStreamStopped(report.section(':', 1).toInt());
            } else if (report == "reconnect") {
                answer = state.onReconnecting();
            } else if (report == "reconnected") {
                answer = state.onReconnected();
            } else {
                // A misspelt word in a row fails that row instead of being skipped.
                QFAIL(qPrintable("unknown report " + report));
            }
        }
        QTEST(state.streamInProgress(), "inProgress");
        QTEST(state.streamConnecting(), "connecting");
        QTEST(state.streamStopping(), "stopping");
        QTEST(state.streamReconnecting(), "reconnecting");
        QTEST(answer, "answer");
    }

    void recordWindsDown()
    {
        LiveOutputState state;
        QVERIFY(!state.recordStopping());
        state.onRecordStarted();
        QVERIFY(!state.recordStopping());
        state.onRecordStopping();
        QVERIFY(state.recordStopping());
        state.onRecordStopped();
        QVERIFY(!state.recordStopping());
        // Here a stopping report is followed by a new start with no stopped report between them;
        // the start alone must clear the stopping state.
        state.onRecordStopping();
        state.onRecordStarted();
        QVERIFY(!state.recordStopping());
    }

    // Each reconnect of the watched output is told once, on the GUI thread;
    // a new output takes the watch from the old one, and after the release
    // nothing is told.
    void watchFollowsTheOutput()
    {
        OBSOutputAutoRelease first = obs_output_create("test_quiet_output", "first", nullptr, nullptr);
        OBSOutputAutoRelease second = obs_output_create("test_quiet_output", "second", nullptr, nullptr);
        QVERIFY(first && second);

        // Declared after both outputs, the state is destroyed before their references are
        // released.
        LiveOutputState state;
        QList<QThread *> threads;
        int reconnecting = 0, reconnected = 0;
        // Giving this as the context object ties the lambda to the test object's thread: a signal
        // emitted from another thread is queued there, and runs once the event loop does.
        connect(&state, &LiveOutputState::outputReconnecting, this, [&]() {
            threads << QThread::currentThread();
            ++reconnecting;
        });
        connect(&state, &LiveOutputState::outputReconnected, this, [&]() {
            threads << QThread::currentThread();
            ++reconnected;
        });

        // A null output must be accepted, and watching the same output twice must not connect
        // twice, or a single "reconnect" would be counted as two.
        state.watchReconnects(nullptr);
        state.watchReconnects(first);
        state.watchReconnects(first);
        tell(first, "reconnect");
        tell(first, "reconnect_success");
        QTRY_COMPARE(reconnecting + reconnected, 2);
        // The wait above ends as soon as the sum reaches 2, so one more pass lets a surplus
        // delivery show up before the exact counts are checked.
        QCoreApplication::processEvents();
        QCOMPARE(reconnecting, 1);
        QCOMPARE(reconnected, 1);

        state.watchReconnects(second);
        // The old output speaks first and the new one second. Once the second's success has raised
        // reconnected to 2, a leaked report from the first would have had its chance to arrive,
        // yet reconnecting must still be 1.
        tell(first, "reconnect");
        tell(second, "reconnect_success");
        QTRY_COMPARE(reconnected, 2);
        QCoreApplication::processEvents();
        QCOMPARE(reconnecting, 1);

        state.releaseWatch();
        // There is no count to wait for here. Since tell has joined its thread, a wrongly queued
        // delivery would already be pending when processEvents runs.
        tell(second, "reconnect");
        tell(second, "reconnect_success");
        QCoreApplication::processEvents();
        QCOMPARE(reconnecting, 1);
        QCOMPARE(reconnected, 2);
        for (QThread *thread : threads)
            QCOMPARE(thread, QThread::currentThread());
    }

    // The watched output is held: released by everyone else, it stays until
    // the watch lets it go.
    void watchHoldsTheOutput()
    {
        LiveOutputState state;
        obs_output_t *output = obs_output_create("test_quiet_output", "held", nullptr, nullptr);
        // The weak reference lets the test ask whether the output still exists without keeping it
        // alive.
        OBSWeakOutputAutoRelease weak = obs_output_get_weak_output(output);
        state.watchReconnects(output);
        obs_output_release(output);
        {
            // The inner scope matters: this strong reference must be dropped before releaseWatch,
            // or it would itself keep the output alive and the last check would fail.
            OBSOutputAutoRelease still = obs_weak_output_get_output(weak);
            QVERIFY(still);
        }
        state.releaseWatch();
        OBSOutputAutoRelease gone = obs_weak_output_get_output(weak);
        QVERIFY(!gone);
    }
};

// Supplies main with an application object, which the queued deliveries need. The moc include
// below is required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestLiveOutputState)
#include "test_liveoutputstate.moc"
