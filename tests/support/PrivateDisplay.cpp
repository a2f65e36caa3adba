/*
 * Launches Xvfb, lets it choose a free display number, reads that number from its stdout and
 * points this process's DISPLAY at it. DISPLAY and name_ change only once a number has been read;
 * on failure error_ says why. The destructor ends the server, by force if it has not gone after 3
 * s.
 */
#include "PrivateDisplay.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

PrivateDisplay::PrivateDisplay() = default;

PrivateDisplay::~PrivateDisplay()
{
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(3000);
        }
    }
}

bool PrivateDisplay::start(const QSize &screen)
{
    process_ = std::make_unique<QProcess>();
    // Keeps error output out of stdout, where only the display number is expected.
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->setStandardErrorFile(QProcess::nullDevice());
    // The server writes the display number it took to its standard output.
    process_->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                             QStringLiteral("0"),
                                             QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()),
                                             QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                             QStringLiteral("-terminate")});
    if (!process_->waitForStarted(5000)) {
        error_ = QStringLiteral("Xvfb did not start: %1").arg(process_->errorString());
        return false;
    }
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Waits for the newline because the number may arrive in pieces: "1" followed by "2\n" is
    // display 12, not 1.
    while (!out.contains('\n') && timer.elapsed() < 10000) {
        // A quiet 500 ms alone does not end the wait, which may last about 10 s; a server that has
        // exited does.
        if (!process_->waitForReadyRead(500) && process_->state() == QProcess::NotRunning)
            break;
        out += process_->readAllStandardOutput();
    }
    bool ok = false;
    // "99\n" becomes 99 and then ":99". Empty or other text leaves ok false.
    const int number = out.trimmed().toInt(&ok);
    if (!ok) {
        error_ = QStringLiteral("Xvfb gave no display number");
        return false;
    }
    name_ = QStringLiteral(":%1").arg(number);
    // Affects this process and the children it starts afterwards; an X connection already open
    // stays on its old display.
    qputenv("DISPLAY", name_.toUtf8());
    return true;
}
