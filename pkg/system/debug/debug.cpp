#include "pkg/system/debug/debug.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace qorsa::debug {
namespace {

// Frames of the calling thread, skipping `skip` innermost ones (this function's callers inside
// this file).
std::vector<std::string> Frames(int skip) {
  void* addrs[128];
  int n = ::backtrace(addrs, 128);
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(addrs, n), std::free);
  std::vector<std::string> out;
  for (int i = skip + 1; i < n; ++i) {
    std::string line = syms ? syms.get()[i] : fmt::format("{}", addrs[i]);
    // "module(mangled+0x12) [0x...]": show the demangled name where there is one.
    auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> dem(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                      std::free);
      if (status == 0 && dem) line = std::string(dem.get()) + "\n\t" + line;
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

std::string Stack() {
  std::string out = fmt::format("thread {} [running]:\n", static_cast<long>(::syscall(SYS_gettid)));
  for (const std::string& f : Frames(1)) {
    out += f;
    out += '\n';
  }
  return out;
}

std::string StackOf(int frames) {
  std::vector<std::string> f = Frames(1);
  const int total = 5 + static_cast<int>(f.size());
  const int end = std::min(frames + std::min(total, 2 * frames), total);
  std::string out;
  for (int i = 5; i < end; ++i) {
    if (!out.empty()) out += '\n';
    // One frame per numbered line; the demangled name stays, the raw symbol goes.
    std::string_view line = f[i - 5];
    line = line.substr(0, line.find('\n'));
    out += fmt::format("{} {}", i, line);
  }
  return out;
}

}  // namespace qorsa::debug
