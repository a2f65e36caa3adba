#pragma once

#include "widgets/BaseWindow.h"

#include <QImage>
#include <QPointer>
#include <QRect>

class QCheckBox;
class QLabel;

// A floating picture of the call: kind 0 the teacher's camera (flip and
// device buttons), kind 1 the student. One preview can carry the other as a
// picture-in-picture in its top-right third.
class RtcPreview : public BaseWindow {
    Q_OBJECT

public:
    RtcPreview(int kind, QWidget *parent = nullptr);
    ~RtcPreview() override;

    void setSiblingWidget(QWidget *widget);
    const QImage &lastFrame() const { return frame; }
    int kind() const { return previewKind; }

    // Where a frame is drawn in an image area: kind 0 fills the area and
    // cuts the overflow, kind 1 shows the whole frame.
    static QRect frameRect(QSize frame, QSize area, int kind);

    struct LabeledButton {
        QLabel *label;
        QCheckBox *checkBox;
        QWidget *container;
    };

signals:
    void flipXButtonClicked(bool checked);
    void flipYButtonClicked(bool checked);
    void deviceSelectButtonClicked();

public slots:
    void receiveVideoFrame(QImage image);
    void repositionSiblingWidget();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    LabeledButton addLabeledButton(const QString &text);
    void placeSibling(QSize size);

    QWidget *imageWidget = nullptr;
    QPointer<QWidget> sibling;
    QWidget *floatingButtonsTopWidget = nullptr;
    QWidget *floatingButtonsWidget = nullptr;
    QImage frame;
    int previewKind;
    Qt::WindowFlags siblingFlags;
    QRect siblingGeometry;
};
