// A scratch directory for one test, removed afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qorsa::daemonlog::testing {

struct TempDir {
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/qorsa-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Join(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline std::string ReadAll(const std::string& p) {
  // Binary mode keeps gzip bytes as they are; a file that cannot be opened reads as empty.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qorsa::daemonlog::testing
