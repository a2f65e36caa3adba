/*
 * Both functions build a BaseDialog, show it and return without waiting for an answer.
 */
#include "PromptDialog.h"

#include "widgets/BaseDialog.h"

BaseDialog *showPromptDialog(QWidget *parent, const QString &text, const QString &title, bool noCancel)
{
    auto *dialog = new BaseDialog(parent);
    // The dialog deletes itself once closed, so the caller must not use the returned pointer after
    // that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setStayOnTop(true);
    dialog->setTitle(title);
    dialog->setText(text);
    dialog->setCancelButtonEnabled(!noCancel);
    dialog->show();
    return dialog;
}

// Differs from showPromptDialog in taking a size and in not asking to stay on top.
BaseDialog *showPromptDialogWithSize(QWidget *parent, const QSize &size, const QString &text,
                                     const QString &title, bool noCancel)
{
    auto *dialog = new BaseDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->resize(size);
    dialog->setTitle(title);
    dialog->setText(text);
    dialog->setCancelButtonEnabled(!noCancel);
    dialog->show();
    return dialog;
}
