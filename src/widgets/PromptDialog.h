#pragma once

#include <QSize>
#include <QString>

class BaseDialog;
class QWidget;

// Fire-and-forget prompts: the dialog deletes itself on close; connect its
// accepted() to what the confirmation allows.
BaseDialog *showPromptDialog(QWidget *parent, const QString &text, const QString &title, bool noCancel);
BaseDialog *showPromptDialogWithSize(QWidget *parent, const QSize &size, const QString &text,
                                     const QString &title, bool noCancel);
