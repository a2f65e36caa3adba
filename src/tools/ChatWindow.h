#pragma once

#include "widgets/BaseWebpage.h"

class ChatWindow;

// Bridge object "chatWindow": the chat page resizes the program's window
// through it.
class ChatWindowDelegate : public QObject {
    Q_OBJECT

public:
    explicit ChatWindowDelegate(ChatWindow *window);

public slots:
    void resizeBy(int width, int height);

private:
    ChatWindow *window;
};

// The class chat room page. Not shown by the constructor: the caller sets
// delete-on-close, places and shows it.
class ChatWindow : public BaseWebpage {
    Q_OBJECT

public:
    // Throws std::runtime_error when Qt's web channel client script is missing.
    ChatWindow(int id, int switchMenu, bool openClass, QWidget *parent = nullptr);

    int classId() const { return id; }
    bool isOpenClass() const { return openClass; }

    // Chat page address for a class under teacherWebBase().
    static QString chatUrl(int id, int switchMenu, bool openClass);

public slots:
    // Loads the chat of another class (switch menu 7); nothing when it is
    // the one shown.
    void switchClass(int id, bool openClass);

private:
    void injectScripts();
    void navigate(const QString &url);

    int id;
    bool openClass;
    QString webChannelScript;
    bool pageLoading = false;
    QString pendingUrl;
};
