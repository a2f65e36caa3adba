#pragma once

#include "widgets/BaseDisplay.h"

#include <QMutex>

// The program preview in which the teacher edits scene items. The main window
// draws the program picture; this widget adds what lies around and over it.
class MainPreview : public BaseDisplay {
    Q_OBJECT

public:
    explicit MainPreview(QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    QMutex itemsMutex;

    // Graphics thread: the parts of the canvas outside the scene, and the
    // editing overlay.
    void drawOverflow();
    void drawEditing();
};
