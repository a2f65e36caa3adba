#include "Paths.h"

#include "IniConfig.h"
#include "ZentaApp.h"

#include <util/bmem.h>
#include <util/platform.h>
#include <util/text-lookup.h>

#include <QDateTime>
#include <QTimeZone>

#include <cerrno>
#include <stdexcept>

#include <sys/stat.h>

std::string configPath()
{
    // The allocating form: no fixed buffer that a long home folder could overrun.
    char *path = os_get_config_path_ptr("zenta-v2/");
    if (!path || !*path) {
        bfree(path);
        throw std::runtime_error("Function \"os_get_config_path\" failed");
    }
    std::string result(path);
    bfree(path);
    if (result.back() != '/')
        result += '/';
    return result;
}

std::string dataPath()
{
    if (!os_file_exists("../../data"))
        throw std::runtime_error("Could not find file \"../../data/\"");
    return "../../data/";
}

int makeDirectories(const std::string &path)
{
    const int result = os_mkdirs(path.c_str());
    int cause = errno;
    // Something else of that name (a file, a FIFO, a link loop) is no folder.
    struct stat st {};
    if (result != MKDIR_ERROR) {
        if (::stat(path.c_str(), &st) != 0)
            cause = errno;
        else if (S_ISDIR(st.st_mode))
            return result;
        else
            cause = ENOTDIR;
    }
    throw FileError("Function \"os_mkdir\" failed", path.back() == '/' ? path : path + "/", cause);
}

QString currentTimeString()
{
    return QDateTime::currentDateTimeUtc()
        .toTimeZone(QTimeZone(28800))
        .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

namespace {

// The texts of the default language, for a key the interface's language
// lacks and for the class window's parts used without the application
// object: from the build's own runnable tree, else from the data folder
// beside the program. Not against the working directory, which a test (or
// a program started from elsewhere) has anywhere; none when neither holds it.
lookup_t *defaultTexts()
{
    static lookup_t *const lookup = []() -> lookup_t * {
        const std::string inBuild = ZENTA_BUILD_DATA_DIR "vexadesk/locale/zh-CN.ini";
        if (os_file_exists(inBuild.c_str()))
            return text_lookup_create(inBuild.c_str());
        char *beside = os_get_executable_path_ptr("../../data/vexadesk/locale/zh-CN.ini");
        lookup_t *found = beside && os_file_exists(beside) ? text_lookup_create(beside) : nullptr;
        bfree(beside);
        return found;
    }();
    return lookup;
}

} // namespace

std::string localeText(const std::string &key)
{
    auto *app = qobject_cast<ZentaApp *>(QCoreApplication::instance());
    const char *text = nullptr;
    if (app && app->textLookup && text_lookup_getstr(app->textLookup, key.c_str(), &text) && text)
        return text;
    if (lookup_t *fallback = defaultTexts(); fallback && text_lookup_getstr(fallback, key.c_str(), &text) && text)
        return text;
    return key;
}

QString shareImageFileName(const QString &className)
{
    // Characters no file name may hold on any system the image may go to.
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    QString name = className;
    for (QChar &c : name) {
        if (forbidden.contains(c) || c.unicode() < 0x20)
            c = QLatin1Char('_');
    }
    return name + QStringLiteral(".png");
}
