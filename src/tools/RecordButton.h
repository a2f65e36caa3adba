#pragma once

#include <QTime>
#include <QTimer>
#include <QWidget>

class QLabel;

// The record button: its label, and while recording the recorded time.
// States: 0 stopped, 1 recording, 2 paused.
class RecordButton : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int state READ state)

public:
    explicit RecordButton(QWidget *parent = nullptr);

    int state() const { return currentState; }
    void setState(int state);

public slots:
    void setText(QString text);

signals:
    void clicked(int state);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void tick();

    QLabel *label = nullptr;
    QLabel *timeLabel = nullptr;
    QTimer timer;
    int seconds = 0;
    int currentState = 0;
};
