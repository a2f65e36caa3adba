#pragma once

// What this process costs, read from getrusage and /proc.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace procstats {

inline double cpuSeconds()
{
    rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Empty when it cannot be read: a thread that ended while its files were
// read fails the read itself (ESRCH), which the stream throws.
inline std::string readFile(const std::string &path)
{
    try {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception &) {
        return std::string();
    }
}

// Fields after the command name of a /proc stat line; index 0 is field 3.
inline std::vector<std::string> statFields(const std::string &stat)
{
    std::vector<std::string> fields;
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    while (rest >> field)
        fields.push_back(field);
    return fields;
}

// User + system CPU seconds of a /proc stat line's fields.
inline double statCpu(const std::vector<std::string> &f)
{
    if (f.size() < 13)
        return 0;
    return (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's threads, summed by thread name.
inline std::map<std::string, double> threadCpu()
{
    std::map<std::string, double> byName;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return byName;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name = readFile(base + "/comm");
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        // Numbered pools (x264 threads, llvmpipe's, Qt's) count as one.
        while (!name.empty() && (isdigit(static_cast<unsigned char>(name.back())) || name.back() == ':'))
            name.pop_back();
        byName[name] += statCpu(statFields(readFile(base + "/stat")));
    }
    closedir(dir);
    return byName;
}

// How many of this process's threads have a name starting with `prefix`.
inline int threadsNamed(const std::string &prefix)
{
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.' && readFile(std::string("/proc/self/task/") + e->d_name + "/comm").rfind(prefix, 0) == 0)
            ++count;
    closedir(dir);
    return count;
}

// A "Key:" line of /proc/self/status in kB (VmHWM: is the peak resident size).
inline long statusKb(const char *key)
{
    std::istringstream status(readFile("/proc/self/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + strlen(key));
    return 0;
}

} // namespace procstats
