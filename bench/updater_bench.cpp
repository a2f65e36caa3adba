// Updater benchmark: one version step of 20 files (vexa and 19 data files,
// 500 MB together) downloaded from the local update service over loopback,
// verified and installed by the update window, against `sha1sum` + `cp` of
// the same files in the same run. Prints one "key=value" per line, with the
// most descriptors the process held open during the step and its peak
// resident memory:
//   zenta_updater_bench --bin-dir DIR [--megabytes 500] [--files 20] [--runs 3]
// More than 100 files are spread over folders of 100.
#include "LocalPlatform.h"
#include "ProcStatus.h"
#include "UpdateWindow.h"
#include "UpdaterApp.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool writeRandomFile(const QString &path, qint64 size, quint64 seed)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::vector<quint64> block(1 << 17);
    quint64 x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (qint64 left = size; left > 0;) {
        for (quint64 &word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const qint64 n = std::min<qint64>(left, qint64(block.size() * sizeof(quint64)));
        if (file.write(reinterpret_cast<const char *>(block.data()), n) != n)
            return false;
        left -= n;
    }
    return true;
}

// Spawned without copying this process (no fork): a fork would leave every
// page of the updater's memory to be faulted in again on its next write, a
// cost the updater does not have when it runs on its own.
int run(const QString &program, const QStringList &arguments)
{
    std::vector<QByteArray> texts{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        texts.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool setVersion(const QString &vexa, const QByteArray &version, const QString &work)
{
    QByteArray section = version;
    section.resize(32);
    QFile file(work + "/version.section");
    if (!file.open(QIODevice::WriteOnly) || file.write(section) != section.size())
        return false;
    file.close();
    return run("objcopy", {"--update-section", ".zenta_version=" + file.fileName(), vexa}) == 0;
}

// Descriptors this process holds open now.
int openDescriptors()
{
    DIR *listing = ::opendir("/proc/self/fd");
    if (!listing)
        return -1;
    int count = 0;
    while (dirent *entry = ::readdir(listing))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(listing);
    return count - 1; // the listing's own
}

// Samples the open descriptors every few milliseconds while it lives.
class DescriptorPeak {
public:
    DescriptorPeak()
        : thread_([this] {
              while (!stop_.load()) {
                  peak_.store(std::max(peak_.load(), openDescriptors()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~DescriptorPeak() { stop(); }
    int stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        return peak_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_{0};
    std::thread thread_;
};

int fail(const QString &why)
{
    std::fprintf(stderr, "updater bench: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    UpdaterApp app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"bin-dir", "folder of the built vexa", "DIR"},
                       {"megabytes", "size of the step", "N", "500"},
                       {"files", "files in the step", "N", "20"},
                       {"runs", "runs", "N", "3"}});
    parser.process(app);
    const QString binDir = parser.value("bin-dir");
    const qint64 totalBytes = parser.value("megabytes").toLongLong() * 1000 * 1000;
    const int fileCount = parser.value("files").toInt();
    const int runs = parser.value("runs").toInt();

    // The work folder lies where updora's installations do: on the disk, not
    // in memory.
    QTemporaryDir work(QDir::tempPath() + "/zenta-updater-bench-XXXXXX");
    if (!work.isValid() || binDir.isEmpty() || fileCount < 2)
        return fail("no work folder, --bin-dir or too few files");
    const QString step = work.path() + "/updates/2.0.9";
    if (!QDir().mkpath(step) || !QFile::copy(binDir + "/vexa", step + "/vexa")
        || !setVersion(step + "/vexa", "2.0.9", work.path()))
        return fail("cannot prepare the served vexa");
    QStringList served{step + "/vexa"};
    const qint64 dataSize = (totalBytes - QFileInfo(step + "/vexa").size()) / (fileCount - 1);
    for (int i = 1; i < fileCount; ++i) {
        const QString path = fileCount <= 100
                                 ? step + QString("/data/part%1.bin").arg(i, 2, 10, QChar('0'))
                                 : step + QString("/data/d%1/part%2.bin").arg(i / 100, 3, 10, QChar('0')).arg(i, 5, 10, QChar('0'));
        if (!writeRandomFile(path, dataSize, quint64(i)))
            return fail("cannot write " + path);
        served << path;
    }
    qint64 stepBytes = 0;
    for (const QString &file : served)
        stepBytes += QFileInfo(file).size();

    LocalPlatform::Options options;
    options.latestVersion = "2.0.9";
    options.extraArgs = QStringList{"--updates-dir", work.path() + "/updates"};
    LocalPlatform platform(options);
    QString error;
    if (!platform.start(&error))
        return fail(error);
    app.setApiBaseUrl(platform.apiBaseUrl());

    // Both sides find the files in the page cache: read them once, and let
    // the service compute its digests before anything is measured.
    if (run("sha1sum", served) != 0)
        return fail("sha1sum failed");
    app.getSync(QNetworkRequest(QUrl(platform.apiBaseUrl() + "pcClient/2.0.8/updateInfo")));

    std::printf("files=%d\nstep_bytes=%lld\n", fileCount, stepBytes);
    double sumRatio = 0;
    for (int i = 1; i <= runs; ++i) {
        const QString copies = work.path() + QString("/copies%1").arg(i);
        QDir().mkpath(copies);
        QElapsedTimer timer;
        timer.start();
        if (run("sha1sum", served) != 0 || run("cp", QStringList{"-t", copies} + served) != 0)
            return fail("sha1sum or cp failed");
        const double baseline = timer.nsecsElapsed() / 1e9;
        QDir(copies).removeRecursively();

        const QString install = work.path() + QString("/install%1").arg(i);
        if (!QDir().mkpath(install) || !QFile::copy(binDir + "/vexa", install + "/vexa")
            || !setVersion(install + "/vexa", "2.0.8", work.path()))
            return fail("cannot prepare the installation");
        app.setInstallDir(install);
        double ours = 0;
        {
            UpdateWindow window(nullptr);
            if (window.failed || window.files.size() != size_t(fileCount))
                return fail("the update window did not offer the step");
            DescriptorPeak descriptors;
            timer.restart();
            try {
                window.doUpdate();
            } catch (const std::exception &e) {
                return fail(QString("the step failed: ") + e.what());
            }
            ours = timer.nsecsElapsed() / 1e9;
            std::printf("run%d_peak_descriptors=%d\n", i, descriptors.stop());
            if (window.state != 2 || window.installedVersion.to_string() != "2.0.9")
                return fail("the step did not finish");
        }
        QDir(install).removeRecursively();
        const double ratio = ours / baseline;
        sumRatio += ratio;
        std::printf("run%d_sha1sum_cp_s=%.3f\nrun%d_updater_s=%.3f\nrun%d_ratio=%.2f\n", i, baseline, i, ours, i,
                    ratio);
        std::fflush(stdout);
    }
    std::printf("peak_resident_mb=%.1f\n", procstatus::statusKb("VmHWM") / 1024.0);
    std::printf("mean_ratio=%.2f\ntarget_ratio=1.30\n", sumRatio / runs);
    return 0;
}
