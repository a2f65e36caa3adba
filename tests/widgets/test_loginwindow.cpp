#include <QtTest>

#include "LocalPlatform.h"
#include "PageScript.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/Settings.h"
#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "tools/ChatWindow.h"
#include "tools/LoginWindow.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <memory>

namespace {

template<typename T> int topLevelCount()
{
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<T *>(w))
            ++n;
    return n;
}

// An HTTP service that takes requests and answers only when told to.
class HoldingServer : public QObject {
public:
    QTcpServer server;
    QList<QTcpSocket *> sockets;
    QByteArray received;

    bool listen()
    {
        connect(&server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                sockets << s;
                connect(s, &QTcpSocket::readyRead, this, [this, s]() { received += s->readAll(); });
            }
        });
        return server.listen(QHostAddress::LocalHost, 0);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()); }
    void answerAll()
    {
        for (QTcpSocket *s : sockets) {
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            s->flush();
            s->disconnectFromHost();
        }
    }
};

} // namespace

// The sign-in window against the local teaching platform, its page driving
// the bridge by itself (automatic mode).
class TestLoginWindow : public QObject {
    Q_OBJECT

public:
    explicit TestLoginWindow(LocalPlatform &platform) : platform(platform) {}

private:
    LocalPlatform &platform;
    QPointer<LoginWindow> login;

    QStringList loginLoadEvents() const
    {
        QStringList events;
        for (const QString &line : platform.requests())
            if (line.contains(QLatin1String("/__pagelog?")) && line.contains(QLatin1String("page=login")) &&
                line.contains(QLatin1String("event=load")))
                events << line;
        return events;
    }

    int countRequests(const QString &part) const
    {
        if (qEnvironmentVariableIsSet("ZENTA_TEST_DUMP"))
            qDebug() << platform.requests();
        int n = 0;
        for (const QString &line : platform.requests())
            n += line.contains(part) ? 1 : 0;
        return n;
    }

    LoginWindow *openLogin()
    {
        return showLoginWindow();
    }

private slots:
    void signInPageDrivesTheProgram()
    {
        login = openLogin();
        QCOMPARE(login->minimumSize(), QSize(860, 600));
        QVERIFY(login->pinButton->isHidden());
        QVERIFY(login->findChild<QPushButton *>(QStringLiteral("homePageButton")));

        // The page signs in, opens the chat twice and enters the first class.
        QTRY_VERIFY_WITH_TIMEOUT(LiveWindow::open(), 30000);
        QPointer<LiveWindow> classWindow = LiveWindow::open();
        QCOMPARE(classWindow->className, QStringLiteral("初二数学·一次函数"));
        QCOMPARE(classWindow->classStartText,
                 QDateTime::fromSecsSinceEpoch(1797332400, Qt::LocalTime).toString("yyyy-MM-dd hh:mm"));
        QCOMPARE(classWindow->classId, 3101);
        QCOMPARE(classWindow->openClass, false);
        QVERIFY(classWindow->startedUp());
        QVERIFY(classWindow->isVisible());
        QVERIFY(!login->isVisible());
        // The class window asked for the push address of this class and user.
        QVERIFY(countRequests(QStringLiteral("GET /getRoomMsg?uid=10086&schedule_id=3101")) == 1);
        QVERIFY(classWindow->streamService);

        QCOMPARE(login->size(), QSize(1024, 680));
        QCOMPARE(login->jiGouId, 2001);
        QCOMPARE(login->userId, 10086);

        // Two openChatWindow calls, one chat window, retargeted in place and
        // then handed over to the class window, which switches it to its class.
        QTRY_COMPARE(countRequests(QStringLiteral("slot=openChatWindow")), 2);
        QVERIFY(login->chatWindow);
        QCOMPARE(topLevelCount<ChatWindow>(), 1);
        ChatWindow *chat = login->chatWindow;
        QCOMPARE(chat->classId(), 3101);
        QCOMPARE(chat->isOpenClass(), false);
        QCOMPARE(chat->property("createdByLoginWindow").toBool(), true);
        QCOMPARE(chat->size(), QSize(300, 600));
        const QRect area = chat->screen()->availableGeometry();
        QCOMPARE(chat->pos(), QPoint(area.right() - 300 - 2, area.bottom() - 600 - 2));
        QTRY_VERIFY2_WITH_TIMEOUT(chat->page->url().toString().endsWith(QStringLiteral("charRoom?correlation_id=3101&switchMenu=7")), qPrintable(chat->page->url().toString()), 10000);

        // The institution id sent the machine report, before the user id was known.
        QTRY_VERIFY_WITH_TIMEOUT(!platform.reports().isEmpty(), 10000);
        const QJsonObject report = QJsonDocument::fromJson(platform.reports().first()).object();
        QCOMPARE(report.value(QStringLiteral("jid")).toString(), QStringLiteral("2001"));
        QCOMPARE(report.value(QStringLiteral("uid")).toString(), QStringLiteral("-1"));
        QCOMPARE(report.value(QStringLiteral("type")).toString(), QStringLiteral("1"));
        QCOMPARE(report.value(QStringLiteral("stream_id")).toString(), QString());

        // The page asking again while the class window is open builds no second one.
        auto *bridge = login->findChild<LoginWindowDelegate *>();
        QVERIFY(bridge);
        QMetaObject::invokeMethod(bridge, "openLiveWindow", Q_ARG(QString, QStringLiteral("初二物理·浮力")),
                                  Q_ARG(qlonglong, 1797420600), Q_ARG(QJsonValue, QJsonValue(3102)), Q_ARG(bool, false));
        QCOMPARE(LiveWindow::open(), classWindow.data());
        QCOMPARE(topLevelCount<LiveWindow>(), 1);

        // Closing the class window brings the sign-in window back; the chat
        // window handed over to the class closes with it.
        classWindow->close();
        QTRY_VERIFY_WITH_TIMEOUT(classWindow.isNull(), 10000);
        QVERIFY(!LiveWindow::open());
        QTRY_VERIFY(login->isVisible());
        QTRY_VERIFY(!login->chatWindow);
    }

    void closingClearsTheReportLog()
    {
        QVERIFY(login);
        QVERIFY(platform.setSwitch(QStringLiteral("auto"), false));
        QStringList loads = loginLoadEvents();
        QCOMPARE(loads.size(), 1);
        QVERIFY(loads.at(0).contains(QLatin1String("zt_reportLog=absent")));

        // The page keeps its report log between loads...
        QSignalSpy loaded(login.data(), &BaseWebpage::loadFinished);
        login->webView->reload();
        QTRY_VERIFY_WITH_TIMEOUT(loaded.count() >= 1, 15000);
        QTRY_COMPARE(loginLoadEvents().size(), 2);
        QVERIFY(loginLoadEvents().at(1).contains(QLatin1String("zt_reportLog=present")));

        // ...and closing the window removes it, then closes (with the chat window).
        login->openChatWindow(3101);
        QPointer<ChatWindow> chat = login->chatWindow;
        QVERIFY(chat);
        QElapsedTimer timer;
        timer.start();
        login->close();
        QVERIFY(login); // waits for the page first
        QTRY_VERIFY_WITH_TIMEOUT(login.isNull(), LoginWindow::closeScriptTimeoutMs + 20000);
        // Closed on the page's answer, not at the end of the wait.
        const qint64 closedAfter = timer.elapsed();
        QTRY_VERIFY(chat.isNull());

        login = openLogin();
        QTRY_COMPARE_WITH_TIMEOUT(loginLoadEvents().size(), 3, 15000);
        QVERIFY(loginLoadEvents().at(2).contains(QLatin1String("zt_reportLog=absent")));
        QVERIFY(closedAfter < LoginWindow::closeScriptTimeoutMs);
    }

    void chatWindowIsReopenedAfterClose()
    {
        if (!login) { // run on its own
            QVERIFY(platform.setSwitch(QStringLiteral("auto"), false));
            login = openLogin();
        }
        login->openChatWindow(3102);
        QPointer<ChatWindow> chat = login->chatWindow;
        QVERIFY(chat && chat->isVisible());
        QCOMPARE(chat->classId(), 3102);

        login->openChatWindow(3201);
        QCOMPARE(login->chatWindow.data(), chat.data());
        QCOMPARE(chat->classId(), 3201);
        QTRY_VERIFY2_WITH_TIMEOUT(
            chat->page->url().toString().endsWith(QStringLiteral("OpenClass_openClassLive/3201?switchMenu=7")),
            qPrintable(chat->page->url().toString()), 15000);

        chat->close();
        QTRY_VERIFY(chat.isNull());
        QVERIFY(!login->chatWindow);
        login->openChatWindow(3201);
        QVERIFY(login->chatWindow);
        QCOMPARE(topLevelCount<ChatWindow>(), 1);
        const QRect area = login->chatWindow->screen()->availableGeometry();
        QCOMPARE(login->chatWindow->pos(), QPoint(area.right() - 300 - 2, area.bottom() - 600 - 2));
        login->chatWindow->close();
    }

    // Class ids from the page that name no class are refused with the
    // class-opening message; none becomes another class.
    void classIdsThatAreNotClasses_data()
    {
        QTest::addColumn<QString>("value"); // as the page's script writes it
        QTest::addColumn<QString>("shown");
        QTest::newRow("trailing letter") << "'3101x'" << "\"3101x\"";
        QTest::newRow("2^40+5") << "1099511627781" << "1099511627781";
        QTest::newRow("zero") << "0" << "0";
        QTest::newRow("negative") << "-3101" << "-3101";
        QTest::newRow("fraction") << "3101.5" << "3101.5";
        QTest::newRow("empty text") << "''" << "\"\"";
        QTest::newRow("null") << "null" << "null";
    }

    void classIdsThatAreNotClasses()
    {
        QFETCH(QString, value);
        QFETCH(QString, shown);
        if (!login) {
            QVERIFY(platform.setSwitch(QStringLiteral("auto"), false));
            login = openLogin();
        }
        if (login->chatWindow)
            login->chatWindow->close();
        QTRY_VERIFY(!login->chatWindow);
        const int classRequests = countRequests("GET /getRoomMsg");
        // The page's bridge object, reached as the page reaches it.
        const QString script = QStringLiteral(
                                   "new QWebChannel(qt.webChannelTransport, function (ch) {"
                                   "  ch.objects.loginWindow.openChatWindow(%1);"
                                   "  ch.objects.loginWindow.openLiveWindow('初二数学·一次函数', 1797332400, %1, false,"
                                   "    function () { document.title = 'called'; });"
                                   "}); true")
                                   .arg(value);
        QTRY_VERIFY_WITH_TIMEOUT(evalJs(login->page, "typeof QWebChannel === 'function'").toBool(), 15000);
        evalJs(login->page, "document.title = ''; true");
        QVERIFY(evalJs(login->page, script).toBool());
        QTRY_COMPARE_WITH_TIMEOUT(evalJs(login->page, "document.title").toString(), QString("called"), 10000);
        auto *box = login->findChild<QMessageBox *>("classWindowErrorBox");
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("无法打开课堂：课堂编号无效（%1）").arg(shown));
        delete box;
        QVERIFY(!LiveWindow::open());
        QCOMPARE(topLevelCount<LiveWindow>(), 0);
        QVERIFY(!login->chatWindow);
        QCOMPARE(countRequests("GET /getRoomMsg"), classRequests);
    }

    void resizeFilterKeepsItsStateInTheApplication()
    {
        // The application installs the edge-resize filter; its cursor state
        // is the application's flag.
        BaseWindow window;
        window.setGeometry(200, 200, 400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QWidget *body = window.centralWidget();
        const QPoint edge(window.frameGeometry().left() + 2, window.frameGeometry().center().y());
        QMouseEvent move(QEvent::MouseMove, body->mapFromGlobal(edge), edge, Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(body, &move);
        QVERIFY(zentaApp()->overrideCursorActive);
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::SizeHorCursor);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&window, &leave);
        QVERIFY(!zentaApp()->overrideCursorActive);
        QVERIFY(!QApplication::overrideCursor());
    }

    void chatPageResizesItsWindow()
    {
        // The page's own resizeBy goes through the bridge; the minimum size holds.
        ChatWindow chat(3102, 7, false);
        QCOMPARE(chat.size(), QSize(300, 674));
        chat.show();
        QSignalSpy loaded(&chat, &BaseWebpage::loadFinished);
        QTRY_VERIFY_WITH_TIMEOUT(loaded.count() >= 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(evalJs(chat.page, QStringLiteral("!!window.qtsideSelf")).toBool(), 10000);
        chat.page->runJavaScript(QStringLiteral("window.resizeBy(0, -500);"));
        QTRY_COMPARE(chat.size(), QSize(300, 270));
        chat.page->runJavaScript(QStringLiteral("window.resizeBy(20, 100);"));
        QTRY_COMPARE(chat.size(), QSize(320, 370));
    }

    void chatUrls()
    {
        const QString base = teacherWebBase();
        QCOMPARE(ChatWindow::chatUrl(85, 7, false), base + QStringLiteral("charRoom?correlation_id=85&switchMenu=7"));
        QCOMPARE(ChatWindow::chatUrl(85, 7, true), base + QStringLiteral("OpenClass_openClassLive/85?switchMenu=7"));
    }

    void reportRunsOffTheGuiThread()
    {
        QVERIFY(login);
        HoldingServer service;
        QVERIFY(service.listen());
        const QByteArray realBase = qgetenv("ZENTA_API_BASE_URL");
        qputenv("ZENTA_API_BASE_URL", service.baseUrl().toUtf8());

        // The service does not answer: the call still returns at once and the
        // GUI thread keeps serving the page.
        QElapsedTimer timer;
        timer.start();
        login->setJiGouId(77);
        QVERIFY(timer.elapsed() < 500);
        QCOMPARE(login->jiGouId, 77);
        QTRY_VERIFY_WITH_TIMEOUT(service.received.contains("POST /log/update"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(service.received.contains("\"jid\": \"77\""), 5000);
        service.answerAll();
        qputenv("ZENTA_API_BASE_URL", realBase);
        QTest::qWait(200);
    }

    void cleanupTestCase()
    {
        // Pages go before the application's web profile.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<BaseWindow *>(w))
                delete w;
    }

    // A page that a loaded machine holds up for seconds still has its report
    // log removed before the window closes.
    void slowPageStillClearsTheReportLog()
    {
        QVERIFY(login);
        const int loads = loginLoadEvents().size();
        QVERIFY(loads >= 1);
        login->page->runJavaScript(QStringLiteral(
            "setTimeout(function () { var t = Date.now(); while (Date.now() - t < 3000) {} }, 0);"));
        QTest::qWait(300);
        login->close();
        QTRY_VERIFY_WITH_TIMEOUT(login.isNull(), LoginWindow::closeScriptTimeoutMs + 20000);
        login = openLogin();
        QTRY_COMPARE_WITH_TIMEOUT(loginLoadEvents().size(), loads + 1, 15000);
        QVERIFY2(loginLoadEvents().at(loads).contains(QLatin1String("zt_reportLog=absent")),
                 qPrintable(loginLoadEvents().at(loads)));
    }

    // A page stuck in a script never answers the removal script: the window
    // still closes within its bounds, and the report log is gone all the same.
    void closeCompletesWhenThePageNeverAnswers()
    {
        QVERIFY(login);
        QVERIFY(loginLoadEvents().size() >= 3); // the page is up

        // The loop runs as this script, so it comes before the removal script
        // however late the page gets to it (a timer could fire after it).
        login->page->runJavaScript(QStringLiteral("for (;;) {}"));
        login->close();
        QTRY_VERIFY_WITH_TIMEOUT(login.isNull(), 2 * LoginWindow::closeScriptTimeoutMs + 20000);

        const int loads = loginLoadEvents().size();
        login = openLogin();
        QTRY_COMPARE_WITH_TIMEOUT(loginLoadEvents().size(), loads + 1, 15000);
        QVERIFY2(loginLoadEvents().at(loads).contains(QLatin1String("zt_reportLog=absent")),
                 qPrintable(loginLoadEvents().at(loads)));
    }
};

int main(int argc, char **argv)
{
    studiotest::prepareStudioProcess();

    // A fresh configuration and web profile for this run.
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());

    LocalPlatform platform(studiotest::autoSignIn());
    if (!studiotest::startPlatform(platform))
        return 1;
    return studiotest::runInStudio<TestLoginWindow>(argc, argv, platform);
}

#include "test_loginwindow.moc"
