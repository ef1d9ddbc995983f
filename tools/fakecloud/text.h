// Small text forms that several of the fake's answers share.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace qorsa::fakecloud {

// s with <, >, & and " written as entities, for XML and HTML text and quoted attributes.
inline std::string MarkupEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A time in milliseconds since 1970 in UTC, in a strftime form.
inline std::string UtcText(int64_t ms, const char* format) {
  std::time_t t = ms / 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace qorsa::fakecloud
