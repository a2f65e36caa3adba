#pragma once

#include "widgets/BaseWebpage.h"
#include "widgets/WindowGuard.h"

#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QString>

#include <memory>

class ChatWindow;
class LoginWindow;

// Bridge object "loginWindow" of the web channel: the sign-in page drives the
// program through these slots. A class id comes as the page sent it: only a
// whole number from 1 to the largest int names a class (the channel would
// make "3101x" class 0 and 2^40+5 class 5).
class LoginWindowDelegate : public QObject {
    Q_OBJECT

public:
    explicit LoginWindowDelegate(LoginWindow *window);

public slots:
    void resize(int width, int height);
    void setJiGouId(int jid);
    void setUserId(int uid);
    void openLiveWindow(QString className, qlonglong classTime, QJsonValue classId, bool openClass);
    void openChatWindow(QJsonValue classId);

private:
    LoginWindow *window;
};

// The sign-in window: the teacher web site at teacherWebBase(). Closing it
// first removes the page's stored report log.
class LoginWindow : public BaseWebpage {
    Q_OBJECT

public:
    explicit LoginWindow(QWidget *parent = nullptr);
    ~LoginWindow() override;

    // The program's sign-in window (the application holds it), or null.
    static LoginWindow *current();

    int jiGouId = -1;
    int userId = -1;
    WindowGuard<ChatWindow> chatWindow;

    // Stores the institution id and sends the machine report for it on a
    // worker thread, so that the page's further calls are not held up.
    void setJiGouId(int jid);
    void setUserId(int uid);
    void openChatWindow(int classId);

    // The box that tells the teacher a class did not open ("无法打开课堂：" and
    // the reason), over the sign-in window or `parent`.
    static void showClassOpeningFailure(QWidget *parent, const QString &reason);

    // Longest wait for the page to confirm the removal of its report log: a
    // bound against a hung page, long enough for a page that a busy machine
    // holds up for seconds. Past it the log is removed without the page,
    // within the same bound again, and the window closes.
    static constexpr int closeScriptTimeoutMs = 10000;

signals:
    void openLiveWindow(QString className, qlonglong classTime, int classId, bool openClass);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void confirmClose();
    void removeReportLogWithoutThePage();

    bool closeConfirmed = false;
    QPointer<QWebEnginePage> logRemover;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    QPushButton *homePageButton = nullptr;
};
