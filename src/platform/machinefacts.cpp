/*
 * Gathers machine facts by reading small text files under a root folder, with uname() filling in
 * what the files do not give. The readers at the top turn a missing file or field into an empty
 * string, so one absent fact does not stop the others. Video adapters take a longer path: the PCI
 * device folders are listed, display devices are picked by class, and their ids are looked up in a
 * PCI id list. Nothing is kept between calls.
 */
#include "machinefacts.h"

#include <dirent.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zenta {
namespace {

std::string trimmed(const std::string &text)
{
    const auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    // The reverse search's base() is one past the last non-blank character. For all-blank text,
    // begin is text.end() and end is text.begin(), hence the begin < end test below.
    const auto end = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); }).base();
    return begin < end ? std::string(begin, end) : std::string();
}

bool readFile(const std::string &path, std::string &out, std::size_t limit = 1 << 20)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string data;
    char buffer[4096];
    // The last, short block makes read() fail but still leaves its bytes counted in gcount(), so
    // both are tested. A file over the limit fails as a whole, and `out` changes only on success.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        data.append(buffer, std::size_t(in.gcount()));
        if (data.size() > limit)
            return false;
    }
    out = std::move(data);
    return true;
}

std::string firstLine(const std::string &path)
{
    std::string data;
    if (!readFile(path, data))
        return std::string();
    return trimmed(data.substr(0, data.find('\n')));
}

// "key<blanks>: value" lines of /proc/cpuinfo and /proc/meminfo.
std::string fieldValue(const std::string &data, const std::string &key)
{
    std::istringstream lines(data);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // The whole key must match, so "model" does not find "model name". The first match wins,
        // and later colons stay in the value.
        if (trimmed(line.substr(0, colon)) == key)
            return trimmed(line.substr(colon + 1));
    }
    return std::string();
}

bool parseHex(const std::string &text, unsigned &value)
{
    const std::string t = trimmed(text);
    if (t.empty())
        return false;
    char *end = nullptr;
    const unsigned long parsed = std::strtoul(t.c_str(), &end, 16);
    // The whole text must be a number: "0x10de" gives 0x10de, while "10zz" fails and leaves
    // `value` alone.
    if (!end || *end != '\0')
        return false;
    value = unsigned(parsed);
    return true;
}

std::vector<std::string> videoAdapters(const std::string &root)
{
    std::vector<std::string> devices;
    const std::string folder = root + "/sys/bus/pci/devices";
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                devices.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    // readdir() promises no order; sorting keeps the adapters in the same order from run to run.
    std::sort(devices.begin(), devices.end());

    std::string pciIds = root + "/usr/share/misc/pci.ids";
    if (!std::ifstream(pciIds))
        pciIds = root + "/usr/share/hwdata/pci.ids";

    std::vector<std::string> names;
    for (const std::string &device : devices) {
        const std::string base = folder + "/" + device + "/";
        unsigned deviceClass = 0, vendor = 0, id = 0;
        // The base class is the top byte of three: 0x030000 >> 16 is 0x03, a display device, while
        // 0x040300 gives 0x04 and is passed over.
        if (!parseHex(firstLine(base + "class"), deviceClass) || (deviceClass >> 16) != 0x03)
            continue;
        if (!parseHex(firstLine(base + "vendor"), vendor) || !parseHex(firstLine(base + "device"), id))
            continue;
        std::string name = pciDeviceName(pciIds, vendor, id);
        if (name.empty()) {
            char fallback[32];
            std::snprintf(fallback, sizeof fallback, "PCI %04x:%04x", vendor, id);
            name = fallback;
        }
        names.push_back(name);
    }
    return names;
}

} // namespace

void kernelVersionNumbers(const std::string &release, unsigned numbers[4])
{
    for (int i = 0; i < 4; ++i)
        numbers[i] = 0;
    int index = 0;
    const char *p = release.c_str();
    while (*p && index < 4) {
        // Each run of digits is one number and everything else separates. In "6.1.0-18-amd64" the
        // fourth number is 18, so the loop ends before the 64.
        if (std::isdigit(static_cast<unsigned char>(*p))) {
            char *end = nullptr;
            const unsigned long value = std::strtoul(p, &end, 10);
            numbers[index++] = value > 0xffffffffUL ? 0xffffffffU : unsigned(value);
            p = end;
        } else {
            ++p;
        }
    }
}

std::string pciDeviceName(const std::string &pciIdsPath, unsigned vendor, unsigned device)
{
    std::ifstream in(pciIdsPath);
    if (!in)
        return std::string();
    char vendorText[8], deviceText[8];
    std::snprintf(vendorText, sizeof vendorText, "%04x", vendor);
    std::snprintf(deviceText, sizeof deviceText, "%04x", device);

    std::string line, vendorName;
    bool inVendor = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] != '\t') {
            if (inVendor || line.compare(0, 2, "C ") == 0)
                break; // past our vendor, or into the class list
            if (line.compare(0, 4, vendorText) == 0 && line.size() > 4 && line[4] == ' ') {
                inVendor = true;
                vendorName = trimmed(line.substr(4));
            }
            continue;
        }
        // Device lines start with one tab; a second tab marks a subsystem line, which must not
        // match. With the tab at 0, the id fills 1 to 4 and a blank follows at 5.
        if (inVendor && line.size() > 5 && line[1] != '\t' && line.compare(1, 4, deviceText) == 0 && line[5] == ' ')
            return vendorName + " " + trimmed(line.substr(5));
    }
    return std::string();
}

MachineFacts readMachineFacts(const std::string &root)
{
    MachineFacts facts;
    facts.machineId = firstLine(root + "/etc/machine-id");
    facts.productName = firstLine(root + "/sys/class/dmi/id/product_name");

    facts.kernelRelease = firstLine(root + "/proc/sys/kernel/osrelease");
    utsname names;
    if (uname(&names) == 0) {
        // uname() tells of the running kernel, so its release must not stand in for a prepared
        // tree's. The 64-bit flag below comes from uname() whatever the root.
        if (facts.kernelRelease.empty() && root.empty())
            facts.kernelRelease = names.release;
        facts.is64Bit = std::string(names.machine).find("64") != std::string::npos;
    }

    std::string data;
    if (readFile(root + "/proc/cpuinfo", data))
        facts.cpuName = fieldValue(data, "model name");
    if (readFile(root + "/proc/meminfo", data)) {
        const std::string total = fieldValue(data, "MemTotal");
        char *end = nullptr;
        const unsigned long long kib = std::strtoull(total.c_str(), &end, 10);
        // No digits leaves `end` at the start, and the memory stays unknown. Otherwise parsing
        // stops at the unit: "16384 kB" gives 16384 * 1024 = 16777216 bytes.
        if (end != total.c_str()) {
            facts.memoryKnown = true;
            facts.memoryBytes = std::uint64_t(kib) * 1024;
        }
    }
    facts.videoAdapters = videoAdapters(root);
    return facts;
}

} // namespace zenta
