#pragma once

#include <QSize>
#include <QString>

#include <memory>

class QProcess;

// An Xvfb of the test's own: its windows, their stacking order and the X
// pointer are then the test's alone, whatever the tests running beside it do
// on the shared display. Started before the application connects (it sets
// DISPLAY; reserve the variable first), stopped by its pid; it also ends by
// itself when its last client goes, should the test die.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay &) = delete;
    PrivateDisplay &operator=(const PrivateDisplay &) = delete;

    bool start(const QSize &screen = QSize(1920, 1080));
    QString name() const { return name_; } // ":N"
    QString error() const { return error_; }

private:
    std::unique_ptr<QProcess> process_;
    QString name_;
    QString error_;
};
