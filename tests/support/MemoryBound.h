#pragma once

// Whether this build is instrumented by AddressSanitizer.
constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// A memory bound of a test, in MB, for the build at hand. Under
// AddressSanitizer a program holds about three times its own memory (shadow
// memory, red zones around every block) plus up to 256 MB of freed blocks in
// quarantine; the bound grows by that much there and nowhere else, so that
// the normal build keeps the bound as stated.
constexpr long memoryBoundMb(long mb)
{
    return kSanitizedBuild ? mb * 3 + 256 : mb;
}

// A bound on CPU time of our own code, in seconds, likewise: instrumented,
// it runs about half as fast.
constexpr double cpuBoundS(double s)
{
    return kSanitizedBuild ? s * 2 : s;
}
