#pragma once

#include <QPixmap>
#include <QScrollArea>
#include <QVector>
#include <QWidget>

class QHBoxLayout;
class QLabel;

// One page thumbnail, 106x60, with its page number in the bottom right corner
// and an orange border while selected.
class PicturePreview : public QWidget {
    Q_OBJECT

public:
    PicturePreview(QPixmap picture, int index, QWidget *parent);

    int index() const { return pageIndex; }
    bool isSelected() const { return selected; }
    void setSelected(bool selected);

signals:
    void clicked(int index);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QLabel *imageLabel = nullptr;
    QLabel *indexLabel = nullptr;
    QWidget *borderWidget = nullptr;
    int pageIndex = -1;
    bool selected = false;
    bool pressArmed = false;
};

// The horizontal strip of one document's page thumbnails: a click selects a
// page, the selected one stays in view, the wheel scrolls sideways.
class PicturePreviewList : public QScrollArea {
    Q_OBJECT

public:
    explicit PicturePreviewList(QWidget *parent);
    ~PicturePreviewList() override;

    void setPictures(QVector<QPixmap> pages);
    void clearPictures();
    int currentIndex() const { return current; }
    int count() const { return pageCount; }
    // The thumbnail of a page, null when there is none.
    PicturePreview *pictureAt(int index) const;

public slots:
    void setCurrentIndex(int index);
    void notifyCurrentIndex();

signals:
    void currentIndexChanged(int index);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void keepCurrentInView();

    QWidget *picturesWidget = nullptr;
    QHBoxLayout *stripLayout = nullptr;
    int current = -1;
    int pageCount = 0;
};
