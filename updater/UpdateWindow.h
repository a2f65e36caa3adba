#pragma once

#include "UpdateFile.h"
#include "fileops.h"
#include "semver/semver.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QTextEdit;
class QProgressBar;
class QPushButton;
class QHBoxLayout;
class QMouseEvent;

// The updater's window: shows what the update service offers and runs one
// version step (download, verify, install), then restarts for the next step
// or offers to start the studio.
class UpdateWindow : public QWidget {
    Q_OBJECT

public:
    explicit UpdateWindow(QWidget *parent);

    // Finishes a step whose last files were handed to updassa, reports what
    // updassa logged, and removes what earlier runs left behind.
    void resumeInterruptedStep();
    void readInstalledVersion();
    // The version carried by a copy of vexa.
    static semver::version versionOfFile(const QString &path);
    void fetchUpdateInfo();
    void downloadFiles();
    void installFiles();

    // Runs `action` and shows what it throws in an error box, after which the
    // application quits. False when it threw. A failure is recorded first, so
    // that vexa does not hand over to the updater again for this update for
    // a while.
    bool runGuarded(const std::function<void()> &action);

    // True when the window offers a step to install.
    bool offersUpdate() const { return offered; }

    void showUpdateError(const QString &headline, const QString &details);
    void showUnexpectedError(const QString &details);
    // A box that informs and lets the program go on.
    void showNotice(const QString &headline, const QString &details);

    // Where each listed file is staged and installed; checked before anything
    // is downloaded.
    struct Planned {
        QString relative; // target relative to the installation ("images/a.png")
        QString staged;   // absolute path in the download folder
        QString target;   // absolute path in the installation
        QString targetDir;
    };
    std::vector<Planned> planFiles() const;

public slots:
    void doUpdate();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onConfirmClicked();
    void onCancelClicked();
    void showOffer();
    void showDone();
    // Shows the file that downloads now (downloadingName) and how much has.
    void showDownloading();
    void discardStagedStep();
    void recordFailure(bool serverFault);
    // True within a double click's time after the buttons changed their
    // meaning (the second click of a double click is not meant for them).
    bool justChanged() const;
    // True for a press within a double click's time of the last press taken,
    // on the input events' own clock, with the buttons changed in between: on
    // a busy machine the second press may be handled long after it was made.
    bool secondPressAfterChange(const QMouseEvent &press) const;
    QString versionFile() const;

public:
    QLabel *titleLabel;
    QTextEdit *contentEdit;
    QLabel *updateStateLabel;
    QLabel *downloadedSizeLabel;
    QLabel *separatorLabel;
    QLabel *totalSizeLabel;
    QProgressBar *progressBar;
    QPushButton *confirmButton;
    QPushButton *cancelButton;
    QPushButton *exitButton = nullptr;

    semver::version installedVersion;
    semver::version nextVersion;
    semver::version latestVersion;
    QString latestDescription;
    std::vector<UpdateFile> files;
    QString downloadDir;
    int state = 0;
    quint64 downloaded = 0;
    quint64 total = 0;

    // True while a step downloads or installs: the window cannot be closed.
    bool busy = false;
    // Set when construction failed (error shown, quit queued).
    bool failed = false;
    // True while the files of a step download: the cancel button stops it.
    bool downloading = false;
    // A step interrupted in an earlier run was completed at construction.
    bool resumedStep = false;

private:
    QHBoxLayout *buttonRow;
    QString handedOffCarrier; // staged version file given to updassa, if any
    bool offered = false;
    // What the answers said so far (for the record of a failure and the
    // title).
    bool installedKnown = false;
    bool latestKnown = false;
    // The window has been painted once.
    bool painted = false;
    // Size and SHA-1 of each file as it was downloaded, in list order.
    std::vector<std::pair<qint64, std::string>> downloadedContent;
    // Puts the staged files on the disk while later ones download.
    std::unique_ptr<updfile::BackgroundSync> stagedSync;
    QElapsedTimer buttonsChanged;
    // The download's progress as last shown, and the file downloading now.
    static constexpr qint64 progressIntervalMs = 100;
    QElapsedTimer progressShown;
    QTimer progressTimer;
    QString downloadingName;
    // Counts the changes of the buttons' meaning.
    quint64 buttonsMeaning = 0;
    // The last press the buttons took: its time stamp and their meaning then.
    bool pressTaken = false;
    quint32 pressTakenAt = 0;
    quint64 pressTakenMeaning = 0;
};
