#pragma once

// What this process holds, read from /proc: threads (by name), open files
// and resident memory. For tests that a repeated action leaves nothing behind.

#include <QDir>
#include <QFile>
#include <QMap>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>

struct ProcessResources {
    int threads = 0;
    int fds = 0;
    long rssKb = 0;
    QMap<QString, int> threadNames;

    static ProcessResources now()
    {
        ProcessResources r;
        const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        r.threads = tasks.size();
        for (const QString &task : tasks) {
            QFile comm("/proc/self/task/" + task + "/comm");
            if (comm.open(QIODevice::ReadOnly))
                ++r.threadNames[QString::fromUtf8(comm.readAll()).trimmed()];
        }
        r.fds = QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
        QFile status("/proc/self/status");
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("VmRSS:"))
                    r.rssKb = line.mid(6).trimmed().split(' ').first().toLong();
        return r;
    }

    // Bytes read by the process (this one, or another by its id) so far
    // (every thread, every file, every socket).
    static qint64 bytesRead(const QString &pid = QStringLiteral("self"))
    {
        QFile io("/proc/" + pid + "/io");
        if (!io.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : io.readAll().split('\n')) {
            if (line.startsWith("rchar:"))
                return line.mid(6).trimmed().toLongLong();
        }
        return -1;
    }

    // The allocator's pools (malloc's arenas): each keeps freed pages of its
    // own that trimming does not return.
    static int mallocPools()
    {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        if (!out)
            return -1;
        malloc_info(0, out);
        fclose(out);
        const int pools = QByteArray(text, int(size)).count("<heap nr=");
        free(text);
        return pools;
    }

    // "3 threads more (webrtc:ice +2, ...), 12 fds more, 40 MB more".
    QString differenceFrom(const ProcessResources &before) const
    {
        QStringList names;
        QMap<QString, int> all = threadNames;
        for (auto it = before.threadNames.begin(); it != before.threadNames.end(); ++it)
            all[it.key()] -= it.value();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (it.value())
                names << QString("%1 %2%3").arg(it.key()).arg(it.value() > 0 ? "+" : "").arg(it.value());
        return QString("threads %1 -> %2 (%3), fds %4 -> %5, RSS %6 -> %7 MB")
            .arg(before.threads)
            .arg(threads)
            .arg(names.join(", "))
            .arg(before.fds)
            .arg(fds)
            .arg(before.rssKb / 1024)
            .arg(rssKb / 1024);
    }
};
