#pragma once

#include <QComboBox>

// Combo box whose list opens 8 px away from the box in a translucent,
// frameless popup; the wheel never changes its item.
class BaseComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit BaseComboBox(QWidget *parent = nullptr);

    void showPopup() override;

signals:
    // Before the list opens: a list of what exists now may refresh itself.
    void aboutToShowPopup();

protected:
    void wheelEvent(QWheelEvent *event) override;
};
