// The application object started in this process against the local platform:
// start-up state, the HTTP requests and their limits, the update check's
// answers, the machine report as the service receives it, and the web bridge.
#include "StudioTestProcess.h"
#include "TestProcess.h"
#include "app/Http.h"
#include "app/IniConfig.h"
#include "app/Paths.h"
#include "app/StartUp.h"
#include "app/UpdateCheck.h"
#include "app/WebBridge.h"
#include "app/ZentaApp.h"
#include "tools/LoginWindow.h"
#include "widgets/IClassWindow.h"

#include "BrowserSpy.h"
#include "LocalPlatform.h"
#include "PageScript.h"

#include <obs.h>

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWebChannel>
#include <QWebEngineProfile>

#include <clocale>
#include <cstdlib>

namespace {

// Answers every request with a redirect to the given address.
class Redirector : public QTcpServer {
public:
    // Port 0 lets the system pick a free port, which url() reads back through serverPort(), so
    // parallel runs don't collide on a fixed number.
    explicit Redirector(const QByteArray &target) : target_(target)
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The blank line ends the request head. A chunk without it gets no reply, so
                    // the redirect goes out only after the client has sent its headers.
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.1 302 Found\r\nLocation: " + target_ +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    // disconnectFromHost() closes after the pending bytes are written, so the
                    // reply isn't cut off. With the zero length and "Connection: close", the
                    // client knows that no body follows.
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/start").arg(serverPort())); }

private:
    QByteArray target_;
};

} // namespace

// Qt Test runs the slots in the order they are declared, here against one application object and
// one platform that main() builds first. startUpState() has to stay at the front, because it looks
// at values and requests left by the start itself. The platform's switches and the process
// environment are shared as well, so a slot that changes them puts them back at its end for the
// next one.
class TestZentaApp : public QObject {
    Q_OBJECT

public:
    TestZentaApp(LocalPlatform &platform, const QString &home) : platform_(platform), home_(home) {}

private slots:
    void startUpState();
    void defaultsAreNotWritten();
    // Qt Test pairs a slot with the function of the same name plus "_data" and runs the slot once
    // per row.
    void getFailures_data();
    void getFailures();
    void stalledServerHitsTheTimeLimit();
    void requestsOnAWorkerThread();
    void redirects_data();
    void redirects();
    void postNeverThrowsNorWaits();
    void updateAnswers_data();
    void updateAnswers();
    void machineReportReachesTheService();
    void bridgeOnlyForTheTeacherSite();
    void openInBrowserOnlyWeb();
    void backgroundReportsAreAbortedNotAwaited();

private:
    ZentaApp *app() const { return zentaApp(); }
    // home_ is the folder that main() puts into XDG_CONFIG_HOME, so this is the same file that
    // main() fills before the start.
    QString ini() const { return home_ + "/zenta-v2/global.ini"; }

    // Owned by main(), which declares it before this object, so the reference stays valid for the
    // whole run.
    LocalPlatform &platform_;
    QString home_;
};

void TestZentaApp::startUpState()
{
    QVERIFY(app());
    // The values of the previous run, and this run's start written back.
    QCOMPARE(app()->lastOpenTime, QString("2024-01-02 03:04:05"));
    QCOMPARE(app()->lastStreamTime, QString("2024-01-02 04:00:00"));
    const QString now = QString::fromStdString(app()->globalConfig.get<std::string>("Misc", "LastOpenTime"));
    // The two values must differ: the member keeps the previous run's time, while the
    // configuration already holds this run's. An application that overwrote the setting before
    // reading it would fail here.
    QVERIFY(now != app()->lastOpenTime);
    QVERIFY(qAbs(QDateTime::fromString(now, "yyyy-MM-dd hh:mm:ss").secsTo(
                QDateTime::fromString(currentTimeString(), "yyyy-MM-dd hh:mm:ss"))) < 60);
    // Read from disk and not through globalConfig, which proves that the new time was saved and
    // not just set in memory.
    QFile file(ini());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("LastOpenTime=" + now.toUtf8()));

    for (const char *folder : {"basic", "crashes", "plugin_config"})
        QVERIFY2(QFileInfo(home_ + "/zenta-v2/" + folder).isDir(), folder);
    // Nothing writes there.
    for (const char *folder : {"logs", "profiler_data", "updates"})
        QVERIFY2(!QFileInfo::exists(home_ + "/zenta-v2/" + folder), folder);

    QCOMPARE(app()->locale, std::string("zh-CN"));
    QVERIFY(app()->textLookup);
    QCOMPARE(QString::fromStdString(localeText("General.AppName")), QString("Zenta"));
    QCOMPARE(QString::fromStdString(localeText("ControlBar.StartStreaming")), QString("开始直播"));
    // An unknown key comes back as its own text, so a missing translation shows up as the key and
    // not as an empty label.
    QCOMPARE(QString::fromStdString(localeText("No.Such.Key")), QString("No.Such.Key"));
    // Qt's dialogs write dates and sizes in the program's language.
    QCOMPARE(QLocale().name(), QString("zh_CN"));
    QVERIFY2(QLocale().toString(QDate(2026, 12, 15), QLocale::LongFormat).contains(QStringLiteral("年")),
             qPrintable(QLocale().toString(QDate(2026, 12, 15), QLocale::LongFormat)));

    QVERIFY(obs_initialized());
    QVERIFY(app()->webProfile);
    QCOMPARE(app()->webProfile->storageName(), QString("zenta-v2"));
    // The profile has a storage name and isn't off the record, so its data can be kept on disk
    // between runs.
    QVERIFY(!app()->webProfile->isOffTheRecord());
    QVERIFY(app()->webChannel);
    QVERIFY(app()->webChannel->registeredObjects().contains("zentaApp"));
    QVERIFY(!currentClassWindow());
    QVERIFY(!app()->loginWindow());

    // No slot before this point has sent a request, so this entry comes from the application's own
    // start.
    QVERIFY(platform_.requests().contains("GET /pcClient/updateInfo"));

    // Process set-up: libobs reads numbers in "C"; the web engine's flags are
    // added to what the environment had.
    QCOMPARE(QString(setlocale(LC_NUMERIC, nullptr)), QString("C"));
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // main() sets "--enable-features=Dummy" before prepareProcess(). The trailing space in the
    // comparison shows that something was appended after that value and that it wasn't replaced.
    QVERIFY2(flags.startsWith("--enable-features=Dummy ") && flags.contains("--disable-logging"), flags.constData());
    QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), QByteArray("xcb_egl"));
}

void TestZentaApp::defaultsAreNotWritten()
{
    IniConfig &config = app()->globalConfig;
    // These four reads return defaults: hasUserValue() below says that the user never set the
    // language, yet get() has an answer for it.
    QCOMPARE(config.get<std::string>("General", "Language"), std::string("zh-CN"));
    QCOMPARE(config.get<double>("BasicWindow", "SnapDistance"), 10.0);
    QVERIFY(!config.get<bool>("BasicWindow", "CenterSnapping"));
    QVERIFY(config.get<bool>("BasicWindow", "SourceSnapping"));
    QVERIFY(!config.hasUserValue("General", "Language"));
    // Saved after the defaults were read, so a get() that stored the default as a user value would
    // now leave it in the file.
    config.save("tmp", "");
    QFile file(ini());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The search is for the bare key names anywhere in the file, so these names must not occur in
    // another key or value there.
    QVERIFY2(!text.contains("Language") && !text.contains("SnapDistance"), text.constData());
}

void TestZentaApp::getFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("code");
    // "refused" and "file" in the path column are markers for which getFailures() builds a
    // different URL. The other paths are appended to the service's base address. An empty mode
    // leaves the platform's switch alone.
    QTest::newRow("404") << "no/such/thing" << "" << int(QNetworkReply::ContentNotFoundError);
    QTest::newRow("connection closed") << "pcClient/updateInfo" << "broken"
                                       << int(QNetworkReply::RemoteHostClosedError);
    QTest::newRow("refused") << "refused" << "" << int(QNetworkReply::ConnectionRefusedError);
    QTest::newRow("file scheme") << "file" << "" << int(QNetworkReply::ProtocolUnknownError);
}

void TestZentaApp::getFailures()
{
    QFETCH(QString, path);
    QFETCH(QString, mode);
    QFETCH(int, code);
    QUrl url(platform_.apiBaseUrl() + path);
    if (path == "refused") {
        // Listening briefly and closing again yields a port that was just free, so a connection to
        // it is refused at once and doesn't run into a timeout.
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closed.serverPort()));
        closed.close();
    } else if (path == "file") {
        url = QUrl::fromLocalFile(ini());
    }
    // The switch must be set before the first request, and it stays set for both calls below.
    if (!mode.isEmpty())
        QVERIFY(platform_.setSwitch("updateInfo", mode));
    try {
        httpGetString(url, maxJsonAnswerBytes);
        // Reached only if the call returned normally. QFAIL records the failure and leaves the
        // slot, so a missing exception can't pass unnoticed.
        QFAIL("no exception");
    } catch (const QNetworkError &error) {
        QCOMPARE(int(error.code()), code);
        QVERIFY(std::string(error.what()).size() > 0);
    }
    // The bytes variant has to report the same error code as the string variant for the same URL.
    try {
        httpGetBytes(url, maxJsonAnswerBytes);
        QFAIL("no exception");
    } catch (const QNetworkError &error) {
        QCOMPARE(int(error.code()), code);
    }
    QVERIFY(platform_.setSwitch("updateInfo", "ok"));
}

void TestZentaApp::stalledServerHitsTheTimeLimit()
{
    QVERIFY(platform_.setSwitch("updateInfo", "stall"));
    // Set while the application is already running, so the limit has to be picked up from the
    // environment when the request is made.
    qputenv("ZENTA_REQUEST_TIMEOUT_MS", "1200");
    QElapsedTimer timer;
    timer.start();
    try {
        fetchLatestVersion();
        QFAIL("no exception");
    } catch (const QNetworkError &error) {
        QCOMPARE(error.code(), QNetworkReply::TimeoutError);
        QVERIFY2(QString(error.what()).contains("timed out"), error.what());
    }
    // The lower bound sits 100 ms under the 1200 ms limit to allow for timer inaccuracy, and still
    // proves that the call really waited. The upper bound leaves room for a slow machine.
    QVERIFY2(timer.elapsed() >= 1100 && timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    qputenv("ZENTA_REQUEST_TIMEOUT_MS", QByteArray());
    QVERIFY(platform_.setSwitch("updateInfo", "ok"));
}

void TestZentaApp::requestsOnAWorkerThread()
{
    // The lambda writes these by reference. They are read only after wait() has returned true,
    // when the thread has finished, so no lock is needed.
    QByteArray body;
    QString failure;
    QThread *worker = QThread::create([&] {
        try {
            body = httpGetBytes(QUrl(platform_.apiBaseUrl() + "pcClient/updateInfo"), maxJsonAnswerBytes);
        } catch (const std::exception &error) {
            failure = error.what();
        }
    });
    worker->start();
    // wait() blocks the main thread without running its event loop, so the request has to complete
    // on the worker alone.
    QVERIFY(worker->wait(20000));
    delete worker;
    QCOMPARE(failure, QString());
    QCOMPARE(QJsonDocument::fromJson(body).object().value("latestVersion").toString(), QString(ZENTA_VERSION));
}

void TestZentaApp::redirects_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("followed");
    // "SERVICE" is a marker that redirects() replaces with the platform's update address; the
    // other targets are sent as they stand.
    QTest::newRow("to the service") << "SERVICE" << true;
    QTest::newRow("to a local file") << "file:///etc/passwd" << false;
    QTest::newRow("to ftp") << "ftp://127.0.0.1/x" << false;
}

void TestZentaApp::redirects()
{
    QFETCH(QString, target);
    QFETCH(bool, followed);
    if (target == "SERVICE")
        target = platform_.apiBaseUrl() + "pcClient/updateInfo";
    // The redirector lives in the main thread, the same one that makes the request. It can answer
    // only because events are processed while httpGetString() waits.
    Redirector redirector(target.toUtf8());
    QVERIFY(redirector.isListening());
    try {
        const QString body = httpGetString(redirector.url(), maxJsonAnswerBytes);
        // Fails the rows whose target must be refused if a body arrives after all. The catch block
        // covers the opposite case, an error on the row that must be followed.
        QVERIFY(followed);
        QVERIFY(body.contains("latestVersion"));
    } catch (const QNetworkError &error) {
        // Refused, by Qt (a scheme it does not request) or by us.
        QVERIFY2(!followed, error.what());
        QVERIFY(error.code() == QNetworkReply::ProtocolUnknownError ||
                error.code() == QNetworkReply::InsecureRedirectError);
    }
}

// A post reports nothing and throws nothing, yet does what it must: a
// refused connection ends it long before its time limit, an address that is
// not http or https is never contacted, and an error answer still got the body.
void TestZentaApp::postNeverThrowsNorWaits()
{
    // The limit is 30 s and the check below allows 15 s, so a post that sat out its limit on a
    // refused connection would fail the test.
    qputenv("ZENTA_REQUEST_TIMEOUT_MS", "30000");
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const QUrl refused(QStringLiteral("http://127.0.0.1:%1/log/update").arg(closed.serverPort()));
    closed.close();
    QElapsedTimer timer;
    timer.start();
    httpPost(refused, "{}");
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));

    // Any other protocol would have connected (and waited) before the call returned.
    QTcpServer listening;
    QVERIFY(listening.listen(QHostAddress::LocalHost, 0));
    // The addresses carry the port of the listening server, so a post that did go out over TCP
    // would leave a connection there to be found.
    for (const QString &scheme : {QString("ftp"), QString("file"), QString("rtmp")})
        httpPost(QUrl(QStringLiteral("%1://127.0.0.1:%2/log/update").arg(scheme).arg(listening.serverPort())), "{}");
    // A URL with no host must also return quietly; the slot would be reported as failed if an
    // exception escaped.
    httpPost(QUrl("http://"), "{}");
    // A wait of 0 ms only looks at what has already arrived, so it costs no time when, as
    // expected, nothing has.
    QVERIFY(!listening.waitForNewConnection(0));
    QVERIFY(!listening.hasPendingConnections());

    // The service refuses a body that is not JSON (400): it got it all the same.
    const int before = platform_.requests().count("POST /log/update");
    httpPost(QUrl(platform_.apiBaseUrl() + "log/update"), "not json");
    QCOMPARE(platform_.requests().count("POST /log/update"), before + 1);
    qputenv("ZENTA_REQUEST_TIMEOUT_MS", QByteArray());
}

void TestZentaApp::updateAnswers_data()
{
    // The column holds JSON values so that a row can send a number as well as a string: 3 and
    // "latest" are both wrong, in different ways.
    QTest::addColumn<QJsonValue>("latest");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("outcome"); // "none", "update", or the error text
    QTest::newRow("same") << QJsonValue(ZENTA_VERSION) << "ok" << "none";
    QTest::newRow("older") << QJsonValue("2.0.7") << "ok" << "none";
    // In semantic versioning a prerelease ranks below its release: 2.0.8-rc.1 < 2.0.8, so it is no
    // update for an installed 2.0.8.
    QTest::newRow("own prerelease") << QJsonValue("2.0.8-rc.1") << "ok" << "none";
    QTest::newRow("newer") << QJsonValue("2.0.9") << "ok" << "update";
    // The message shows the value as JSON, so the number appears bare, while the string in the
    // next row keeps its quotes.
    QTest::newRow("number") << QJsonValue(3) << "ok" << "Invalid latestVersion 3 in the answer of the update service";
    QTest::newRow("not a version") << QJsonValue("latest") << "ok"
                                   << "Invalid latestVersion \"latest\" in the answer of the update service";
    QTest::newRow("html answer") << QJsonValue(ZENTA_VERSION) << "malformed"
                                 << "The answer of the update service to \"pcClient/updateInfo\" is not a JSON object";
}

void TestZentaApp::updateAnswers()
{
    QFETCH(QJsonValue, latest);
    QFETCH(QString, mode);
    QFETCH(QString, outcome);
    QVERIFY(platform_.setSwitch("latestVersion", latest));
    QVERIFY(platform_.setSwitch("updateInfo", mode));
    const semver::version installed = ownProductVersion();
    QCOMPARE(QString::fromStdString(installed.to_string()), QString(ZENTA_VERSION));
    try {
        // Strictly less, so an equal version gives "none". An installed 2.0.8 against 2.0.9 gives
        // "update". If a row expects an error text but nothing is thrown, the comparison below
        // fails, since neither word matches that text.
        const bool due = installed < fetchLatestVersion();
        QCOMPARE(due ? QString("update") : QString("none"), outcome);
    } catch (const std::invalid_argument &error) {
        QCOMPARE(QString(error.what()), outcome);
    }
    QVERIFY(platform_.setSwitch("latestVersion", ZENTA_VERSION));
    QVERIFY(platform_.setSwitch("updateInfo", "ok"));
}

void TestZentaApp::machineReportReachesTheService()
{
    // The index of the first new report. Earlier ones may be in the list, so the two sent here are
    // read at before and before + 1.
    const int before = platform_.reports().size();
    app()->reportMachineInfo(2001, 10086, QString());
    app()->reportMachineInfo(0, 0, QStringLiteral("class3101"));
    // Nothing waits between the calls and this read, so both reports must have been delivered when
    // reportMachineInfo() returned.
    const QList<QByteArray> reports = platform_.reports();
    QCOMPARE(reports.size(), before + 2);
    QVERIFY(platform_.requests().contains("POST /log/update"));

    const QJsonObject signIn = QJsonDocument::fromJson(reports.at(before)).object();
    const QJsonObject stream = QJsonDocument::fromJson(reports.at(before + 1)).object();
    // The complete set of keys: a field added to the report or dropped from it fails the
    // comparison until this list is changed too. Both sides are sorted, so order doesn't matter.
    const QStringList keys{"type", "jid", "uid", "machine_id", "machine_model", "os_version", "app_version",
                           "stream_id", "machine_info", "last_open_time", "last_stream_time"};
    QStringList signInKeys = signIn.keys();
    signInKeys.sort();
    QStringList expectedKeys = keys;
    expectedKeys.sort();
    QCOMPARE(signInKeys, expectedKeys);
    // The ids and the type travel as strings. The call with ids and no stream gives type "1"; the
    // one with a stream id gives type "2".
    QCOMPARE(signIn.value("type").toString(), QString("1"));
    QCOMPARE(signIn.value("jid").toString(), QString("2001"));
    QCOMPARE(signIn.value("uid").toString(), QString("10086"));
    QCOMPARE(signIn.value("stream_id").toString(), QString());
    QCOMPARE(signIn.value("app_version").toString(), QString(ZENTA_VERSION));
    // The previous run's times are sent, as kept in lastOpenTime and lastStreamTime, not the time
    // this run wrote to the configuration.
    QCOMPARE(signIn.value("last_open_time").toString(), QString("2024-01-02 03:04:05"));
    QCOMPARE(signIn.value("last_stream_time").toString(), QString("2024-01-02 04:00:00"));
    QVERIFY(signIn.value("os_version").toString().endsWith("bit"));
    const QJsonObject info = signIn.value("machine_info").toObject();
    QVERIFY(info.value("gpu").isArray());
    QVERIFY(info.value("mem").toString().endsWith("GB"));
    QVERIFY(!info.value("cpu").toString().isEmpty());
    QCOMPARE(stream.value("type").toString(), QString("2"));
    // An id of 0 means that none is known, and is sent as "Unknown" and not as "0".
    QCOMPARE(stream.value("jid").toString(), QString("Unknown"));
    QCOMPARE(stream.value("uid").toString(), QString("Unknown"));
    QCOMPARE(stream.value("stream_id").toString(), QString("class3101"));
    // The id must be stable between reports, or the two couldn't be matched to one machine.
    QCOMPARE(stream.value("machine_id"), signIn.value("machine_id"));
}

void TestZentaApp::bridgeOnlyForTheTeacherSite()
{
    ZentaWebPage page;
    QCOMPARE(page.profile(), app()->webProfile);
    auto load = [&page](const QUrl &url) {
        // The spy is created before load() so that the signal can't be missed. The result is true
        // only if the page finished within 20 s and reported success.
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.load(url);
        return loaded.wait(20000) && loaded.first().first().toBool();
    };
    // What a page script gets when it asks the channel for its objects.
    QFile script(":/qtwebchannel/qwebchannel.js");
    QVERIFY(script.open(QIODevice::ReadOnly));
    const QString channelJs = QString::fromUtf8(script.readAll());
    // The channel answers asynchronously, so the script leaves the names in a window variable that
    // is then polled. Without the bridge the variable stays "none" or becomes "error"; neither
    // contains "zentaApp", so the poll runs its full 3 s before the text is returned.
    auto bridgeObjects = [&page, &channelJs] {
        page.runJavaScript(channelJs + QStringLiteral(R"(
            window.__objects = 'none';
            try {
                new QWebChannel(qt.webChannelTransport, function (channel) {
                    window.__objects = Object.keys(channel.objects).join(',');
                });
            } catch (e) { window.__objects = 'error'; })"));
        QString result;
        (void)QTest::qWaitFor([&] {
            result = evalJs(&page, "window.__objects").toString();
            return result.contains("zentaApp");
        }, 3000);
        return result;
    };

    // One page object visits the teacher site, a foreign one and the teacher site again, which
    // shows that the bridge is removed on leaving and attached again on return, not merely decided
    // once.
    QVERIFY(load(QUrl(platform_.teacherWebBase())));
    QVERIFY(page.bridgeAttached());
    QVERIFY(bridgeObjects().contains("zentaApp"));

    // The same server under another host name is another site.
    const QUrl other(QStringLiteral("http://localhost:%1/#/").arg(platform_.port()));
    QVERIFY(!isTrustedPageUrl(other));
    QVERIFY(load(other));
    QVERIFY(!page.bridgeAttached());
    QVERIFY(!bridgeObjects().contains("zentaApp"));

    QVERIFY(load(QUrl(platform_.teacherWebBase() + "testingDevice")));
    QVERIFY(page.bridgeAttached());
    QVERIFY(bridgeObjects().contains("zentaApp"));

    QVERIFY(isTrustedPageUrl(QUrl(platform_.teacherWebBase() + "liveShare?id=1&course_type=2")));
    // Same host, next port: the port counts as part of the site, while the path and query in the
    // line above do not affect the answer.
    QVERIFY(!isTrustedPageUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(platform_.port() + 1))));
    QVERIFY(!isTrustedPageUrl(QUrl("file:///etc/passwd")));
    QVERIFY(!isTrustedPageUrl(QUrl("data:text/html,<p>x</p>")));
}

void TestZentaApp::openInBrowserOnlyWeb()
{
    // The spy is given the refused schemes too, so that a wrongly opened address would be counted
    // in opened and not go by unseen.
    BrowserSpy spy({"http", "https", "file", "javascript", "smb"});
    QObject *delegate = app()->webChannel->registeredObjects().value("zentaApp");
    QVERIFY(delegate);
    for (const char *url : {"http://example.com/switchSchool", "file:///etc/passwd", "javascript:alert(1)",
                            "smb://host/share", "https://example.com/a b"})
        QVERIFY(QMetaObject::invokeMethod(delegate, "openInBrowser", Q_ARG(QString, QString(url))));
    QCOMPARE(spy.opened.size(), 2);
    QCOMPARE(spy.opened.at(0), QUrl("http://example.com/switchSchool"));
    // Only the scheme is compared, because the space in this address may be written in encoded
    // form.
    QCOMPARE(spy.opened.at(1).scheme(), QString("https"));
}

// A report to a service that never answers: the sign-in window goes at once
// and the application ends the report by aborting it, well inside the
// request's own 15 s limit.
void TestZentaApp::backgroundReportsAreAbortedNotAwaited()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    // The sockets are kept open and never answered, so a client sees a live connection that stays
    // silent.
    QList<QTcpSocket *> held;
    connect(&silent, &QTcpServer::newConnection, &silent, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            held << socket;
    });
    const QByteArray savedBase = qgetenv("ZENTA_API_BASE_URL");
    qputenv("ZENTA_API_BASE_URL", QString("http://127.0.0.1:%1/").arg(silent.serverPort()).toUtf8());
    qputenv("ZENTA_REQUEST_TIMEOUT_MS", "15000");

    // The same token ends a request on another thread within milliseconds.
    RequestAbort abort;
    QString failure;
    int code = 0;
    QThread *worker = QThread::create([&] {
        try {
            httpGetBytes(QUrl(QString("http://127.0.0.1:%1/stall").arg(silent.serverPort())), maxJsonAnswerBytes, &abort);
        } catch (const QNetworkError &error) {
            failure = error.what();
            code = error.code();
        }
    });
    worker->start();
    // Waits until the connection has reached the server, so abort() hits a request in progress and
    // not one that hasn't started. It also runs the event loop that the server needs to accept it.
    QTRY_COMPARE(held.size(), 1);
    QElapsedTimer timer;
    timer.start();
    abort.abort();
    QVERIFY(worker->wait(3000));
    delete worker;
    // Far below the 15 s limit, so the request can only have ended through the abort.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(code, int(QNetworkReply::OperationCanceledError));
    QVERIFY2(failure.contains("cancelled"), qPrintable(failure));

    auto *login = new LoginWindow;
    // Setting the id is what starts the report: no other call is made before the second connection
    // arrives.
    login->setJiGouId(2001);
    QTRY_COMPARE(held.size(), 2); // the report is on its way
    QCOMPARE(app()->backgroundWorkCount(), 1);
    timer.restart();
    // Deleting the window must not wait for the report, which is still unanswered at this point.
    delete login;
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));

    timer.restart();
    app()->abortBackgroundWork();
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    // The count is 0 as soon as the call returns, so nothing is left running in the background.
    QCOMPARE(app()->backgroundWorkCount(), 0);

    // The sockets are children of the server. A child deleted here removes itself from its parent,
    // so the server's destructor doesn't delete it again.
    qDeleteAll(held);
    qputenv("ZENTA_API_BASE_URL", savedBase);
    qputenv("ZENTA_REQUEST_TIMEOUT_MS", QByteArray());
}

int main(int argc, char **argv)
{
    // A configuration folder of the previous run, the platform, and the
    // working directory of the runnable tree, all before the application starts.
    reserveEnvironment({"ZENTA_REQUEST_TIMEOUT_MS"});
    // Declared before the platform and the application, so it is destroyed after them and the
    // folder outlives everything that uses it.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    QDir().mkpath(home.path() + "/zenta-v2");
    {
        // The inner scope closes the file, and so flushes it, before the application reads it.
        // startUpState() expects exactly these two times.
        QFile previous(home.path() + "/zenta-v2/global.ini");
        previous.open(QIODevice::WriteOnly);
        previous.write("[Misc]\nLastOpenTime=2024-01-02 03:04:05\nLastStreamTime=2024-01-02 04:00:00\n");
    }
    LocalPlatform platform;
    if (!studiotest::startPlatform(platform))
        return 1;
    studiotest::enterProgramFolder();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--enable-features=Dummy");

    // Comes after the environment is set, since it extends the flags found there, and before the
    // application object, since the web engine and Qt read such settings when they start.
    prepareProcess();
    ZentaApp app(argc, argv);
    TestZentaApp test(platform, home.path());
    // The exit code is the number of failed tests, so 0 means that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_zentaapp.moc"
