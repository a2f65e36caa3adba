#pragma once

#include <QColor>
#include <QPainter>
#include <QWidget>

// A plain window of one colour: what a capture test looks for.
class ColourWindow : public QWidget {
public:
    explicit ColourWindow(const QColor &colour) : colour(colour) { setAttribute(Qt::WA_OpaquePaintEvent); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), colour); }

private:
    QColor colour;
};
