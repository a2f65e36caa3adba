/*
 * Builds the path a recording is written to and checks that the disk can take it. recordFilePath
 * settles the extension, then makeOutputPath joins the checked folder with the formatted name and
 * creates its sub-folders, and uniqueFileName numbers the result unless overwriting is allowed.
 * ensureDefaultRecordFolders and recordFolderHasSpace stand apart from that path. The one piece of
 * shared state is the replaceable function that measures free space.
 */
#include "RecordFileName.h"

#include <obs.h>
#include <util/bmem.h>
#include <util/config-file.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

// Atomic, so that a replacement can be stored while another thread measures.
std::atomic<FreeDiskSpaceFunction> freeSpaceFunction{nullptr};

bool isDirectory(const std::string &folder)
{
    // Opening is the test, so a plain file fails it, and so does a directory that cannot be
    // opened.
    os_dir_t *dir = os_opendir(folder.c_str());
    if (!dir)
        return false;
    os_closedir(dir);
    return true;
}

// Keeps the formatted name inside the folder: no empty, "." or ".." parts.
std::string containedName(const std::string &name)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // The last part ends at name.size(), which moves start one past it and ends the loop. For
    // example "../a//b.mp4" yields "..", "a", "" and "b.mp4", and the result is "a/b.mp4".
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != "." && part != "..")
            parts.push_back(part);
        start = end + 1;
    }
    std::string result;
    for (const std::string &part : parts) {
        if (!result.empty())
            result += '/';
        result += part;
    }
    if (result != name)
        blog(LOG_WARNING, "Record file name format leaves the record folder; using '%s'", result.c_str());
    return result;
}

} // namespace

std::string makeOutputPath(const std::string &folder, const std::string &extension, bool noSpace,
                           const std::string &format)
{
    // Backslashes count as separators, as in folders written on Windows.
    std::string path = folder;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || !isDirectory(path))
        throw std::runtime_error("Invalid output path");
    // back() needs a non-empty string, which the check above ensures.
    if (path.back() != '/')
        path += '/';

    char *formatted = os_generate_formatted_filename(extension.c_str(), !noSpace, format.c_str());
    std::string name = formatted ? formatted : "";
    bfree(formatted);
    // Must come before containedName, which splits at '/' only; otherwise "..\x" would pass as one
    // ordinary part.
    std::replace(name.begin(), name.end(), '\\', '/');
    path += containedName(name);

    const size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        os_mkdirs(path.substr(0, slash).c_str());
    return path;
}

std::string uniqueFileName(const std::string &path, bool noSpace)
{
    if (!os_file_exists(path.c_str()))
        return path;
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder name, not to an extension.
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path;
    const std::string stem = path.substr(0, dot);
    const std::string extension = path.substr(dot);
    // For "rec/a.mp4" the first candidate is "rec/a (2).mp4", or "rec/a_2.mp4" with noSpace.
    for (int n = 2;; ++n) {
        const std::string suffix = noSpace ? "_" + std::to_string(n) : " (" + std::to_string(n) + ")";
        const std::string candidate = stem + suffix + extension;
        if (!os_file_exists(candidate.c_str()))
            return candidate;
    }
}

std::string recordFilePath(const std::string &folder, std::string extension, bool noSpace, bool overwrite,
                           const std::string &format, bool ffmpegFile, bool autoRemux)
{
    // Changed before the path is built, so that the search for a free name looks at "mkv" files.
    if (!ffmpegFile && autoRemux && extension == "mp4")
        extension = "mkv";
    std::string path = makeOutputPath(folder, extension, noSpace, format);
    if (!overwrite)
        path = uniqueFileName(path, noSpace);
    return path;
}

void ensureDefaultRecordFolders(config_t *basicConfig)
{
    if (!basicConfig)
        return;
    static const char *const keys[][2] = {{"AdvOut", "RecFilePath"}, {"AdvOut", "FFFilePath"}};
    for (const auto &key : keys) {
        const char *value = config_get_string(basicConfig, key[0], key[1]);
        const char *fallback = config_get_default_string(basicConfig, key[0], key[1]);
        // config_get_string answers the default when the user set nothing, so equality means the
        // folder is still the default one.
        if (!value || !*value || !fallback || strcmp(value, fallback) != 0)
            continue;
        if (isDirectory(value))
            continue;
        if (os_mkdirs(value) == MKDIR_ERROR)
            blog(LOG_WARNING, "Could not create the default record folder '%s'", value);
        else
            blog(LOG_INFO, "Created the default record folder '%s'", value);
    }
}

bool recordFolderHasSpace(const std::string &folder)
{
    // Loaded once, so that the null test and the call see the same pointer.
    FreeDiskSpaceFunction function = freeSpaceFunction.load();
    const uint64_t free = function ? function(folder.c_str()) : os_get_free_disk_space(folder.c_str());
    return free >= minRecordFreeBytes;
}

void setFreeDiskSpaceFunction(FreeDiskSpaceFunction function)
{
    freeSpaceFunction.store(function);
}
