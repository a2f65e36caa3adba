#include "ShareWindow.h"

ShareWindow::ShareWindow(QString url, QWidget *parent) : WebPageWindow(parent)
{
    setWindowModality(Qt::WindowModal);
    setFixedSize(700, 492);
    load(url);
}
