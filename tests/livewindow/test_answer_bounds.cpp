// Answers larger than the studio takes, through the real request functions
// against a server of the test's own: each request fails with its usual
// message as soon as the answer passes its bound (declared or while it
// arrives), the server stops sending there, and memory stays near the bound.

#include <QtTest>

#include "BigAnswerServer.h"
#include "LibobsLog.h"
#include "ClassWindowHelpers.h"
#include "MemoryBound.h"
#include "app/Http.h"
#include "app/Settings.h"
#include "app/UpdateCheck.h"
#include "livewindow/DocumentCache.h"

#include <QMessageBox>

#include <memory>

Q_DECLARE_METATYPE(BigAnswerServer::Kind)

namespace {

// The process's peak resident memory starts again from what it holds now.
bool resetPeakMemory()
{
    QFile refs("/proc/self/clear_refs");
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

} // namespace

class TestAnswerBounds : public QObject {
    Q_OBJECT

    classwindow::Studio studio;
    LibobsLog obsLog;
    QWidget *login = nullptr;
    QByteArray platformBase;

    enum Request { UpdateInformation, ClassInformation, DocumentPage, MachineReport };

private slots:
    void initTestCase()
    {
        const QString error = studio.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Long enough that only the size can end a request early.
        qputenv("ZENTA_REQUEST_TIMEOUT_MS", "20000");
        login = studio.login.get();
        obsLog.install();
        platformBase = qgetenv("ZENTA_API_BASE_URL");
        // A class opened once: what the first class sets up for the process
        // is not counted against a request.
        LiveWindow *window = classwindow::open(login, 3101);
        QVERIFY(window);
        classwindow::closeForGood(window);
    }

    void cleanup()
    {
        qputenv("ZENTA_API_BASE_URL", platformBase);
        classwindow::closeEveryClassWindow();
        for (QMessageBox *box : login->findChildren<QMessageBox *>())
            delete box;
    }

    void cleanupTestCase()
    {
        obsLog.uninstall();
        studio.stop();
    }

    void oversizedAnswers_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<BigAnswerServer::Kind>("kind");
        QTest::addColumn<QString>("told"); // the start of what the teacher reads; empty: nothing
        QTest::addColumn<qint64>("bound"); // the request's bound, in bytes
        QTest::addColumn<bool>("redirected"); // the answer comes after a redirect

        using K = BigAnswerServer::Kind;
        const QString update = "更新失败，请检查网络重试！";
        // The platform's answer is at fault, not the network.
        const QString classInfo = "无法打开课堂：教学平台暂时无法提供课堂信息，请稍后重试；如仍不行，请联系教学平台。";
        const QString page = "课件“讲义.pdf”下载失败：第1页无法获取，请稍后重试";
        const struct {
            const char *name;
            Request request;
            QString told;
            qint64 bound;
        } requests[] = {
            {"update information", UpdateInformation, update, maxJsonAnswerBytes},
            {"class information", ClassInformation, classInfo, maxJsonAnswerBytes},
            {"document page", DocumentPage, page, maxImageAnswerBytes},
            {"machine report", MachineReport, QString(), maxIgnoredAnswerBytes},
        };
        const struct {
            const char *name;
            K kind;
        } kinds[] = {{"declared", K::Declared}, {"undeclared", K::Undeclared}, {"endless", K::Endless}};
        for (const auto &r : requests)
            for (const auto &k : kinds)
                QTest::addRow("%s, %s", r.name, k.name) << int(r.request) << k.kind << r.told << r.bound << false;
        // Qt starts a redirected request (and a post) afresh: the bound holds
        // there too.
        QTest::newRow("update information, endless, redirected")
            << int(UpdateInformation) << K::Endless << update << maxJsonAnswerBytes << true;
        QTest::newRow("machine report, endless, redirected")
            << int(MachineReport) << K::Endless << QString() << maxIgnoredAnswerBytes << true;
        // A small gzip body that unpacks to 1 GB arrives as it is and is no
        // answer the request can use.
        QTest::newRow("class information, compressed")
            << int(ClassInformation) << K::Compressed
            << QString("无法打开课堂：教学平台给出的课堂信息无效（推流地址或推流码有误），无法直播。请联系教学平台。")
            << maxJsonAnswerBytes << false;
        QTest::newRow("document page, compressed")
            << int(DocumentPage) << K::Compressed << QString("课件“讲义.pdf”下载失败：第1页不是有效的图片")
            << maxImageAnswerBytes << false;
    }

    void oversizedAnswers()
    {
        QFETCH(int, request);
        QFETCH(BigAnswerServer::Kind, kind);
        QFETCH(QString, told);
        QFETCH(qint64, bound);
        QFETCH(bool, redirected);

        const bool compressed = kind == BigAnswerServer::Kind::Compressed;
        BigAnswerServer server(kind, compressed ? qint64(1) << 30 : qint64(512) << 20);
        QVERIFY(server.listen());
        qputenv("ZENTA_API_BASE_URL", (server.base() + (redirected ? "redirect/" : "")).toUtf8());

        const long before = classwindow::statusKb("VmRSS");
        QVERIFY(resetPeakMemory());
        QElapsedTimer took;
        took.start();
        QString shown, detail;
        switch (Request(request)) {
        case UpdateInformation:
            try {
                fetchLatestVersion();
                QFAIL("the update check took the answer");
            } catch (const QNetworkError &error) {
                // What the application object shows for a failed request.
                shown = told;
                detail = QString::fromUtf8(error.what());
                QCOMPARE(error.code(), QNetworkReply::UnknownContentError);
            }
            break;
        case ClassInformation: {
            QVERIFY(!classwindow::open(login, 3101));
            auto *box = login->findChild<QMessageBox *>("classWindowErrorBox");
            QVERIFY(box);
            shown = box->text();
            // The request's own words go to the log, not to the teacher.
            const QStringList logged = obsLog.mentioning("The class cannot be opened");
            detail = logged.isEmpty() ? QString() : logged.last();
            QVERIFY2(!shown.contains("bytes"), qPrintable(shown));
            break;
        }
        case DocumentPage: {
            QTemporaryDir root;
            DocumentInfo info;
            info.id = 7;
            info.name = "讲义.pdf";
            info.url = server.base() + "docs/7/讲义.pdf";
            info.pageCount = 3;
            RequestAbort abort;
            const documentcache::Result result = documentcache::download(info, root.path(), [](int) {}, abort);
            QCOMPARE(result.status, documentcache::Result::Failed);
            shown = result.message;
            detail = result.detail;
            // Nothing of it is left in the cache.
            QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
            break;
        }
        case MachineReport:
            httpPost(QUrl(apiBaseUrl() + "log/update"), "{}");
            break;
        }
        const qint64 ms = took.elapsed();
        const long peakMb = (classwindow::statusKb("VmHWM") - before) / 1024;
        // The server stops where the client stopped reading.
        QTRY_VERIFY_WITH_TIMEOUT(server.idle(), 10000);
        qInfo("FIGURE %s: failed after %lld ms, %lld bytes sent, peak %+ld MB (bound %lld bytes)",
              QTest::currentDataTag(), ms, server.sentBytes(), peakMb, bound);

        QVERIFY2(shown.startsWith(told), qPrintable(shown));
        // Ended by its size, not by the time limit.
        if (!compressed && request != MachineReport)
            QVERIFY2(detail.contains("bytes") && !detail.contains("timed out"), qPrintable(detail));
        QCOMPARE(server.requests(), redirected ? 2 : 1);
        // Loopback socket buffers hold a few MB beyond what was read.
        QVERIFY2(server.sentBytes() <= bound + (16 << 20), qPrintable(QString::number(server.sentBytes())));
        // The body at most twice over while it grows, and the rest of the
        // class window's or the request's own.
        QVERIFY2(peakMb <= memoryBoundMb(2 * (bound >> 20) + 48), qPrintable(QString::number(peakMb)));
    }
};

int main(int argc, char **argv)
{
    return classwindow::runTest<TestAnswerBounds>(argc, argv);
}

#include "test_answer_bounds.moc"
