/*
 * Asks the user a question and reports the answer by signal. The buttons and other ways of closing
 * all end in closeEvent(), which tells the outcome from a flag that the OK button sets just
 * before. The text is set separately and can make the dialog grow.
 */
#include "BaseDialog.h"

#include "UiText.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QGraphicsDropShadowEffect>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

BaseDialog::BaseDialog(QWidget *parent) : BaseWindow(parent, Qt::Dialog)
{
    setWindowModality(Qt::WindowModal);
    resize(460, 220);
    setResizeable(false);
    setAttribute(Qt::WA_TranslucentBackground);

    // Room for the shadow around the visible window.
    layout()->setContentsMargins(10, 10, 10, 10);

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 0x80));
    shadow->setOffset(0, 0);
    shadow->setBlurRadius(20);
    setGraphicsEffect(shadow);

    setPinnedButtonVisible(false);
    setMinimizeButtonVisible(false);
    setMaximizeButtonVisible(false);

    promptLabel = new QLabel(this);
    promptLabel->setObjectName(QStringLiteral("promptLabel"));
    promptLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    promptLabel->setWordWrap(true);

    buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    if (buttonBox->layout())
        buttonBox->layout()->setSpacing(10);
    // One handler serves both buttons and tells them apart by role.
    connect(buttonBox, &QDialogButtonBox::clicked, this, &BaseDialog::onButtonClicked);

    okButton = buttonBox->button(QDialogButtonBox::Ok);
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setFixedSize(76, 34);
    okButton->setText(uiText("OK"));
    okButton->setIcon(QIcon()); // some styles give standard buttons an icon

    cancelButton = buttonBox->button(QDialogButtonBox::Cancel);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setFixedSize(76, 34);
    cancelButton->setText(uiText("Cancel"));
    cancelButton->setIcon(QIcon());

    auto *body = new QVBoxLayout;
    body->setContentsMargins(20, 20, 20, 20);
    body->setSpacing(0);
    body->addWidget(promptLabel);
    body->addWidget(buttonBox);
    centralWidget()->setLayout(body);
}

void BaseDialog::setText(QString text)
{
    promptLabel->setText(text);
    // A long notice makes the dialog taller instead of being cut off, up to
    // the screen's height.
    ensurePolished();
    // The style's fonts had to be applied before measuring. Word wrap is what makes the height
    // depend on the width.
    if (!layout() || !layout()->hasHeightForWidth())
        return;
    int needed = layout()->totalHeightForWidth(width());
    if (QScreen *screen = this->screen())
        needed = std::min(needed, screen->availableGeometry().height());
    // Only ever grows: at 220 high, a text needing 300 gives 300, or 280 if the screen offers no
    // more. A shorter text later does not shrink it.
    if (needed > height())
        resize(width(), needed);
}

void BaseDialog::setCancelButtonEnabled(bool enable)
{
    // Hidden, not disabled. Closing the dialog in another way still rejects.
    cancelButton->setVisible(enable);
}

void BaseDialog::onButtonClicked(QAbstractButton *button)
{
    // Set before close(), which runs closeEvent() before it returns.
    if (buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole)
        acceptedFlag = true;
    close();
}

void BaseDialog::closeEvent(QCloseEvent *event)
{
    if (acceptedFlag) {
        // Reset first, so that a dialog shown again does not inherit this answer.
        acceptedFlag = false;
        emit accepted();
    } else {
        emit rejected();
    }
    BaseWindow::closeEvent(event);
}
