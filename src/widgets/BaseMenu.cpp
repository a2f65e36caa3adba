/*
 * Adds window flags to the existing ones, so QMenu's popup type stays.
 */
#include "BaseMenu.h"

BaseMenu::BaseMenu(QWidget *parent) : QMenu(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
}
