#include "DeviceCheckWindow.h"

DeviceCheckWindow::DeviceCheckWindow(QString url, QWidget *parent) : WebPageWindow(parent)
{
    setWindowModality(Qt::WindowModal);
    setFixedSize(700, 492);
    load(url);
}
