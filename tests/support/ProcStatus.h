#pragma once

#include <QByteArray>
#include <QFile>

#include <cstring>

// The process's own memory figures, read from /proc/self.
namespace procstatus {

// A value of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 if absent.
inline long statusKb(const char *key)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(QByteArray(key) + ':'))
            return line.mid(int(strlen(key)) + 1).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Starts the peak resident set (VmHWM) again from now (clear_refs 5) and
// gives the resident memory it starts from, in kB.
inline long resetPeakKb()
{
    QFile f("/proc/self/clear_refs");
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
    return statusKb("VmRSS");
}

} // namespace procstatus
