/*
 * Supplies the program's platform addresses and request timeout. Each public function names its
 * variable, key and fallback to setting(), where an empty value counts as unset and the search
 * goes on. Nothing is cached here, so each call looks again.
 */
#include "Settings.h"

#include "IniConfig.h"
#include "Paths.h"
#include "ZentaApp.h"

#include <QByteArray>

namespace {

// Reads Platform/<key> from "global.ini". The update check runs before the
// application opens the file, so fall back to reading it directly then.
QString storedSetting(const char *key)
{
    try {
        auto *app = qobject_cast<ZentaApp *>(QCoreApplication::instance());
        if (app && app->globalConfig.handle)
            return QString::fromStdString(app->globalConfig.get<std::string>("Platform", key));

        IniConfig file;
        file.open(configPath() + "global.ini", CONFIG_OPEN_EXISTING);
        return QString::fromStdString(file.get<std::string>("Platform", key));
    } catch (const std::exception &) {
        // A file that cannot be opened or read counts as a setting that is not stored.
        return QString();
    }
}

QString setting(const char *environmentName, const char *key, const char *fallback)
{
    const QByteArray fromEnvironment = qgetenv(environmentName);
    if (!fromEnvironment.isEmpty())
        return QString::fromUtf8(fromEnvironment);
    const QString stored = storedSetting(key);
    if (!stored.isEmpty())
        return stored;
    return QString::fromUtf8(fallback);
}

} // namespace

QString apiBaseUrl()
{
    return setting("ZENTA_API_BASE_URL", "ApiBaseUrl", "http://127.0.0.1:37080/");
}

QString teacherWebBase()
{
    return setting("ZENTA_TEACHER_WEB_BASE", "TeacherWebBase", "http://127.0.0.1:37080/#/");
}

QString helpPageUrl()
{
    const QString url = setting("ZENTA_HELP_PAGE_URL", "HelpPageUrl", "");
    // Without its own address the page follows apiBaseUrl; "help" is appended as is, so the base
    // must end in "/".
    return url.isEmpty() ? apiBaseUrl() + "help" : url;
}

int requestTimeoutMs()
{
    bool ok = false;
    const int value = setting("ZENTA_REQUEST_TIMEOUT_MS", "RequestTimeoutMs", "15000").toInt(&ok);
    // "abc", "0" and "-5" all give 15000.
    return ok && value > 0 ? value : 15000;
}
