/*
 * Shows the latest call frame in a small window with buttons that appear under the pointer.
 * receiveVideoFrame only stores the image and asks for a repaint; the drawing happens in
 * eventFilter, which also turns mouse and key events on imageWidget into moving and maximizing.
 * The hidden title bar's maximizeButton stays the single switch for the maximized state, and the
 * visible button follows it. setSiblingWidget takes another window in as a child of imageWidget
 * and later gives it back its flags and geometry.
 */
#include "RtcPreview.h"
#include "app/LocaleQText.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QWindow>

namespace {
// The first arg() fills both places of %1 with the size, the second fills %2 and %3 in one go. An
// empty checked image means the button looks the same in both states.
QString indicatorStyle(const QString &normal, const QString &checked, int size)
{
    return QString("QCheckBox::indicator { width: %1px; height: %1px; image: url(%2); }"
                   "QCheckBox::indicator:checked { image: url(%3); }")
        .arg(size)
        .arg(normal, checked.isEmpty() ? normal : checked);
}
} // namespace

RtcPreview::RtcPreview(int kind, QWidget *parent) : BaseWindow(parent), previewKind(kind)
{
    setTitle(localeQText(kind == 0 ? "RtcPreview.Title.Teacher" : "RtcPreview.Title.Student"));
    // Without this attribute Qt sends no hover events, and event() would never show the buttons.
    setAttribute(Qt::WA_Hover);
    resize(320, 200);
    setMinimumSize(320, 200);
    titleBar->hide();
    setStayOnTop(true);

    imageWidget = new QWidget;
    imageWidget->setObjectName("imageWidget");
    imageWidget->installEventFilter(this);
    floatingButtonsTopWidget = new QWidget;
    floatingButtonsTopWidget->setObjectName("floatingButtonsTopWidget");
    floatingButtonsTopWidget->hide();
    auto *top = new QHBoxLayout(floatingButtonsTopWidget);
    top->setContentsMargins(20, 20, 20, 20);
    top->setSpacing(10);
    floatingButtonsWidget = new QWidget;
    floatingButtonsWidget->setObjectName("floatingButtonsWidget");
    floatingButtonsWidget->hide();
    auto *bottom = new QHBoxLayout(floatingButtonsWidget);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(20);

    auto *layout = new QVBoxLayout(imageWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(floatingButtonsTopWidget, 0, Qt::AlignRight);
    layout->addStretch(8);
    layout->addWidget(floatingButtonsWidget, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    imageWidget->setStyleSheet(QStringLiteral("QLabel { color: #FFFFFF; }"));
    auto *body = new QHBoxLayout(centralWidget());
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(imageWidget);

    if (kind == 0) {
        auto *flipX = new QCheckBox;
        flipX->setFixedSize(20, 20);
        flipX->setStyleSheet(indicatorStyle("./images/camera_preview_flip_x_0.svg",
                                            "./images/camera_preview_flip_x_1.svg", 20));
        connect(flipX, &QCheckBox::clicked, this, [this](bool checked) { emit flipXButtonClicked(checked); });
        auto *flipY = new QCheckBox;
        flipY->setFixedSize(20, 20);
        flipY->setStyleSheet(indicatorStyle("./images/camera_preview_flip_y_0.svg",
                                            "./images/camera_preview_flip_y_1.svg", 20));
        connect(flipY, &QCheckBox::clicked, this, [this](bool checked) { emit flipYButtonClicked(checked); });
        top->addWidget(flipX);
        top->addWidget(flipY);
        LabeledButton device = addLabeledButton(localeQText("RtcPreview.SwitchDevice"));
        device.checkBox->setStyleSheet(indicatorStyle("./images/camera_preview_device_select.svg", QString(), 46));
        connect(device.checkBox, &QCheckBox::clicked, this, [this]() { emit deviceSelectButtonClicked(); });
    }
    LabeledButton full = addLabeledButton(localeQText("RtcPreview.FullScreen"));
    full.checkBox->setStyleSheet(indicatorStyle("./images/camera_preview_fullscreen_0.svg",
                                                "./images/camera_preview_fullscreen_1.svg", 46));
    // The check box changes its own mark on a click, but the maximized signal has the last word
    // and also sets the text. setChecked() does not emit clicked, so the two connections do not
    // call each other in a loop.
    connect(full.checkBox, &QCheckBox::clicked, this, [this]() { maximizeButton->click(); });
    connect(this, &BaseWindow::maximized, this, [full](bool maximize) {
        full.checkBox->setChecked(maximize);
        full.label->setText(localeQText(maximize ? "RtcPreview.Restore" : "RtcPreview.FullScreen"));
    });
}

RtcPreview::~RtcPreview() = default;

// Buttons appear from left to right in the order of the calls. The layout makes
// floatingButtonsWidget the owner of the container, so the returned pointers are not for the
// caller to delete.
RtcPreview::LabeledButton RtcPreview::addLabeledButton(const QString &text)
{
    auto *container = new QWidget;
    auto *checkBox = new QCheckBox;
    checkBox->setFixedSize(46, 46);
    auto *label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("color: #FFFFFF"));
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    layout->addWidget(checkBox, 0, Qt::AlignHCenter);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    floatingButtonsWidget->layout()->addWidget(container);
    return {label, checkBox, container};
}

// A 640 x 480 frame in a 320 x 200 area gives (0, -20) with 320 x 240 for kind 0, so 20 px are cut
// at top and bottom. For kind 1 it gives (27, 0) with 266 x 200, leaving bars at the sides.
QRect RtcPreview::frameRect(QSize frameSize, QSize area, int kind)
{
    const QSize scaled = frameSize.scaled(area, kind == 0 ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    const QPoint offset(qRound((area.width() - scaled.width()) / 2.0), qRound((area.height() - scaled.height()) / 2.0));
    return QRect(offset, scaled);
}

void RtcPreview::receiveVideoFrame(QImage image)
{
    frame = image;
    // update() only schedules a paint, so when several frames arrive before it, just the last one
    // is drawn.
    imageWidget->update();
}

void RtcPreview::placeSibling(QSize size)
{
    if (!sibling)
        return;
    // In a 900 x 600 area the sibling becomes 300 x 200 and sits at x 600. The QPointer turns null
    // when the sibling is deleted elsewhere, which the check above catches.
    sibling->resize(qRound(size.width() / 3.0), qRound(size.height() / 3.0));
    sibling->move(size.width() / 3 * 2, 0);
}

void RtcPreview::repositionSiblingWidget()
{
    placeSibling(imageWidget->size());
}

bool RtcPreview::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == imageWidget) {
        switch (event->type()) {
        case QEvent::Paint:
            if (!frame.isNull()) {
                QPainter painter(imageWidget);
                painter.drawImage(frameRect(frame.size(), imageWidget->size(), previewKind), frame);
            }
            break;
        case QEvent::MouseButtonPress:
            // A maximized preview stays where it is, and one without a native window of its own
            // has nothing for the system to move.
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton && !isMaximizeChecked() &&
                windowHandle())
                windowHandle()->startSystemMove();
            break;
        case QEvent::MouseButtonDblClick:
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
                maximizeButton->click();
            break;
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape && isMaximizeChecked())
                maximizeButton->click();
            break;
        case QEvent::Resize:
            placeSibling(static_cast<QResizeEvent *>(event)->size());
            break;
        default:
            break;
        }
    }
    return BaseWindow::eventFilter(watched, event);
}

bool RtcPreview::event(QEvent *event)
{
    switch (event->type()) {
    // The hover cases do nothing once the preview has a parent, so buttons visible at the moment
    // of embedding would stay on; they are hidden here.
    case QEvent::ParentChange:
        floatingButtonsTopWidget->hide();
        floatingButtonsWidget->hide();
        break;
    case QEvent::HoverEnter:
        if (!parentWidget()) {
            floatingButtonsTopWidget->show();
            floatingButtonsWidget->show();
        }
        break;
    case QEvent::HoverLeave:
        if (!parentWidget()) {
            floatingButtonsTopWidget->hide();
            floatingButtonsWidget->hide();
        }
        break;
    default:
        break;
    }
    return BaseWindow::event(event);
}

void RtcPreview::showEvent(QShowEvent *event)
{
    setStayOnTop(true);
    BaseWindow::showEvent(event);
}

void RtcPreview::setSiblingWidget(QWidget *widget)
{
    // Taking the same widget again would overwrite its saved window geometry with its place inside
    // this preview.
    if (widget == sibling)
        return;
    // setParent() and setWindowFlags() both hide the widget, hence the repeated show(). Its
    // signals are blocked during the change of parent, and the flags return before the geometry.
    if (sibling) {
        sibling->blockSignals(true);
        sibling->setParent(nullptr);
        sibling->show();
        sibling->blockSignals(false);
        sibling->setWindowFlags(siblingFlags);
        sibling->setGeometry(siblingGeometry);
        sibling->show();
    }
    if (widget) {
        // Flags and geometry are read before setParent(), which changes them. While carried, the
        // widget is a child of imageWidget and is deleted with it unless it is released first.
        siblingFlags = widget->windowFlags();
        siblingGeometry = widget->geometry();
        widget->blockSignals(true);
        widget->setParent(imageWidget);
        widget->show();
        widget->blockSignals(false);
    }
    sibling = widget;
    repositionSiblingWidget();
}
