#pragma once

#include "DocumentInfo.h"
#include "widgets/BaseWebpage.h"

#include <optional>

class DocumentWindow;

// Bridge object "documentWindow": the library page hands over the document
// the teacher chose and hears how its download goes.
class DocumentWindowDelegate : public QObject {
    Q_OBJECT

public:
    explicit DocumentWindowDelegate(DocumentWindow *window);

public slots:
    // {"file_id", "name", "format", "url", "pages", "c_time"}, every value a
    // string. Anything else is logged and dropped.
    void documentApplied(QString docInfoJsonStr);

signals:
    // -1: the download failed; 100: the document is ready.
    void progressChanged(int fileId, int progress);

private:
    DocumentWindow *window;
};

// The course-file library page, window-modal, 970x572. Closing only hides it
// (it keeps its page and place) unless it is marked as really closing.
class DocumentWindow : public BaseWebpage {
    Q_OBJECT

public:
    explicit DocumentWindow(QWidget *parent = nullptr);

    void setReallyClosing(bool really) { reallyClosing = really; }
    bool isReallyClosing() const { return reallyClosing; }

    // The document a page's text describes, or nothing when the text is not
    // a JSON object with the six members as strings, or lacks any of them.
    static std::optional<DocumentInfo> parseDocumentInfo(const QString &json);

signals:
    void documentApplied(DocumentInfo docInfo);
    // Emitted by the document download, from any thread.
    void progressChanged(int fileId, int progress);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool reallyClosing = false;
};
