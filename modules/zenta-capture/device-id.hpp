#pragma once

#include <string>

// Ids made of several parts joined by ':' ("title:class:executable",
// "name:path") write a ':' inside a part as "#3A" and a '#' as "#22".
namespace zcap {

inline std::string escapeIdPart(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '#')
            out += "#22";
        else if (c == ':')
            out += "#3A";
        else
            out += c;
    }
    return out;
}

inline std::string unescapeIdPart(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '#' && s.compare(i, 3, "#3A") == 0) {
            out += ':';
            i += 2;
        } else if (s[i] == '#' && s.compare(i, 3, "#22") == 0) {
            out += '#';
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace zcap
