#pragma once

#include "widgets/BaseWindow.h"

#include <QImage>
#include <QPointer>

class QLabel;

// Floating call picture: kind 0 the teacher's camera, kind 1 the student.
class RtcPreview : public BaseWindow {
    Q_OBJECT

public:
    RtcPreview(int kind, QWidget *parent = nullptr);

    void setSiblingWidget(QWidget *sibling);

public slots:
    void receiveVideoFrame(QImage image);

signals:
    void flipXButtonClicked(bool checked);
    void flipYButtonClicked(bool checked);
    void deviceSelectButtonClicked();

private:
    int kind;
    QLabel *picture = nullptr;
    QPointer<QWidget> sibling;
};
