/*
 * Builds a strip of fixed height whose single child fills it and can be swapped, either embedded
 * in a parent or as a floating window.
 */
#include "BaseControlWidget.h"

#include <QHBoxLayout>

BaseControlWidget::BaseControlWidget(QWidget *parent, bool floating) : QWidget(parent)
{
    if (floating) {
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_TranslucentBackground);
        setWindowFlags(windowFlags() | Qt::Drawer | Qt::FramelessWindowHint);
    }
    setFixedHeight(34);

    central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(central);
}

QWidget *BaseControlWidget::centralWidget()
{
    return central;
}

// Takes over the widget and deletes the previous one at once, so pointers got earlier from
// centralWidget() go stale. Null leaves the strip empty.
void BaseControlWidget::setCentralWidget(QWidget *widget)
{
    if (central) {
        layout()->removeWidget(central);
        delete central;
    }
    central = widget;
    if (widget)
        layout()->addWidget(widget);
}
