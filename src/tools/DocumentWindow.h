#pragma once

#include "DocumentInfo.h"
#include "WebPageWindow.h"

// The course-document page. Closing only hides it unless it is marked as
// really closing.
class DocumentWindow : public WebPageWindow {
    Q_OBJECT

public:
    explicit DocumentWindow(QWidget *parent = nullptr);

    void setReallyClosing(bool really) { reallyClosing = really; }
    bool isReallyClosing() const { return reallyClosing; }

signals:
    void documentApplied(DocumentInfo docInfo);
    void progressChanged(int fileId, int progress);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool reallyClosing = false;
};
