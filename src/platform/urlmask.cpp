/*
 * Hides the private parts of addresses. maskUrl takes one bare address and works by position:
 * first it cuts the tail, then the user part in front of the host. maskUrlsIn scans free text for
 * "://" or its JSON spelling, finds where the address around it begins and ends, passes that piece
 * to maskUrl and copies the text in between unchanged. A JSON piece is unescaped before masking
 * and escaped again after it, so that maskUrl can look for plain slashes.
 */
#include "urlmask.h"

#include <cstring>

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
    // The last "@" before the path counts, so a password that itself holds an "@" is hidden whole.
    const auto at = out.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at != std::string::npos && at >= hostStart)
        out = out.substr(0, hostStart) + "***@" + out.substr(at + 1);
    return out;
}

namespace {

bool isSchemeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where an address that starts at `from` ends: at a blank, a control
// character, a quote or an angle bracket (what delimits one in a sentence,
// in JSON or in markup).
size_t addressEnd(const std::string &text, size_t from)
{
    size_t end = from;
    while (end < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[end]);
        if (c <= ' ' || c == 0x7f || std::strchr("\"'<>`", c))
            break;
        // A backslash escapes the next character in JSON: only "\/" stays
        // within an address.
        if (c == '\\' && (end + 1 >= text.size() || text[end + 1] != '/'))
            break;
        ++end;
    }
    return end;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text; otherwise replacing "/" by "\/" would find its
    // own slash again and not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

std::string maskUrlsIn(const std::string &text)
{
    std::string out;
    size_t copied = 0;
    size_t search = 0;
    for (;;) {
        const size_t plain = text.find("://", search);
        const size_t escaped = text.find(":\\/\\/", search);
        // npos is the largest size_t, so the minimum is the earlier match, and npos only when
        // neither spelling is left.
        const size_t colon = std::min(plain, escaped);
        if (colon == std::string::npos)
            break;
        size_t start = colon;
        // Stopping at `copied` keeps an address from reaching back into text that has already been
        // written out.
        while (start > copied && isSchemeChar(text[start - 1]))
            --start;
        // A scheme starts with a letter.
        while (start < colon && !((text[start] >= 'a' && text[start] <= 'z') || (text[start] >= 'A' && text[start] <= 'Z')))
            ++start;
        const size_t end = addressEnd(text, colon);
        // Without a scheme this is no address: the search moves on, while `copied` stays, so the
        // passage goes out unchanged with a later append.
        if (start == colon) {
            search = colon + 1;
            continue;
        }
        const std::string address = text.substr(start, end - start);
        const bool json = colon == escaped;
        const std::string masked =
            json ? replaceAll(maskUrl(replaceAll(address, "\\/", "/")), "/", "\\/") : maskUrl(address);
        out.append(text, copied, start - copied);
        out += masked;
        copied = search = end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace zenta
