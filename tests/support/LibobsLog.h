/*
 * Hooks into the process-wide log handler of libobs and keeps each line for a test to search.
 * Lines arrive on whichever thread logs and are stored under the mutex. Each object restores the
 * handler it found, so nested ones have to be uninstalled in reverse order.
 */
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

// Collects every libobs log line of the process with its level, and still
// hands each line on to the handler that was there before.
class LibobsLog {
public:
    struct Line {
        int level;
        QString text;
    };

    LibobsLog() = default;
    ~LibobsLog() { uninstall(); }
    LibobsLog(const LibobsLog &) = delete;
    LibobsLog &operator=(const LibobsLog &) = delete;

    void install()
    {
        // A second pass would save handle as its own predecessor and make it call itself without
        // end.
        if (installed)
            return;
        base_get_log_handler(&previous, &previousParam);
        base_set_log_handler(handle, this);
        installed = true;
    }
    void uninstall()
    {
        if (!installed)
            return;
        base_set_log_handler(previous, previousParam);
        installed = false;
    }

    QList<Line> entries() const
    {
        // Returns a copy, so callers can loop over it without the lock while other threads log.
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    QStringList lines() const
    {
        QStringList texts;
        for (const Line &line : entries())
            texts << line.text;
        return texts;
    }
    // The lines holding `part`, at `worstLevel` or more severe.
    QStringList mentioning(const QString &part, int worstLevel = LOG_DEBUG) const
    {
        // Levels fall as severity rises: LOG_WARNING (200) lets LOG_ERROR (100) in but not
        // LOG_INFO (300).
        QStringList found;
        for (const Line &line : entries())
            if (line.level <= worstLevel && line.text.contains(part))
                found << line.text;
        return found;
    }

private:
    static void handle(int level, const char *format, va_list args, void *param)
    {
        auto *self = static_cast<LibobsLog *>(param);
        va_list copy;
        // Formatting uses up a va_list; the copy leaves args intact for the previous handler.
        va_copy(copy, args);
        // A longer line is kept only up to 4095 bytes; the previous handler still gets it whole.
        char text[4096];
        vsnprintf(text, sizeof(text), format, copy);
        va_end(copy);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->captured.append({level, QString::fromUtf8(text)});
        }
        // Called after the lock is released, so a slow handler does not hold up readers.
        if (self->previous)
            self->previous(level, format, args, self->previousParam);
    }

    bool installed = false;
    log_handler_t previous = nullptr;
    void *previousParam = nullptr;
    mutable std::mutex mutex;
    QList<Line> captured;
};
