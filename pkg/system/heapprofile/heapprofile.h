// A heap profile in the pprof format (a gzip-compressed perftools.profiles.Profile).
//
// The C library's allocator keeps no call sites, so the profile holds what it does keep: the
// bytes in use in the heap arenas and in mapped blocks, and the bytes held free, one sample
// each, told apart by the label "kind". Viewers show them as three roots.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"

namespace qorsa::heapprofile {

struct Figures {
  int64_t ArenaInUse = 0;   // bytes handed out from the heap arenas
  int64_t MappedInUse = 0;  // bytes in blocks mapped on their own
  int64_t Free = 0;         // bytes the allocator holds free
  int64_t TimeNanos = 0;    // when they were taken
};

// What the allocator reports now, after giving unused memory back to the system.
Figures Current();

// The profile of the figures, compressed.
Result<std::string> Encode(const Figures& f);

}  // namespace qorsa::heapprofile
