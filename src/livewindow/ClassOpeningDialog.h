#pragma once

#include "app/Http.h"
#include "widgets/BaseDialog.h"

class QProgressBar;

// Shown while a class opens: the set-up asks the platform for the push
// address, which can take up to the request time limit. Cancelling aborts
// that request; the class then does not open.
class ClassOpeningDialog : public BaseDialog {
    Q_OBJECT

public:
    explicit ClassOpeningDialog(const QString &className);

    bool cancelled() const { return abortToken.aborted(); }
    const RequestAbort *abort() const { return &abortToken; }

    QProgressBar *progressBar = nullptr;

private:
    RequestAbort abortToken;
};
