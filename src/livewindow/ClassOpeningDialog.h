#pragma once

#include "app/Http.h"
#include "widgets/BaseDialog.h"

class QProgressBar;
class QTimer;

// Shown while a class opens: the set-up asks the platform for the push
// address, which can take up to the request time limit. Cancelling aborts
// that request; the class then does not open.
class ClassOpeningDialog : public BaseDialog {
    Q_OBJECT

public:
    explicit ClassOpeningDialog(const QString &className);

    // How long a wait for the platform may take before the dialog shows:
    // a class that opens at once shows no flash of progress.
    static constexpr int showAfterMs = 300;
    // Around each wait: shows the dialog once the wait is longer than that.
    void waitBegins();
    void waitEnds();

    bool cancelled() const { return abortToken.aborted(); }
    const RequestAbort *abort() const { return &abortToken; }

    QProgressBar *progressBar = nullptr;

private:
    RequestAbort abortToken;
    QTimer *showTimer = nullptr;
};
