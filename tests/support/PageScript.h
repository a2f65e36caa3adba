#pragma once

// Running scripts in a web page of a test and waiting for their result.

#include <QElapsedTimer>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

#include <memory>
#include <utility>

// The script's result, or an invalid QVariant when it did not answer within
// five seconds.
inline QVariant evalJs(QWebEnginePage *page, const QString &script)
{
    auto result = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    page->runJavaScript(script, [result](const QVariant &v) { *result = {true, v}; });
    QElapsedTimer timer;
    timer.start();
    while (!result->first && timer.elapsed() < 5000)
        QTest::qWait(20);
    return result->second;
}
