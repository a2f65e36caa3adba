#include "DocumentWindow.h"

#include <QCloseEvent>

DocumentWindow::DocumentWindow(QWidget *parent) : WebPageWindow(parent)
{
    qRegisterMetaType<DocumentInfo>("DocumentInfo");
    resize(900, 600);
}

void DocumentWindow::closeEvent(QCloseEvent *event)
{
    if (!reallyClosing) {
        event->ignore();
        hide();
        return;
    }
    WebPageWindow::closeEvent(event);
}
