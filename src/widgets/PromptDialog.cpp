#include "PromptDialog.h"

#include "PopupPlacement.h"
#include "widgets/BaseDialog.h"

BaseDialog *showPromptDialog(QWidget *parent, const QString &text, const QString &title, bool noCancel)
{
    auto *dialog = new BaseDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setStayOnTop(true);
    dialog->setTitle(title);
    dialog->setText(text);
    dialog->setCancelButtonEnabled(!noCancel);
    // Over the window that asks, not wherever the window system puts it.
    centreWindowOn(dialog, parent ? parent->window() : nullptr);
    dialog->show();
    return dialog;
}

BaseDialog *showPromptDialogWithSize(QWidget *parent, const QSize &size, const QString &text,
                                     const QString &title, bool noCancel)
{
    auto *dialog = new BaseDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->resize(size);
    dialog->setTitle(title);
    dialog->setText(text);
    dialog->setCancelButtonEnabled(!noCancel);
    // Over the window that asks, not wherever the window system puts it.
    centreWindowOn(dialog, parent ? parent->window() : nullptr);
    dialog->show();
    return dialog;
}
