#pragma once

#include <QMenu>

// Translucent, frameless menu without a drop shadow; the style sheet draws it.
class BaseMenu : public QMenu {
    Q_OBJECT

public:
    explicit BaseMenu(QWidget *parent = nullptr);
};
