// Addresses of the platform's answers that carry a password or a signature
// never reach the program's log, written as vexa writes it (its own handlers
// of Qt's and libobs's lines), from the page that hands a document over,
// its download, or a download that fails; nor what the teacher is told.

#include <QtTest>

#include "LocalPlatform.h"
#include "LocalRtmp.h"
#include "PageScript.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "app/StartUp.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "tools/DocumentWindow.h"
#include "tools/LoginWindow.h"

#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QTemporaryDir>
#include <QUrl>

#include <util/base.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// What signed addresses of the platform carry (localplatform/README.md).
const char *const secrets[] = {"zentadoc", "Pw-d0c-7731", "Sig-5f3c9e1a7d", "sign="};

// The program's log while it lives: standard output and error into a file,
// through vexa's own handlers.
class ProgramLog {
public:
    explicit ProgramLog(const QString &path)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut = ::dup(STDOUT_FILENO);
        savedErr = ::dup(STDERR_FILENO);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        previousQt = qInstallMessageHandler(qtMessageHandler);
        base_get_log_handler(&previousObs, &previousObsParam);
        base_set_log_handler(libobsLogHandler, nullptr);
    }
    ~ProgramLog()
    {
        base_set_log_handler(previousObs, previousObsParam);
        qInstallMessageHandler(previousQt);
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut, STDOUT_FILENO);
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedOut);
        ::close(savedErr);
    }

private:
    int savedOut = -1, savedErr = -1;
    QtMessageHandler previousQt = nullptr;
    log_handler_t previousObs = nullptr;
    void *previousObsParam = nullptr;
};

} // namespace

class TestLogAddresses : public QObject {
    Q_OBJECT

    LocalPlatform &platform;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    QTemporaryDir logs;

public:
    TestLogAddresses(LocalPlatform &platform, LocalRtmp &) : platform(platform) {}

private:
    bool requested(const QString &part) const { return !platform.requests().filter(part).isEmpty(); }

    // The texts of the toasts up now.
    static QStringList toasts()
    {
        QStringList texts;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->objectName() == "window" && top->isVisible())
                if (auto *label = top->findChild<QLabel *>("label"); label && !label->text().isEmpty())
                    texts << label->text();
        return texts;
    }

    // A class in which a document comes down and another fails halfway.
    void runClass()
    {
        const QString error = studiotest::openFirstClass(login, window, &platform);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(platform.setSwitch("autoDocument", true));
        window->addPPTButton->click();
        QVERIFY(window->documentWindow);
        QTRY_VERIFY_WITH_TIMEOUT(requested("/docs/101/chapter1.pptx?expires=1797000000&sign=Sig-5f3c9e1a7d&"
                                           "ci-process=doc-preview&page=3"),
                                 30000);
        QVERIFY(platform.setSwitch("autoDocument", false));
        // Document 103 announces 5 pages, of which 3 exist.
        QTRY_VERIFY_WITH_TIMEOUT(documentButtonReady(window->documentWindow->page, 103), 15000);
        pressDocumentButton(window->documentWindow->page, 103);
        QTRY_VERIFY_WITH_TIMEOUT(requested("/docs/103/") && requested("page=4"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(platform.requests().contains(
                                     "GET /__pagelog?page=courseFile&event=progress&file_id=101&progress=100"),
                                 30000);
        // The failure is told, without the address.
        QTRY_VERIFY_WITH_TIMEOUT(!toasts().isEmpty(), 30000);
        for (const QString &text : toasts())
            for (const char *secret : secrets)
                QVERIFY2(!text.contains(QLatin1String(secret)), qPrintable(text));
        QVERIFY(studiotest::closeClassWindow(window));
        QVERIFY(studiotest::closeSignIn(login));
    }

private slots:
    void signedAddressesStayOutOfTheLog()
    {
        QVERIFY(platform.setSwitch("signedAddresses", true));
        const QString path = logs.filePath("vexa.log");
        {
            ProgramLog log(path);
            runClass();
        }
        QVERIFY(platform.setSwitch("signedAddresses", false));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // What went wrong in the class went to the file.
        QVERIFY2(!QTest::currentTestFailed(), text.right(4000).constData());
        const QList<QByteArray> lines = text.split('\n');
        // The addresses were logged, masked.
        bool logged = false;
        const QByteArray masked = "http://***@" + QUrl(platform.apiBaseUrl()).authority().toUtf8() +
                                  "/docs/101/chapter1.pptx?***";
        for (const QByteArray &line : lines)
            logged = logged || line.contains(masked);
        QVERIFY2(logged, "no masked document address in the log");
        for (const QByteArray &line : lines)
            for (const char *secret : secrets)
                QVERIFY2(!line.contains(secret), line.constData());
    }
};

int main(int argc, char **argv)
{
    studiotest::prepareStudioProcess();
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    studiotest::AutoClassServers servers;
    if (!servers.start())
        return 1;
    return studiotest::runInStudio<TestLogAddresses>(argc, argv, *servers.platform, servers.rtmp);
}

#include "test_log_addresses.moc"
