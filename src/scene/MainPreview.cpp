/*
 * Gives the preview a dark grey background through its display base.
 */
#include "MainPreview.h"

MainPreview::MainPreview(QWidget *parent, Qt::WindowFlags flags) : BaseDisplay(parent, flags)
{
    setBackgroundColor(QColor(0x1F, 0x1F, 0x20));
}

void MainPreview::drawOverflow() {}

void MainPreview::drawEditing() {}
