#include "urlmask.h"

namespace zenta {

std::string maskUrl(const std::string &url)
{
    std::string out = url;
    const auto cut = out.find_first_of("?#");
    if (cut != std::string::npos)
        out = out.substr(0, cut) + "?***";
    const auto schemeEnd = out.find("://");
    const size_t hostStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const auto pathStart = out.find('/', hostStart);
    const auto at = out.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at != std::string::npos && at >= hostStart)
        out = out.substr(0, hostStart) + "***@" + out.substr(at + 1);
    return out;
}

} // namespace zenta
