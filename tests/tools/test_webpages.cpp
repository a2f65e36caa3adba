/*
 * Drives the program's real windows with web pages in them through Qt Test and checks what each
 * page did, either by running script in it or by looking for entries in the local platform's
 * request log. The first class is opened once before the tests, and its login and class windows
 * are shared by the test functions, which click the class window's buttons to bring up the side
 * windows. Because that state is shared, a test has to leave the class window open and its changed
 * fields restored. The last test replaces the class with another one, so the order of the slots
 * matters. The main function sets up a temporary home and two platforms before the tests start.
 */
#include <QtTest>

#include "BigAnswerServer.h"
#include "BrowserSpy.h"
#include "LocalPlatform.h"
#include "PageScript.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestCamera.h"
#include "TestProcess.h"
#include "app/Settings.h"
#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "app/WebBridge.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "tools/ChatWindow.h"
#include "tools/DeviceCheckWindow.h"
#include "tools/DocumentWindow.h"
#include "tools/LiveBar.h"
#include "tools/ShareWindow.h"
#include "widgets/BaseMenu.h"
#include "tools/LoginWindow.h"

// Lets the enum travel in a QVariant, which the data table of shareImageOverItsBound needs for its
// column and for QFETCH.
Q_DECLARE_METATYPE(BigAnswerServer::Kind)

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QToolButton>
#include <QWebChannel>
#include <QWebEngineDownloadItem>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace {

// Counts hidden windows too, so comparing the size with 1 after a second click also catches a
// duplicate that was made but not shown. The type needs its own Q_OBJECT for the cast to tell it
// apart from its base class.
template<typename T> QList<T *> topLevels()
{
    QList<T *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *t = qobject_cast<T *>(w))
            found << t;
    return found;
}

// Answers the next file dialogs: notes what each offered, then saves to the
// given path (or cancels when it is empty).
class FileDialogAnswer : public QObject {
public:
    QStringList offered;
    // Read when a dialog is found, not when this object is made, so a test can cancel one dialog
    // and then set a path for the next.
    QString answer;

    FileDialogAnswer()
    {
        // A modal dialog holds up the code that opened it but still runs an event loop, so a timer
        // can reach in and answer it. Ticks that find no visible file dialog do nothing.
        connect(&timer, &QTimer::timeout, this, [this]() {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            // value(0) gives an empty string when nothing is selected, where an index would
            // assert.
            offered << dialog->selectedFiles().value(0);
            if (answer.isEmpty()) {
                dialog->reject();
            } else {
                // This is the object name Qt gives the name field in its own widget-based dialog,
                // so the lookup depends on that dialog being used rather than the desktop's.
                auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                if (!name)
                    return;
                name->setText(answer);
                // QFileDialog makes accept() protected while QDialog has it public. The call is
                // virtual, so the file dialog's own version still runs.
                static_cast<QDialog *>(dialog)->accept();
            }
        });
        timer.start(50);
    }

private:
    QTimer timer;
};

// The texts of the toasts up now.
QStringList toastTexts()
{
    // A toast is recognised by the object name "window" on the top-level widget and a child label
    // named "label"; hidden toasts are passed over.
    QStringList texts;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "window" && w->isVisible())
            if (auto *label = w->findChild<QLabel *>("label"))
                texts << label->text();
    return texts;
}

// Weighted brightness from 0 to 255 in whole numbers. The weights add up to 1000, so white gives
// 255, and pure red gives 255 * 299 / 1000 = 76.
int luminance(QRgb c)
{
    return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000;
}

} // namespace

// The class's web pages in their real windows, opened from the class window
// against the local platform; what the pages did is read from the platform's
// request log. A second platform on another port is a site of another origin.
class TestWebPages : public QObject {
    Q_OBJECT

public:
    // Both platforms are held by reference and must outlive the test object.
    TestWebPages(LocalPlatform &platform, LocalPlatform &foreign, const QString &home)
        : platform(platform), foreign(foreign), home(home)
    {
    }

private:
    LocalPlatform &platform;
    LocalPlatform &foreign;
    const QString home;
    // Guarded pointers, filled by initTestCase. They turn null when the windows are deleted, which
    // is how init() and the last test notice that a window has gone.
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;

    // Matches a whole log entry, not a part of it, so the event text must list its parameters in
    // the order the page sends them. Entries are not cleared here: one left by an earlier test
    // satisfies the check as well.
    static bool logged(const LocalPlatform &p, const QString &event)
    {
        return p.requests().contains(QStringLiteral("GET /__pagelog?") + event);
    }

    // The page notes the state of a bridge object in an attribute of its root element. The name is
    // lowered first, so "deviceCheckWindow" is read from data-bridge-devicecheckwindow.
    static bool bridgeState(QWebEnginePage *page, const char *name, const char *state)
    {
        return evalJs(page, QStringLiteral("document.documentElement.getAttribute('data-bridge-%1')")
                                .arg(QString::fromLatin1(name).toLower()))
                   .toString() == QLatin1String(state);
    }

    // This is the button on the live bar, a different one from window->chatButton. The chat test
    // clicks both and reads the checked state from this one.
    QToolButton *barChatButton() const { return window->liveBar->chatButton; }

    // Centred on the class window (which fits the screen here).
    void verifyCentredOnClassWindow(QWidget *side)
    {
        // Measures with the frames included. Two pixels in total are allowed for rounding when a
        // size is odd: an offset of 1,1 passes and 2,1 fails.
        const QPoint offset = side->frameGeometry().center() - window->frameGeometry().center();
        QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QString("off by %1,%2").arg(offset.x()).arg(offset.y())));
    }

    // A failing check returns from this helper alone; the test is marked as failed, but its caller
    // carries on with the next line.
    static void verifyToolPage(BaseWebpage *page, QSize size, bool fixed)
    {
        QCOMPARE(page->size(), size);
        QCOMPARE(page->windowModality(), Qt::WindowModal);
        QCOMPARE(page->resizeable(), !fixed);
        // isHidden() tells whether the button itself was hidden, whatever its parents' state, so
        // the answer does not depend on the window being on screen yet.
        QVERIFY(page->pinButton->isHidden());
        QVERIFY(page->minimizeButton->isHidden());
        QVERIFY(page->maximizeButton->isHidden());
        QVERIFY(!page->closeButton->isHidden());
        QCOMPARE(page->page->profile(), zentaApp()->webProfile);
    }

private slots:
    void initTestCase()
    {
        // The helper returns an error text, empty on success, so a failure prints its reason. It
        // also fills in the login and class windows.
        QCOMPARE(studiotest::openFirstClass(login, window, &platform), QString());
        QTRY_VERIFY(login->chatWindow);
    }

    // Runs before each test function and each data row. When it fails, Qt Test skips that
    // function, so nothing goes on to use a null class window.
    void init()
    {
        QVERIFY2(window, "the class window is gone");
    }

    // The title bar's texts stand out from the bar behind them.
    void titleBarButtonsAreReadable()
    {
        const QImage bar = window->titleBar->grab().toImage();
        // A pixel near the corner stands for the bar's background.
        const int background = luminance(bar.pixel(2, 2));
        for (QToolButton *button : {window->deviceCheckButton, window->shareButton}) {
            // The button as drawn over the bar.
            const QImage image =
                bar.copy(QRect(button->mapTo(window->titleBar, QPoint(0, 0)), button->size()));
            // Keeps the largest difference from the background, since most of a button's pixels
            // may be background themselves. Against a background of 40, text at 230 gives 190 and
            // passes; text at 150 gives 110 and fails.
            int contrast = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    contrast = qMax(contrast, qAbs(luminance(image.pixel(x, y)) - background));
            QVERIFY2(contrast > 150, qPrintable(QString("%1: %2").arg(button->text()).arg(contrast)));
        }
    }

    // The title-bar menu's help entry hands the platform's help page to the
    // system browser: a guide in Chinese to the class, sharing, the call and
    // where recordings go.
    void helpOpensThePlatformsGuide()
    {
        BrowserSpy browser;
        // Checked before at(1), which needs a second entry to exist.
        QCOMPARE(window->titleBarMenu->actions().size(), 2);
        QAction *help = window->titleBarMenu->actions().at(1);
        QCOMPARE(help->text(), localeQText("LiveWindow.MainMenu.Help"));
        help->trigger();
        QCOMPARE(browser.opened.size(), 1);
        QCOMPARE(browser.opened.first(), QUrl(platform.apiBaseUrl() + "help"));

        QWebEnginePage page;
        // Made before load() so that the finished signal cannot be missed. Its one argument tells
        // whether the load succeeded.
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.load(browser.opened.first());
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 15000);
        QVERIFY(loaded.first().first().toBool());
        QCOMPARE(page.title(), QStringLiteral("Zenta 直播助手 使用帮助"));
        const QString text = evalJs(&page, "document.body.innerText").toString();
        for (const QString &topic : {QStringLiteral("进入课堂"), QStringLiteral("开始直播"), QStringLiteral("共享"),
                                     QStringLiteral("连麦"), QStringLiteral("录制文件夹")})
            QVERIFY2(text.contains(topic), qPrintable(topic));
        QVERIFY(platform.requests().contains("GET /help"));
    }

    // The class chat: opened by the chat button without the class list, at
    // the bottom right, reused when minimised, resized by its page.
    void chatButtonOpensTheClassChat()
    {
        QPointer<ChatWindow> previous = login->chatWindow;
        // Starts from no chat at all, so that the click below has to create one. The guarded
        // pointer turns null only on real deletion, which may come with later events, hence the
        // wait.
        previous->close();
        QTRY_VERIFY(!previous);
        QVERIFY(!barChatButton()->isChecked());

        window->chatButton->click();
        QPointer<ChatWindow> chat = login->chatWindow;
        QVERIFY(chat);
        QCOMPARE(topLevels<ChatWindow>().size(), 1);
        QVERIFY(barChatButton()->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(chat->page->url(), QUrl(teacherWebBase() + "charRoom?correlation_id=3101&switchMenu=7"), 15000);
        const QRect area = chat->screen()->availableGeometry();
        // The window is 300 by 674 and keeps 2 pixels from the edges. QRect's right() and bottom()
        // are the last pixel inside, so an area of 1920 by 1080 at the origin gives 1919 - 302 =
        // 1617 and 1079 - 676 = 403.
        QCOMPARE(chat->pos(), QPoint(area.right() - 300 - 2, area.bottom() - 674 - 2));
        QTRY_VERIFY_WITH_TIMEOUT(logged(platform, "page=chat&event=load&id=3101&openClass=0&switchMenu=7"), 15000);

        // The page's collapse button resizes the window through the bridge.
        QTRY_VERIFY_WITH_TIMEOUT(evalJs(chat->page, "!!window.qtsideSelf").toBool(), 10000);
        // The closing "true" gives the script a plain value to return. The click goes from the
        // page to the bridge and back to the window, so the new size is waited for.
        evalJs(chat->page, "document.getElementById('collapseButton').click(); true");
        QTRY_COMPARE(chat->size(), QSize(300, 374));
        QTRY_VERIFY(logged(platform, "page=chat&event=resize&collapsed=1"));
        evalJs(chat->page, "document.getElementById('collapseButton').click(); true");
        QTRY_COMPARE(chat->size(), QSize(300, 674));

        // Minimised, the live bar's button brings the same window back.
        chat->setWindowState(chat->windowState() | Qt::WindowMinimized);
        QVERIFY(chat->isMinimized());
        barChatButton()->click();
        QVERIFY(!chat->isMinimized());
        QCOMPARE(login->chatWindow.data(), chat.data());
        QCOMPARE(topLevels<ChatWindow>().size(), 1);
        QVERIFY(barChatButton()->isChecked());

        chat->close();
        QTRY_VERIFY(!chat);
        QVERIFY(!barChatButton()->isChecked());
    }

    // The device check: the class's cameras are released for it, its page
    // gets the camera and microphone, reports completion through its bridge,
    // the window closes before it tells, and the cameras come back.
    void deviceCheckPage()
    {
        LibobsLog log;
        // Installed before the camera is created, so that its first activation is already counted.
        log.install();
        OBSScene scene = window->activeScene(false);
        TestCamera camera(scene, QStringLiteral("课堂摄像头"), log);
        QTRY_COMPARE_WITH_TIMEOUT(camera.activations(), 1, 5000);

        window->deviceCheckButton->click();
        QTRY_COMPARE(camera.releases(), 1);
        QPointer<DeviceCheckWindow> check = window->deviceCheckWindow;
        QVERIFY(check);
        QCOMPARE(check->parentWidget(), window.data());
        verifyToolPage(check, QSize(700, 492), true);
        QTRY_COMPARE_WITH_TIMEOUT(check->page->url(), QUrl(teacherWebBase() + "testingDevice"), 15000);
        // The position is compared only after the window is really on screen, when its frame
        // geometry has settled.
        QVERIFY(QTest::qWaitForWindowExposed(check));
        verifyCentredOnClassWindow(check);

        // A second click brings back the same window.
        window->deviceCheckButton->click();
        QCOMPARE(window->deviceCheckWindow.data(), check.data());
        QCOMPARE(topLevels<DeviceCheckWindow>().size(), 1);

        QTRY_VERIFY_WITH_TIMEOUT(logged(platform, "page=testingDevice&event=media&kind=video&result=ok"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(logged(platform, "page=testingDevice&event=media&kind=audio&result=ok"), 5000);
        // The bridge must be connected before the page's done button is clicked, as completion is
        // reported through it.
        QTRY_VERIFY(bridgeState(check->page, "deviceCheckWindow", "connected"));

        bool closedFirst = false;
        // The slot runs during the signal itself and records whether the window was already hidden
        // at that moment. Looking at the window after the wait could not show which came first.
        connect(check, &DeviceCheckWindow::accepted, this, [&closedFirst, check]() { closedFirst = !check->isVisible(); });
        QSignalSpy accepted(check, &DeviceCheckWindow::accepted);
        evalJs(check->page, "document.getElementById('doneButton').click(); true");
        QTRY_COMPARE(accepted.count(), 1);
        QVERIFY(closedFirst);
        QTRY_VERIFY(logged(platform, "page=testingDevice&event=accepted"));
        QTRY_VERIFY(!check);
        // Its bridge object left the channel with it.
        QVERIFY(!zentaApp()->webChannel->registeredObjects().contains("deviceCheckWindow"));
        // The second activation with the release count still at 1 shows that the camera came back
        // once and was not let go again.
        QTRY_COMPARE_WITH_TIMEOUT(camera.activations(), 2, 5000);
        QCOMPARE(camera.releases(), 1);
        // Takes the camera out of the shared scene, so later tests do not start with it.
        obs_sceneitem_remove(obs_scene_find_source(scene, "课堂摄像头"));
    }

    // A page of another site in the same window reaches no bridge object and
    // gets neither camera nor microphone.
    void anotherOriginGetsNeitherBridgeNorDevices()
    {
        DeviceCheckWindow check(foreign.teacherWebBase() + "testingDevice", window);
        check.show();
        // NotAllowedError is the name browsers give to a refused camera or microphone request, so
        // the refusal is seen from the page's side.
        QTRY_VERIFY_WITH_TIMEOUT(logged(foreign, "page=testingDevice&event=media&kind=video&result=NotAllowedError"),
                                 15000);
        QTRY_VERIFY(logged(foreign, "page=testingDevice&event=media&kind=audio&result=NotAllowedError"));
        QTRY_VERIFY(bridgeState(check.page, "deviceCheckWindow", "missing"));
        // Qt puts qt.webChannelTransport into a page that has a web channel. The typeof test comes
        // first because naming an undeclared variable would throw.
        QVERIFY(evalJs(check.page, "typeof qt === 'undefined' || !qt.webChannelTransport").toBool());
        QVERIFY(!static_cast<ZentaWebPage *>(check.page)->bridgeAttached());
    }

    void devicePermissions_data()
    {
        QTest::addColumn<QString>("origin");
        // The feature is stored as a plain int, which QVariant knows without a metatype
        // declaration.
        QTest::addColumn<int>("feature");
        QTest::addColumn<bool>("granted");
        const QString own = QUrl(teacherWebBase()).adjusted(QUrl::RemovePath | QUrl::RemoveFragment).toString();
        const QString other = QUrl(foreign.teacherWebBase()).adjusted(QUrl::RemovePath | QUrl::RemoveFragment).toString();
        QTest::newRow("own site, microphone") << own << int(QWebEnginePage::MediaAudioCapture) << true;
        QTest::newRow("own site, camera") << own << int(QWebEnginePage::MediaVideoCapture) << true;
        QTest::newRow("own site, both") << own << int(QWebEnginePage::MediaAudioVideoCapture) << true;
        QTest::newRow("own site, notifications") << own << int(QWebEnginePage::Notifications) << false;
        QTest::newRow("own site, location") << own << int(QWebEnginePage::Geolocation) << false;
        QTest::newRow("own site, mouse lock") << own << int(QWebEnginePage::MouseLock) << false;
        QTest::newRow("own site, desktop capture") << own << int(QWebEnginePage::DesktopVideoCapture) << false;
        // Differs from the program's own site in the port alone, so it fails if only the host is
        // compared.
        QTest::newRow("other port, camera") << other << int(QWebEnginePage::MediaVideoCapture) << false;
        QTest::newRow("other host, camera")
            << QString(own).replace("127.0.0.1", "localhost") << int(QWebEnginePage::MediaVideoCapture) << false;
        QTest::newRow("file, camera") << "file:///tmp/x.html" << int(QWebEnginePage::MediaVideoCapture) << false;
    }

    void devicePermissions()
    {
        QFETCH(QString, origin);
        QFETCH(int, feature);
        QFETCH(bool, granted);
        QCOMPARE(DeviceCheckWindow::permits(QUrl(origin), feature), granted);
    }

    // A newer window that takes a bridge name keeps it when the older one goes.
    void bridgeNameStaysWithTheNewerWindow()
    {
        auto *older = new DeviceCheckWindow(teacherWebBase() + "testingDevice", window);
        auto *newer = new DeviceCheckWindow(teacherWebBase() + "testingDevice", window);
        // Both windows register under the same name, and the bridge's parent tells which of them
        // holds it. The older window is deleted first, as that is when an unconditional removal by
        // name would take the newer one's bridge away.
        QObject *newerBridge = zentaApp()->webChannel->registeredObjects().value("deviceCheckWindow");
        QVERIFY(newerBridge && newerBridge->parent() == newer);
        delete older;
        QCOMPARE(zentaApp()->webChannel->registeredObjects().value("deviceCheckWindow"), newerBridge);
        delete newer;
        QVERIFY(!zentaApp()->webChannel->registeredObjects().contains("deviceCheckWindow"));
    }

    // A share image larger than any picture is stopped at the bound, whether
    // it declares its size or not; nothing of it stays on disk.
    void shareImageOverItsBound_data()
    {
        QTest::addColumn<BigAnswerServer::Kind>("kind");
        QTest::newRow("declared 2 GB") << BigAnswerServer::Kind::Declared;
        QTest::newRow("endless") << BigAnswerServer::Kind::Endless;
    }

    void shareImageOverItsBound()
    {
        QFETCH(BigAnswerServer::Kind, kind);
        BigAnswerServer server(kind);
        QVERIFY(server.listen());
        window->shareButton->click();
        QPointer<ShareWindow> share = window->shareWindow;
        QVERIFY(share);
        // Failed checks return early, so the window is closed by a guard. The pointer is tested
        // because the window may already be gone by then.
        auto closeShare = qScopeGuard([&share]() {
            if (share)
                share->close();
        });
        QTRY_VERIFY_WITH_TIMEOUT(evalJs(share->page, "!!document.getElementById('downloadButton')").toBool(), 15000);

        FileDialogAnswer dialogs;
        const QString folder = home + "/big";
        QVERIFY(QDir().mkpath(folder));
        dialogs.answer = folder + "/share.png";
        const QString told = QStringLiteral("分享图保存失败：图片过大（超过 64 MB）");
        // Toasts left from earlier, such as the same message from the previous data row, are
        // closed first. Otherwise the wait for this message could be met by an old one.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "window")
                w->close();
        QTRY_VERIFY(!toastTexts().contains(told));
        // The link is clicked inside the share page, so the download belongs to this window; one
        // from another window's page would be ignored.
        evalJs(share->page, QStringLiteral("var a = document.createElement('a'); a.href = '%1share.png';"
                                           "document.body.appendChild(a); a.click(); true")
                                .arg(server.base()));
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().contains(told), 30000);
        QCOMPARE(dialogs.offered.size(), 1);
        // The download stops (the page's engine writes it to disk, so what
        // passes before the stop reaches it is no memory of the studio's).
        QTRY_VERIFY_WITH_TIMEOUT(server.idle(), 10000);
        qInfo("FIGURE share image, %s: %lld bytes sent", QTest::currentDataTag(), server.sentBytes());
        // Hidden files are listed too, so a partial file under a dotted name would be noticed.
        // Both data rows use this folder, so it also has to be empty for the next one.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList(), 5000);
    }

    // The share page: its image is saved where the teacher chooses, offered
    // on the desktop under the class's name made safe for a file name.
    void sharePageSavesItsImage()
    {
        const QString realName = window->className;
        // Contains three characters that file names cannot carry everywhere: a slash, a colon and
        // a question mark.
        window->className = QStringLiteral("初二/数学:一次函数?");
        auto restore = qScopeGuard([this, realName]() { window->className = realName; });

        window->shareButton->click();
        QPointer<ShareWindow> share = window->shareWindow;
        QVERIFY(share);
        QCOMPARE(share->parentWidget(), window.data());
        verifyToolPage(share, QSize(700, 492), true);
        QTRY_COMPARE_WITH_TIMEOUT(share->page->url(), QUrl(teacherWebBase() + "liveShare?id=3101&course_type=1"), 15000);
        QVERIFY(QTest::qWaitForWindowExposed(share));
        verifyCentredOnClassWindow(share);
        // click() acts on the button directly, so it works even though the modal share window
        // blocks the mouse and keyboard for the class window.
        window->shareButton->click();
        QCOMPARE(topLevels<ShareWindow>().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(evalJs(share->page, "!!document.getElementById('downloadButton')").toBool(), 15000);

        FileDialogAnswer dialogs;
        const QString target = home + "/chosen/share.png";
        QVERIFY(QDir().mkpath(home + "/chosen"));

        // Cancelled: nothing is written.
        evalJs(share->page, "document.getElementById('downloadButton').click(); true");
        QTRY_COMPARE(dialogs.offered.size(), 1);
        // Each of the three awkward characters has become an underscore, and the rest of the name
        // is kept.
        QCOMPARE(dialogs.offered[0], home + "/Desktop/初二_数学_一次函数_.png");
        QTRY_COMPARE(platform.requests().filter("page=liveShare&event=download&id=3101").size(), 1);

        // Chosen: the page's image lands there.
        dialogs.answer = target;
        evalJs(share->page, "document.getElementById('downloadButton').click(); true");
        QTRY_COMPARE(dialogs.offered.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target).size() > 0, 10000);
        QFile image(target);
        QVERIFY(image.open(QIODevice::ReadOnly));
        // These eight bytes are the fixed signature of a PNG file, so the check does not rely on
        // the file's extension.
        QCOMPARE(image.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
        QCOMPARE(QImage(target).size(), QSize(480, 270));
        QCOMPARE(QDir(home + "/chosen").entryList(QDir::Files).size(), 1);
        // The desktop was only offered as a place; neither the cancelled nor the redirected save
        // may leave a file there.
        QVERIFY(QDir(home + "/Desktop").entryList(QDir::Files).isEmpty());

        // A download of another window's page is not taken for the share image.
        QSignalSpy requested(zentaApp()->webProfile, &QWebEngineProfile::downloadRequested);
        ChatWindow *chat = nullptr;
        window->chatButton->click();
        chat = login->chatWindow;
        QVERIFY(chat);
        QTRY_VERIFY_WITH_TIMEOUT(evalJs(chat->page, "!!document.getElementById('chatInput')").toBool(), 15000);
        // A data address with a download name starts a download without needing a server.
        evalJs(chat->page, "var a = document.createElement('a'); a.href = 'data:text/plain,hello';"
                           "a.download = 'x.txt'; document.body.appendChild(a); a.click(); true");
        // The windows share one profile, so its signal fires for the chat's download too. Waiting
        // for it first gives meaning to the next check: the request did arrive, and still no third
        // dialog was offered.
        QTRY_COMPARE(requested.count(), 1);
        QCOMPARE(dialogs.offered.size(), 2);
        chat->close();

        share->close();
        QTRY_VERIFY(!share);

        // An open class's share page.
        window->openClass = true;
        // The flag is read while the click is handled, so it can be set back before the page has
        // loaded. It turns course_type from 1 into 2.
        window->shareButton->click();
        window->openClass = false;
        QTRY_COMPARE_WITH_TIMEOUT(window->shareWindow->page->url(), QUrl(teacherWebBase() + "liveShare?id=3101&course_type=2"), 15000);
        window->shareWindow->close();
        QTRY_VERIFY(!window->shareWindow);
    }

    // The library page hands the chosen document to the class window and
    // hears of its download; closing only hides the window.
    void documentPage()
    {
        window->addPPTButton->click();
        QPointer<DocumentWindow> documents = window->documentWindow;
        QVERIFY(documents);
        QCOMPARE(documents->parentWidget(), window.data());
        verifyToolPage(documents, QSize(970, 572), false);
        QTRY_COMPARE_WITH_TIMEOUT(documents->page->url(), QUrl(teacherWebBase() + "library/courseFile?window=1"), 15000);
        QVERIFY(QTest::qWaitForWindowExposed(documents));
        verifyCentredOnClassWindow(documents);
        QTRY_VERIFY_WITH_TIMEOUT(bridgeState(documents->page, "documentWindow", "connected"), 15000);

        QSignalSpy chosen(documents, &DocumentWindow::documentApplied);
        evalJs(documents->page, "document.querySelector('button[data-id=\"101\"]').click(); true");
        QTRY_COMPARE(chosen.count(), 1);
        // The page sends text, and the signal carries the parsed values: the id, page count and
        // time arrive as numbers.
        const auto info = chosen[0][0].value<DocumentInfo>();
        QCOMPARE(info.id, 101);
        QCOMPARE(info.name, QStringLiteral("第一章 一次函数.pptx"));
        QCOMPARE(info.format, QStringLiteral("pptx"));
        QCOMPARE(info.url, platform.apiBaseUrl() + "docs/101/chapter1.pptx");
        QCOMPARE(info.pageCount, 3);
        QCOMPARE(info.createdTime, 1797000000);
        // The page reports it to the platform on its own request.
        QTRY_VERIFY_WITH_TIMEOUT(logged(platform, "page=courseFile&event=apply&file_id=101"), 5000);

        // Progress from a download thread reaches the page (a document that
        // is not downloading: 101 is).
        QThread *worker = QThread::create([documents]() { emit documents->progressChanged(102, 67); });
        // The signal is emitted on the worker thread, so a receiver living on this thread gets it
        // as a queued call. That call runs once events are handled again, in the wait for the log
        // entry below.
        worker->start();
        QVERIFY(worker->wait(5000));
        delete worker;
        QTRY_VERIFY_WITH_TIMEOUT(logged(platform, "page=courseFile&event=progress&file_id=102&progress=67"), 10000);
        QCOMPARE(evalJs(documents->page, "document.querySelector('button[data-id=\"102\"]').nextSibling.textContent")
                     .toString(),
                 QStringLiteral("67%"));

        // Closed by its button it only hides, page and state kept.
        evalJs(documents->page, "window.keptState = 42; true");
        documents->closeButton->click();
        QVERIFY(documents);
        QVERIFY(!documents->isVisible());
        window->addPPTButton->click();
        QCOMPARE(window->documentWindow.data(), documents.data());
        QVERIFY(documents->isVisible());
        QCOMPARE(evalJs(documents->page, "window.keptState").toInt(), 42);

        // Without this flag close() only hides the window; with it the window is deleted and its
        // bridge name is freed.
        documents->setReallyClosing(true);
        documents->close();
        QTRY_VERIFY(!documents);
        QVERIFY(!zentaApp()->webChannel->registeredObjects().contains("documentWindow"));
    }

    void documentTexts_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("valid");
        // In rows marked invalid the id and page count are not compared and simply hold 0.
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("pages");
        // The three placeholders are the id, the page count and the creation time, each quoted
        // because the parser expects them as JSON strings.
        const QString complete =
            R"({"file_id":"%1","name":"讲义.pdf","format":"pdf","url":"http://h/docs/7/a.pdf","pages":"%2","c_time":"%3"})";
        QTest::newRow("complete") << complete.arg("7", "12", "1797000000") << true << 7 << 12;
        // Text that is not a number is accepted and becomes 0, here and for the id in the next
        // row, while a negative number makes the whole document invalid.
        QTest::newRow("pages not a number") << complete.arg("7", "abc", "5") << true << 7 << 0;
        QTest::newRow("id not a number") << complete.arg("x7", "3", "5") << true << 0 << 3;
        QTest::newRow("id -1") << complete.arg("-1", "3", "5") << false << 0 << 0;
        QTest::newRow("pages -1") << complete.arg("7", "-1", "5") << false << 0 << 0;
        QTest::newRow("c_time -1") << complete.arg("7", "3", "-1") << false << 0 << 0;
        // A bare JSON number is refused even when its value would be fine: 7 fails where "7"
        // passes.
        QTest::newRow("id as a JSON number")
            << R"({"file_id":7,"name":"a","format":"pdf","url":"u","pages":"3","c_time":"5"})" << false << 0 << 0;
        QTest::newRow("pages as a JSON number")
            << R"({"file_id":"7","name":"a","format":"pdf","url":"u","pages":3,"c_time":"5"})" << false << 0 << 0;
        QTest::newRow("no name") << R"({"file_id":"7","format":"pdf","url":"u","pages":"3","c_time":"5"})" << false
                                 << 0 << 0;
        QTest::newRow("empty url") << R"({"file_id":"7","name":"a","format":"pdf","url":"","pages":"3","c_time":"5"})"
                                   << false << 0 << 0;
        QTest::newRow("array") << R"([{"file_id":"7"}])" << false << 0 << 0;
        QTest::newRow("not JSON") << "file_id=7" << false << 0 << 0;
    }

    void documentTexts()
    {
        QFETCH(QString, json);
        QFETCH(bool, valid);
        QFETCH(int, id);
        QFETCH(int, pages);
        const std::optional<DocumentInfo> info = DocumentWindow::parseDocumentInfo(json);
        QCOMPARE(info.has_value(), valid);
        // The optional may be read only when it holds a value.
        if (valid) {
            QCOMPARE(info->id, id);
            QCOMPARE(info->pageCount, pages);
        }
    }

    // An invalid text from the page emits nothing; the window stays.
    void invalidDocumentTextEmitsNothing()
    {
        DocumentWindow documents(window);
        // The bridge object is called directly, so the test does not have to wait for a page.
        auto *bridge = documents.findChild<DocumentWindowDelegate *>();
        QVERIFY(bridge);
        QSignalSpy chosen(&documents, &DocumentWindow::documentApplied);
        // Has to come before the call. It also makes the test fail if the message never appears,
        // which proves that the text was refused.
        QTest::ignoreMessage(QtInfoMsg, "DocumentWindowDelegate::documentApplied - invalid json string");
        // The id is a bare number here, and that alone makes the text invalid.
        bridge->documentApplied(R"({"file_id":101,"name":"a","format":"pdf","url":"u","pages":"3","c_time":"5"})");
        QCOMPARE(chosen.count(), 0);
    }

    // Closing the class window closes its side windows; the next class opens
    // its own chat by itself.
    void sideWindowsCloseWithTheClass()
    {
        window->chatButton->click();
        window->deviceCheckButton->click();
        window->shareButton->click();
        window->addPPTButton->click();
        // Copies the pointers, as the class window's own members cannot be read once it is
        // deleted.
        QPointer<QWidget> check = window->deviceCheckWindow.data();
        QPointer<QWidget> share = window->shareWindow.data();
        QPointer<QWidget> documents = window->documentWindow.data();
        QPointer<QWidget> chat = login->chatWindow.data();
        QVERIFY(check && share && documents && chat);

        window->close();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 10000);
        QTRY_VERIFY(!check && !share && !documents && !chat);

        // From here on the class is 3102, while earlier tests expect 3101 in their addresses. Qt
        // Test runs the slots in the order they are declared, so this test has to stay last.
        openLiveWindowFromLogin(QStringLiteral("初二物理·浮力"), 1797420600, 3102, false);
        window = LiveWindow::open();
        QVERIFY(window);
        QVERIFY(login->chatWindow);
        QTRY_COMPARE_WITH_TIMEOUT(login->chatWindow->page->url(), QUrl(teacherWebBase() + "charRoom?correlation_id=3102&switchMenu=7"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(logged(platform, "page=chat&event=load&id=3102&openClass=0&switchMenu=7"), 15000);
    }

    void cleanupTestCase()
    {
        // Pages go before the application's web profile.
        zentaApp()->deleteWindows();
    }
};

int main(int argc, char **argv)
{
    // Chromium's stand-in camera and microphone: the device page opens them
    // when, and only when, the program grants it.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream");
    studiotest::prepareStudioProcess({"HOME"});

    // Declared before the platforms, so it is destroyed after them; the folder and what the tests
    // saved in it are removed when main returns.
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    qputenv("HOME", home.path().toUtf8());
    // The share test expects its image to be offered in this folder, and a fresh home does not
    // have one.
    QDir().mkpath(home.path() + "/Desktop");

    LocalPlatform platform(studiotest::autoSignIn());
    if (!studiotest::startPlatform(platform))
        return 1;
    // Runs beside the first platform on another port, which is enough to make it a different
    // origin for the browser engine.
    LocalPlatform foreign;
    QString error;
    if (!foreign.start(&error)) {
        fprintf(stderr, "second platform: %s\n", qPrintable(error));
        return 1;
    }
    return studiotest::runInStudio<TestWebPages>(argc, argv, platform, foreign, home.path());
}

#include "test_webpages.moc"
