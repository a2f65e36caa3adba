#pragma once

#include "BaseWindow.h"

class QAbstractButton;
class QDialogButtonBox;
class QLabel;
class QPushButton;

// The prompt dialog: window-modal, translucent with a drop shadow, a wrapped
// text and OK / Cancel. Each close emits exactly one of accepted / rejected.
class BaseDialog : public BaseWindow {
    Q_OBJECT

public:
    explicit BaseDialog(QWidget *parent = nullptr);

    QLabel *promptLabel = nullptr;
    QPushButton *okButton = nullptr;
    QPushButton *cancelButton = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

public slots:
    void setText(QString text);
    void setCancelButtonEnabled(bool enable);

signals:
    void accepted();
    void rejected();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void onButtonClicked(QAbstractButton *button);

    bool acceptedFlag = false;
};
