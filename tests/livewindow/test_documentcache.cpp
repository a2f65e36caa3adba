// The document cache on its own: folder naming and reading, and downloads
// against a small HTTP server of the test that serves pages of every kind.

#include <QtTest>

#include "BigPictures.h"
#include "MemoryBound.h"
#include "ProcStatus.h"
#include "livewindow/DocumentCache.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>

using PageTable = QMap<int, QByteArray>;

namespace {

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage pagePicture(int page)
{
    QImage image(320, 180, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(page * 40 % 360, 200, 200));
    return image;
}

quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (char byte : data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG whose header claims 20000x20000 pixels: a few bytes that would take
// 1.6 GB to decode.
QByteArray hugePng()
{
    QByteArray png = encoded(QImage(1, 1, QImage::Format_RGB32), "PNG");
    // IHDR: its type at 12, width and height at 16, its checksum at 29.
    QByteArray header = png.mid(12, 17);
    QDataStream sizes(&header, QIODevice::ReadWrite);
    sizes.device()->seek(4);
    sizes << quint32(20000) << quint32(20000);
    png.replace(12, 17, header);
    QByteArray crc;
    QDataStream(&crc, QIODevice::WriteOnly) << crc32(header);
    png.replace(29, 4, crc);
    return png;
}

// Serves "/doc?ci-process=doc-preview&page=N" from a table; pages missing
// from it are 404, pages marked stalled never get an answer.
class PageServer : public QTcpServer {
public:
    QMap<int, QByteArray> pages;
    QSet<int> stalled;
    std::atomic<int> requests{0};
    QStringList log;

    PageServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/doc").arg(serverPort()); }

private:
    void answer(QTcpSocket *socket)
    {
        QByteArray &pending = buffers[socket];
        pending += socket->readAll();
        if (!pending.contains("\r\n\r\n"))
            return;
        const QByteArray target = pending.split(' ').value(1);
        pending.clear();
        ++requests;
        log << QString::fromLatin1(target);
        const int page = QUrlQuery(QUrl(QString::fromLatin1(target)).query()).queryItemValue("page").toInt();
        if (stalled.contains(page))
            return;
        if (!pages.contains(page)) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else {
            const QByteArray body = pages.value(page);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        }
        socket->disconnectFromHost();
    }

    QHash<QTcpSocket *, QByteArray> buffers;
};

DocumentInfo documentAt(const PageServer &server, int id, int pages, const QString &name = "讲义.pdf")
{
    DocumentInfo info;
    info.id = id;
    info.name = name;
    info.format = "pdf";
    info.url = server.url();
    info.pageCount = pages;
    return info;
}

// A download on a thread of its own, so that the server (on this thread)
// can answer while it waits.
class Download : public QThread {
public:
    Download(const DocumentInfo &info, const QString &root) : info(info), root(root) {}
    documentcache::Result result;
    QList<int> progress;
    RequestAbort abort;

protected:
    void run() override { result = documentcache::download(info, root, [this](int p) { progress << p; }, abort); }

private:
    DocumentInfo info;
    QString root;
};

documentcache::Result runDownload(const DocumentInfo &info, const QString &root, QList<int> *progress = nullptr)
{
    Download download(info, root);
    download.start();
    while (!download.wait(10))
        QCoreApplication::processEvents();
    if (progress)
        *progress = download.progress;
    return download.result;
}

long statusMb(const char *key)
{
    return procstatus::statusKb(key) / 1024;
}

// The resident memory now, from which the peak starts again.
long resetPeak()
{
    return procstatus::resetPeakKb() / 1024;
}

QByteArray svgOf(int width, int height)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\">"
                          "<rect width=\"100%\" height=\"100%\" fill=\"white\"/></svg>")
        .arg(width)
        .arg(height)
        .toUtf8();
}

QStringList leftovers(const QString &root)
{
    return QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot).filter(QRegularExpression("^\\."));
}

} // namespace

class TestDocumentCache : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home;
    QString root;

private slots:
    void init()
    {
        home = std::make_unique<QTemporaryDir>();
        // Not made beforehand: the cache folder appears with the first document.
        root = home->path() + "/ppt_cache";
    }

    void markerNames_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("marker");
        QTest::newRow("all before the last dot") << "Chapter 1.v2.pptx" << "Chapter 1.v2.name";
        QTest::newRow("no dot") << "讲义" << "讲义.name";
        QTest::newRow("path separators made harmless") << "../../evil.pdf" << ".._.._evil.name";
        QTest::newRow("both separators") << "a/b\\c.pdf" << "a_b_c.name";
        QTest::newRow("only a suffix") << ".pptx" << ".name";
        // Longer than a file name may be: cut at a whole character, marked.
        QTest::newRow("300 bytes of Chinese") << QString(100, QChar(0x8BB2)) + ".pdf"
                                              << QString(82, QChar(0x8BB2)) + "….name";
        QString faces, cutFaces;
        for (int i = 0; i < 70; ++i)
            faces += QString::fromUcs4(U"\U0001F600");
        for (int i = 0; i < 61; ++i)
            cutFaces += QString::fromUcs4(U"\U0001F600");
        QTest::newRow("280 bytes of four-byte characters") << faces + ".pptx" << cutFaces + "….name";
    }
    void markerNames()
    {
        QFETCH(QString, document);
        QFETCH(QString, marker);
        QCOMPARE(documentcache::markerName(document), marker);
        QVERIFY(marker.toUtf8().size() <= 255);
        // Read back, the marker gives the document's name.
        QVERIFY(QDir().mkpath(root + "/5"));
        QFile file(root + "/5/" + marker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(documentcache::readFolder(root + "/5").name + ".name", marker);
    }

    void foldersReadInPageOrder()
    {
        const QString dir = root + "/9";
        QVERIFY(QDir().mkpath(dir));
        for (const QString &name : {"10.jpg", "2.jpg", "1.jpg", "11.jpg", "3.jpg", "notes.txt", "第二章.name"}) {
            QFile f(dir + "/" + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        const documentcache::Folder folder = documentcache::readFolder(dir);
        QCOMPARE(folder.name, QStringLiteral("第二章"));
        QStringList names;
        for (const QString &path : folder.pageFiles)
            names << QFileInfo(path).fileName();
        QCOMPARE(names, (QStringList{"1.jpg", "2.jpg", "3.jpg", "10.jpg", "11.jpg"}));
        QVERIFY(QFileInfo(folder.pageFiles.first()).isAbsolute());
        QFile::remove(dir + "/第二章.name");
        QCOMPARE(documentcache::readFolder(dir).name, QStringLiteral("未命名文档"));
        // Without its marker the folder is not a whole document.
        QVERIFY(!documentcache::isComplete(dir, 3));
    }

    void downloads_data()
    {
        QTest::addColumn<PageTable>("pages");
        QTest::addColumn<int>("pageCount");
        QTest::addColumn<QString>("failure"); // empty: the document arrives
        QTest::addColumn<int>("requests");

        const QByteArray jpeg1 = encoded(pagePicture(1), "JPG"), jpeg2 = encoded(pagePicture(2), "JPG"),
                         jpeg3 = encoded(pagePicture(3), "JPG");
        QTest::newRow("three JPEG pages") << PageTable{{1, jpeg1}, {2, jpeg2}, {3, jpeg3}} << 3 << QString()
                                          << 3;
        QTest::newRow("a PNG page is kept as JPEG")
            << PageTable{{1, jpeg1}, {2, encoded(pagePicture(2), "PNG")}} << 2 << QString() << 2;
        QTest::newRow("no pages") << PageTable{} << 0 << QString() << 0;
        QTest::newRow("an error page where a picture should be")
            << PageTable{{1, jpeg1}, {2, "<html><body>upstream error</body></html>"}, {3, jpeg3}} << 3
            << QStringLiteral("课件“讲义.pdf”下载失败：第2页不是有效的图片") << 2;
        QTest::newRow("a picture too large to decode")
            << PageTable{{1, hugePng()}} << 1 << QStringLiteral("课件“讲义.pdf”下载失败：第1页不是有效的图片") << 1;
        QTest::newRow("fewer pages than announced")
            << PageTable{{1, jpeg1}, {2, jpeg2}, {3, jpeg3}} << 5
            << QStringLiteral("课件“讲义.pdf”下载失败：第4页无法获取，请稍后重试") << 4;
    }
    void downloads()
    {
        QFETCH(PageTable, pages);
        QFETCH(int, pageCount);
        QFETCH(QString, failure);
        QFETCH(int, requests);
        PageServer server;
        server.pages = pages;
        QList<int> progress;
        const documentcache::Result result = runDownload(documentAt(server, 7, pageCount), root, &progress);
        QCOMPARE(server.requests.load(), requests);
        QVERIFY(leftovers(root).isEmpty());
        const QString dir = root + "/7";
        if (!failure.isEmpty()) {
            QCOMPARE(result.status, documentcache::Result::Failed);
            QCOMPARE(result.message, failure);
            QVERIFY(!result.detail.isEmpty());
            QVERIFY(!QFileInfo::exists(dir));
            return;
        }
        QCOMPARE(result.status, documentcache::Result::Downloaded);
        QVERIFY(documentcache::isComplete(dir, pageCount));
        const documentcache::Folder folder = documentcache::readFolder(dir);
        QCOMPARE(folder.name, QStringLiteral("讲义"));
        QCOMPARE(folder.pageFiles.size(), pageCount);
        QList<int> expected;
        for (int page = 1; page <= pageCount; ++page) {
            expected << page * 100 / pageCount;
            QImageReader reader(folder.pageFiles[page - 1]);
            reader.setDecideFormatFromContent(true);
            QCOMPARE(reader.format(), QByteArray("jpeg"));
            const QImage stored = reader.read();
            QCOMPARE(stored.size(), QSize(320, 180));
            QVERIFY(qAbs(stored.pixelColor(160, 90).hue() - pagePicture(page).pixelColor(0, 0).hue()) < 10);
        }
        QCOMPARE(progress, expected);
        // JPEG pages are kept as they came.
        QFile first(folder.pageFiles.value(0));
        if (pageCount > 0 && first.open(QIODevice::ReadOnly))
            QCOMPARE(first.readAll(), pages.value(1));
    }

    // A document name longer than a file name still arrives.
    void longDocumentName()
    {
        PageServer server;
        server.pages = {{1, encoded(pagePicture(1), "JPG")}};
        const QString name = QString(120, QChar(0x8BB2)) + ".pptx";
        const documentcache::Result result = runDownload(documentAt(server, 12, 1, name), root);
        QCOMPARE(result.status, documentcache::Result::Downloaded);
        QCOMPARE(documentcache::readFolder(root + "/12").name, QString(82, QChar(0x8BB2)) + "…");
    }

    // Ids that are not a document's (0 is the whiteboard's folder) and page
    // counts out of bounds are refused before anything is fetched.
    void refusedDocuments_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("pageCount");
        QTest::newRow("id 0, the whiteboard's") << 0 << 3;
        QTest::newRow("negative id") << -7 << 3;
        QTest::newRow("two billion pages") << 7 << 2000000000;
        QTest::newRow("one page over the bound") << 7 << documentcache::maxDocumentPages + 1;
        QTest::newRow("negative page count") << 7 << -3;
    }
    void refusedDocuments()
    {
        QFETCH(int, id);
        QFETCH(int, pageCount);
        QVERIFY(documentcache::makeWhiteboardPages(root));
        const QStringList before = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        PageServer server;
        for (int page = 1; page <= 3; ++page)
            server.pages[page] = encoded(pagePicture(page), "JPG");
        const documentcache::Result result = runDownload(documentAt(server, id, pageCount), root);
        QCOMPARE(result.status, documentcache::Result::Failed);
        QCOMPARE(result.message, QStringLiteral("课件“讲义.pdf”下载失败：课件信息无效"));
        QCOMPARE(server.requests.load(), 0);
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        QCOMPARE(documentcache::readFolder(root + "/0").name, QStringLiteral("白板"));
    }

    // A whole folder is used as it is; one that lost a page is fetched again.
    void presentAndIncompleteFolders()
    {
        PageServer server;
        server.pages = {{1, encoded(pagePicture(1), "JPG")}, {2, encoded(pagePicture(2), "JPG")}};
        const DocumentInfo info = documentAt(server, 8, 2);
        QCOMPARE(runDownload(info, root).status, documentcache::Result::Downloaded);
        QCOMPARE(server.requests.load(), 2);
        QCOMPARE(runDownload(info, root).status, documentcache::Result::Present);
        QCOMPARE(server.requests.load(), 2);
        QVERIFY(QFile::remove(root + "/8/2.jpg"));
        QCOMPARE(runDownload(info, root).status, documentcache::Result::Downloaded);
        QCOMPARE(server.requests.load(), 4);
        QVERIFY(documentcache::isComplete(root + "/8", 2));
        // A page that failed leaves the complete folder of before alone.
        server.pages.remove(2);
        QVERIFY(QFile::remove(root + "/8/1.jpg"));
        QCOMPARE(runDownload(info, root).status, documentcache::Result::Failed);
        QVERIFY(!QFileInfo::exists(root + "/8"));
    }

    // Aborted while a page does not come: the request is abandoned at
    // once and nothing stays behind.
    void abortAbandonsTheRequest()
    {
        PageServer server;
        server.pages = {{1, encoded(pagePicture(1), "JPG")}};
        server.stalled = {2};
        Download download(documentAt(server, 9, 3), root);
        download.start();
        QTRY_COMPARE(server.requests.load(), 2);
        QElapsedTimer stopping;
        stopping.start();
        download.abort.abort();
        while (!download.wait(10))
            QCoreApplication::processEvents();
        QVERIFY2(stopping.elapsed() < 2000, qPrintable(QString::number(stopping.elapsed())));
        QCOMPARE(download.result.status, documentcache::Result::Interrupted);
        QVERIFY(!QFileInfo::exists(root + "/9"));
        QVERIFY(leftovers(root).isEmpty());
    }

    // The same document applied twice at once: both see it arrive, once.
    void sameDocumentTwiceAtOnce()
    {
        PageServer server;
        for (int page = 1; page <= 6; ++page)
            server.pages[page] = encoded(pagePicture(page), "JPG");
        Download a(documentAt(server, 10, 6), root), b(documentAt(server, 10, 6), root);
        a.start();
        b.start();
        while (!a.isFinished() || !b.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (Download *d : {&a, &b})
            QVERIFY(d->result.status == documentcache::Result::Downloaded ||
                    d->result.status == documentcache::Result::Present);
        QVERIFY(documentcache::isComplete(root + "/10", 6));
        QCOMPARE(QDir(root + "/10").entryList(QDir::Files).size(), 7);
        QVERIFY(leftovers(root).isEmpty());
    }

    // The whiteboard's fifty white pages, also when the cache folder does not
    // exist yet, made again when one is missing.
    void whiteboardPages()
    {
        QVERIFY(!QFileInfo::exists(root));
        QVERIFY(documentcache::makeWhiteboardPages(root));
        const QString dir = root + "/0";
        QVERIFY(documentcache::isComplete(dir, 50));
        QVERIFY(QFile::exists(dir + "/白板.name"));
        QCOMPARE(documentcache::readFolder(dir).name, QStringLiteral("白板"));
        const QImage page(dir + "/50.jpg");
        QCOMPARE(page.size(), QSize(1920, 1080));
        QVERIFY(isWhite(page.pixelColor(960, 540)));
        const QDateTime made = QFileInfo(dir + "/1.jpg").lastModified();
        QTest::qWait(20);
        QVERIFY(documentcache::makeWhiteboardPages(root));
        QCOMPARE(QFileInfo(dir + "/1.jpg").lastModified(), made);
        QVERIFY(QFile::remove(dir + "/27.jpg"));
        QVERIFY(documentcache::makeWhiteboardPages(root));
        QVERIFY(documentcache::isComplete(dir, 50));
        QVERIFY(leftovers(root).isEmpty());
    }

    // Nothing under the cache is followed through a link: a folder or page
    // that is one is removed as a link (the cache folder itself refused),
    // and the teacher's files it points at stay as they were. What the
    // cache makes is the teacher's alone.
    void linksInTheCacheAreNeverFollowed_data()
    {
        QTest::addColumn<QString>("link");   // under the home: the link made
        QTest::addColumn<QString>("target"); // under the home: what it points at
        QTest::addColumn<bool>("refused");
        QTest::newRow("document folder") << "ppt_cache/11" << "教案" << false;
        QTest::newRow("a page") << "ppt_cache/11/2.jpg" << "教案/2.jpg" << false;
        QTest::newRow("whiteboard folder") << "ppt_cache/0" << "教案" << false;
        QTest::newRow("the cache folder") << "ppt_cache" << "教案" << true;
    }

    void linksInTheCacheAreNeverFollowed()
    {
        QFETCH(QString, link);
        QFETCH(QString, target);
        QFETCH(bool, refused);
        const QString home = this->home->path();
        // The teacher's folder, looking like a whole document of two pages.
        QVERIFY(QDir().mkpath(home + "/教案"));
        const QMap<QString, QByteArray> outside{{"1.jpg", encoded(pagePicture(5), "JPG")},
                                                {"2.jpg", encoded(pagePicture(6), "JPG")},
                                                {"讲义.name", ""},
                                                {"白板.name", ""},
                                                {"期末复习.docx", "the teacher's own"}};
        for (auto it = outside.begin(); it != outside.end(); ++it) {
            QFile f(home + "/教案/" + it.key());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(it.value());
        }
        if (link.count('/') > 1) {
            QVERIFY(QDir().mkpath(home + "/ppt_cache/11"));
            QFile::copy(home + "/教案/1.jpg", home + "/ppt_cache/11/1.jpg");
            QFile::copy(home + "/教案/讲义.name", home + "/ppt_cache/11/讲义.name");
        } else {
            QVERIFY(QDir().mkpath(QFileInfo(home + "/" + link).path()));
        }
        QVERIFY(QFile::link(home + "/" + target, home + "/" + link));

        const bool whiteboard = link.endsWith("/0");
        bool done;
        if (whiteboard) {
            done = documentcache::makeWhiteboardPages(root);
        } else {
            PageServer server;
            server.pages = {{1, encoded(pagePicture(1), "JPG")}, {2, encoded(pagePicture(2), "JPG")}};
            const documentcache::Result result = runDownload(documentAt(server, 11, 2), root);
            done = result.status == documentcache::Result::Downloaded;
            if (refused) {
                QCOMPARE(result.status, documentcache::Result::Failed);
                QVERIFY2(result.message.contains(QStringLiteral("无法创建本机缓存目录")), qPrintable(result.message));
            }
        }
        QCOMPARE(done, !refused);

        // The teacher's folder, byte for byte.
        QDir teacher(home + "/教案");
        QCOMPARE(teacher.entryList(QDir::Files), QStringList(outside.keys()));
        for (auto it = outside.begin(); it != outside.end(); ++it) {
            QFile f(teacher.filePath(it.key()));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), it.value());
        }
        if (refused) {
            QVERIFY(QFileInfo(root).isSymLink());
            return;
        }
        const QString dir = root + (whiteboard ? "/0" : "/11");
        QVERIFY(!QFileInfo(dir).isSymLink());
        QVERIFY(documentcache::isComplete(dir, whiteboard ? 50 : 2));
        const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        QCOMPARE(QFileInfo(root).permissions() & 0x7077, ownerOnly | QFileDevice::ExeOwner);
        QCOMPARE(QFileInfo(dir).permissions() & 0x7077, ownerOnly | QFileDevice::ExeOwner);
        for (const QString &page : QDir(dir).entryList({"*.jpg"}, QDir::Files)) {
            QVERIFY(!QFileInfo(dir + "/" + page).isSymLink());
            QCOMPARE(QFileInfo(dir + "/" + page).permissions() & 0x7077, ownerOnly);
        }
    }

    // Every page is decoded only within the studio's picture bounds (16384
    // pixels a side, 8192 x 8192 in all), and only in a format whose size
    // is read before decoding: past them it is refused with a few MB.
    void pagesKeepToThePictureBounds_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QSize>("taken"); // invalid: refused
        QTest::newRow("PNG of 16384 x 16384") << bigpictures::png(16384, 16384) << QSize();
        QTest::newRow("PNG of 8192 x 8193") << bigpictures::png(8192, 8193) << QSize();
        QTest::newRow("PNG of 16385 x 64") << bigpictures::png(16385, 64) << QSize();
        QTest::newRow("JPEG claiming 65000 x 65000") << bigpictures::jpegClaiming(65000, 65000) << QSize();
        // Decoded by the toolkit, whose size is not read beforehand.
        QTest::newRow("SVG") << svgOf(400, 300) << QSize();
        QTest::newRow("PGM") << QByteArray("P5\n64 48\n255\n") + QByteArray(64 * 48, '\x80') << QSize();
        QTest::newRow("PNG of 16384 x 4096 (both bounds)") << bigpictures::png(16384, 4096) << QSize(16384, 4096);
    }
    void pagesKeepToThePictureBounds()
    {
        QFETCH(QByteArray, page);
        QFETCH(QSize, taken);
        PageServer server;
        server.pages = {{1, encoded(pagePicture(1), "JPG")}, {2, page}};
        const long before = resetPeak();
        const documentcache::Result result = runDownload(documentAt(server, 7, 2), root);
        const long grown = statusMb("VmHWM") - before;
        qInfo("peak %ld MB above the process before", grown);
        if (!taken.isValid()) {
            QCOMPARE(result.status, documentcache::Result::Failed);
            QCOMPARE(result.message, QStringLiteral("课件“讲义.pdf”下载失败：第2页不是有效的图片"));
            QVERIFY(!QFileInfo::exists(root + "/7"));
            QVERIFY2(grown < memoryBoundMb(32), qPrintable(QString("%1 MB").arg(grown)));
            return;
        }
        QCOMPARE(result.status, documentcache::Result::Downloaded);
        const documentcache::Folder folder = documentcache::readFolder(root + "/7");
        QCOMPARE(QImageReader(folder.pageFiles.value(1)).size(), taken);
    }

    // Cached pages are read for the thumbnails on the GUI thread: a page
    // past the bounds or in a format whose size is not read is never
    // decoded, whatever its name says.
    void thumbnailsKeepToThePictureBounds()
    {
        const QString dir = root + "/9";
        QVERIFY(QDir().mkpath(dir));
        const QList<QByteArray> pages{encoded(pagePicture(1), "JPG"),
                                      bigpictures::jpegClaiming(65000, 65000),
                                      bigpictures::png(16384, 16384),
                                      svgOf(400, 300),
                                      bigpictures::jpegClaiming(16384, 4096),
                                      encoded(pagePicture(6), "JPG")};
        QStringList files;
        for (int i = 0; i < pages.size(); ++i) {
            files << dir + QStringLiteral("/%1.jpg").arg(i + 1);
            QFile f(files.last());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pages[i]);
        }
        const long before = resetPeak();
        QElapsedTimer clock;
        clock.start();
        const QVector<QImage> thumbnails = documentcache::readThumbnails(files);
        const long grown = statusMb("VmHWM") - before;
        qInfo("read in %lld ms, peak %ld MB above the process before", clock.elapsed(), grown);
        QCOMPARE(thumbnails.size(), pages.size());
        const QList<bool> shown{true, false, false, false, true, true};
        for (int i = 0; i < pages.size(); ++i)
            QVERIFY2(thumbnails[i].isNull() != shown[i], qPrintable(QString("page %1").arg(i + 1)));
        QVERIFY(thumbnails[0].width() >= 212 && thumbnails[0].height() >= 120);
        // Within the bounds, the largest picture decodes at a fraction.
        QVERIFY2(grown < memoryBoundMb(32), qPrintable(QString("%1 MB").arg(grown)));
    }

    // A signed page address fails with its signature kept out of the text
    // that goes to the log; the same for any request's failure.
    void signedAddressesStayOutOfFailures()
    {
        PageServer server;
        DocumentInfo info = documentAt(server, 8, 1);
        info.url = server.url() + "?sign=SECRET-SIGNATURE&expires=1900000000";
        const documentcache::Result result = runDownload(info, root);
        QCOMPARE(result.status, documentcache::Result::Failed);
        QVERIFY2(!result.detail.contains("SECRET"), qPrintable(result.detail));
        QVERIFY2(result.detail.contains(server.url()) && result.detail.contains("404"), qPrintable(result.detail));

        // Nothing listens there: the connection is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        for (const QString &address : {QStringLiteral("http://127.0.0.1:%1/docs/7/a.pdf?sign=SECRET-SIGNATURE").arg(port),
                                       QStringLiteral("http://user:SECRET-PASSWORD@127.0.0.1:%1/a#SECRET-PART").arg(port),
                                       QStringLiteral("ftp://127.0.0.1:%1/a.pdf?sign=SECRET-SIGNATURE").arg(port)}) {
            try {
                httpGetBytes(QUrl(address), 1024);
                QFAIL("the request did not fail");
            } catch (const QNetworkError &error) {
                const QString text = QString::fromUtf8(error.what());
                QVERIFY2(!text.contains("SECRET") && text.contains(QStringLiteral("127.0.0.1:%1").arg(port)),
                         qPrintable(text));
            }
        }
    }

private:
    static bool isWhite(const QColor &c) { return c.red() > 245 && c.green() > 245 && c.blue() > 245; }
};

QTEST_GUILESS_MAIN(TestDocumentCache)
#include "test_documentcache.moc"
