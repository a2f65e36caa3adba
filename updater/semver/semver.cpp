/*
 * Parses, prints and orders versions such as 1.12.3 or 1.12.3-rc.4. Parsing moves one Cursor
 * forward through the text, each helper consuming its part, and accepts the text only if nothing
 * is left over. Printing works out the exact length first and then fills the buffer from its end.
 * Comparing needs no text, just the five byte-sized fields.
 */
#include "semver.h"

#include <stdexcept>

namespace semver {
namespace {

struct Cursor {
    const char *p;
    const char *end;
    bool atEnd() const { return p == end; }
};

// A decimal number of one or more digits, at most 255 however many digits.
bool readNumber(Cursor &c, std::uint8_t &out)
{
    if (c.atEnd() || *c.p < '0' || *c.p > '9')
        return false;
    unsigned value = 0;
    // The limit is checked after each digit, so a long run of digits cannot overflow `value`:
    // "256" goes 2, 25, 256 and fails. Leading zeros pass, "007" gives 7. `out` is written only on
    // success.
    while (!c.atEnd() && *c.p >= '0' && *c.p <= '9') {
        value = value * 10 + unsigned(*c.p - '0');
        if (value > 255)
            return false;
        ++c.p;
    }
    out = std::uint8_t(value);
    return true;
}

// Ignores the case of the input, but `word` itself must be lowercase. The cursor moves only on a
// full match, so the next word can be tried from the same place.
bool matchWord(Cursor &c, std::string_view word)
{
    const char *p = c.p;
    for (char w : word) {
        if (p == c.end)
            return false;
        char ch = *p;
        if (ch >= 'A' && ch <= 'Z')
            ch = char(ch - 'A' + 'a');
        if (ch != w)
            return false;
        ++p;
    }
    c.p = p;
    return true;
}

const char *wordOf(prerelease_kind kind)
{
    switch (kind) {
    case prerelease_kind::alpha: return "alpha";
    case prerelease_kind::beta: return "beta";
    case prerelease_kind::rc: return "rc";
    default: return "";
    }
}

std::uint8_t digits(std::uint8_t n) { return n >= 100 ? 3 : n >= 10 ? 2 : 1; }

char *writeNumberBackwards(char *end, std::uint8_t n)
{
    // The body runs before the test, so that 0 still yields one digit.
    do {
        *--end = char('0' + n % 10);
        n /= 10;
    } while (n);
    return end;
}

} // namespace

version::version(std::string_view text) : major(0), minor(0), patch(0)
{
    if (!try_parse(text))
        throw std::invalid_argument("semver::version::from_string invalid version.");
}

// Fields are filled as they are read, so after false some may already hold new values; use them
// only after true.
bool version::try_parse(std::string_view text) noexcept
{
    // The shortest valid text, "0.0.0", has five characters.
    if (text.size() < 5)
        return false;
    Cursor c{text.data(), text.data() + text.size()};

    if (!readNumber(c, major) || c.atEnd() || *c.p++ != '.')
        return false;
    if (!readNumber(c, minor) || c.atEnd() || *c.p++ != '.')
        return false;
    if (!readNumber(c, patch))
        return false;
    if (c.atEnd()) {
        prerelease = prerelease_kind::none;
        prerelease_number = 0;
        return true;
    }
    if (*c.p++ != '-')
        return false;
    if (matchWord(c, "alpha"))
        prerelease = prerelease_kind::alpha;
    else if (matchWord(c, "beta"))
        prerelease = prerelease_kind::beta;
    else if (matchWord(c, "rc"))
        prerelease = prerelease_kind::rc;
    else
        return false;
    if (c.atEnd()) {
        prerelease_number = 0;
        return true;
    }
    if (*c.p++ != '.')
        return false;
    if (!readNumber(c, prerelease_number))
        return false;
    return c.atEnd();
}

std::uint8_t version::text_length() const noexcept
{
    // The 2 counts the dots. For 1.12.3-rc.4: 4 digits + 2, then 3 for "-rc" and 2 for ".4", 11 in
    // all.
    unsigned n = digits(major) + digits(minor) + digits(patch) + 2;
    switch (prerelease) {
    case prerelease_kind::alpha: n += 6; break;
    case prerelease_kind::beta: n += 5; break;
    case prerelease_kind::rc: n += 3; break;
    default: break;
    }
    // Number 0 is not printed, so "1.0.0-rc.0" comes back as "1.0.0-rc".
    if (prerelease_number != 0)
        n += 1 + digits(prerelease_number);
    return std::uint8_t(n);
}

to_chars_result version::write_chars(char *first, char *last) const noexcept
{
    const std::uint8_t length = text_length();
    // Checked before any write, so a short buffer stays untouched.
    if (last - first < length)
        return {last, std::errc::value_too_large};

    char *end = first + length;
    char *p = end;
    if (prerelease_number != 0) {
        p = writeNumberBackwards(p, prerelease_number);
        *--p = '.';
    }
    if (prerelease != prerelease_kind::none) {
        const std::string_view word = wordOf(prerelease);
        p -= word.size();
        word.copy(p, word.size());
        *--p = '-';
    }
    p = writeNumberBackwards(p, patch);
    *--p = '.';
    p = writeNumberBackwards(p, minor);
    *--p = '.';
    writeNumberBackwards(p, major);
    return {end, std::errc()};
}

std::string version::to_string() const
{
    std::string text(text_length(), '\0');
    auto result = write_chars(text.data(), text.data() + text.size());
    if (result.ec != std::errc())
        throw std::invalid_argument("semver::version::to_string invalid version.");
    return text;
}

int version::compare(const version &a, const version &b) noexcept
{
    // Most significant field first. The prerelease ranks by its enumerator's numeric value, so
    // reordering prerelease_kind changes which version counts as newer.
    const std::uint8_t left[5] = {a.major, a.minor, a.patch, std::uint8_t(a.prerelease), a.prerelease_number};
    const std::uint8_t right[5] = {b.major, b.minor, b.patch, std::uint8_t(b.prerelease), b.prerelease_number};
    for (int i = 0; i < 5; ++i)
        if (left[i] != right[i])
            return int(left[i]) - int(right[i]);
    return 0;
}

} // namespace semver
