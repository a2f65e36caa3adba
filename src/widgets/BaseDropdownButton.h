#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;

// A label followed by an arrow icon that acts as one button: a left press
// followed by a left release anywhere emits clicked(false).
class BaseDropdownButton : public QWidget {
    Q_OBJECT

public:
    explicit BaseDropdownButton(QWidget *parent = nullptr);

    QLabel *label = nullptr;
    QCheckBox *icon = nullptr;

public slots:
    void setText(QString text);
    void setIconVisible(bool visible);
    void click();

signals:
    void clicked(bool checked);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool pressed = false;
};
