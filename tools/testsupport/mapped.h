// How much of a file this process holds resident through its maps of it.
#pragma once

#include <cctype>
#include <fstream>
#include <string>

namespace qorsa::testsupport {

// Resident kB of this process's maps of the file, from /proc/self/smaps.
inline long MappedKb(const std::string& file) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inFile = false;
  long kb = 0;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && space != std::string::npos &&
        line.find(':') > space) {
      inFile = line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0;
    } else if (inFile && line.rfind("Rss:", 0) == 0) {
      kb += std::stol(line.substr(4));
    }
  }
  return kb;
}

}  // namespace qorsa::testsupport
