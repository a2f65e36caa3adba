#pragma once

// A memory bound of a test, in MB, for the build at hand. Under
// AddressSanitizer a program holds about three times its own memory (shadow
// memory, red zones around every block) plus up to 256 MB of freed blocks in
// quarantine; the bound grows by that much there and nowhere else, so that
// the normal build keeps the bound as stated.
constexpr long memoryBoundMb(long mb)
{
#if defined(__SANITIZE_ADDRESS__)
    return mb * 3 + 256;
#else
    return mb;
#endif
}
