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

// A bound on CPU time of our own code, in seconds, likewise: instrumented,
// it runs about half as fast.
constexpr double cpuBoundS(double s)
{
#if defined(__SANITIZE_ADDRESS__)
    return s * 2;
#else
    return s;
#endif
}
