/*
 * Holds a version as three numbers plus a prerelease kind and number, one byte each, and declares
 * its conversions from and to text. The six operators at the end only test the sign of `compare`,
 * so equality and ordering cannot disagree.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace semver {

// The values are the rank: 1.2.0 with rc (2) sorts below 1.2.0 with none (3), so a new kind needs
// a value that fits its place in the order.
enum class prerelease_kind : std::uint8_t { alpha = 0, beta = 1, rc = 2, none = 3 };

struct to_chars_result {
    char *ptr;
    std::errc ec;
};

// Five bytes in comparison order; a release (none) ranks above its prereleases.
struct version {
    std::uint8_t major = 0;
    // A default-constructed version is therefore 0.1.0, not 0.0.0.
    std::uint8_t minor = 1;
    std::uint8_t patch = 0;
    prerelease_kind prerelease = prerelease_kind::none;
    std::uint8_t prerelease_number = 0;

    constexpr version() = default;
    // Nothing is range-checked: a run-time int of 256 arrives as 0, and a number given with kind
    // none is stored as is.
    constexpr version(std::uint8_t mj, std::uint8_t mn, std::uint8_t pt,
                      prerelease_kind kind = prerelease_kind::none, std::uint8_t number = 0)
        : major(mj), minor(mn), patch(pt), prerelease(kind), prerelease_number(number) {}
    // Explicit, so comparing a version with a string_view does not compile instead of parsing
    // unnoticed.
    explicit version(std::string_view text);
    // The length bounds the text, which needs no terminating null.
    version(const char *text, std::size_t length) : version(std::string_view(text, length)) {}

    // Parses the whole text; on false the leading fields may already be changed.
    bool try_parse(std::string_view text) noexcept;

    std::uint8_t text_length() const noexcept;
    to_chars_result write_chars(char *first, char *last) const noexcept;
    std::string to_string() const;

    static int compare(const version &a, const version &b) noexcept;
};

inline bool operator==(const version &a, const version &b) noexcept { return version::compare(a, b) == 0; }
inline bool operator!=(const version &a, const version &b) noexcept { return version::compare(a, b) != 0; }
inline bool operator<(const version &a, const version &b) noexcept { return version::compare(a, b) < 0; }
inline bool operator>(const version &a, const version &b) noexcept { return version::compare(a, b) > 0; }
inline bool operator<=(const version &a, const version &b) noexcept { return version::compare(a, b) <= 0; }
inline bool operator>=(const version &a, const version &b) noexcept { return version::compare(a, b) >= 0; }

} // namespace semver
