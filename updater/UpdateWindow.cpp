#include "UpdateWindow.h"

#include "UpdaterApp.h"
#include "app/QNetworkError.h"
#include "fileops.h"
#include "platform/elfsection.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSet>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <stdexcept>

#include <sys/stat.h>

namespace {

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

// Reads a version text of an answer; a missing or empty text is 0.1.0, a text
// that is no version is an error (rather than a half-parsed version).
semver::version versionOf(const QJsonObject &answer, const char *key)
{
    const QString text = answer.value(QLatin1String(key)).toString();
    semver::version result;
    if (!text.isEmpty()) {
        const std::string bytes = text.toStdString();
        if (!result.try_parse(bytes))
            throw std::invalid_argument("semver::version::from_string invalid version.");
    }
    return result;
}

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

    connect(confirmButton, &QPushButton::clicked, this, &UpdateWindow::onConfirmClicked);
    connect(cancelButton, &QPushButton::clicked, UpdaterApp::instance(), &UpdaterApp::exit);

    failed = !runGuarded([this] {
        readInstalledVersion();
        fetchUpdateInfo();
    });

    titleLabel->setText(QStringLiteral("新版本 ") + printed(latestVersion) + QStringLiteral(" 更新说明"));
    if (nextVersion > installedVersion) {
        if (Qt::mightBeRichText(latestDescription))
            contentEdit->setHtml(latestDescription);
        else
            contentEdit->setPlainText(latestDescription);
        updateStateLabel->setText(QStringLiteral("新版本程序大小"));
        totalSizeLabel->setText(megabytes(total));
        totalSizeLabel->show();
    } else {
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
        showUpdateError(QStringLiteral("更新失败，请检查网络重试！"), QString::fromStdString(e.what()));
    } catch (const FileOperationError &e) {
        showUpdateError(QStringLiteral("更新失败，请关闭杀毒软件并尝试右键以管理员身份运行程序！"),
                        QString::fromStdString(e.what()));
    } catch (const std::exception &e) {
        showUnexpectedError(QString::fromStdString(e.what()));
    }
    return false;
}

void UpdateWindow::showUpdateError(const QString &headline, const QString &details)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("updora"), headline + QStringLiteral("\n\n") + details,
                    QMessageBox::Ok);
    box.exec();
    UpdaterApp::instance()->exit();
}

void UpdateWindow::showUnexpectedError(const QString &details)
{
    showUpdateError(QStringLiteral("更新出错，请尝试重新运行主程序，或前往Zenta官网手动下载最新版本。"), details);
}

QString UpdateWindow::versionFile() const
{
    return QFileInfo(UpdaterApp::instance()->installDir()).canonicalFilePath() + QStringLiteral("/vexa");
}

void UpdateWindow::readInstalledVersion()
{
    installedVersion = versionOfFile(UpdaterApp::instance()->installDir() + QStringLiteral("/vexa"));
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
    const QByteArray latestAnswer = app->getSync(QNetworkRequest(QUrl(base + QStringLiteral("pcClient/updateInfo"))));
    const QByteArray stepAnswer = app->getSync(
        QNetworkRequest(QUrl(base + QStringLiteral("pcClient/%1/updateInfo").arg(printed(installedVersion)))));

    const QJsonObject a = QJsonDocument::fromJson(latestAnswer).object();
    const QJsonObject b = QJsonDocument::fromJson(stepAnswer).object();
    const semver::version latest = versionOf(a, "latestVersion");
    const semver::version next = versionOf(b, "nextVersion");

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
        file.size = qint64(entry.value(QLatin1String("size")).toInt(0));
        if (file.name.empty() || file.path.empty() || file.url.empty())
            continue;
        sum += quint64(file.size);
        listed.push_back(std::move(file));
    }

    latestVersion = latest;
    nextVersion = next;
    latestDescription = a.value(QLatin1String("latestDescription")).toString();
    files = std::move(listed);
    total = sum;
    downloadDir = app->downloadsRoot() + QLatin1Char('/') + printed(nextVersion);
}

std::vector<UpdateWindow::Planned> UpdateWindow::planFiles() const
{
    UpdaterApp *app = UpdaterApp::instance();
    const QString install = QFileInfo(app->installDir()).canonicalFilePath();
    if (install.isEmpty())
        throw FileOperationError("Cannot find the installation folder " + quoted(app->installDir().toStdString()).toStdString());
    const std::string installStd = install.toStdString();
    const std::string downloadsStd = QDir::cleanPath(install + QStringLiteral("/downloads")).toStdString();

    std::vector<Planned> plan;
    QSet<QString> seen;
    for (const UpdateFile &file : files) {
        const QString name = QString::fromStdString(file.name);
        if (name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
            || name.contains(QChar(0)))
            throw FileOperationError("Invalid file name " + quoted(file.name).toStdString());

        const QString path = QString::fromStdString(file.path);
        const QString cleaned = QDir::cleanPath(path);
        if (path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)) || cleaned == QLatin1String("..")
            || cleaned.startsWith(QLatin1String("../")))
            throw FileOperationError("Invalid target folder " + quoted(file.path).toStdString() + " of "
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
            throw FileOperationError("Invalid target folder " + quoted(file.path).toStdString() + " of "
                                     + quoted(file.name).toStdString());

        Planned planned;
        planned.relative = cleaned == QLatin1String(".") ? name : cleaned + '/' + name;
        if (seen.contains(planned.relative))
            throw FileOperationError("Duplicate file " + quoted(planned.relative.toStdString()).toStdString());
        seen.insert(planned.relative);
        planned.targetDir = targetDir;
        planned.target = targetDir + '/' + name;
        planned.staged = downloadDir + '/' + planned.relative;
        if (QFileInfo(planned.target).isDir())
            throw FileOperationError("Invalid file name " + quoted(file.name).toStdString());
        plan.push_back(planned);
    }
    return plan;
}

void UpdateWindow::downloadFiles()
{
    UpdaterApp *app = UpdaterApp::instance();
    const std::vector<Planned> plan = planFiles();

    // The staging folder is private to the updater's user.
    const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    if (!QDir().mkpath(downloadDir) || !QFile::setPermissions(app->downloadsRoot(), ownerOnly)
        || !QFile::setPermissions(downloadDir, ownerOnly))
        throw FileOperationError("Cannot create temporary downloads folder.");

    for (size_t i = 0; i < files.size(); ++i) {
        const UpdateFile &file = files[i];
        const Planned &planned = plan[i];
        updateStateLabel->setText(QStringLiteral("正在下载：") + QString::fromStdString(file.name));
        downloadedSizeLabel->setText(megabytes(downloaded));

        const QByteArray body = app->getSync(QNetworkRequest(QUrl(QString::fromStdString(file.url))));

        // A stale copy from an earlier attempt must not survive a failure.
        QFile::remove(planned.staged);
        if (file.size > 0 && body.size() != file.size)
            throw FileOperationError("Size verification failed on " + quoted(file.name).toStdString());

        if (!QDir().mkpath(QFileInfo(planned.staged).path()))
            throw FileOperationError("Cannot create temporary downloads folder.");
        QSaveFile out(planned.staged);
        if (!out.open(QIODevice::WriteOnly) || out.write(body) != body.size() || !out.commit())
            throw FileOperationError("Cannot write " + quoted(file.name).toStdString());
        // The mode a new file of the installation gets (replaced ones keep theirs).
        const std::string stagedPath = planned.staged.toStdString();
        if (::chmod(stagedPath.c_str(), mode_t(updfile::modeForNewFile(stagedPath))) != 0)
            throw FileOperationError("Cannot write " + quoted(file.name).toStdString());

        if (!file.sha1.empty()) {
            QFile written(planned.staged);
            QByteArray digest;
            if (written.open(QIODevice::ReadOnly)) {
                QCryptographicHash hash(QCryptographicHash::Sha1);
                hash.addData(&written);
                digest = hash.result().toHex();
            }
            qDebug().noquote() << QString::fromStdString(file.name) + QStringLiteral(": ") + QString::fromLatin1(digest)
                                      + QStringLiteral(" vs ") + QString::fromStdString(file.sha1);
            if (QByteArray::fromStdString(file.sha1).toLower() != digest) {
                QFile::remove(planned.staged);
                throw FileOperationError("Hash verification failed on " + quoted(file.name).toStdString());
            }
        }

        downloaded += quint64(file.size);
        if (total > 0)
            progressBar->setValue(int(double(downloaded) / double(total) * 100.0));
    }
}

void UpdateWindow::installFiles()
{
    UpdaterApp *app = UpdaterApp::instance();
    const std::vector<Planned> plan = planFiles();
    const std::string install = QFileInfo(app->installDir()).canonicalFilePath().toStdString();
    const bool canHandOff = QFileInfo(QCoreApplication::applicationFilePath()).baseName() == QLatin1String("updora");

    // Folders first, and every file is checked to be staged, before the
    // installation is touched.
    for (size_t i = 0; i < plan.size(); ++i) {
        const Planned &p = plan[i];
        if (!QDir().mkpath(p.targetDir))
            throw FileOperationError("Cannot copy " + quoted(files[i].name).toStdString());
        if (!updfile::isWithin(install, QFileInfo(p.targetDir).canonicalFilePath().toStdString()))
            throw FileOperationError("Invalid target folder " + quoted(files[i].path).toStdString() + " of "
                                     + quoted(files[i].name).toStdString());
        if (!QFileInfo(p.staged).isFile())
            throw FileOperationError("Cannot copy " + quoted(files[i].name).toStdString());
    }

    // The file that carries the version goes last: a step cut short reads as
    // not installed and is run again whole.
    const QString carrier = versionFile();
    std::vector<size_t> order;
    for (size_t i = 0; i < plan.size(); ++i)
        if (plan[i].target != carrier)
            order.push_back(i);
    for (size_t i = 0; i < plan.size(); ++i)
        if (plan[i].target == carrier)
            order.push_back(i);

    handedOffCarrier.clear();
    for (size_t i : order) {
        const Planned &p = plan[i];
        const std::string target = p.target.toStdString();
        if (QFileInfo::exists(p.target) && updfile::isBusy(target)) {
            if (!canHandOff)
                throw FileOperationError("Cannot copy " + quoted(files[i].name).toStdString());
            app->runHelper(p.staged, p.target);
            if (p.target == carrier)
                handedOffCarrier = p.staged;
            continue;
        }
        std::string error;
        if (!updfile::replaceFile(p.staged.toStdString(), target, error)) {
            qWarning().noquote() << QString::fromStdString(error);
            throw FileOperationError("Cannot copy " + quoted(files[i].name).toStdString());
        }
    }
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
    cancelButton->hide();

    {
        BusyGuard guard(busy);
        downloadFiles();
        installFiles();
    }

    const semver::version before = installedVersion;
    // updassa puts a handed-off version file in place after this process ends.
    if (handedOffCarrier.isEmpty())
        readInstalledVersion();
    else
        installedVersion = versionOfFile(handedOffCarrier);
    if (!(installedVersion > before))
        throw std::runtime_error("The installed version is still " + before.to_string() + " after installing "
                                 + nextVersion.to_string());

    if (nextVersion < latestVersion) {
        UpdaterApp::instance()->restart({QStringLiteral("--update")});
        return;
    }
    state = 2;
    updateStateLabel->setText(QStringLiteral("更新已完成，感谢您的支持！"));
    downloadedSizeLabel->hide();
    separatorLabel->hide();
    totalSizeLabel->hide();
    progressBar->hide();
    confirmButton->setText(QStringLiteral("开始使用"));
    confirmButton->setEnabled(true);
    cancelButton->show();
}

void UpdateWindow::onConfirmClicked()
{
    runGuarded([this] {
        if (state == 0) {
            doUpdate();
        } else if (state == 2) {
            UpdaterApp::instance()->exit();
            UpdaterApp::instance()->runZenta();
        }
    });
}

void UpdateWindow::closeEvent(QCloseEvent *event)
{
    if (busy) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}
