#pragma once

#include <QObject>
#include <QPointer>

// Guard of a window of type T. Unlike QPointer<T>, it may be read while the
// window is being destroyed (event filters see its children go): it then reads
// null instead of casting what is by then only a QWidget. Reading it needs T's
// full declaration.
template <class T> class WindowGuard {
public:
    WindowGuard &operator=(T *window)
    {
        object = window;
        return *this;
    }
    // Null once the window's own destructor has run.
    T *data() const { return qobject_cast<T *>(object.data()); }
    operator T *() const { return data(); }
    operator QPointer<T>() const { return QPointer<T>(data()); }
    T *operator->() const { return data(); }

private:
    QPointer<QObject> object;
};
