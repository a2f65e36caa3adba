#pragma once

// Every call starts and ends dozens of media threads; with an allocator pool
// per new thread the pages they leave pinned add up to MBs a call (glibc's
// malloc_trim does not return the top of a thread's pool). A few shared
// pools keep the process's size flat over a day of calls. glibc fixes its
// pool limit when the ninth pool is made, so this must come before the
// process has threads.

#include <malloc.h>

namespace zenta {

constexpr int kMallocPools = 4;

inline void limitMallocPools()
{
    mallopt(M_ARENA_MAX, kMallocPools);
}

} // namespace zenta
