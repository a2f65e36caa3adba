/*
 * Hosts the library page and turns the JSON text it sends into a DocumentInfo. The page calls
 * documentApplied on the bridge, parseDocumentInfo checks the text, and only a complete
 * description leaves the window as a signal. Download progress takes the opposite way, from the
 * window's signal through the bridge's signal of the same name.
 */
#include "DocumentWindow.h"

#include "app/Settings.h"

#include <QCloseEvent>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// "12" gives 12, while a bare 12 or a missing member gives -1, which the caller takes as absent.
int numberMember(const QJsonObject &object, const char *key)
{
    // A number that is not a JSON string does not count; one that does not
    // read as a number is 0.
    return object.value(QLatin1String(key)).toString(QStringLiteral("-1")).toInt(nullptr, 10);
}

} // namespace

DocumentWindowDelegate::DocumentWindowDelegate(DocumentWindow *window) : QObject(window), window(window)
{
    // The direct connection runs the relay in the thread that emitted the progress, so the lambda
    // must not touch widgets.
    connect(window, &DocumentWindow::progressChanged, this,
            [this](int fileId, int progress) {
                qInfo("DocumentWindow::progressChanged(documentId: %d, progress: %d)", fileId, progress);
                emit progressChanged(fileId, progress);
            },
            Qt::DirectConnection);
}

void DocumentWindowDelegate::documentApplied(QString docInfoJsonStr)
{
    qInfo("%s", qUtf8Printable(docInfoJsonStr));
    const std::optional<DocumentInfo> info = DocumentWindow::parseDocumentInfo(docInfoJsonStr);
    if (!info) {
        qInfo("DocumentWindowDelegate::documentApplied - invalid json string");
        return;
    }
    emit window->documentApplied(*info);
    qInfo("Got document information:");
    qInfo("id: %d", info->id);
    qInfo("name: %s", qUtf8Printable(info->name));
    qInfo("format: %s", qUtf8Printable(info->format));
    qInfo("url: %s", qUtf8Printable(info->url));
    qInfo("pageCount: %d", info->pageCount);
    qInfo("createdTime: %d", info->createdTime);
    qInfo("%s", "");
}

std::optional<DocumentInfo> DocumentWindow::parseDocumentInfo(const QString &json)
{
    // Malformed text yields a null document, so the object check below refuses it together with
    // arrays.
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    DocumentInfo info;
    info.id = numberMember(object, "file_id");
    info.name = object.value(QLatin1String("name")).toString();
    info.format = object.value(QLatin1String("format")).toString();
    info.url = object.value(QLatin1String("url")).toString();
    info.pageCount = numberMember(object, "pages");
    info.createdTime = numberMember(object, "c_time");
    // Since -1 marks an absent number, a member whose text is "-1" is refused too.
    if (info.id == -1 || info.name.isEmpty() || info.format.isEmpty() || info.url.isEmpty() ||
        info.pageCount == -1 || info.createdTime == -1)
        return std::nullopt;
    return info;
}

DocumentWindow::DocumentWindow(QWidget *parent) : BaseWebpage(parent)
{
    // Queued connections need the type registered before they can carry a DocumentInfo.
    qRegisterMetaType<DocumentInfo>("DocumentInfo");
    makeToolPage(QSize(970, 572), false);
    registerBridge(QStringLiteral("documentWindow"), new DocumentWindowDelegate(this));
    load(teacherWebBase() + QStringLiteral("library/courseFile?window=1"));
}

void DocumentWindow::closeEvent(QCloseEvent *event)
{
    // The base handler is skipped here, so the page stays loaded. Call setReallyClosing(true)
    // before close() to end the window.
    if (!reallyClosing) {
        event->ignore();
        hide();
        return;
    }
    BaseWebpage::closeEvent(event);
}
