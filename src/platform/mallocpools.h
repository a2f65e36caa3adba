#pragma once

// Every call starts and ends dozens of media threads; with an allocator pool
// per new thread the pages they leave pinned add up to MBs a call (glibc's
// malloc_trim does not return the top of a thread's pool). A few shared
// pools keep the process's size flat over a day of calls. glibc fixes its
// pool limit when the ninth pool is made, so this must come before the
// process has threads.
//
// Pictures are the other half: each class makes its frame buffers (a MB or
// more each) on its own threads. glibc raises its mapping threshold to the
// size of the last mapped block freed, so from the second class on those
// buffers land at the top of a thread's pool and stay there after the class
// (about 0.7 MB a class, 17 MB over twenty). A fixed threshold keeps every
// block of that size mapped apart and returned when it is freed.

#include <malloc.h>

namespace zenta {

constexpr int kMallocPools = 4;
constexpr int kMappedBlockBytes = 512 * 1024;

inline void limitMallocPools()
{
    mallopt(M_ARENA_MAX, kMallocPools);
    mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

} // namespace zenta
