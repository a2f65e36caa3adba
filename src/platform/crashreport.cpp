/*
 * Formats crash text into fixed buffers with Writer and writes the report, its stack and a
 * pending-list entry through raw system calls. installCrashHandler has to run first: it stores the
 * folder, program line and zone offset that the handler reads, and until then writeCrashReport
 * returns false. On a signal, crashSignalHandler builds the text and passes it to
 * writeCrashReport, which rotates old reports before creating the new one. File names are made by
 * formatTimestampedFileName and turned back into comparable numbers by parseTimestampedFileName,
 * so a report's age comes from its name, not its file time.
 */
#include "crashreport.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zenta {
namespace {

// State read by the signal handler; written once before the handlers exist.
char crashFolder[4096];
char programLine[512];
// Taken once at installation because localtime_r is not async-signal-safe; a clock change for
// summer time during the run is not followed.
long utcOffsetSeconds = 0;
std::atomic<int> crashing{0};

// ---- async-signal-safe text helpers ----

struct Writer {
    char *buffer;
    std::size_t size;
    std::size_t length = 0;

    void put(char c)
    {
        // One byte stays reserved for the terminator. Characters past the end are dropped, so the
        // buffer is always a valid, perhaps shortened, string.
        if (length + 1 < size)
            buffer[length++] = c;
        buffer[length < size ? length : size - 1] = '\0';
    }
    void put(const char *text)
    {
        while (text && *text)
            put(*text++);
    }
    void number(std::uint64_t value, int width = 0)
    {
        char digits[24];
        int n = 0;
        // Digits come out lowest first, are padded with zeros, then put in reverse: 5 with width 2
        // gives "05". The do loop makes 0 print as "0".
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value && n < 24);
        while (n < width && n < 24)
            digits[n++] = '0';
        while (n)
            put(digits[--n]);
    }
    void signedNumber(std::int64_t value)
    {
        if (value < 0) {
            put('-');
            // Negating the smallest int64 would overflow, so 1 is added before negating and again
            // afterwards as unsigned: -5 becomes 4, then 5.
            number(std::uint64_t(-(value + 1)) + 1);
        } else {
            number(std::uint64_t(value));
        }
    }
    void hex(std::uint64_t value)
    {
        put("0x");
        for (int shift = 60; shift >= 0; shift -= 4)
            put("0123456789abcdef"[(value >> shift) & 0xf]);
    }
    // Also true when the text fits exactly, since that looks the same as a shortened one: 7
    // characters in a buffer of 8 count as full.
    bool full() const { return length + 1 >= size; }
};

// Continues after partial writes and interruptions; any other error ends it silently, leaving what
// was written so far.
void writeAll(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        length -= std::size_t(written);
    }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t days, int &year, unsigned &month, unsigned &day)
{
    // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its year. For
    // 2024-03-01, day 19783 becomes 739251: era 5, day of era 8766, year of era 24, day of year 0.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    // Months count from March here, so 0 to 9 are March to December, and 10 and 11 are January and
    // February, which need the year raised by one.
    month = mp < 10 ? mp + 3 : mp - 9;
    year = int(std::int64_t(yearOfEra) + era * 400 + (month <= 2));
}

std::int64_t localNow()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) + utcOffsetSeconds;
}

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// Lists the folder with getdents64: opendir allocates, which a crashing
// process must not.
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

const int handledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void crashSignalHandler(int signal, siginfo_t *info, void *)
{
    if (crashing.exchange(1) != 0) {
        // Another thread is writing the report; it ends the process.
        for (;;)
            pause();
    }

    // Static, to spare the handler's stack; only the one thread that got past the exchange uses
    // it.
    static char text[2048];
    Writer w{text, sizeof text};
    w.put("Zenta crash report\n");
    w.put(programLine);
    w.put("\nSignal: ");
    w.number(std::uint64_t(signal));
    w.put(" (");
    w.put(signalName(signal));
    w.put("), code ");
    w.signedNumber(info ? info->si_code : 0);
    w.put(", address ");
    w.hex(info ? std::uint64_t(reinterpret_cast<std::uintptr_t>(info->si_addr)) : 0);
    w.put("\nProcess: ");
    w.number(std::uint64_t(getpid()));
    w.put(", thread ");
    w.number(std::uint64_t(syscall(SYS_gettid)));
    w.put("\n\nStack:\n");

    writeCrashReport(text, w.length, true);
    // Skips exit handlers and static destructors, which could trip over the broken state, and ends
    // the waiting threads too.
    _exit(255);
}

} // namespace

std::uint64_t parseTimestampedFileName(bool namesBeginWithWord, const char *name)
{
    if (!name)
        return 0;
    const char *p = name;
    auto skipBlanks = [&p] {
        while (*p == ' ' || *p == '\t')
            ++p;
    };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };

    if (namesBeginWithWord) {
        skipBlanks();
        if (!isLetter(*p))
            return 0;
        while (isLetter(*p))
            ++p;
    }

    std::uint64_t number = 0;
    // Appends a group of digits to the shared number, so successive groups join into one value. It
    // fails before a digit would overflow 64 bits.
    auto digits = [&]() -> bool {
        skipBlanks();
        if (!isDigit(*p))
            return false;
        for (; isDigit(*p); ++p) {
            const std::uint64_t digit = std::uint64_t(*p - '0');
            if (number > (UINT64_MAX - digit) / 10)
                return false;
            number = number * 10 + digit;
        }
        return true;
    };
    auto dash = [&]() -> bool {
        skipBlanks();
        if (*p != '-')
            return false;
        ++p;
        return true;
    };

    if (!digits() || !dash() || !digits() || !dash() || !digits())
        return 0;
    // Only blanks may separate date and time, so a name written with an underscore gives 0. Field
    // widths are not checked: numbers sort by time because the formatter pads its fields.
    if (!digits() || !dash() || !digits() || !dash() || !digits())
        return 0;
    return number;
}

std::size_t formatTimestampedFileName(char *buffer, std::size_t size, std::int64_t localSeconds,
                                      const char *extension, bool underscore)
{
    if (!buffer || size == 0)
        return 0;
    std::int64_t days = localSeconds / 86400;
    std::int64_t rest = localSeconds % 86400;
    // Division rounds toward zero, so times before 1970 need a step back: -1 becomes day -1 with
    // 86399 seconds, that is 1969-12-31 23-59-59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int year;
    unsigned month, day;
    civilFromDays(days, year, month, day);

    Writer w{buffer, size};
    w.signedNumber(year);
    w.put('-');
    w.number(month, 2);
    w.put('-');
    w.number(day, 2);
    w.put(underscore ? '_' : ' ');
    w.number(std::uint64_t(rest / 3600), 2);
    w.put('-');
    w.number(std::uint64_t(rest / 60 % 60), 2);
    w.put('-');
    w.number(std::uint64_t(rest % 60), 2);
    w.put('.');
    w.put(extension);
    // "2024-03-01 18-05-09.txt" has 23 characters and needs a buffer of at least 25, because an
    // exact fit counts as full.
    if (w.full())
        return 0;
    return w.length;
}

std::string timestampedFileName(const char *extension, bool underscore)
{
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buffer[256];
    // An extension too long for the buffer gives length 0 and so an empty string.
    const std::size_t length =
        formatTimestampedFileName(buffer, sizeof buffer, std::int64_t(now) + local.tm_gmtoff, extension, underscore);
    return std::string(buffer, length);
}

void deleteOldestCrashReport(const char *folder, bool namesBeginWithWord)
{
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;

    // The records are read in place through LinuxDirent64, whose 64-bit fields need this
    // alignment.
    alignas(8) char entries[8192];
    char oldestName[256] = {0};
    std::uint64_t oldest = UINT64_MAX;
    int count = 0;
    for (;;) {
        const long read = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (read <= 0)
            break;
        for (long offset = 0; offset < read;) {
            const auto *entry = reinterpret_cast<const LinuxDirent64 *>(entries + offset);
            // Advanced before the checks, so that each continue below moves on to the next record.
            offset += entry->d_reclen;
            if (entry->d_name[0] == '.' || entry->d_type == DT_DIR)
                continue;
            // Some file systems do not report the type, so it has to be asked for.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info;
                if (fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode))
                    continue;
            }
            const std::uint64_t number = parseTimestampedFileName(namesBeginWithWord, entry->d_name);
            if (number == 0)
                continue;
            ++count;
            if (number < oldest && std::strlen(entry->d_name) < sizeof oldestName) {
                oldest = number;
                std::strcpy(oldestName, entry->d_name);
            }
        }
    }
    // Removes one report per call. With 21 counted, 20 stay; with exactly 20 none goes, and the
    // report the caller then writes makes 21.
    if (count > crashReportLimit && oldestName[0])
        unlinkat(dir, oldestName, 0);
    close(dir);
}

bool writeCrashReport(const char *text, std::size_t length, bool withBacktrace, char *pathOut, std::size_t pathSize)
{
    if (!crashFolder[0])
        return false;
    deleteOldestCrashReport(crashFolder, true);

    char stamp[64];
    if (formatTimestampedFileName(stamp, sizeof stamp, localNow(), "txt", false) == 0)
        return false;
    const std::size_t stampBase = std::strlen(stamp) - 4; // without ".txt"

    char path[sizeof crashFolder + 128];
    char name[128];
    int fd = -1;
    for (int attempt = 1; attempt < 100 && fd < 0; ++attempt) {
        // Two crashes in one second must not share a file: the second one
        // gets "Crash <time>.2.txt", which still carries the same number.
        Writer n{name, sizeof name};
        n.put("Crash ");
        for (std::size_t i = 0; i < stampBase; ++i)
            n.put(stamp[i]);
        if (attempt > 1) {
            n.put('.');
            n.number(std::uint64_t(attempt));
        }
        n.put(".txt");

        Writer p{path, sizeof path};
        p.put(crashFolder);
        p.put('/');
        p.put(name);
        if (p.full())
            return false;
        // O_EXCL makes the check and the creation one step: a taken name fails with EEXIST and
        // leads to the next attempt, up to 99, while any other error gives up.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    writeAll(fd, text, length);
    if (withBacktrace) {
        void *frames[64];
        const int depth = backtrace(frames, 64);
        backtrace_symbols_fd(frames, depth, fd);
    }
    // The report is flushed to disk before its name enters the pending list. Trouble with that
    // list does not change the result, as the report already exists.
    fsync(fd);
    close(fd);

    char pending[sizeof crashFolder + 32];
    Writer pw{pending, sizeof pending};
    pw.put(crashFolder);
    pw.put('/');
    pw.put(pendingCrashListName);
    if (!pw.full()) {
        // Never blocking on a FIFO put there, never writing into a device.
        const int list = open(pending, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        struct stat st {};
        if (list >= 0 && (fstat(list, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(list);
        } else if (list >= 0) {
            writeAll(list, name, std::strlen(name));
            writeAll(list, "\n", 1);
            close(list);
        }
    }

    if (pathOut && pathSize) {
        Writer out{pathOut, pathSize};
        out.put(path);
    }
    return true;
}

bool installCrashHandler(const std::string &folder, const std::string &program)
{
    // Text that does not fit with its terminator is refused before anything is changed or
    // installed.
    if (folder.size() >= sizeof crashFolder || program.size() >= sizeof programLine)
        return false;
    std::memcpy(crashFolder, folder.c_str(), folder.size() + 1);
    std::memcpy(programLine, program.c_str(), program.size() + 1);

    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    utcOffsetSeconds = local.tm_gmtoff;

    // The first backtrace loads libgcc, which allocates: do it now, not while crashing.
    void *warmUp[2];
    backtrace(warmUp, 2);

    // Room for the handler even when the crash is a stack overflow.
    static void *alternateStack = nullptr;
    // Allocated once and never freed, since the system keeps using it; a later call keeps the same
    // stack. sigaltstack applies to the calling thread only.
    if (!alternateStack) {
        const std::size_t size = 64 * 1024 + std::size_t(SIGSTKSZ);
        alternateStack = std::malloc(size);
        if (alternateStack) {
            stack_t stack = {};
            stack.ss_sp = alternateStack;
            stack.ss_size = size;
            sigaltstack(&stack, nullptr);
        }
    }

    struct sigaction action = {};
    action.sa_sigaction = crashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    // sigaction stands before "&& ok" so that one failure does not keep the remaining handlers
    // from being installed.
    for (int signal : handledSignals)
        ok = sigaction(signal, &action, nullptr) == 0 && ok;
    return ok;
}

} // namespace zenta
