/*
 * Starts LocalPlatform servers on the loopback address and checks them from two sides: with plain
 * HTTP requests and raw sockets, and by loading their pages in QtWebEngine against bridge objects
 * that record what a page calls. A test creates its own server, sets switches or options, acts,
 * and then reads the outcome from the replies, from the server's request and report logs or from
 * the bridge's recorded calls. Pages report their own events as requests to /__pagelog, so the
 * request log also shows what happened inside a page. Web engine results arrive asynchronously,
 * hence the waiting checks with a shared upper bound. The environment has to be prepared before
 * QApplication exists, which main takes care of.
 */
#include <QtTest>

#include "LocalJanus.h"
#include "LocalPlatform.h"
#include "PageScript.h"
#include "TestProcess.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebChannel>
#include <QWebEngineDownloadItem>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

// How long a page may take to load, answer a script or reach the state a
// check waits for. A fresh web engine profile under a busy machine (more so
// under the sanitizers) takes tens of seconds; a check that holds returns at
// once, so this bound only ends a page that never gets there.
constexpr int kPageMs = 60000;

// Outcome of one request, copied out of the QNetworkReply so that it outlives the reply and its
// manager. Together, finished and status tell three cases apart: answered (true, a code),
// connection dropped (true, 0) and timed out (false).
struct Reply {
    // Stays 0 when no HTTP status arrived; failureModes relies on that for a dropped connection.
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    bool finished = false;
    QByteArray setCookie;
};

// One blocking request; an unfinished request is aborted after timeoutMs.
Reply request(const QByteArray &method, const QString &url, const QByteArray &body = {}, int timeoutMs = 5000,
              const QByteArray &cookie = {})
{
    // A manager per call keeps cookies and open connections from leaking into the next request.
    // The cookie parameter is therefore the only way to act as a signed-in user.
    QNetworkAccessManager manager;
    QNetworkRequest req{QUrl(url)};
    if (!cookie.isEmpty())
        req.setRawHeader("Cookie", cookie);
    if (!body.isEmpty())
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = manager.sendCustomRequest(req, method, body);
    // The reply reports through the event loop, so connecting after sending cannot miss an early
    // answer. The timer has the loop as its context object and dies with it, so a late timeout
    // does nothing.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    Reply r;
    // Has to be read before abort(), because aborting finishes the reply too and a timeout would
    // then look like an answer.
    r.finished = reply->isFinished();
    if (!r.finished)
        reply->abort();
    // Without a response the attribute is an invalid QVariant, which toInt() turns into 0.
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.error = reply->error();
    r.setCookie = reply->rawHeader("Set-Cookie");
    // An aborted reply is closed, and reading a closed device yields nothing but a warning.
    if (reply->isOpen())
        r.body = reply->readAll();
    delete reply;
    return r;
}

Reply get(const QString &url, int timeoutMs = 5000)
{
    return request("GET", url, {}, timeoutMs);
}

// Text that does not parse, or whose top level is not an object, gives an empty object. Lookups in
// it yield undefined values, so a bad answer ends in a failed comparison and not in a crash.
QJsonObject jsonObject(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

// Raw bytes to the server; returns what came back before it closed.
QByteArray rawExchange(quint16 port, const QByteArray &bytes, bool closeWrite)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    // This text neither contains "400" nor starts with "HTTP/1.1 4", so a refused connection fails
    // the callers' checks.
    if (!s.waitForConnected(3000))
        return "no connection";
    s.write(bytes);
    s.waitForBytesWritten(1000);
    // Hanging up right after the write leaves the server with whatever part of a request the bytes
    // held; there is no answer to collect then.
    if (closeWrite) {
        s.disconnectFromHost();
        return {};
    }
    QByteArray answer;
    QElapsedTimer t;
    t.start();
    // Waits in slices of 200 ms so that a close by the server is noticed soon. A server that keeps
    // the connection open costs the full 3 seconds, after which the bytes received so far are
    // still returned.
    while (t.elapsed() < 3000 && s.state() == QAbstractSocket::ConnectedState) {
        if (s.waitForReadyRead(200))
            answer += s.readAll();
    }
    // Picks up bytes that arrived together with the close, after which the loop no longer runs.
    return answer + s.readAll();
}

// QString::arg() would take a bool as a number and print 1 or 0; the recorded calls should show
// the word.
QString text(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// A web view on a fresh off-the-record profile with an optional channel.
class WebFixture {
public:
    // A null bridge leaves the page without any web channel, which is how the tests imitate a
    // plain browser. With a bridge, name is the one the page's script finds the object under.
    explicit WebFixture(QObject *bridge = nullptr, const QString &name = {})
    {
        // The view is the page's parent and deletes it; the plain pointer member owns nothing.
        page = new QWebEnginePage(&profile, &view);
        view.setPage(page);
        // The object is registered before the page gets the channel, so it is already there when
        // the page's script first asks for the channel's objects.
        if (bridge) {
            channel.registerObject(name, bridge);
            page->setWebChannel(&channel);
        }
        view.resize(1024, 680);
        view.show();
    }

    bool load(const QString &url)
    {
        // A change of the hash alone is no new load; start each one afresh.
        if (page->url().isValid() && page->url().adjusted(QUrl::RemoveFragment) == QUrl(url).adjusted(QUrl::RemoveFragment)) {
            // The routes lie behind the '#': going from "/#/" to "/#/videoCall/3101" changes only
            // the fragment. The blank page in between discards the old document, so the next load
            // runs the page's start code again and cannot be confused with leftovers of the
            // previous route. Stored data survives, since the profile stays the same.
            QSignalSpy blank(page, &QWebEnginePage::loadFinished);
            page->load(QUrl("about:blank"));
            blank.wait(kPageMs);
        }
        // The spy is created before load(), and after the blank page has finished, so the first
        // signal it sees belongs to this url. The result is false both on a timeout and when the
        // engine reports a failed load.
        QSignalSpy spy(page, &QWebEnginePage::loadFinished);
        page->load(QUrl(url));
        return spy.wait(kPageMs) && spy.first().first().toBool();
    }

    QVariant js(const QString &script) { return evalJs(page, script, kPageMs); }

    // The order of these members matters. They are destroyed from the bottom up, so the view
    // deletes its page while the channel and the profile still exist; a web engine page must not
    // outlive its profile.
    QWebEngineProfile profile; // off the record: storage lives as long as the fixture
    QWebChannel channel;
    QWebEngineView view;
    QWebEnginePage *page = nullptr;
};

// The sign-in bridge as the program registers it.
class LoginBridge : public QObject {
    Q_OBJECT
public:
    // One entry per call in order of arrival, arguments included, so a single list comparison
    // checks names, values and sequence.
    QStringList calls;
public slots:
    // QWebChannel offers public slots to the page by name. Renaming one or changing its parameters
    // breaks the page's script at run time, not the build.
    void resize(int width, int height) { calls << QStringLiteral("resize(%1,%2)").arg(width).arg(height); }
    void setJiGouId(int jid) { calls << QStringLiteral("setJiGouId(%1)").arg(jid); }
    void setUserId(int uid) { calls << QStringLiteral("setUserId(%1)").arg(uid); }
    void openLiveWindow(QString className, qlonglong classTime, int classId, bool openClass)
    {
        calls << QStringLiteral("openLiveWindow(%1,%2,%3,%4)").arg(className).arg(classTime).arg(classId).arg(text(openClass));
    }
    void openChatWindow(int classId) { calls << QStringLiteral("openChatWindow(%1)").arg(classId); }
};

// Works in both directions: keeps the JSON text of each document the page applies, and lets a test
// emit progress towards the page.
class DocumentBridge : public QObject {
    Q_OBJECT
public:
    QStringList applied;
signals:
    // Emitted by the test; the web channel carries it to the handlers that the page's script has
    // connected.
    void progressChanged(int fileId, int progress);
public slots:
    void documentApplied(QString docInfoJsonStr) { applied << docInfoJsonStr; }
};

// Call side of the video page. Slots record what the page asks for, while the signals let a test
// play the program's part and push state changes into the page.
class VideoCallBridge : public QObject {
    Q_OBJECT
public:
    QStringList calls;
    // Holds the payloads alone. The list of calls gets only the bare name "setRoomInfo", which
    // keeps its comparisons short and free of tokens.
    QStringList rooms;
signals:
    void videoCallStateChange(int state);
    void teacherVideoMutabilityChanged(bool mute);
public slots:
    void setRoomInfo(QString roomInfo) { rooms << roomInfo; calls << QStringLiteral("setRoomInfo"); }
    // The page finds the slot by this exact spelling, so it cannot be changed on one side alone.
    void requestQureyTeacherVideoMutability() { calls << QStringLiteral("query"); }
    void muteTeacherVideo(bool mute) { calls << QStringLiteral("muteTeacherVideo(%1)").arg(text(mute)); }
    void muteStudent(bool mute) { calls << QStringLiteral("muteStudent(%1)").arg(text(mute)); }
    void close() { calls << QStringLiteral("close"); }
    void exitRoom() { calls << QStringLiteral("exitRoom"); }
};

// The device-check bridge.
class DeviceBridge : public QObject {
    Q_OBJECT
public:
    int count = 0;
public slots:
    void accepted() { ++count; }
};

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". The two static helpers sit outside the slots section and so are not run as tests.
// Servers, bridges and views are locals of each test, which leaves no state to carry over from one
// to the next.
class TestLocalPlatform : public QObject {
    Q_OBJECT

    static QStringList pageLog(const LocalPlatform &lp)
    {
        // Picks the page events out of the request log, in order and without the prefix: "GET
        // /__pagelog?page=chat&event=load" becomes "page=chat&event=load". The query is compared
        // as it stands in the log, so the order of its parameters counts.
        QStringList lines;
        for (const QString &l : lp.requests()) {
            if (l.startsWith(QLatin1String("GET /__pagelog?")))
                lines << l.mid(int(strlen("GET /__pagelog?")));
        }
        return lines;
    }

    static QJsonObject demo(const LocalPlatform &lp)
    {
        // Reads the sample data from the running server, so that tests derive the expected ids,
        // names and addresses from it and do not repeat them. If the request fails the object is
        // empty.
        return jsonObject(get(lp.apiBaseUrl() + "__state").body).value("demo").toObject();
    }

private slots:
    // Follows the version from its default through a switch to a start option. The second server
    // runs beside the first to show that each has its own port and its own settings.
    void updateInfoAnswersTheConfiguredVersion()
    {
        LocalPlatform lp;
        QString error;
        QVERIFY2(lp.start(&error), qPrintable(error));
        QVERIFY(lp.port() != 0);
        QCOMPARE(lp.apiBaseUrl(), QStringLiteral("http://127.0.0.1:%1/").arg(lp.port()));
        QCOMPARE(lp.teacherWebBase(), QStringLiteral("http://127.0.0.1:%1/#/").arg(lp.port()));

        Reply r = get(lp.apiBaseUrl() + "pcClient/updateInfo");
        QCOMPARE(r.status, 200);
        QJsonObject o = jsonObject(r.body);
        // With neither option nor switch set, the answer carries the version this test was built
        // with.
        QCOMPARE(o.value("latestVersion").toString(), QStringLiteral(ZENTA_VERSION));
        QVERIFY(o.value("latestDescription").isString());

        // A switch acts on the running server: the very next request sees the new value.
        QVERIFY(lp.setSwitch("latestVersion", "2.1.0-rc.1"));
        QCOMPARE(jsonObject(get(lp.apiBaseUrl() + "pcClient/updateInfo").body).value("latestVersion").toString(),
                 QStringLiteral("2.1.0-rc.1"));
        // Any JSON value passes through, so a client can be fed a number.
        QVERIFY(lp.setSwitch("latestVersion", 3));
        // Compared as a QJsonValue, because toString() on a number gives an empty string and would
        // hide the type.
        QCOMPARE(jsonObject(get(lp.apiBaseUrl() + "pcClient/updateInfo").body).value("latestVersion"), QJsonValue(3));

        LocalPlatform::Options opt;
        opt.latestVersion = "9.9.9";
        LocalPlatform other(opt);
        QVERIFY2(other.start(&error), qPrintable(error));
        QVERIFY(other.port() != lp.port());
        QCOMPARE(jsonObject(get(other.apiBaseUrl() + "pcClient/updateInfo").body).value("latestVersion").toString(),
                 QStringLiteral("9.9.9"));
    }

    // The name serves twice, as the switch to set and as the key to read back from __state.
    void failureModes_data()
    {
        QTest::addColumn<QString>("switchName");
        QTest::addColumn<QString>("path");
        QTest::newRow("updateInfo") << "updateInfo" << "pcClient/updateInfo";
        QTest::newRow("pushUrl") << "pushUrl" << "getRoomMsg?uid=1&schedule_id=2";
    }

    // Walks one server through all its modes in a row, so each step also shows that the mode
    // before it did no lasting harm.
    void failureModes()
    {
        QFETCH(QString, switchName);
        QFETCH(QString, path);
        LocalPlatform lp;
        QVERIFY(lp.start());
        const QString url = lp.apiBaseUrl() + path;

        QVERIFY(lp.setSwitch(switchName, "malformed"));
        Reply r = get(url);
        QCOMPARE(r.status, 200);
        // "malformed" means something different for each endpoint. The update answer is no JSON at
        // all, whereas the push answer is valid JSON whose address lacks "/live/", the part that
        // separates server and stream.
        if (switchName == "updateInfo") {
            QJsonParseError pe;
            QJsonDocument::fromJson(r.body, &pe);
            QVERIFY(pe.error != QJsonParseError::NoError);
        } else {
            const QJsonObject o = jsonObject(r.body);
            QVERIFY(o.value("pushUrl").isString());
            QVERIFY(!o.value("pushUrl").toString().contains("/live/"));
        }

        // Here the connection ends without any HTTP response: the request finishes, but with a
        // network error and status 0.
        QVERIFY(lp.setSwitch(switchName, "broken"));
        r = get(url);
        QVERIFY(r.finished);
        QCOMPARE(r.status, 0);
        QVERIFY(r.error != QNetworkReply::NoError);

        QVERIFY(lp.setSwitch(switchName, "stall"));
        // One second is enough, since the wait is meant to run out; finished is false only if the
        // timer ended it.
        r = get(url, 1000);
        QVERIFY(!r.finished);

        // Back to normal: the server is still alive despite the stalled client.
        QVERIFY(lp.setSwitch(switchName, "ok"));
        r = get(url);
        QCOMPARE(r.status, 200);
        QVERIFY(jsonObject(r.body).size() > 0);

        // An unknown mode is refused and leaves the previous one in force.
        QVERIFY(!lp.setSwitch(switchName, "sometimes"));
        QCOMPARE(jsonObject(get(lp.apiBaseUrl() + "__state").body).value(switchName).toString(), QStringLiteral("ok"));
    }

    void machineReportsAreLoggedCompactly()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        // Nested values and non-ASCII text, to show that rewriting a report loses nothing.
        const QJsonObject first{{"type", "1"}, {"jid", "2001"}, {"machine_info", QJsonObject{{"gpu", QJsonArray{"显卡 A"}}}}};
        const QJsonObject second{{"type", "2"}, {"stream_id", "class3101"}};
        // The indented form contains line breaks, which the stored report must not have. The
        // comparisons below parse both sides, so layout and key order do not matter.
        QCOMPARE(request("POST", lp.apiBaseUrl() + "log/update", QJsonDocument(first).toJson(QJsonDocument::Indented)).status, 200);
        QCOMPARE(request("POST", lp.apiBaseUrl() + "log/update", QJsonDocument(second).toJson()).status, 200);
        // A body that is not JSON is answered with 400. It still counts as a request but not as a
        // report, hence three log entries against two reports.
        QCOMPARE(request("POST", lp.apiBaseUrl() + "log/update", "not json {").status, 400);

        const QList<QByteArray> reports = lp.reports();
        QCOMPARE(reports.size(), 2);
        QVERIFY(!reports[0].contains('\n'));
        QCOMPARE(QJsonDocument::fromJson(reports[0]).object(), first);
        QCOMPARE(QJsonDocument::fromJson(reports[1]).object(), second);
        QCOMPARE(lp.requests(), QStringList({"POST /log/update", "POST /log/update", "POST /log/update"}));
    }

    // The row with uid -1 pins down that a negative number is a valid uid for the server, not bad
    // input.
    void pushAddress_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("uid");
        QTest::addColumn<int>("classId");
        QTest::newRow("room") << "getRoomMsg" << 10086 << 3101;
        QTest::newRow("open class") << "getOpenClassMsg" << 10086 << 3201;
        QTest::newRow("no user yet") << "getRoomMsg" << -1 << 7;
    }

    void pushAddress()
    {
        QFETCH(QString, endpoint);
        QFETCH(int, uid);
        QFETCH(int, classId);
        LocalPlatform::Options opt;
        // This port only has to turn up in the address; the test makes no connection to it.
        opt.rtmpPort = 19999;
        LocalPlatform lp(opt);
        QVERIFY(lp.start());
        const QString query = QStringLiteral("/%1?uid=%2&schedule_id=%3").arg(endpoint).arg(uid).arg(classId);
        Reply r = get(QStringLiteral("http://127.0.0.1:%1").arg(lp.port()) + query);
        QCOMPARE(r.status, 200);
        const QString pushUrl = jsonObject(r.body).value("pushUrl").toString();
        // Exactly two parts means that "/live/" occurs once: the server stands before it, the
        // stream name and its parameters after it.
        const QStringList parts = pushUrl.split("/live/");
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts[0], QStringLiteral("rtmp://127.0.0.1:19999"));
        QVERIFY2(parts[1].startsWith(QStringLiteral("class%1?").arg(classId)), qPrintable(pushUrl));
        QVERIFY(parts[1].section('?', 1).contains(QStringLiteral("uid=%1").arg(uid)));
        // The log keeps method, path and query just as they were sent.
        QCOMPARE(lp.requests(), QStringList{"GET " + query});
    }

    // Both parameters must be present and be whole numbers. The rows leave one or both out, leave
    // them empty, or give text or a fraction; in the last row %27 and %20 decode to a quote and a
    // space.
    void pushAddressRejectsBadInput_data()
    {
        QTest::addColumn<QString>("query");
        QTest::newRow("no query") << "";
        QTest::newRow("no uid") << "?schedule_id=2";
        QTest::newRow("no class") << "?uid=1";
        QTest::newRow("uid text") << "?uid=abc&schedule_id=2";
        QTest::newRow("class fraction") << "?uid=1&schedule_id=1.5";
        QTest::newRow("empty values") << "?uid=&schedule_id=";
        QTest::newRow("injection") << "?uid=1%27%20OR%201=1&schedule_id=2";
    }

    void pushAddressRejectsBadInput()
    {
        QFETCH(QString, query);
        LocalPlatform lp;
        QVERIFY(lp.start());
        for (const char *endpoint : {"getRoomMsg", "getOpenClassMsg"}) {
            Reply r = get(lp.apiBaseUrl() + endpoint + query);
            QCOMPARE(r.status, 400);
        }
        // A valid request on the same server shows that the 400s came from the input and not from
        // a server that refuses everything.
        QCOMPARE(get(lp.apiBaseUrl() + "getRoomMsg?uid=1&schedule_id=2").status, 200);
    }

    void documentPagesAreJpegImages()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        // Maps document ids to addresses as the server announces them; the checks below only
        // append the query.
        const QJsonArray docs = demo(lp).value("documents").toArray();
        QVERIFY(docs.size() >= 2);
        QHash<int, QString> urls;
        for (const QJsonValue &d : docs) {
            const QString url = d["url"].toString();
            QVERIFY2(url.startsWith(lp.apiBaseUrl()), qPrintable(url));
            urls[d["id"].toInt()] = url;
        }

        // The page is passed as text so that values such as "abc" can be sent as well.
        auto pageUrl = [&](int doc, const QString &page) {
            return urls.value(doc) + "?ci-process=doc-preview&page=" + page;
        };
        QVector<QImage> pages;
        for (int i = 1; i <= 3; ++i) {
            Reply r = get(pageUrl(101, QString::number(i)));
            QCOMPARE(r.status, 200);
            QImage img = QImage::fromData(r.body, "JPG");
            QVERIFY(!img.isNull());
            QCOMPARE(img.size(), QSize(640, 360));
            // Compared with every earlier page, so a server that sends the same picture for two
            // numbers fails here.
            for (const QImage &earlier : pages)
                QVERIFY(img != earlier);
            pages << img;
        }
        // Document 101 ends at page 3 and 102 at page 12, so the number right after the last one
        // is tried. A page past the end is 404.
        QCOMPARE(get(pageUrl(101, "4")).status, 404);
        QCOMPARE(get(pageUrl(102, "12")).status, 200);
        QCOMPARE(get(pageUrl(102, "13")).status, 404);
        // 103 announces five pages but has three: its download fails on page 4.
        QCOMPARE(get(pageUrl(103, "3")).status, 200);
        QCOMPARE(get(pageUrl(103, "4")).status, 404);

        // Pages that cannot exist (0, text, none given) and an unknown process are 400, as opposed
        // to the 404 for a well-formed number past the end.
        QCOMPARE(get(pageUrl(101, "0")).status, 400);
        QCOMPARE(get(pageUrl(101, "abc")).status, 400);
        QCOMPARE(get(urls.value(101)).status, 400);
        QCOMPARE(get(urls.value(101) + "?ci-process=other&page=1").status, 400);
        QCOMPARE(get(lp.apiBaseUrl() + "docs/999/x.pdf?ci-process=doc-preview&page=1").status, 404);
        QCOMPARE(get(lp.apiBaseUrl() + "docs/../server.py?ci-process=doc-preview&page=1").status, 404);
    }

    // Mixes good requests with an unknown path and a rejected uid or class value, because the log
    // has to show what a client sent whatever the answer was.
    void requestLogKeepsEveryRequestInOrder()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        get(lp.apiBaseUrl() + "pcClient/updateInfo");
        QVERIFY(lp.setSwitch("pushUrl", "ok")); // control traffic stays out of the log
        get(lp.apiBaseUrl() + "getRoomMsg?uid=1&schedule_id=2");
        get(lp.apiBaseUrl() + "no/such/thing?x=1");
        request("POST", lp.apiBaseUrl() + "log/update", "{}");
        get(lp.apiBaseUrl() + "getOpenClassMsg?uid=1&schedule_id=x");
        QCOMPARE(lp.requests(), QStringList({"GET /pcClient/updateInfo", "GET /getRoomMsg?uid=1&schedule_id=2",
                                             "GET /no/such/thing?x=1", "POST /log/update",
                                             "GET /getOpenClassMsg?uid=1&schedule_id=x"}));
    }

    // Sends one kind of bad input after another to the same server; the normal request at the end
    // is the actual proof that it survived them all.
    void badRequestsLeaveTheServerAlive()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        Reply r = get(lp.apiBaseUrl() + "nothing/here");
        QCOMPARE(r.status, 404);
        QVERIFY(!r.body.isEmpty());
        // The path exists, but not for this method, and that too is answered with 404.
        QCOMPARE(request("DELETE", lp.apiBaseUrl() + "pcClient/updateInfo").status, 404);
        QCOMPARE(request("POST", lp.apiBaseUrl() + "__control", "{oops").status, 400);
        // Valid JSON is not enough for the control endpoint: the top level has to be an object.
        QCOMPARE(request("POST", lp.apiBaseUrl() + "__control", "[1,2]").status, 400);
        QVERIFY(!lp.setSwitch("noSuchSwitch", true));
        // This switch takes a boolean, so a text value is refused just like an unknown name.
        QVERIFY(!lp.setSwitch("auto", "yes"));
        QCOMPARE(get(lp.apiBaseUrl() + "static/../server.py").status, 404);

        QVERIFY(rawExchange(lp.port(), "\x01\x02 garbage\r\n\r\n", false).contains("400"));
        // The announced length does not fit into 32 bits and no body follows. The server has to
        // refuse on the header alone, for if it waited for the body no answer would arrive within
        // the 3 seconds. Any 4xx code will do.
        QVERIFY(rawExchange(lp.port(), "POST /log/update HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", false)
                    .startsWith("HTTP/1.1 4"));
        // Two clients that leave halfway: the first announces 100 bytes of body and sends 5, the
        // second stops in the middle of the request line.
        rawExchange(lp.port(), "POST /log/update HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":", true);
        rawExchange(lp.port(), "GET /pcClient/upd", true);

        r = get(lp.apiBaseUrl() + "pcClient/updateInfo");
        QCOMPARE(r.status, 200);
        // The report that was cut off must not have been stored.
        QVERIFY(lp.reports().isEmpty());
    }

    void pagesAreServed()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        Reply r = get(lp.apiBaseUrl());
        QCOMPARE(r.status, 200);
        QVERIFY(r.body.contains("<meta charset=\"utf-8\">"));
        // The web channel script comes from Qt's own resources, an address that only resolves
        // inside QtWebEngine.
        QVERIFY(r.body.contains("qrc:///qtwebchannel/qwebchannel.js"));
        QVERIFY(r.body.contains("ZT_CONFIG"));
        QCOMPARE(get(lp.apiBaseUrl() + "static/app.js").status, 200);
        QCOMPARE(get(lp.apiBaseUrl() + "static/style.css").status, 200);
        QCOMPARE(get(lp.apiBaseUrl() + "static/missing.js").status, 404);

        const QJsonObject d = demo(lp);
        QVERIFY(d.value("teacher")["userId"].toInt() > 0);
        QVERIFY(d.value("teacher")["jiGouId"].toInt() > 0);
        const QJsonArray classes = d.value("classes").toArray();
        QVERIFY(classes.size() >= 2);
        // The sign-in test looks for an open class to enter, so the sample data has to contain
        // one.
        bool anyOpen = false;
        for (const QJsonValue &c : classes)
            anyOpen |= c["openClass"].toBool();
        QVERIFY(anyOpen);
    }

    // ----- the pages in QtWebEngine -----

    void signInPageDrivesTheBridgeInAutoMode()
    {
        LocalPlatform::Options opt;
        opt.autoMode = true;
        LocalPlatform lp(opt);
        QVERIFY(lp.start());
        const QJsonObject d = demo(lp);
        const QJsonObject c = d["classes"].toArray().first().toObject();
        const QString classId = QString::number(c["id"].toInt());

        LoginBridge bridge;
        WebFixture web(&bridge, "loginWindow");
        QVERIFY(web.load(lp.teacherWebBase()));
        // The whole run in order, built from the first class of the sample data. JSON numbers are
        // doubles, so the class time goes through qlonglong to be printed as a plain integer and
        // not in exponent form.
        const QStringList expected{
            "resize(1024,680)",
            QStringLiteral("setJiGouId(%1)").arg(d["teacher"]["jiGouId"].toInt()),
            QStringLiteral("setUserId(%1)").arg(d["teacher"]["userId"].toInt()),
            "openChatWindow(" + classId + ")",
            "openChatWindow(" + classId + ")",
            QStringLiteral("openLiveWindow(%1,%2,%3,%4)")
                .arg(c["name"].toString()).arg(qlonglong(c["time"].toDouble())).arg(classId).arg(text(c["openClass"].toBool())),
        };
        // Waits for the count first and then compares the lists once. A wrong call is thus
        // reported with its position, without waiting for the list to become right.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.calls.size(), expected.size(), kPageMs);
        QCOMPARE(bridge.calls, expected);
        // The page logs each call once the bridge answered it; after the
        // last step of its run it calls nothing more.
        QTRY_VERIFY_WITH_TIMEOUT(!lp.requests().filter("slot=openLiveWindow").isEmpty(), kPageMs);
        QCOMPARE(bridge.calls.size(), expected.size());
    }

    void signInPageWaitsForTheTeacherWithoutAutoMode()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        const QJsonObject d = demo(lp);
        const QJsonArray classes = d["classes"].toArray();
        LoginBridge bridge;
        WebFixture web(&bridge, "loginWindow");
        QVERIFY(web.load(lp.teacherWebBase()));
        // That nothing happens cannot be awaited, so the page simply gets half a second in which
        // it might call the bridge by itself.
        QTest::qWait(500);
        QVERIFY(bridge.calls.isEmpty());

        web.js("document.getElementById('loginButton').click()");
        // Signing in makes three calls: the size first, then the two ids that the automatic run
        // also sets. Only the first is checked here, since that test covers the values.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.calls.size(), 3, kPageMs);
        QVERIFY(bridge.calls[0].startsWith("resize("));
        QTRY_COMPARE_WITH_TIMEOUT(web.js("document.querySelectorAll('#classList li').length").toInt(), classes.size(), kPageMs);

        // The open class is entered with its flag; its chat opens with its id.
        int openIndex = -1;
        // The page lists the classes in the order of the sample data, so the index found here also
        // picks the list entry to click.
        for (int i = 0; i < classes.size(); ++i) {
            if (classes[i]["openClass"].toBool())
                openIndex = i;
        }
        QVERIFY(openIndex >= 0);
        const QJsonObject c = classes[openIndex].toObject();
        web.js(QStringLiteral("document.querySelectorAll('#classList li')[%1].querySelector('.enter').click()").arg(openIndex));
        web.js(QStringLiteral("document.querySelectorAll('#classList li')[%1].querySelector('.chat').click()").arg(openIndex));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.calls.size(), 5, kPageMs);
        // The flag is the literal true because the class was chosen for being open. Calls 3 and 4
        // follow the three from signing in.
        QCOMPARE(bridge.calls[3], QStringLiteral("openLiveWindow(%1,%2,%3,true)")
                                      .arg(c["name"].toString()).arg(qlonglong(c["time"].toDouble())).arg(c["id"].toInt()));
        QCOMPARE(bridge.calls[4], QStringLiteral("openChatWindow(%1)").arg(c["id"].toInt()));
    }

    void signInPageReportsItsStoredKey()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        LoginBridge bridge;
        WebFixture web(&bridge, "loginWindow");
        const QString absent = "page=login&event=load&zt_reportLog=absent";
        const QString present = "page=login&event=load&zt_reportLog=present";
        QVERIFY(web.load(lp.teacherWebBase()));
        // The complete page log is compared, so a load that logged twice or not at all would fail
        // as well.
        QTRY_COMPARE_WITH_TIMEOUT(pageLog(lp), QStringList{absent}, kPageMs);
        // The test sets nothing itself: the page stored the key during its first load. Storage
        // belongs to the fixture's profile, so the second load finds it there.
        QVERIFY(!web.js("localStorage.getItem('zt_reportLog')").toString().isEmpty());
        QVERIFY(web.load(lp.teacherWebBase()));
        QTRY_COMPARE_WITH_TIMEOUT(pageLog(lp), QStringList({absent, present}), kPageMs);
        // What the sign-in window runs when it closes.
        web.js("localStorage.removeItem('zt_reportLog');");
        QVERIFY(web.load(lp.teacherWebBase()));
        QTRY_COMPARE_WITH_TIMEOUT(pageLog(lp), QStringList({absent, present, absent}), kPageMs);
    }

    void pagesWorkWithoutTheProgram()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        WebFixture web; // no channel at all, as in a plain browser
        QVERIFY(web.load(lp.teacherWebBase()));
        // Without the bridge object the page shows a note, which has to name the object it looked
        // for.
        QTRY_VERIFY_WITH_TIMEOUT(!web.js("document.getElementById('note').hidden").toBool(), kPageMs);
        QVERIFY(web.js("document.getElementById('note').textContent").toString().contains("loginWindow"));
        // Signing in still has to fill the class list, although there is no bridge to call.
        web.js("document.getElementById('loginButton').click()");
        QTRY_VERIFY_WITH_TIMEOUT(web.js("document.querySelectorAll('#classList li').length").toInt() > 0, kPageMs);

        // One address for each kind of page, plus one the page has no route for. Since load()
        // passes through a blank page, the children counted below belong to the route just opened.
        for (const char *route : {"testingDevice", "liveShare?id=3101&course_type=1", "charRoom?correlation_id=3101&switchMenu=7",
                                  "library/courseFile?window=1", "videoCall/3101", "switchSchool", "no/such/route"}) {
            QVERIFY(web.load(lp.teacherWebBase() + route));
            QTRY_VERIFY_WITH_TIMEOUT(web.js("document.getElementById('app').children.length").toInt() > 0, kPageMs);
        }
    }

    // The two kinds of class carry their id in different places: in the query for a class, in the
    // path for an open one. The logged line shows that the page read the id from either and
    // derived openClass from the route.
    void chatPageNamesItsClass_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("logged");
        QTest::newRow("class") << "charRoom?correlation_id=85&switchMenu=7" << "page=chat&event=load&id=85&openClass=0&switchMenu=7";
        QTest::newRow("open class") << "OpenClass_openClassLive/3201?switchMenu=7" << "page=chat&event=load&id=3201&openClass=1&switchMenu=7";
    }

    void chatPageNamesItsClass()
    {
        QFETCH(QString, route);
        QFETCH(QString, logged);
        LocalPlatform lp;
        QVERIFY(lp.start());
        WebFixture web;
        QVERIFY(web.load(lp.teacherWebBase() + route));
        QTRY_COMPARE_WITH_TIMEOUT(pageLog(lp), QStringList{logged}, kPageMs);
        // The program wraps window.resizeBy; the page goes through it.
        web.js("window.qtsideSelf = {}; window.calls = []; window.resizeBy = function (x, y) { window.calls.push(x + ',' + y); };");
        web.js("document.getElementById('collapseButton').click()");
        // The stub noted the arguments: no change in width, 300 pixels less in height. The click
        // runs its handler within the script call, so there is nothing to wait for.
        QCOMPARE(web.js("window.calls.join(';')").toString(), QStringLiteral("0,-300"));
    }

    void libraryPageAppliesDocuments()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        // Set before the page loads, so that it applies a document without a click.
        QVERIFY(lp.setSwitch("autoDocument", true));
        DocumentBridge bridge;
        WebFixture web(&bridge, "documentWindow");
        QVERIFY(web.load(lp.teacherWebBase() + "library/courseFile?window=1"));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.applied.size(), 1, kPageMs);
        const QJsonObject info = QJsonDocument::fromJson(bridge.applied.first().toUtf8()).object();
        // Ids, page counts and times included, each field has to be a non-empty string; a number
        // in its place would fail isString().
        for (const char *key : {"file_id", "name", "format", "url", "pages", "c_time"})
            QVERIFY2(info.value(key).isString() && !info.value(key).toString().isEmpty(), key);
        const int fileId = info["file_id"].toString().toInt();
        // Fetching the last page announced shows that the address and the page count handed to the
        // program fit what the server really delivers.
        QCOMPARE(get(info["url"].toString() + "?ci-process=doc-preview&page=" + info["pages"].toString()).status, 200);

        // Progress from the program reaches the page.
        emit bridge.progressChanged(fileId, 50);
        emit bridge.progressChanged(fileId, 100);
        // Waits for the later of the two signals. They reach the page in the order they were
        // emitted, so 50 is expected in the log by the time 100 is there.
        QTRY_VERIFY_WITH_TIMEOUT(pageLog(lp).contains(QStringLiteral("page=courseFile&event=progress&file_id=%1&progress=100").arg(fileId)), kPageMs);
        QVERIFY(pageLog(lp).contains(QStringLiteral("page=courseFile&event=progress&file_id=%1&progress=50").arg(fileId)));

        // A click applies another one.
        web.js("document.querySelector('button[data-id=\"102\"]').click()");
        // The second entry is the one from the click; the first came from the automatic run.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.applied.size(), 2, kPageMs);
        QCOMPARE(QJsonDocument::fromJson(bridge.applied[1].toUtf8()).object()["file_id"].toString(), QStringLiteral("102"));
    }

    void videoCallPageHandsOverTheRoom()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        // As with documents, the switch is set first so that the page hands over its room
        // unprompted.
        QVERIFY(lp.setSwitch("autoRoom", true));
        VideoCallBridge bridge;
        WebFixture web(&bridge, "videoCallWindow");
        QVERIFY(web.load(lp.teacherWebBase() + "videoCall/3101"));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.rooms.size(), 1, kPageMs);
        // The page asks for the teacher's video state before it hands over the room, so these two
        // calls head the list and are skipped by mid(2) below.
        QCOMPARE(bridge.calls.first(), QStringLiteral("query"));
        // The room data sits inside a "value" object, in the same form as the answers of
        // call/room.
        const QJsonObject value = QJsonDocument::fromJson(bridge.rooms.first().toUtf8()).object()["value"].toObject();
        for (const char *key : {"sdkAppID", "roomID", "userID", "userSig"})
            QVERIFY2(value.value(key).isString() && !value.value(key).toString().isEmpty(), key);
        // The id travels as a string but has to convert to an integer.
        bool ok = false;
        value["sdkAppID"].toString().toInt(&ok);
        QVERIFY(ok);

        emit bridge.videoCallStateChange(1);
        emit bridge.teacherVideoMutabilityChanged(true);
        // Waits for the signal emitted last, after which the state change sent before it should be
        // logged too.
        QTRY_VERIFY_WITH_TIMEOUT(pageLog(lp).contains("page=videoCall&event=teacherVideo&muted=1"), kPageMs);
        QVERIFY(pageLog(lp).contains("page=videoCall&event=state&state=1"));
        web.js("document.getElementById('muteVideo').click(); document.getElementById('muteStudent').click();"
               "document.getElementById('hideCall').click();");
        // Two calls from opening the page plus three clicks.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.calls.size(), 5, kPageMs);
        // The video button switches to the opposite of the last known state. The page was told
        // that the video is muted, so it asks for false; the student starts out unmuted, so that
        // button asks for true.
        QCOMPARE(bridge.calls.mid(2), QStringList({"muteTeacherVideo(false)", "muteStudent(true)", "close"}));
        // Asked to hang up, the page ends the call.
        emit bridge.videoCallStateChange(2);
        QTRY_VERIFY_WITH_TIMEOUT(pageLog(lp).contains("page=videoCall&event=hangup&id=3101"), kPageMs);
        // The last entry is compared and not the count, as exitRoom has to be the final call.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.calls.last(), QStringLiteral("exitRoom"), kPageMs);
        emit bridge.videoCallStateChange(0);
        QTRY_COMPARE_WITH_TIMEOUT(web.js("document.getElementById('callState').textContent").toString(),
                                  QStringLiteral("连麦已结束"), kPageMs);
    }

    // The room server's tokens: per class and per role, the teacher's only
    // after sign-in; with none of them can anyone change, close or empty a
    // room, or enter another class's; its configuration is the owner's alone.
    void callRoomsAreKeptToTheirClassAndRole()
    {
        // Declared before the server so that it is removed after the server is gone; the server's
        // generated files live inside it.
        QTemporaryDir dir;
        LocalPlatform::Options options;
        quint16 janusPort = 0;
        {
            // Port 0 makes the system choose a free port. The block closes the probe again,
            // because the room server has to bind that port itself.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            janusPort = probe.serverPort();
        }
        options.extraArgs << "--janus-port" << QString::number(janusPort) << "--janus-dir" << dir.filePath("janus");
        LocalPlatform lp(options);
        QVERIFY(lp.start());
        const QString room = lp.apiBaseUrl() + "call/room?classId=%1&role=%2";

        QCOMPARE(get(room.arg(3101).arg("teacher")).status, 401);
        const Reply wrong = request("POST", lp.apiBaseUrl() + "login", R"({"account":"teacher01","password":"x"})");
        QCOMPARE(wrong.status, 401);
        // A failed sign-in must not hand out a cookie either, whatever the status says.
        QVERIFY(wrong.setCookie.isEmpty());
        const Reply signIn = request("POST", lp.apiBaseUrl() + "login", R"({"account":"teacher01","password":"123456"})");
        QCOMPARE(signIn.status, 200);
        // HttpOnly keeps the cookie out of reach of scripts in the page.
        QVERIFY2(signIn.setCookie.contains("HttpOnly"), signIn.setCookie.constData());
        // Only the name and value before the first ';' go back to the server; the rest are
        // instructions to the client.
        const QByteArray cookie = signIn.setCookie.split(';').first();
        QCOMPARE(get(room.arg(3101).arg("teacher") + "&x=1", 5000).status, 401); // no cookie, no token

        // A refused request has no userSig and yields an empty string, which the check for
        // non-empty tokens below catches.
        auto tokenOf = [&](int classId, const char *role) {
            const Reply r = request("GET", room.arg(classId).arg(role), {}, 5000, cookie);
            return jsonObject(r.body).value("value").toObject().value("userSig").toString();
        };
        const QString teacher = tokenOf(3101, "teacher"), student = tokenOf(3101, "student");
        const QString otherStudent = tokenOf(3102, "student");
        QVERIFY(!teacher.isEmpty() && !student.isEmpty() && !otherStudent.isEmpty());
        // Same class with another role, then same role with another class: either difference has
        // to change the token.
        QVERIFY(teacher != student);
        QVERIFY(student != otherStudent);
        // The public page hands out no token.
        QVERIFY(!get(lp.apiBaseUrl()).body.contains(teacher.section(':', 1).toUtf8()));

        const QString server = QString("http://127.0.0.1:%1/janus").arg(janusPort);
        for (const QString &token : {student, teacher}) {
            RoomClient client(server, token);
            QVERIFY(client.open());
            const QJsonObject elsewhere = client.ask(
                {{"request", "join"}, {"ptype", "publisher"}, {"room", "class-3102"}, {"display", "x"}, {"token", token}});
            // The VideoRoom plugin's code for "unauthorized". It shows that the token was
            // rejected, not that the request was faulty.
            QCOMPARE(elsewhere.value("error_code").toInt(), 433);
            const QJsonObject joined = client.ask(
                {{"request", "join"}, {"ptype", "publisher"}, {"room", "class-3101"}, {"display", "x"}, {"token", token}});
            QCOMPARE(joined.value("videoroom").toString(), QString("joined"));
            // By now the client is a participant of class-3101. Six steering requests for each of
            // two rooms, with either token, make 24 attempts, and each has to come back with an
            // error code even from someone inside the room.
            for (const QString &name : {QString("class-3101"), QString("class-3102")}) {
                const QList<QJsonObject> steering{
                    {{"request", "destroy"}, {"room", name}},
                    {{"request", "edit"}, {"room", name}, {"new_description", "x"}},
                    {{"request", "kick"}, {"room", name}, {"id", "anyone"}},
                    {{"request", "allowed"}, {"room", name}, {"action", "disable"}},
                    {{"request", "enable_recording"}, {"room", name}, {"record", true}},
                    {{"request", "create"}, {"room", name + "-x"}},
                };
                for (const QJsonObject &body : steering)
                    QVERIFY2(client.ask(body).contains("error_code"),
                             qPrintable(body.value("request").toString() + " " + name));
            }
        }
        // The teacher is known in the room by an id that the platform hands
        // out to the signed-in teacher, fresh for each entry; students learn
        // it only while the teacher holds it in the room, and never again
        // once the teacher left it.
        auto infoOf = [&](const QString &url) {
            return jsonObject(request("GET", url, {}, 5000, cookie).body).value("value").toObject();
        };
        // The default "?" tells an absent field from an empty one: the comparisons with QString()
        // pass only if the platform sends teacherID and leaves it empty.
        auto studentsTeacher = [&] {
            return infoOf(room.arg(3101).arg("student") + "&name=s1").value("teacherID").toString(QStringLiteral("?"));
        };
        // Two entries in a row have to give different ids. The second one is used from here on.
        const QString firstId = infoOf(room.arg(3101).arg("teacher")).value("publisherID").toString();
        const QString teacherId = infoOf(room.arg(3101).arg("teacher")).value("publisherID").toString();
        QVERIFY2(teacherId.startsWith("teacher_10086-") && teacherId != firstId, qPrintable(teacherId));
        // The id has been handed out, but nobody has joined with it, so students do not get to see
        // it yet.
        QCOMPARE(studentsTeacher(), QString());
        QCOMPARE(get(lp.apiBaseUrl() + "call/teacher?classId=3101", 5000).status, 401);
        {
            // The teacher is in the room only as long as this block lasts, for the client is
            // destroyed at its end.
            RoomClient studio(server, teacher);
            QVERIFY(studio.open());
            QCOMPARE(studio.ask({{"request", "join"}, {"ptype", "publisher"}, {"room", "class-3101"},
                                 {"id", teacherId}, {"token", teacher}})
                         .value("videoroom")
                         .toString(),
                     QString("joined"));
            QCOMPARE(studentsTeacher(), teacherId);
            QCOMPARE(infoOf(lp.apiBaseUrl() + "call/teacher?classId=3101").value("teacherID").toString(), teacherId);
            QVERIFY(infoOf(lp.apiBaseUrl() + "call/teacher?classId=3102").value("teacherID").toString().isEmpty());
        }
        // The platform learns of the departure with some delay, hence a wait and not a direct
        // comparison.
        QTRY_COMPARE_WITH_TIMEOUT(studentsTeacher(), QString(), 10000);
        {
            // A student joins under the id the teacher has given up. The room accepts the join,
            // but the platform must not present that participant as the teacher, so the id alone
            // proves nothing.
            RoomClient taker(server, student);
            QVERIFY(taker.open());
            QCOMPARE(taker.ask({{"request", "join"}, {"ptype", "publisher"}, {"room", "class-3101"},
                                {"id", teacherId}, {"token", student}})
                         .value("videoroom")
                         .toString(),
                     QString("joined"));
            QCOMPARE(studentsTeacher(), QString());
        }
        // Who waits: to the signed-in teacher only; one in the room who does not send.
        QCOMPARE(get(lp.apiBaseUrl() + "call/waiting?classId=3101", 5000).status, 401);
        // The default of -1 keeps an answer without a count from passing for an empty room.
        auto waiting = [&] { return infoOf(lp.apiBaseUrl() + "call/waiting?classId=3101").value("waiting").toInt(-1); };
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 30000); // the entries above are gone
        {
            RoomClient waiter(server, student);
            QVERIFY(waiter.open());
            QCOMPARE(waiter.ask({{"request", "join"}, {"ptype", "publisher"}, {"room", "class-3101"}, {"display", "w"},
                                 {"id", "student_w-0123456789"}, {"token", student}})
                         .value("videoroom")
                         .toString(),
                     QString("joined"));
            // The client has joined but publishes nothing, and that is what counts as waiting.
            QTRY_COMPARE_WITH_TIMEOUT(waiting(), 1, 10000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 30000);

        // A token of another class is no way in either.
        RoomClient other(server, otherStudent);
        QVERIFY(other.open());
        QCOMPARE(other.ask({{"request", "join"}, {"ptype", "publisher"}, {"room", "class-3101"}, {"token", otherStudent}})
                     .value("error_code")
                     .toInt(),
                 433);

        const QFileInfo folder(dir.filePath("janus"));
        // Qt's permission flags use one hexadecimal digit per class of user: 0x0070 is the group,
        // 0x0007 everyone else. A folder with mode 0700 has neither, so the result is 0.
        QCOMPARE(int(folder.permissions() & 0x0077), 0); // nothing for group and others
        // The configuration files are checked one by one, so their own modes have to be tight as
        // well and do not lean on the folder's.
        for (const QFileInfo &file : QDir(folder.filePath()).entryInfoList(QStringList{"*.jcfg"}, QDir::Files)) {
            QVERIFY2((file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther)) == 0,
                     qPrintable(file.fileName()));
        }
    }

    void sharePageOffersItsPicture()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        WebFixture web;
        QString fileName;
        // The name is all the test needs; cancelling keeps the picture from being written to disk.
        QObject::connect(&web.profile, &QWebEngineProfile::downloadRequested, [&](QWebEngineDownloadItem *item) {
            fileName = item->downloadFileName();
            item->cancel();
        });
        QVERIFY(web.load(lp.teacherWebBase() + "liveShare?id=3201&course_type=2"));
        // The link shown is the complete address of this page, route and parameters included.
        QCOMPARE(web.js("document.getElementById('shareLink').value").toString(),
                 lp.teacherWebBase() + "liveShare?id=3201&course_type=2");
        web.js("document.getElementById('downloadButton').click()");
        QTRY_COMPARE_WITH_TIMEOUT(fileName, QStringLiteral("share.png"), kPageMs);
    }

    // The page asks for the camera and the microphone; what the program
    // grants or denies shows on the page.
    void deviceCheckPageAsksForCameraAndMicrophone_data()
    {
        QTest::addColumn<bool>("grant");
        QTest::newRow("granted") << true;
        QTest::newRow("denied") << false;
    }

    void deviceCheckPageAsksForCameraAndMicrophone()
    {
        QFETCH(bool, grant);
        LocalPlatform lp;
        QVERIFY(lp.start());
        WebFixture web;
        // A set, because the page may ask more than once for the same device; it is kept as int, a
        // type that QSet can hash.
        QSet<int> asked;
        QObject::connect(web.page, &QWebEnginePage::featurePermissionRequested,
                         [&](const QUrl &origin, QWebEnginePage::Feature feature) {
                             asked.insert(int(feature));
                             web.page->setFeaturePermission(origin, feature,
                                                            grant ? QWebEnginePage::PermissionGrantedByUser
                                                                  : QWebEnginePage::PermissionDeniedByUser);
                         });
        QVERIFY(web.load(lp.teacherWebBase() + "testingDevice"));
        // NotAllowedError is the standard name of the exception a page gets when access to a
        // device is refused.
        const QString result = grant ? "ok" : "NotAllowedError";
        QTRY_VERIFY_WITH_TIMEOUT(pageLog(lp).contains("page=testingDevice&event=media&kind=video&result=" + result), kPageMs);
        QTRY_VERIFY_WITH_TIMEOUT(pageLog(lp).contains("page=testingDevice&event=media&kind=audio&result=" + result), kPageMs);
        // Exactly these two features: the page has to ask for each device separately. One combined
        // request would show up as a different feature and fail.
        QCOMPARE(asked, QSet<int>({QWebEnginePage::MediaVideoCapture, QWebEnginePage::MediaAudioCapture}));
    }

    void deviceCheckPageReportsCompletion()
    {
        LocalPlatform lp;
        QVERIFY(lp.start());
        // Makes the page report completion without anyone pressing a button, so it has to be set
        // before loading.
        QVERIFY(lp.setSwitch("autoDeviceCheck", true));
        DeviceBridge bridge;
        WebFixture web(&bridge, "deviceCheckWindow");
        QVERIFY(web.load(lp.teacherWebBase() + "testingDevice"));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count, 1, kPageMs);
        QTRY_VERIFY_WITH_TIMEOUT(pageLog(lp).contains("page=testingDevice&event=accepted"), kPageMs);
    }
};

int main(int argc, char **argv)
{
    reserveEnvironment();
    // A value set by the caller wins. Chromium's sandbox often cannot start as root or inside a
    // container, where tests tend to run.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Without an X display, Qt draws into memory and Qt Quick renders in software, so the views
    // also work on a machine without a screen.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
    }
    // Stand-in camera and microphone, so that the device check has devices to ask for.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Appended after a space, so that flags from the caller's environment stay in effect.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags.isEmpty() ? flags : flags + ' ') + "--use-fake-device-for-media-stream");
    // QtWebEngine needs shared OpenGL contexts, and the attribute only works if it is set before
    // the application object is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestLocalPlatform test;
    // Passing the arguments on lets single tests be selected by name on the command line; the
    // result is the number of failures.
    return QTest::qExec(&test, argc, argv);
}

#include "test_localplatform.moc"
