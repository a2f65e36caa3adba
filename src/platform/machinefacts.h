#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Facts about the machine for the machine-information report, read from the
// Linux files that hold them. Every file is read below `root` ("" for the real
// system), so that tests can use a prepared tree. A fact whose file is absent
// or unreadable stays empty.
namespace zenta {

struct MachineFacts {
    std::string machineId;    // /etc/machine-id as it stands (32 hex digits)
    std::string productName;  // /sys/class/dmi/id/product_name
    std::string kernelRelease; // /proc/sys/kernel/osrelease, else uname
    bool is64Bit = false;
    std::string cpuName;      // the first "model name" of /proc/cpuinfo
    bool memoryKnown = false;
    std::uint64_t memoryBytes = 0; // MemTotal of /proc/meminfo
    std::vector<std::string> videoAdapters; // display-class PCI devices, named from the PCI id list
};

MachineFacts readMachineFacts(const std::string &root = std::string());

// The first four numbers of a kernel release ("6.1.0-18-amd64" gives 6, 1, 0, 18);
// missing ones are 0.
void kernelVersionNumbers(const std::string &release, unsigned numbers[4]);

// "Vendor Device" from a PCI id list for the two ids, or "" when the list lacks them.
std::string pciDeviceName(const std::string &pciIdsPath, unsigned vendor, unsigned device);

} // namespace zenta
