#pragma once

#include <QColor>
#include <QPixmap>
#include <QVector>
#include <QWidget>

class QLabel;
class QPushButton;
class QTabBar;

// The slide control bar under the preview: one tab per shown document, page
// turning, and the pen toggle with its tool, width and colour.
class PPTControlBarView : public QWidget {
    Q_OBJECT

public:
    explicit PPTControlBarView(QWidget *parent = nullptr);

    bool penEnabled() const;
    int documentCount() const { return documents.size(); }
    int currentDocumentId() const;
    int currentPage() const;

public slots:
    void addPPT(int id, QString name, QVector<QPixmap> pages, int index);
    void setCurrentPPT(int id);
    void clearPPT();
    void pageNext();
    void pagePrev();
    void setPenEnabled(bool enabled);
    void setPenType(int type);
    void setPenWidth(int width);
    void setPenColor(QColor color);

signals:
    void notifyChangedPicture(int id, int index);
    void requireShowWhiteBoard(bool show);
    void requireChangeWhiteBoardPenType(int type);
    void requireChangeWhiteBoardPenWidth(int width);
    void requireChangeWhiteBoardPenColor(QColor color);
    void requireClearWhiteBoard();
    void requireRemovePPTInSource(int documentId);

private:
    struct Document {
        int id = 0;
        QString name;
        QVector<QPixmap> pages;
        int index = -1;
    };
    void showPage(int index);
    void updatePageLabel();

    QVector<Document> documents;
    QTabBar *tabs = nullptr;
    QLabel *pageLabel = nullptr;
    QPushButton *penButton = nullptr;
    int penType = 0;
    int penWidth = 4;
    QColor penColor = Qt::red;
};
