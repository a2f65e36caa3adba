#include "RtcPreview.h"

#include <QLabel>
#include <QVBoxLayout>

RtcPreview::RtcPreview(int kind, QWidget *parent)
    : BaseWindow(parent, Qt::WindowStaysOnTopHint), kind(kind)
{
    picture = new QLabel(centralWidget());
    picture->setObjectName("rtcPicture");
    picture->setAlignment(Qt::AlignCenter);
    picture->setMinimumSize(320, 180);
    auto *layout = new QVBoxLayout(centralWidget());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(picture);
    setTitle(kind == 0 ? QStringLiteral("老师画面") : QStringLiteral("学生画面"));
}

void RtcPreview::setSiblingWidget(QWidget *widget)
{
    sibling = widget;
}

void RtcPreview::receiveVideoFrame(QImage image)
{
    picture->setPixmap(QPixmap::fromImage(image).scaled(picture->size(), Qt::KeepAspectRatio));
}
