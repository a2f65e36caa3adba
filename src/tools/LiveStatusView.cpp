/*
 * Shows the stream figures as a row of labels. The setters pass their value through the static
 * text functions, which the constructor also uses, so the labels read as zero until the first
 * values arrive.
 */
#include "LiveStatusView.h"
#include "app/LocaleQText.h"

#include <QHBoxLayout>
#include <QLabel>

LiveStatusView::LiveStatusView(QWidget *parent) : QWidget(parent)
{
    // A QWidget subclass does not paint its style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    reconnectingLabel = new QLabel(localeQText("LiveStatus.Reconnecting"), this);
    reconnectingLabel->setObjectName("reconnectingLabel");
    // The layout leaves no gap for a hidden label, so the figures start at the left edge until a
    // reconnect.
    reconnectingLabel->hide();
    bitrateLabel = new QLabel(bitrateText(0), this);
    bitrateLabel->setObjectName("bitrateLabel");
    cpuUsageLabel = new QLabel(cpuUsageText(0), this);
    cpuUsageLabel->setObjectName("cpuUsageLabel");
    fpsLabel = new QLabel(fpsText(0), this);
    fpsLabel->setObjectName("fpsLabel");
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(reconnectingLabel);
    layout->addWidget(bitrateLabel);
    layout->addWidget(cpuUsageLabel);
    layout->addWidget(fpsLabel);
    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Fixed);
    setSizePolicy(policy);
}

QString LiveStatusView::bitrateText(uint64_t bitsPerSecond)
{
    // Integer division cuts off the rest: 2500999 shows as 2500, and anything below 1000 as 0.
    return QString::number(bitsPerSecond / 1000) + " kbp/s";
}

QString LiveStatusView::cpuUsageText(double percent)
{
    return "CPU " + QString::number(percent, 'f', 1) + "%";
}

QString LiveStatusView::fpsText(double fps)
{
    // Rounded to a whole number, so 29.97 shows as 30.
    return QString::number(fps, 'f', 0) + " fps";
}

void LiveStatusView::setBitrate(uint64_t bitsPerSecond)
{
    bitrateLabel->setText(bitrateText(bitsPerSecond));
}

void LiveStatusView::setCpuUsage(double percent)
{
    cpuUsageLabel->setText(cpuUsageText(percent));
}

void LiveStatusView::setFps(double fps)
{
    fpsLabel->setText(fpsText(fps));
}

void LiveStatusView::setReconnecting(bool reconnecting)
{
    reconnectingLabel->setVisible(reconnecting);
}
