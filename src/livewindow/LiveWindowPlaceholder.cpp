/*
 * Opens one simple window showing a class's name, start time, id and kind, and swaps it with the
 * sign-in window. A guarded file-level pointer tracks the open window, and its destruction brings
 * the sign-in window back.
 */
#include "LiveWindowPlaceholder.h"

#include "widgets/UiText.h"

#include <QDateTime>
#include <QLabel>
#include <QVBoxLayout>

namespace {
// Becomes null by itself when the window is destroyed, so current() cannot return a dangling
// pointer.
QPointer<LiveWindowPlaceholder> openPlaceholder;
}

LiveWindowPlaceholder::LiveWindowPlaceholder(const QString &className, qlonglong classTime, int classId,
                                             bool openClass, QWidget *parent)
    : BaseWindow(parent), className(className), classTime(classTime), classId(classId), openClass(openClass)
{
    setTitle(uiText("General.AppName"));
    setMinimumSize(640, 400);

    const QString start = QDateTime::fromSecsSinceEpoch(classTime).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
    auto *info = new QLabel(centralWidget());
    info->setObjectName(QStringLiteral("liveWindowPlaceholderInfo"));
    info->setAlignment(Qt::AlignCenter);
    info->setText(QStringLiteral("%1\n%2\n%3 %4").arg(className, start).arg(classId).arg(
        openClass ? QStringLiteral("公开课") : QStringLiteral("课程")));
    auto *layout = new QVBoxLayout(centralWidget());
    layout->addWidget(info);
}

LiveWindowPlaceholder *LiveWindowPlaceholder::current()
{
    return openPlaceholder.data();
}

LiveWindowPlaceholder *openLiveWindowPlaceholder(QWidget *loginWindow, const QString &className,
                                                 qlonglong classTime, int classId, bool openClass)
{
    // The class passed in is ignored here: the open window keeps its own.
    if (LiveWindowPlaceholder *open = openPlaceholder.data()) {
        open->showNormal();
        open->raise();
        open->activateWindow();
        return open;
    }
    if (loginWindow)
        loginWindow->hide();
    auto *window = new LiveWindowPlaceholder(className, classTime, classId, openClass);
    window->setAttribute(Qt::WA_DeleteOnClose);
    openPlaceholder = window;
    // Guarded, as the sign-in window may be destroyed first.
    QPointer<QWidget> login(loginWindow);
    // Direct, because a queued call to the object being destroyed would not be delivered.
    QObject::connect(window, &QObject::destroyed, window, [login]() {
        if (login)
            login->show();
    }, Qt::DirectConnection);
    window->adjustSize();
    window->show();
    return window;
}
