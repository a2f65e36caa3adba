/*
 * Builds a self-deleting dialog in two steps, so that each public function can set what is its
 * own, staying on top or a given size, before the shared filling, placing and showing. The size
 * has to come first because centring reads it.
 */
#include "PromptDialog.h"

#include "PopupPlacement.h"
#include "widgets/BaseDialog.h"

namespace {

BaseDialog *newPrompt(QWidget *parent)
{
    auto *dialog = new BaseDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

BaseDialog *fillAndShow(BaseDialog *dialog, QWidget *parent, const QString &text, const QString &title,
                        bool noCancel)
{
    dialog->setTitle(title);
    dialog->setText(text);
    dialog->setCancelButtonEnabled(!noCancel);
    // Over the window that asks, not wherever the window system puts it.
    centreWindowOn(dialog, parent ? parent->window() : nullptr);
    // show() does not block, so the caller still has time to connect to the dialog; the pointer
    // dangles once it has closed.
    dialog->show();
    return dialog;
}

} // namespace

BaseDialog *showPromptDialog(QWidget *parent, const QString &text, const QString &title, bool noCancel)
{
    BaseDialog *dialog = newPrompt(parent);
    dialog->setStayOnTop(true);
    return fillAndShow(dialog, parent, text, title, noCancel);
}

BaseDialog *showPromptDialogWithSize(QWidget *parent, const QSize &size, const QString &text,
                                     const QString &title, bool noCancel)
{
    BaseDialog *dialog = newPrompt(parent);
    dialog->resize(size);
    return fillAndShow(dialog, parent, text, title, noCancel);
}
