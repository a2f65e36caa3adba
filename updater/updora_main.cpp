// updora: downloads, verifies and installs the pending version steps of vexa.

#include "UpdaterApp.h"
#include "fileops.h"
#include "handoff.h"

#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A restarted updora first waits for the updassa hand-offs of its
// predecessor, then runs the program file they may have replaced.
void waitForHandOffs(char **argv)
{
    const char *value = std::getenv(updora::waitPidsVariable);
    if (!value)
        return;
    const std::string pids = value;
    ::unsetenv(updora::waitPidsVariable);
    // updassa itself gives up waiting after a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(70);
    size_t start = 0;
    while (start <= pids.size()) {
        size_t comma = pids.find(',', start);
        const std::string item = pids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!item.empty() && left.count() > 0)
            updfile::waitForExit(std::atoi(item.c_str()), int(left.count()));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    const std::string self = updfile::ownDirectory() + "/updora";
    ::execv(self.c_str(), argv);
    // Not startable: go on with the running copy.
}

// Started to see the last hand-off of a finished update through: when the
// step is complete and updassa reported nothing, vexa takes this process's
// place; otherwise the window shows what went wrong.
void runStudioAfterHandOffs()
{
    if (!std::getenv(updora::runStudioVariable))
        return;
    ::unsetenv(updora::runStudioVariable);
    const std::string install = updfile::canonicalPath(updfile::ownDirectory());
    if (install.empty() || QFile::exists(QString::fromStdString(install + "/" + updfile::assistantLogName)))
        return;
    std::string error;
    const updfile::Completion completion = updfile::completePendingInstall(install, error);
    if (completion != updfile::Completion::Nothing && completion != updfile::Completion::Completed)
        return;
    updfile::removeFinishedDownloads(install);
    const std::string studio = install + "/vexa";
    char *const arguments[] = {const_cast<char *>(studio.c_str()), nullptr};
    ::execv(studio.c_str(), arguments);
}

} // namespace

int main(int argc, char **argv)
{
    if (!updora::parseOptions(argc, argv, updora::options)) {
        std::fputs("invalid options...\n", stderr);
        return -1;
    }
    waitForHandOffs(argv);
    runStudioAfterHandOffs();

    // The window draws nothing with OpenGL; vexa, which starts the updater,
    // sets its own GL integration, whose libraries would only take memory.
    qputenv("QT_XCB_GL_INTEGRATION", "none");

    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    UpdaterApp app(argc, argv);

    QFile style(QStringLiteral("ustyle.data"));
    if (style.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(style.readAll()));

    app.showUpdateWindow();
    const int code = app.exec();
    return app.hasFailed() ? 1 : code;
}
