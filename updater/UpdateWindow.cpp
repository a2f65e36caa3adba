#include "UpdateWindow.h"

#include "ReleaseNote.h"
#include "UpdaterApp.h"
#include "QNetworkError.h"
#include "fileops.h"
#include "handoff.h"
#include "elfsection.h"
#include "updateinfo/updateinfo.h"
#include "urlmask.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A text of the dialogs as it is shown: every address in it masked.
QString shown(const QString &text)
{
    return QString::fromStdString(zenta::maskUrlsIn(text.toStdString()));
}

QString megabytes(quint64 bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 2) + QStringLiteral("MB");
}

QString printed(const semver::version &v)
{
    return QString::fromStdString(v.to_string());
}

QByteArray quoted(const std::string &text)
{
    return "\"" + QByteArray::fromStdString(text) + "\"";
}

using updateinfo::jsonText;

// Reads a version text of an answer; a missing or empty text is 0.1.0, a
// value that is no version text is an error (rather than a half-parsed
// version).
semver::version versionOf(const QJsonObject &answer, const char *key)
{
    const QJsonValue value = answer.value(QLatin1String(key));
    semver::version result;
    if (value.isUndefined() || value.isNull() || (value.isString() && value.toString().isEmpty()))
        return result;
    if (!value.isString() || !result.try_parse(value.toString().toStdString()))
        throw ServerUpdateError("Invalid " + std::string(key) + " " + jsonText(value)
                                + " in the answer of the update service");
    return result;
}

// A file's stated size: a whole number of bytes, or nothing (0: unknown).
qint64 sizeOf(const QJsonObject &entry, const std::string &name)
{
    const QJsonValue value = entry.value(QLatin1String("size"));
    if (value.isUndefined() || value.isNull())
        return 0;
    const double size = value.toDouble(-1);
    if (!value.isDouble() || size < 0 || size > 9007199254740992.0 || std::floor(size) != size)
        throw ServerUpdateError("Invalid size " + jsonText(value) + " of " + quoted(name).toStdString());
    return qint64(size);
}

// A file operation failed with `err`, which the error keeps: the teacher is
// told the cause where it is known.
[[noreturn]] void throwFileError(const std::string &message, int err)
{
    if (updfile::isDiskFull(err))
        throw DiskFullError(message + ": " + std::strerror(err));
    throw FileOperationError(err != 0 ? message + ": " + std::strerror(err) : message, err);
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool isBusyIndex(const std::vector<size_t> &busy, size_t index)
{
    return std::find(busy.begin(), busy.end(), index) != busy.end();
}

updfile::Fd openFolder(const QString &path)
{
    return updfile::Fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

QString folderOf(const QString &relative)
{
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

constexpr qint64 writeBehindBytes = 8 << 20;

const char serverFaultHeadline[] = "更新失败，服务器上的更新文件有误，请稍后重试或前往Zenta官网手动下载最新版本。";

// What a failed file operation tells the teacher: its cause where it is
// known, with a remedy that can mend it. The advice about antivirus software
// and administrator rights is left for causes nothing here can name.
QString fileFailureHeadline(int cause)
{
    switch (cause) {
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("磁盘空间不足，请清理磁盘空间后重试！");
    case EMFILE:
        return QStringLiteral("更新失败，更新程序同时打开的文件数超出了系统的限制，请提高可打开文件数的上限后重试！");
    case ENFILE:
        return QStringLiteral("更新失败，系统同时打开的文件数已达上限，请关闭其他程序后重试！");
    case EACCES:
    case EPERM:
        return QStringLiteral("更新失败，没有写入安装文件夹的权限，请以有权限的用户（如管理员）运行程序后重试！");
    case EROFS:
        return QStringLiteral("更新失败，安装文件夹所在的磁盘是只读的，请将其设为可写后重试！");
    default:
        return QStringLiteral("更新失败，请关闭杀毒软件并尝试右键以管理员身份运行程序！");
    }
}

// How long vexa starts without handing over to the updater after it failed
// on an update: a fault of the server is not mended soon; anything else (the
// network, a full disk) may be by the next try.
constexpr long long serverFaultHoldOffSeconds = 24 * 3600;
constexpr long long otherFailureHoldOffSeconds = 3600;

struct BusyGuard {
    explicit BusyGuard(bool &flag) : flag(flag) { flag = true; }
    ~BusyGuard() { flag = false; }
    bool &flag;
};

QLabel *progressLabel(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setProperty("labelType", QStringLiteral("progressLabel"));
    return label;
}

} // namespace

UpdateWindow::UpdateWindow(QWidget *parent)
    : QWidget(parent)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(540, 368);
    setWindowTitle(QStringLiteral("updora"));

    titleLabel = new QLabel(this);
    titleLabel->setObjectName("titleLabel");
    contentEdit = new QTextEdit(this);
    contentEdit->setObjectName("contentEdit");
    contentEdit->setReadOnly(true);
    contentEdit->setMinimumHeight(120);
    updateStateLabel = progressLabel("updateStateLabel", this);
    downloadedSizeLabel = progressLabel("downloadedSizeLabel", this);
    downloadedSizeLabel->hide();
    separatorLabel = progressLabel("separatorLabel", this);
    separatorLabel->setText(QStringLiteral(" / "));
    separatorLabel->hide();
    totalSizeLabel = progressLabel("totalSizeLabel", this);
    progressBar = new QProgressBar(this);
    progressBar->setObjectName("progressBar");
    progressBar->setFixedHeight(4);
    progressBar->setRange(0, 100);
    progressBar->setTextVisible(false);
    progressBar->hide();
    confirmButton = new QPushButton(QStringLiteral("立即更新"), this);
    confirmButton->setObjectName("confirmButton");
    confirmButton->setFixedSize(150, 48);
    cancelButton = new QPushButton(QStringLiteral("退出程序"), this);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setFixedSize(80, 20);

    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(0);
    auto *wrapper = new QWidget(this);
    wrapper->setObjectName("wrapperWidget");
    wrapper->setAttribute(Qt::WA_StyledBackground);
    // A top-level window cannot carry a graphics effect itself; the margin
    // around the wrapper leaves room for its shadow.
    auto *shadow = new QGraphicsDropShadowEffect(wrapper);
    shadow->setColor(QColor(0, 0, 0, 192));
    shadow->setOffset(2, 2);
    shadow->setBlurRadius(20);
    wrapper->setGraphicsEffect(shadow);
    outer->addWidget(wrapper);

    auto *body = new QVBoxLayout(wrapper);
    body->setContentsMargins(20, 20, 20, 20);
    body->setSpacing(20);
    body->addWidget(titleLabel);
    body->addWidget(contentEdit);
    auto *progressGroup = new QVBoxLayout;
    progressGroup->setContentsMargins(0, 0, 0, 0);
    progressGroup->setSpacing(10);
    auto *sizeLine = new QHBoxLayout;
    sizeLine->setContentsMargins(0, 0, 0, 0);
    sizeLine->setSpacing(0);
    sizeLine->addWidget(updateStateLabel);
    sizeLine->addStretch();
    sizeLine->addWidget(downloadedSizeLabel);
    sizeLine->addWidget(separatorLabel);
    sizeLine->addWidget(totalSizeLabel);
    progressGroup->addLayout(sizeLine);
    progressGroup->addWidget(progressBar);
    body->addLayout(progressGroup);
    buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(20);
    buttonRow->addWidget(confirmButton);
    buttonRow->addWidget(cancelButton);
    buttonRow->addStretch();
    body->addLayout(buttonRow);

    installEventFilter(this);
    confirmButton->installEventFilter(this);
    cancelButton->installEventFilter(this);
    progressTimer.setSingleShot(true);
    connect(&progressTimer, &QTimer::timeout, this, &UpdateWindow::showDownloading);
    connect(confirmButton, &QPushButton::clicked, this, &UpdateWindow::onConfirmClicked);
    connect(cancelButton, &QPushButton::clicked, this, &UpdateWindow::onCancelClicked);

    failed = !runGuarded([this] {
        resumeInterruptedStep();
        readInstalledVersion();
        fetchUpdateInfo();
    });

    // No title names a version the service did not announce.
    if (latestKnown)
        titleLabel->setText(QStringLiteral("新版本 ") + printed(latestVersion) + QStringLiteral(" 更新说明"));
    offered = !failed && nextVersion > installedVersion;
    // Nothing further to install after completing an interrupted step: that
    // step was the update the teacher started.
    const bool completed = !offered && resumedStep && !failed;
    if (offered || completed) {
        const ShownNote note = shownReleaseNote(latestDescription);
        contentEdit->setWordWrapMode(note.breakAnywhere ? QTextOption::WrapAnywhere
                                                        : QTextOption::WrapAtWordBoundaryOrAnywhere);
        if (note.rich)
            contentEdit->setHtml(note.text);
        else
            contentEdit->setPlainText(note.text);
    }
    if (offered) {
        showOffer();
    } else if (completed) {
        showDone();
    } else {
        // After a failure the box has said what is wrong; nothing here claims
        // otherwise.
        if (!failed)
            updateStateLabel->setText(QStringLiteral("当前已是最新版本，无需更新"));
        totalSizeLabel->hide();
        confirmButton->hide();
        cancelButton->hide();
        exitButton = new QPushButton(QStringLiteral("退出程序"), this);
        exitButton->setObjectName("exitButton");
        exitButton->setFixedSize(150, 48);
        buttonRow->insertWidget(buttonRow->indexOf(confirmButton), exitButton);
        connect(exitButton, &QPushButton::clicked, UpdaterApp::instance(), &UpdaterApp::exit);
    }
}

bool UpdateWindow::runGuarded(const std::function<void()> &action)
{
    try {
        action();
        return true;
    } catch (const QNetworkError &e) {
        recordFailure(false);
        showUpdateError(QStringLiteral("更新失败，请检查网络重试！"), QString::fromStdString(e.what()));
    } catch (const ServerUpdateError &e) {
        recordFailure(true);
        showUpdateError(QString::fromUtf8(serverFaultHeadline), QString::fromStdString(e.what()));
    } catch (const FileOperationError &e) {
        recordFailure(false);
        showUpdateError(fileFailureHeadline(e.cause()), QString::fromStdString(e.what()));
    } catch (const std::exception &e) {
        recordFailure(false);
        showUnexpectedError(QString::fromStdString(e.what()));
    }
    return false;
}

void UpdateWindow::recordFailure(bool serverFault)
{
    const std::string install = QFileInfo(UpdaterApp::instance()->installDir()).canonicalFilePath().toStdString();
    if (install.empty())
        return;
    // The record holds off the update that failed, never a newer one: when
    // the service did not say which (or the installed version is unread), it
    // is the one vexa handed over for. Without a version to hold off nothing
    // is recorded.
    std::string installed = installedKnown ? installedVersion.to_string() : std::string();
    std::string latest = latestKnown ? latestVersion.to_string() : std::string();
    if (installed.empty() || latest.empty()) {
        std::string handedInstalled = installed;
        std::string handedLatest;
        if (updfile::handedOverFor(install, handedInstalled, handedLatest)) {
            installed = handedInstalled;
            if (latest.empty())
                latest = handedLatest;
        }
    }
    if (latest.empty())
        return;
    if (installed.empty())
        installed = "*";
    const long long until
        = (long long)::time(nullptr) + (serverFault ? serverFaultHoldOffSeconds : otherFailureHoldOffSeconds);
    std::string error;
    if (!updfile::recordFailedUpdate(install, installed, latest, until, error))
        qWarning().noquote() << QString::fromStdString(error);
}

void UpdateWindow::showUpdateError(const QString &headline, const QString &details)
{
    qWarning().noquote() << "The update failed:" << details;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("updora"), headline + QStringLiteral("\n\n") + shown(details),
                    QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.exec();
    UpdaterApp::instance()->fail();
}

void UpdateWindow::showNotice(const QString &headline, const QString &details)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("updora"), headline + QStringLiteral("\n\n") + shown(details),
                    QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.exec();
}

void UpdateWindow::showUnexpectedError(const QString &details)
{
    showUpdateError(QStringLiteral("更新出错，请尝试重新运行主程序，或前往Zenta官网手动下载最新版本。"), details);
}

QString UpdateWindow::versionFile() const
{
    return QFileInfo(UpdaterApp::instance()->installDir()).canonicalFilePath() + QStringLiteral("/vexa");
}

void UpdateWindow::resumeInterruptedStep()
{
    UpdaterApp *app = UpdaterApp::instance();
    const std::string install = QFileInfo(app->installDir()).canonicalFilePath().toStdString();
    if (install.empty())
        return; // reported when the version is read
    const std::string log = updfile::takeAssistantLog(install);
    std::string error;
    std::string step;
    int cause = 0;
    const updfile::Completion completion = updfile::completePendingInstall(install, error, &step, &cause);
    if (completion == updfile::Completion::Failed) {
        app->cleanDownloads();
        throwFileError("Cannot complete the update to " + step + ": " + error
                           + (log.empty() ? std::string() : "\n" + log),
                       cause);
    }
    if (completion == updfile::Completion::Dropped)
        qWarning().noquote() << "The interrupted update is run again:" << QString::fromStdString(error);
    resumedStep = completion == updfile::Completion::Completed;
    app->cleanDownloads();
    updfile::removeStaleTemporaries(install);
    if (!log.empty())
        showNotice(resumedStep ? QStringLiteral("上次更新没有全部完成，现已补全。")
                               : QStringLiteral("上次更新没有全部完成。"),
                   QString::fromStdString(log));
}

void UpdateWindow::readInstalledVersion()
{
    installedVersion = versionOfFile(UpdaterApp::instance()->installDir() + QStringLiteral("/vexa"));
    installedKnown = true;
}

semver::version UpdateWindow::versionOfFile(const QString &path)
{
    const auto text = zenta::readProductVersionText(path.toStdString());
    if (!text)
        throw std::runtime_error("Cannot read the installed version from " + quoted(path.toStdString()).toStdString());
    semver::version parsed;
    if (!parsed.try_parse(*text))
        throw std::invalid_argument("semver::version::from_string invalid version.");
    return parsed;
}

void UpdateWindow::fetchUpdateInfo()
{
    UpdaterApp *app = UpdaterApp::instance();
    const QString base = app->apiBaseUrl();
    // The answer is read as vexa reads it: one that names no version is the
    // service's fault, never a version made up.
    updateinfo::Announcement announcement;
    std::string error;
    if (!updateinfo::readAnnouncement(
            app->getSync(QNetworkRequest(QUrl(base + QStringLiteral("pcClient/updateInfo")))), announcement, error))
        throw ServerUpdateError(error);
    // A failure from here on is a failure on the update this answer names.
    latestVersion = announcement.latest;
    latestDescription = announcement.description;
    latestKnown = true;
    const QByteArray stepAnswer = app->getSync(
        QNetworkRequest(QUrl(base + QStringLiteral("pcClient/%1/updateInfo").arg(printed(installedVersion)))));

    // When a newer version is announced the step answer must name a step
    // forward from here: anything else would leave the installation where it
    // is, and vexa would hand over again at every start.
    const bool due = installedVersion < latestVersion;
    const std::string stepAnswerOf = "The answer of the update service to \"pcClient/"
                                     + installedVersion.to_string() + "/updateInfo\" ";
    QJsonObject b;
    if (!updateinfo::readObject(stepAnswer, "pcClient/" + installedVersion.to_string() + "/updateInfo", b, error)
        && due)
        throw ServerUpdateError(error);
    const semver::version next = versionOf(b, "nextVersion");
    if (due && next == semver::version())
        throw ServerUpdateError(stepAnswerOf + "names no nextVersion");
    if (due && !(next > installedVersion))
        throw ServerUpdateError("The update service offers " + next.to_string() + " as the step after "
                                + installedVersion.to_string() + " towards " + latestVersion.to_string());

    std::vector<UpdateFile> listed;
    quint64 sum = 0;
    for (const QJsonValue &element : b.value(QLatin1String("files")).toArray()) {
        const QJsonObject entry = element.toObject();
        if (entry.isEmpty())
            continue;
        UpdateFile file;
        file.name = entry.value(QLatin1String("name")).toString().toStdString();
        file.path = entry.value(QLatin1String("path")).toString().toStdString();
        file.sha1 = entry.value(QLatin1String("sha1")).toString().toStdString();
        file.url = entry.value(QLatin1String("url")).toString().toStdString();
        if (file.name.empty() || file.path.empty() || file.url.empty())
            continue;
        // Sizes of a step that is not offered are never used.
        file.size = next > installedVersion ? sizeOf(entry, file.name) : 0;
        // A body cut short reads like a whole one when it comes without a
        // length: only the stated size or digest tells them apart.
        if (next > installedVersion && file.size <= 0 && file.sha1.empty())
            throw ServerUpdateError("The update " + next.to_string() + " on the server lists "
                                    + quoted(file.name).toStdString() + " with neither a size nor a digest");
        sum += quint64(file.size);
        listed.push_back(std::move(file));
    }

    nextVersion = next;
    files = std::move(listed);
    total = sum;
    downloadDir = app->downloadsRoot() + QLatin1Char('/') + printed(nextVersion);
}

std::vector<UpdateWindow::Planned> UpdateWindow::planFiles() const
{
    UpdaterApp *app = UpdaterApp::instance();
    const std::string resolvedInstall = updfile::canonicalPath(QFile::encodeName(app->installDir()).toStdString());
    if (resolvedInstall.empty())
        throwFileError("Cannot find the installation folder " + quoted(app->installDir().toStdString()).toStdString(),
                       errno);
    const QString install = QFile::decodeName(resolvedInstall.c_str());
    const std::string installStd = install.toStdString();
    const std::string downloadsStd = QDir::cleanPath(install + QStringLiteral("/downloads")).toStdString();

    std::vector<Planned> plan;
    QSet<QString> seen;
    for (const UpdateFile &file : files) {
        const QString name = QString::fromStdString(file.name);
        if (name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
            || name.contains(QChar(0)) || updfile::isReservedName(file.name))
            throw ServerUpdateError("Invalid file name " + quoted(file.name).toStdString());

        const QString path = QString::fromStdString(file.path);
        const QString cleaned = QDir::cleanPath(path);
        if (path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)) || cleaned == QLatin1String("..")
            || cleaned.startsWith(QLatin1String("../")))
            throw ServerUpdateError("Invalid target folder " + quoted(file.path).toStdString() + " of "
                                    + quoted(file.name).toStdString());

        // Resolve what exists of the folder: a link must not lead out of the
        // installation, and nothing goes into the download folder.
        const QString targetDir = cleaned == QLatin1String(".") ? install : QDir::cleanPath(install + '/' + cleaned);
        QString existing = targetDir;
        while (!QFileInfo::exists(existing) && existing != install)
            existing = QFileInfo(existing).path();
        const QFileInfo existingInfo(existing);
        const std::string resolved = existingInfo.canonicalFilePath().toStdString();
        if (!existingInfo.isDir() || !updfile::isWithin(installStd, resolved)
            || updfile::isWithin(downloadsStd, resolved)
            || updfile::isWithin(downloadsStd, targetDir.toStdString()))
            throw ServerUpdateError("Invalid target folder " + quoted(file.path).toStdString() + " of "
                                    + quoted(file.name).toStdString());

        Planned planned;
        planned.relative = cleaned == QLatin1String(".") ? name : cleaned + '/' + name;
        if (seen.contains(planned.relative))
            throw ServerUpdateError("Duplicate file " + quoted(planned.relative.toStdString()).toStdString());
        seen.insert(planned.relative);
        planned.targetDir = targetDir;
        planned.target = targetDir + '/' + name;
        planned.staged = downloadDir + '/' + planned.relative;
        if (QFileInfo(planned.target).isDir())
            throw ServerUpdateError("Invalid file name " + quoted(file.name).toStdString());
        plan.push_back(planned);
    }

    // Every name must be installable, each as a file, before anything is
    // written: a name both a file and a folder of the step, or longer than
    // the file system takes (with the temporary name of a replacement, which
    // adds 12 characters), would fail half-way.
    constexpr int temporaryExtra = 12;
    for (size_t i = 0; i < plan.size(); ++i) {
        const QString &relative = plan[i].relative;
        for (int slash = relative.indexOf('/'); slash >= 0; slash = relative.indexOf('/', slash + 1))
            if (seen.contains(relative.left(slash)))
                throw ServerUpdateError("The update lists " + quoted(relative.left(slash).toStdString()).toStdString()
                                        + " both as a file and as a folder");
        const QStringList parts = relative.split('/');
        for (int k = 0; k < parts.size(); ++k) {
            const int limit = NAME_MAX - (k + 1 == parts.size() ? temporaryExtra : 0);
            if (QFile::encodeName(parts[k]).size() > limit)
                throw ServerUpdateError("The name " + quoted(parts[k].toStdString()).toStdString() + " of "
                                        + quoted(files[i].name).toStdString() + " is too long");
        }
        if (std::max(QFile::encodeName(plan[i].staged).size(), QFile::encodeName(plan[i].target).size())
                + temporaryExtra
            >= PATH_MAX)
            throw ServerUpdateError("The path of " + quoted(relative.toStdString()).toStdString() + " is too long");
    }
    return plan;
}

void UpdateWindow::downloadFiles()
{
    UpdaterApp *app = UpdaterApp::instance();
    const std::vector<Planned> plan = planFiles();

    // Only vexa carries the version: a step without it could never count as
    // installed.
    const std::string stepOnServer = "The update " + nextVersion.to_string() + " on the server ";
    if (plan.empty())
        throw ServerUpdateError(stepOnServer + "lists no files");
    const QString carrier = versionFile();
    size_t carrierIndex = plan.size();
    for (size_t i = 0; i < plan.size(); ++i)
        if (plan[i].target == carrier)
            carrierIndex = i;
    if (carrierIndex == plan.size())
        throw ServerUpdateError(stepOnServer + "has no vexa");

    // The staging folders are real folders of ours, private to the updater's
    // user: a link planted anywhere under the download folder is replaced,
    // never followed.
    const updfile::Fd install = openFolder(app->installDir());
    std::string error;
    updfile::Fd step;
    if (install.valid()) {
        const updfile::Fd downloads = updfile::ownFolderAt(install.get(), "downloads", error);
        if (downloads.valid())
            step = updfile::ownFolderAt(downloads.get(), printed(nextVersion).toStdString(), error);
    }
    if (!step.valid()) {
        const int err = errno;
        qWarning().noquote() << QString::fromStdString(error);
        throwFileError("Cannot create temporary downloads folder.", err);
    }
    // The folder as it is now is this process's while the step runs.
    app->holdDownloads();
    stagedSync = std::make_unique<updfile::BackgroundSync>();
    downloadedContent.assign(files.size(), {});

    // What downloads is shown at most ten times a second: for a step of many
    // small files, each change repaints the window with its shadow, which
    // costs more than the file.
    progressShown.invalidate();
    struct StopShowing {
        QTimer &timer;
        ~StopShowing() { timer.stop(); }
    } stopShowing{progressTimer};
    for (size_t i = 0; i < files.size(); ++i) {
        const UpdateFile &file = files[i];
        const Planned &planned = plan[i];
        downloadingName = QString::fromStdString(file.name);
        if (!progressShown.isValid() || progressShown.elapsed() >= progressIntervalMs)
            showDownloading();
        else if (!progressTimer.isActive())
            progressTimer.start(int(progressIntervalMs - progressShown.elapsed()));

        const QString folderName = folderOf(planned.relative);
        const updfile::Fd folder = folderName.isEmpty()
                                       ? updfile::Fd(::fcntl(step.get(), F_DUPFD_CLOEXEC, 0))
                                       : updfile::ownFolderAt(step.get(), folderName.toStdString(), error);
        const std::string cannotWrite = "Cannot write " + quoted(file.name).toStdString();
        // A stale copy from an earlier attempt (or whatever was put there)
        // goes first; the new copy is created afresh, never through a link.
        if (!folder.valid() || !updfile::removeAt(folder.get(), file.name))
            throwFileError(cannotWrite, errno);
        updfile::Fd out(::openat(folder.get(), file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 0600));
        if (!out.valid())
            throwFileError(cannotWrite, errno);

        // Written, measured and hashed as it arrives: nothing is read twice
        // and only a small buffer is held.
        updfile::Sha1 hash;
        qint64 received = 0;
        qint64 flushed = 0;
        char head[4] = {};
        const std::string wrongSize = "Size verification failed on " + quoted(file.name).toStdString();
        try {
            const QNetworkRequest request(QUrl(QString::fromStdString(file.url)));
            const bool delimited = app->download(request, [&](const char *data, qint64 n) {
                if (file.size > 0 && received + n > file.size)
                    throw ServerUpdateError(wrongSize);
                if (received < qint64(sizeof head))
                    std::memcpy(head + received, data, size_t(std::min<qint64>(n, qint64(sizeof head) - received)));
                if (!writeAll(out.get(), data, n))
                    throwFileError(cannotWrite, errno);
                hash.add(data, size_t(n));
                received += n;
                // Start writing to the disk while the download runs, so that
                // little is left to wait for when the step is made durable.
                if (received - flushed >= writeBehindBytes) {
                    ::sync_file_range(out.get(), flushed, received - flushed, SYNC_FILE_RANGE_WRITE);
                    flushed = received;
                }
            });
            ::sync_file_range(out.get(), flushed, 0, SYNC_FILE_RANGE_WRITE);
            // Short of its stated size, a body without a length of its own
            // was cut on its way.
            if (file.size > 0 && received < file.size && !delimited)
                throw QNetworkError(QNetworkReply::RemoteHostClosedError,
                                    "The connection for " + quoted(file.name).toStdString() + " ended after "
                                        + std::to_string(received) + " of " + std::to_string(file.size) + " bytes");
            if (file.size > 0 && received != file.size)
                throw ServerUpdateError(wrongSize);
            const QByteArray digest = QByteArray::fromStdString(hash.hex());
            if (!file.sha1.empty()) {
                qDebug().noquote() << QString::fromStdString(file.name) + QStringLiteral(": ")
                                          + QString::fromLatin1(digest) + QStringLiteral(" vs ")
                                          + QString::fromStdString(file.sha1);
                if (QByteArray::fromStdString(file.sha1).toLower() != digest)
                    throw ServerUpdateError("Hash verification failed on " + quoted(file.name).toStdString());
            }
            // The mode a new file of the installation gets (replaced ones keep theirs).
            if (::fchmod(out.get(), mode_t(updfile::modeForNewContent(head, size_t(std::min<qint64>(received, 4)))))
                != 0)
                throwFileError(cannotWrite, errno);
            // Its data goes to the disk while the next files download.
            stagedSync->add(i, std::move(out));
            downloadedContent[i] = {received, digest.toStdString()};
            if (i == carrierIndex) {
                // The step must bring what it announced: an older, the same or
                // another version, installed, would undo or repeat the update.
                const auto text = zenta::readProductVersionText(planned.staged.toStdString());
                semver::version carried;
                if (!text || !carried.try_parse(*text))
                    throw ServerUpdateError(stepOnServer + "carries a vexa without a version");
                if (carried != nextVersion)
                    throw ServerUpdateError(stepOnServer + "carries vexa " + carried.to_string());
            }
        } catch (...) {
            // A file that failed (or was cancelled) is not kept.
            ::unlinkat(folder.get(), file.name.c_str(), 0);
            throw;
        }

        downloaded += quint64(file.size);
        if (total > 0)
            progressBar->setValue(int(double(downloaded) / double(total) * 100.0));
    }
}

namespace {

// The staged copies' folders, opened one at a time as the files are taken in
// list order: a step may have many thousands of files, and a descriptor for
// each would run out long before.
class StagedFolders {
public:
    StagedFolders(int installFd, const QString &stepFolder) : installFd_(installFd), stepFolder_(stepFolder) {}

    // The staged folder of `relative` (a target relative to the
    // installation), opened without following links; -1 with errno set when
    // it cannot be opened.
    int folderOf(const QString &relative)
    {
        const QString folder = ::folderOf(relative);
        if (!open_.valid() || folder != current_) {
            std::string error;
            open_ = updfile::openBelow(installFd_,
                                       (folder.isEmpty() ? stepFolder_ : stepFolder_ + '/' + folder).toStdString(),
                                       O_RDONLY | O_DIRECTORY, error);
            current_ = folder;
        }
        return open_.get();
    }

private:
    int installFd_;
    QString stepFolder_;
    QString current_;
    updfile::Fd open_;
};

// The folders a step made in the installation and the files it put in them:
// when the step fails they go again (a folder only once it is empty).
struct MadeFolders {
    std::vector<std::string> folders; // outermost first
    std::set<QString> lookup;
    std::vector<std::string> placed;
    bool kept = false;

    void made(const std::vector<std::string> &more)
    {
        for (const std::string &folder : more) {
            folders.push_back(folder);
            lookup.insert(QFile::decodeName(folder.c_str()));
        }
    }
    void placedIn(const QString &folder, const QString &target)
    {
        if (lookup.count(folder))
            placed.push_back(QFile::encodeName(target).toStdString());
    }
    ~MadeFolders()
    {
        if (kept)
            return;
        for (const std::string &file : placed)
            ::unlink(file.c_str());
        updfile::removeMadeFolders(folders);
    }
};

} // namespace

void UpdateWindow::installFiles()
{
    UpdaterApp *app = UpdaterApp::instance();
    const std::vector<Planned> plan = planFiles();
    const QString installPath = QFileInfo(app->installDir()).canonicalFilePath();
    const std::string install = installPath.toStdString();
    const updfile::Fd installFd = openFolder(installPath);
    if (!installFd.valid())
        throwFileError("Cannot open the installation folder " + quoted(install).toStdString(), errno);
    const bool canHandOff = QFileInfo(QCoreApplication::applicationFilePath()).baseName() == QLatin1String("updora");
    const QString stepFolder = QStringLiteral("downloads/") + printed(nextVersion);

    // The file that carries the version goes last, and only once every other
    // file is in place: a step cut short reads as not installed and is run
    // again whole.
    const QString carrier = versionFile();
    std::vector<size_t> busy;
    std::vector<size_t> now;
    int carrierIndex = -1;
    for (size_t i = 0; i < plan.size(); ++i) {
        const bool isBusy = QFileInfo::exists(plan[i].target) && updfile::isBusy(plan[i].target.toStdString());
        if (isBusy)
            busy.push_back(i);
        if (plan[i].target == carrier)
            carrierIndex = int(i);
        else if (!isBusy)
            now.push_back(i);
    }
    if (!busy.empty()) {
        // A file in use is copied into place once this process has ended (and
        // the version file with it): the room for those copies is there now,
        // or nothing of the step is installed.
        qint64 needed = 1 << 20;
        for (size_t i : busy)
            needed += downloadedContent[i].first;
        if (carrierIndex >= 0 && !isBusyIndex(busy, size_t(carrierIndex)))
            needed += downloadedContent[size_t(carrierIndex)].first;
        struct statvfs room {};
        if (::statvfs(QFile::encodeName(installPath).constData(), &room) == 0
            && qint64(room.f_bavail) * qint64(room.f_frsize) < needed)
            throw DiskFullError("Not enough free space for the files in use: " + std::to_string(needed >> 20)
                                + " MB needed");
    }

    if (!busy.empty() && !canHandOff)
        throw FileOperationError("Cannot copy " + quoted(files[busy.front()].name).toStdString(), ETXTBSY);

    // Folders first, and every file is checked to be staged, before the
    // installation is touched. The staged copies are opened without
    // following links.
    MadeFolders made;
    StagedFolders staged(installFd.get(), stepFolder);
    for (size_t i = 0; i < plan.size(); ++i) {
        const Planned &p = plan[i];
        const std::string cannotCopy = "Cannot copy " + quoted(files[i].name).toStdString();
        std::vector<std::string> madeNow;
        const bool madeAll = updfile::makeFolders(QFile::encodeName(p.targetDir).toStdString(), madeNow);
        const int err = errno;
        made.made(madeNow);
        if (!madeAll)
            throwFileError(cannotCopy, err);
        if (!updfile::isWithin(install, QFileInfo(p.targetDir).canonicalFilePath().toStdString()))
            throw ServerUpdateError("Invalid target folder " + quoted(files[i].path).toStdString() + " of "
                                    + quoted(files[i].name).toStdString());
        const int stagedFolder = staged.folderOf(p.relative);
        struct stat st {};
        if (stagedFolder < 0 || ::fstatat(stagedFolder, files[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throwFileError(cannotCopy, errno);
        if (!S_ISREG(st.st_mode))
            throw FileOperationError(cannotCopy);
    }

    // Each staged file was being put on the disk since it arrived; one that
    // could not be is not installed.
    if (stagedSync) {
        const auto failed = stagedSync->finish();
        stagedSync.reset();
        if (!failed.empty())
            throwFileError("Cannot write " + quoted(files[failed.front().first].name).toStdString(),
                           failed.front().second);
    }

    handedOffCarrier.clear();
    auto move = [&](size_t i) {
        std::string error;
        const int folder = staged.folderOf(plan[i].relative);
        if (folder < 0 || !updfile::moveFile(folder, files[i].name, plan[i].target.toStdString(), error, true)) {
            const int err = errno;
            qWarning().noquote() << QString::fromStdString(error);
            throwFileError("Cannot copy " + quoted(files[i].name).toStdString(), err);
        }
        made.placedIn(plan[i].targetDir, plan[i].target);
    };
    // What is in place reaches the disk before the version says so (a power
    // cut must not leave a new version with empty files): each file before
    // its rename, then the folders that name them.
    std::set<QString> folders;
    for (size_t i : now) {
        move(i);
        folders.insert(plan[i].targetDir);
    }
    for (const QString &folder : folders)
        ::fsync(openFolder(folder).get());
    if (busy.empty()) {
        if (carrierIndex >= 0) {
            move(size_t(carrierIndex));
            ::fsync(openFolder(plan[size_t(carrierIndex)].targetDir).get());
        }
        made.kept = true;
        return;
    }

    // Files in use are replaced by updassa once this process has ended; the
    // record lets it (or the next updora) put the version carrier in place
    // after them.
    std::vector<updfile::PendingFile> pending;
    auto pendingOf = [&](size_t i) {
        return updfile::PendingFile{(stepFolder + '/' + plan[i].relative).toStdString(), plan[i].relative.toStdString(),
                                    downloadedContent[i].first, downloadedContent[i].second};
    };
    for (size_t i : busy)
        if (int(i) != carrierIndex)
            pending.push_back(pendingOf(i));
    if (carrierIndex >= 0)
        pending.push_back(pendingOf(size_t(carrierIndex)));
    for (size_t i : busy) {
        const int folder = staged.folderOf(plan[i].relative);
        const updfile::Fd copy(folder < 0 ? -1
                                          : ::openat(folder, files[i].name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!copy.valid() || ::fdatasync(copy.get()) != 0)
            throwFileError("Cannot copy " + quoted(files[i].name).toStdString(), errno);
    }
    std::string error;
    if (!updfile::writePendingInstall(install, printed(nextVersion).toStdString(), pending, error)) {
        const int err = errno;
        qWarning().noquote() << QString::fromStdString(error);
        throwFileError("Cannot copy " + quoted(files[busy.front()].name).toStdString(), err);
    }
    made.kept = true;
    for (size_t i : busy)
        app->runHelper(plan[i].staged, plan[i].target);
    if (carrierIndex >= 0)
        handedOffCarrier = plan[size_t(carrierIndex)].staged;
}

void UpdateWindow::discardStagedStep()
{
    if (updfile::hasPendingInstall(QFileInfo(UpdaterApp::instance()->installDir()).canonicalFilePath().toStdString()))
        return;
    const updfile::Fd install = openFolder(UpdaterApp::instance()->installDir());
    std::string error;
    const updfile::Fd downloads = updfile::openBelow(install.get(), "downloads", O_RDONLY | O_DIRECTORY, error);
    if (downloads.valid())
        updfile::removeAt(downloads.get(), printed(nextVersion).toStdString());
}

void UpdateWindow::showDownloading()
{
    progressTimer.stop();
    progressShown.start();
    updateStateLabel->setText(QStringLiteral("正在下载：") + downloadingName);
    downloadedSizeLabel->setText(megabytes(downloaded));
}

bool UpdateWindow::justChanged() const
{
    return buttonsChanged.isValid() && buttonsChanged.elapsed() < QApplication::doubleClickInterval();
}

bool UpdateWindow::secondPressAfterChange(const QMouseEvent &press) const
{
    if (!pressTaken || pressTakenMeaning == buttonsMeaning)
        return false;
    // The stamps are the X server's 32-bit milliseconds, which wrap.
    const qint32 since = qint32(quint32(press.timestamp()) - pressTakenAt);
    return since >= 0 && since < QApplication::doubleClickInterval();
}

bool UpdateWindow::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (watched == this && type == QEvent::Paint && !painted) {
        // Once what the first paint drew is done, the window stands: an end
        // of updora from now on is no failure that vexa has to hold off for.
        painted = true;
        QTimer::singleShot(0, this, [] {
            updfile::removeHandOver(
                QFileInfo(UpdaterApp::instance()->installDir()).canonicalFilePath().toStdString());
        });
    }
    if ((watched == confirmButton || watched == cancelButton)
        && (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick)) {
        const auto *press = static_cast<QMouseEvent *>(event);
        // Guarded where a press quits or starts the studio. A press the
        // button does not get makes no click.
        const bool guarded = (watched == confirmButton && state == 2) || (watched == cancelButton && !busy);
        if (guarded && secondPressAfterChange(*press))
            return true;
        if (type == QEvent::MouseButtonPress) {
            pressTaken = true;
            pressTakenAt = quint32(press->timestamp());
            pressTakenMeaning = buttonsMeaning;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void UpdateWindow::showOffer()
{
    buttonsChanged.start();
    ++buttonsMeaning;
    state = 0;
    downloaded = 0;
    updateStateLabel->setText(QStringLiteral("新版本程序大小"));
    downloadedSizeLabel->hide();
    separatorLabel->hide();
    totalSizeLabel->setText(megabytes(total));
    totalSizeLabel->show();
    progressBar->hide();
    confirmButton->setText(QStringLiteral("立即更新"));
    confirmButton->setEnabled(true);
    confirmButton->show();
    cancelButton->setText(QStringLiteral("退出程序"));
    cancelButton->show();
}

void UpdateWindow::showDone()
{
    buttonsChanged.start();
    ++buttonsMeaning;
    state = 2;
    updateStateLabel->setText(QStringLiteral("更新已完成，感谢您的支持！"));
    downloadedSizeLabel->hide();
    separatorLabel->hide();
    totalSizeLabel->hide();
    progressBar->hide();
    confirmButton->setText(QStringLiteral("开始使用"));
    confirmButton->setEnabled(true);
    confirmButton->show();
    cancelButton->setText(QStringLiteral("退出程序"));
    cancelButton->show();
}

void UpdateWindow::doUpdate()
{
    if (exitButton) {
        delete exitButton;
        exitButton = nullptr;
    }
    // A step must move the installation forward; otherwise the chain would
    // restart itself forever.
    if (!(nextVersion > installedVersion))
        throw std::runtime_error("No newer version to install: installed " + installedVersion.to_string()
                                 + ", offered " + nextVersion.to_string());

    state = 1;
    downloadedSizeLabel->show();
    separatorLabel->show();
    totalSizeLabel->show();
    progressBar->setValue(0);
    progressBar->show();
    confirmButton->setText(QStringLiteral("正在更新..."));
    confirmButton->setEnabled(false);
    confirmButton->show();
    // While the files download the teacher may stop; the install itself is
    // short and runs to its end.
    cancelButton->setText(QStringLiteral("取消更新"));
    cancelButton->show();

    UpdaterApp *app = UpdaterApp::instance();
    app->clearCancel();
    try {
        BusyGuard guard(busy);
        {
            BusyGuard downloadGuard(downloading);
            downloadFiles();
        }
        cancelButton->hide();
        installFiles();
    } catch (const UpdateCancelled &) {
        app->clearCancel();
        stagedSync.reset();
        discardStagedStep();
        showOffer();
        return;
    } catch (...) {
        // What the failed step downloaded is of no use any more.
        cancelButton->hide();
        stagedSync.reset();
        discardStagedStep();
        throw;
    }

    const semver::version before = installedVersion;
    // updassa puts a handed-off version file in place after this process ends.
    if (handedOffCarrier.isEmpty())
        readInstalledVersion();
    else
        installedVersion = versionOfFile(handedOffCarrier);
    if (!(installedVersion > before))
        throw ServerUpdateError("The installed version is still " + before.to_string() + " after installing "
                                + nextVersion.to_string());
    updfile::removeFailedUpdate(QFileInfo(app->installDir()).canonicalFilePath().toStdString());

    if (nextVersion < latestVersion) {
        // The next updora, like the first, counts as failed on this update
        // until it shows its window.
        std::string error;
        if (!updfile::recordHandOver(QFileInfo(app->installDir()).canonicalFilePath().toStdString(),
                                     installedVersion.to_string(), latestVersion.to_string(),
                                     (long long)::time(nullptr) + updfile::handOverHoldOffSeconds, error))
            qWarning().noquote() << QString::fromStdString(error);
        app->restart({QStringLiteral("--update")});
        return;
    }
    if (app->helperPids().isEmpty())
        app->cleanDownloads();
    showDone();
}

void UpdateWindow::onConfirmClicked()
{
    runGuarded([this] {
        UpdaterApp *app = UpdaterApp::instance();
        if (state == 0) {
            doUpdate();
        } else if (state == 2 && !justChanged()) {
            // vexa carries the new version only once the hand-offs are done.
            if (app->helperPids().isEmpty()) {
                app->exit();
                app->runZenta();
            } else {
                app->restartToRunZenta();
            }
        }
    });
}

void UpdateWindow::onCancelClicked()
{
    if (downloading)
        UpdaterApp::instance()->cancelTransfer();
    else if (!busy && !justChanged())
        UpdaterApp::instance()->exit();
}

void UpdateWindow::closeEvent(QCloseEvent *event)
{
    if (busy) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}
