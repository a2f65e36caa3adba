#pragma once

#include "PenType.h"

#include <QColor>
#include <QMap>
#include <QWidget>

// The frameless, translucent whiteboard window laid over the preview; one
// canvas per document.
class WhiteBoardView : public QWidget {
    Q_OBJECT

public:
    explicit WhiteBoardView(QWidget *parent = nullptr);

    int currentCanvasPenType() const;
    int currentCanvasPenWidth() const;
    QColor currentCanvasPenColor() const;

public slots:
    void addCanvas(int documentId, int pageCount);
    void setCurrentCanvasDocId(int documentId);
    void setCurrentCanvasPage(int page);
    void setCurrentCanvasPenType(PenType type);
    void setCurrentCanvasPenWidth(PenWidth width);
    void setCurrentCanvasPenColor(QColor color);
    void clearCurrentCanvas();
    void reallyClose();

signals:
    void requireShowWhiteBoard(bool show);
    void currentCanvasChanged();
    void mousePressed(Qt::MouseButton button);
    void keyPressed(int key);

protected:
    void closeEvent(QCloseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct Canvas {
        int pageCount = 0;
        int page = 0;
        int penType = Pen;
        int penWidth = Medium;
        QColor penColor = Qt::red;
    };
    QMap<int, Canvas> canvases;
    int currentDocId = 0;
    bool reallyClosing = false;
};
