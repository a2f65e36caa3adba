#pragma once

#include <QColor>
#include <QMap>
#include <QPixmap>
#include <QVector>
#include <QWidget>

#include <memory>

class PicturePreviewList;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTabWidget;

// Lives and dies with the slide bar.
class PPTControlBarViewSignals : public QObject {
    Q_OBJECT
};

class IPPTControlBarView {
public:
    virtual ~IPPTControlBarView() = default;

protected:
    std::unique_ptr<PPTControlBarViewSignals> barSignals = std::make_unique<PPTControlBarViewSignals>();
};

// The document and pen bar under the preview: a tab of page thumbnails per
// open document (at most four; document 0 is the whiteboard and cannot be
// closed), page turning with the page number, and the pen panel with six
// tools, clear, a colour palette and three widths. It keeps no drawing state:
// its signals tell the class window what the teacher chose.
class PPTControlBarView : public QWidget, public IPPTControlBarView {
    Q_OBJECT

public:
    explicit PPTControlBarView(QWidget *parent = nullptr);

    // The strip of a tab, null when there is none; its document id, -1 then.
    PicturePreviewList *listAt(int tab) const;
    int documentIdAt(int tab) const;
    PicturePreviewList *currentList() const;
    QTabWidget *tabs() const { return tabWidget; }

signals:
    void notifyChangedPicture(int id, int index);
    void requireShowWhiteBoard(bool show);
    void requireChangeWhiteBoardPenType(int type);
    void requireChangeWhiteBoardPenWidth(int width);
    void requireChangeWhiteBoardPenColor(QColor color);
    void requireClearWhiteBoard();
    void requireRemovePPTInSource(int documentId);

public slots:
    void addPPT(int id, QString name, QVector<QPixmap> ppt, int index = 0);
    void removePPT(int id);
    void clearPPT();
    int currentPPT() const;
    void setCurrentPPT(int id);
    bool penEnabled() const;
    void setPenEnabled(bool enable);
    void setPenType(int type);
    void setPenWidth(int width);
    void setPenColor(QColor color);
    void pagePrev();
    void pageNext();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void onTabChanged(int tab);
    void onPictureChanged(PicturePreviewList *list, int index);
    void togglePenPanel(bool checked);
    void showPenColorPopup();
    void selectPenColor(QAbstractButton *button);
    void selectPenWidth(QAbstractButton *button);
    int tabOfDocument(int id) const;

    QTabWidget *tabWidget = nullptr;
    QLabel *pageLabel = nullptr;
    QPushButton *penButton = nullptr;
    QWidget *penPanel = nullptr;
    QButtonGroup *toolGroup = nullptr;
    QCheckBox *clearButton = nullptr;
    QButtonGroup *colourGroup = nullptr;
    QWidget *penColorWidget = nullptr;
    QCheckBox *penColorButton = nullptr;
    QButtonGroup *widthGroup = nullptr;
    QMap<int, bool> openDocuments;
};
