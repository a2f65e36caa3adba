#pragma once

// Small things tests show or make: a window of one colour, clips and tones
// made with the ffmpeg command line.

#include <QColor>
#include <QPainter>
#include <QProcess>
#include <QStringList>
#include <QWidget>

// A plain Qt window of one colour: what a window capture shows.
class ColourWindow : public QWidget {
public:
    explicit ColourWindow(const QColor &colour) : colour(colour) { setAttribute(Qt::WA_OpaquePaintEvent); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), colour); }

private:
    QColor colour;
};

// Runs ffmpeg quietly with the arguments (overwriting outputs); false with
// its error text when it fails.
inline bool runFfmpeg(const QStringList &args, QString *error)
{
    QProcess ff;
    ff.start("ffmpeg", QStringList{"-v", "error", "-y"} + args);
    if (!ff.waitForFinished(30000) || ff.exitCode() != 0) {
        *error = QString::fromUtf8(ff.readAllStandardError());
        return false;
    }
    return true;
}
