// What the benchmarks read of their own process, or of another one's /proc/<pid>/status.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace qorsa::bench {

// A figure in kB from a status file ("VmRSS:", "VmHWM:"); 0 when absent.
inline long StatusKb(const char* key, const std::string& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return 0;
}
inline long StatusKb(const char* key) { return StatusKb(key, "/proc/self/status"); }

}  // namespace qorsa::bench
