/*
 * Turns version text into numbers and back. ParseVersion splits the text at the dots, then has
 * ParsePart check the pieces from left to right, so the numbers before a bad piece are still
 * available to the caller.
 */
#include "pkg/version/version.h"

#include <charconv>
#include <vector>

#include <fmt/core.h>

namespace qorsa::version {
namespace {

bool ParsePart(std::string_view p, int64_t* out) {
  std::string_view digits = p;
  // std::from_chars accepts a leading '-' but no '+', so one '+' is taken off first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  // The whole part must be used up and fit int64_t: "3a" stops early and fails, and so does a
  // number out of range.
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Build); }

Result<Version> ParseVersion(std::string_view text, Version* partial) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // No part has been read yet, so *partial is left untouched on this path.
  if (parts.size() < 2) return errors::Fail(errors::Errorf("Invalid version format [{}]", text));
  Version v;
  int64_t* fields[] = {&v.Major, &v.Minor, &v.Build};
  for (size_t i = 0; i < parts.size(); ++i) {
    int64_t n = 0;
    if (!ParsePart(parts[i], &n)) {
      if (partial) *partial = v;
      return errors::Fail(errors::Errorf("Version needs to be on format [x.y.z] not [{}]", text));
    }
    if (i < 3) *fields[i] = n;
  }
  return v;
}

}  // namespace qorsa::version
