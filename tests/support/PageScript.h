#pragma once

// Running scripts in a web page of a test and waiting for their result.

#include <QElapsedTimer>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

#include <memory>
#include <utility>

// The script's result, or an invalid QVariant when it did not answer in
// time. The answer may still come after that (a busy machine), so it goes to
// a place of its own, never to this function's frame.
inline QVariant evalJs(QWebEnginePage *page, const QString &script, int timeoutMs = 5000)
{
    auto result = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    page->runJavaScript(script, [result](const QVariant &v) { *result = {true, v}; });
    QElapsedTimer timer;
    timer.start();
    while (!result->first && timer.elapsed() < timeoutMs)
        QTest::qWait(20);
    if (!result->first)
        qWarning("script did not answer within %d ms: %s", timeoutMs, qPrintable(script.left(200)));
    return result->second;
}

// Whether the library page's button of document `id` is there and can be
// pressed.
inline bool documentButtonReady(QWebEnginePage *page, int id)
{
    return evalJs(page, QString("!!document.querySelector('button[data-id=\"%1\"]') && "
                                "!document.querySelector('button[data-id=\"%1\"]').disabled")
                            .arg(id))
        .toBool();
}

// Presses it (the teacher picks the document).
inline void pressDocumentButton(QWebEnginePage *page, int id)
{
    evalJs(page, QString("document.querySelector('button[data-id=\"%1\"]').click(); true").arg(id));
}
