// The files this process holds open, as the kernel names them: a file deleted while open keeps
// its descriptor and is named with " (deleted)" behind its path.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qorsa::testsupport {

// The open files whose path starts with prefix.
inline std::vector<std::string> OpenFilesUnder(const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
    if (!lec && target.starts_with(prefix)) out.push_back(target);
  }
  return out;
}

// The open files under prefix that were deleted while open.
inline std::vector<std::string> DeletedOpenFilesUnder(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& f : OpenFilesUnder(prefix)) {
    if (f.ends_with(" (deleted)")) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qorsa::testsupport
