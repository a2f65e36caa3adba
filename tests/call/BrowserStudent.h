/*
 * Runs a headless browser as a child process and turns its asynchronous message pipe into blocking
 * calls that a test makes one after another. start() launches the process, waits for a page to
 * exist, attaches to it and sends it to the url; eval(), state() and click() work on that page, so
 * they need a start() that returned true. Requests go through command(), which runs the event loop
 * until readMessages() has filed the answer under the request's id. kill(), which the destructor
 * also calls, closes the pipes and ends the process.
 */
#pragma once

// A student in a real browser: Debian's Chromium, headless, with its fake
// camera and microphone (or a picture of the test's own), opening the
// platform's student page. The test drives it over the DevTools protocol on
// a pipe (fds 3 and 4 of the browser), so no port is opened.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVariant>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

class BrowserStudent {
public:
    ~BrowserStudent() { kill(); }

    // A still picture as the student's camera: 4:3 unless said otherwise.
    void usePicture(const QColor &color, int width = 640, int height = 480) { picture = {color, QSize(width, height)}; }
    // The browser refuses the page its camera and microphone (as when the
    // student says no to its question).
    void refuseCameraAndMicrophone() { refuse = true; }

    bool start(const QString &url)
    {
        if (!profile.isValid())
            return false;
        QStringList args{"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--use-fake-device-for-media-stream",
                         "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                         "--autoplay-policy=no-user-gesture-required", "--remote-debugging-pipe",
                         "--user-data-dir=" + profile.filePath("profile")};
        if (!refuse)
            args << "--use-fake-ui-for-media-stream"; // says yes to the page's question
        if (picture.second.isValid()) {
            const QString file = profile.filePath("camera.y4m");
            if (!writePicture(file))
                return false;
            args << "--use-file-for-fake-video-capture=" + file;
        }
        int toBrowser[2], fromBrowser[2];
        // Close-on-exec keeps the test's own pipe ends out of the browser, which gets just the
        // copies that Process puts at 3 and 4.
        if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0)
            return false;
        process.pipeIn = toBrowser[0];
        process.pipeOut = fromBrowser[1];
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(profile.filePath("browser.log"));
        process.start("chromium", args << "about:blank");
        const bool started = process.waitForStarted(10000);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        writeFd = toBrowser[1];
        readFd = fromBrowser[0];
        // readMessages() reads until nothing is left; on a blocking fd its last read would hang
        // the test.
        fcntl(readFd, F_SETFL, O_NONBLOCK);
        reader = std::make_unique<QSocketNotifier>(readFd, QSocketNotifier::Read);
        QObject::connect(reader.get(), &QSocketNotifier::activated, [this]() { readMessages(); });
        // Checked only now, so that both fds are already stored and kill() closes them after a
        // failed start too.
        if (!started)
            return false;
        // The page's session: the first page target, attached flat. A
        // browser starting on a busy machine takes a while to answer.
        QString target;
        QElapsedTimer starting;
        starting.start();
        // The limit is tested between requests, and one request may itself wait 30 s, so the loop
        // can last close to 90 s.
        while (target.isEmpty() && starting.elapsed() < 60000 && process.state() != QProcess::NotRunning) {
            const QJsonObject targets = command("Target.getTargets", {}, QString(), 30000);
            for (const QJsonValue &t : targets.value("targetInfos").toArray())
                if (t.toObject().value("type").toString() == "page")
                    target = t.toObject().value("targetId").toString();
            if (target.isEmpty())
                QTest::qWait(100);
        }
        if (target.isEmpty())
            return false;
        session = command("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})
                      .value("sessionId")
                      .toString();
        if (session.isEmpty())
            return false;
        // Set before the navigation, so the page's first request already meets the denial. The
        // origin is the url without path and query, and no session is passed because the command
        // goes to the browser, not the page.
        if (refuse) {
            const QString origin = QUrl(url).adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString();
            for (const char *name : {"videoCapture", "audioCapture"})
                command("Browser.setPermission",
                        {{"permission", QJsonObject{{"name", name}}}, {"setting", "denied"}, {"origin", origin}});
        }
        command("Page.enable", {}, session);
        command("Page.navigate", {{"url", url}}, session);
        return true;
    }

    // A script's value in the page (returned by value); invalid when it does
    // not answer within 10 s.
    QVariant eval(const QString &expression)
    {
        // The outer "result" is already taken off by command(); the one read below is the
        // evaluated object, whose "value" is missing for undefined, which gives an invalid
        // QVariant.
        const QJsonObject answer = command(
            "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session);
        return answer.value("result").toObject().value("value").toVariant();
    }

    QString state() { return eval("(document.getElementById('state')||{}).textContent||''").toString(); }
    void click(const QString &id) { eval(QString("document.getElementById('%1').click(); true").arg(id)); }

    // The browser ends without a word to anyone.
    void crash()
    {
        // processId() is 0 when nothing runs, and kill(0, ...) would signal the test's own process
        // group.
        if (process.state() != QProcess::NotRunning)
            ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(3000);
    }

    void kill()
    {
        // The notifier goes first because it watches readFd. The fds become -1 afterwards, so a
        // second call closes nothing and command() returns at once.
        reader.reset();
        if (writeFd >= 0)
            ::close(writeFd);
        if (readFd >= 0)
            ::close(readFd);
        writeFd = readFd = -1;
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QString log() const
    {
        QFile file(profile.filePath("browser.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    // Puts the two pipe ends at the fds the browser reads and writes.
    class Process : public QProcess {
    public:
        int pipeIn = -1, pipeOut = -1;

    protected:
        void setupChildProcess() override
        {
            // The pipe ends may themselves be 3 or 4: with pipeIn 5 and pipeOut 3, a direct
            // dup2(5, 3) would close the write end before it was moved. Copies at 10 or above
            // avoid that; they vanish at exec, while 3 and 4 stay open since dup2 clears
            // close-on-exec.
            const int in = fcntl(pipeIn, F_DUPFD_CLOEXEC, 10), out = fcntl(pipeOut, F_DUPFD_CLOEXEC, 10);
            dup2(in, 3);
            dup2(out, 4);
        }
    };

    QJsonObject command(const QString &method, const QJsonObject &params, const QString &sessionId = QString(),
                        int timeoutMs = 10000)
    {
        // Ids are shared by browser and page requests and not reused, so a late answer can't pass
        // for that of another request.
        const int id = ++lastId;
        QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
        if (!sessionId.isEmpty())
            message.insert("sessionId", sessionId);
        // A zero byte ends each message on the pipe, in both directions.
        const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\0';
        if (writeFd < 0 || ::write(writeFd, bytes.constData(), size_t(bytes.size())) != bytes.size())
            return {};
        QElapsedTimer waited;
        waited.start();
        // qWait() runs the event loop, which lets the notifier call readMessages(); a plain sleep
        // would never see the answer.
        while (!answers.contains(id) && waited.elapsed() < timeoutMs && process.state() != QProcess::NotRunning)
            QTest::qWait(10);
        // Empty after a timeout or the browser's end, but also for an error or an empty result, so
        // callers can't tell these apart.
        return answers.take(id);
    }

    void readMessages()
    {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(readFd, buffer, sizeof buffer)) > 0)
            pending.append(buffer, int(n));
        int end;
        // One read may hold several messages or part of one: from "A\0B\0C" A and B are handled
        // and C waits for its rest.
        while ((end = pending.indexOf('\0')) >= 0) {
            const QJsonObject message = QJsonDocument::fromJson(pending.left(end)).object();
            pending.remove(0, end + 1);
            // Events carry no id and are dropped. An error answer has no "result" and is stored as
            // an empty object, which ends the wait early.
            if (message.contains("id"))
                answers.insert(message.value("id").toInt(), message.value("result").toObject());
        }
    }

    // One frame of a solid colour in the YUV4MPEG2 form the fake camera reads.
    bool writePicture(const QString &path) const
    {
        const QColor c = picture.first;
        const int w = picture.second.width(), h = picture.second.height();
        const double r = c.red(), g = c.green(), b = c.blue();
        // Rounds to the nearest whole: green 192 alone gives y = 112.768, stored as 113, and u =
        // 72.128, stored as 72.
        const auto clip = [](double v) { return char(std::clamp(int(v + 0.5), 0, 255)); };
        const char y = clip(16 + 0.257 * r + 0.504 * g + 0.098 * b);
        const char u = clip(128 - 0.148 * r - 0.291 * g + 0.439 * b);
        const char v = clip(128 + 0.439 * r - 0.368 * g - 0.071 * b);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QString("YUV4MPEG2 W%1 H%2 F30:1 Ip A1:1 C420jpeg\nFRAME\n").arg(w).arg(h).toLatin1());
        file.write(QByteArray(w * h, y));
        // Colour is stored at half width and half height, so 640x480 takes 307200 bytes of y and
        // 76800 each of u and v; this fits even sides.
        file.write(QByteArray(w * h / 4, u));
        file.write(QByteArray(w * h / 4, v));
        return true;
    }

    QTemporaryDir profile;
    Process process;
    // A default QSize is invalid, which is how start() knows that no picture was asked for.
    std::pair<QColor, QSize> picture;
    bool refuse = false;
    int writeFd = -1, readFd = -1;
    std::unique_ptr<QSocketNotifier> reader;
    QByteArray pending;
    QHash<int, QJsonObject> answers;
    int lastId = 0;
    QString session;
};
