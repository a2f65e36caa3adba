#include "LiveStatusView.h"

#include <QHBoxLayout>
#include <QLabel>

LiveStatusView::LiveStatusView(QWidget *parent) : QWidget(parent)
{
    bitrateLabel = new QLabel(this);
    bitrateLabel->setObjectName("bitrateLabel");
    cpuLabel = new QLabel(this);
    cpuLabel->setObjectName("cpuLabel");
    fpsLabel = new QLabel(this);
    fpsLabel->setObjectName("fpsLabel");
    auto *layout = new QHBoxLayout(this);
    layout->setSpacing(12);
    layout->addWidget(bitrateLabel);
    layout->addWidget(cpuLabel);
    layout->addWidget(fpsLabel);
    setBitrate(0);
    setCpuUsage(0);
    setFrameRate(0);
}

void LiveStatusView::setBitrate(double bitsPerSecond)
{
    bitrateLabel->setText(QString("%1 kb/s").arg(qRound(bitsPerSecond / 1000.0)));
}

void LiveStatusView::setCpuUsage(double percent)
{
    cpuLabel->setText(QString("CPU %1%").arg(percent, 0, 'f', 1));
}

void LiveStatusView::setFrameRate(double fps)
{
    fpsLabel->setText(QString("%1 FPS").arg(fps, 0, 'f', 0));
}
