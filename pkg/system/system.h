// Facts of the running system that the daemon shows or needs at start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::system {

// $HOME joined with ".qorsad"; an error when HOME is unset, empty or not absolute.
Result<localpath::LPath> GetHome();

// The kernel's name from uname, lower-cased ("linux").
std::string OSName();
// The machine from uname in the usual short form ("amd64" for x86_64, "arm64" for aarch64).
std::string Arch();

// Hands memory that the allocator holds free back to the kernel: after a large piece of work
// (a sync round's trees) the freed pages would otherwise stay resident. Costs a walk of the heap.
void ReleaseFreeMemory();

// One setting of the C library's allocator (a mallopt parameter), and the environment variable
// and tunable through which a user sets it instead.
struct AllocatorSetting {
  int param = 0;
  int value = 0;
  const char* variable = "";
  const char* tunable = "";
};
// The daemon's allocator settings, less those that the environment (lookup: a variable's value
// or null) sets already: a user's choice stays theirs.
std::vector<AllocatorSetting> AllocatorSettings(const std::function<const char*(const char*)>& lookup);
// Applies AllocatorSettings over the process's environment; call before any thread starts.
void TuneAllocator();

}  // namespace qorsa::system
