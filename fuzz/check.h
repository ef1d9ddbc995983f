// What a fuzz target asserts beyond "no crash": a failed check aborts, which libFuzzer reports
// as a finding and the replay test as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace qorsa::fuzz {

[[noreturn]] inline void CheckFailed(const char* cond, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, cond, detail.c_str());
  std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qorsa::fuzz

// FUZZ_CHECK(cond, "format {}", args...): the message says which values broke the property.
#define FUZZ_CHECK(cond, ...)                                                            \
  do {                                                                                   \
    if (!(cond)) ::qorsa::fuzz::CheckFailed(#cond, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
