// What the benchmarks read of their own process.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace qorsa::bench {

// A figure in kB from /proc/self/status ("VmRSS:", "VmHWM:"); 0 when absent.
inline long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return 0;
}

}  // namespace qorsa::bench
