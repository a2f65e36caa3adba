#pragma once

#include <QTime>
#include <QWidget>

class QCheckBox;
class QLabel;
class QTimer;

// The record toggle: an icon whose look follows its "state" property above a
// label that counts the recorded time while recording. States: 0 stopped,
// 1 recording, 2 paused. It only shows what it is told and reports clicks.
class RecordButton : public QWidget {
    Q_OBJECT

public:
    explicit RecordButton(QWidget *parent = nullptr);

    int state() const { return currentState; }
    QString text() const;

signals:
    void clicked(int state);

public slots:
    void setText(QString text);
    void setState(int state);
    void click();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void showElapsed();

    QCheckBox *icon = nullptr;
    QLabel *textLabel = nullptr;
    QTimer *timer = nullptr;
    QTime elapsed;
    int currentState = 0;
    bool pressed = false;
};
