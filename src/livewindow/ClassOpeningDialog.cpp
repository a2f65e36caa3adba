/*
 * Shows a busy bar only when a wait drags on: waitBegins arms a one-shot timer, waitEnds disarms
 * it, and the timeout shows the dialog. Rejecting the dialog triggers the abort token, which
 * callers read through cancelled() and abort().
 */
#include "ClassOpeningDialog.h"

#include "app/LocaleQText.h"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QProgressBar>
#include <QPushButton>

ClassOpeningDialog::ClassOpeningDialog(const QString &className) : BaseDialog(nullptr)
{
    setObjectName(QStringLiteral("classOpeningDialog"));
    setStayOnTop(true);
    setTitle(localeQText("General.AppName"));
    setText(localeQText("ClassOpening.Text").arg(className));
    okButton->hide();
    cancelButton->setText(localeQText("Cancel"));

    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("classOpeningProgress"));
    progressBar->setRange(0, 0); // busy: the wait has no known length
    progressBar->setTextVisible(false);
    progressBar->setFixedHeight(6);
    // Index 1 puts the bar after the layout's first item.
    if (auto *body = qobject_cast<QBoxLayout *>(centralWidget()->layout()))
        body->insertWidget(1, progressBar);

    // Closing the dialog or the button: the request stops at once.
    connect(this, &BaseDialog::rejected, &abortToken, &RequestAbort::abort);

    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    showTimer = new QTimer(this);
    showTimer->setSingleShot(true);
    showTimer->setInterval(showAfterMs);
    connect(showTimer, &QTimer::timeout, this, [this]() {
        show();
        // Above the windows the set-up has made so far.
        raise();
    });
}

void ClassOpeningDialog::waitBegins()
{
    // Each wait is timed afresh: two waits of 200 ms, each closed by waitEnds, never reach 300 ms
    // and show nothing.
    if (!isVisible())
        showTimer->start();
}

void ClassOpeningDialog::waitEnds()
{
    // Only a pending show is called off; a dialog already on screen stays up.
    showTimer->stop();
}
