// The process log: one writer for every line the process logs.
//
// Lines are formatted "<prefix><date> <time> <message>\n" (the parts selected by the flags) and
// handed to the output in one call, under one lock, so lines from several tasks never mix.
// The daemon's entry points the output at its log file; until then lines go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace qorsa::log {

enum Flags : int {
  Ldate = 1,          // 2009/01/23
  Ltime = 2,          // 01:23:23
  Lmicroseconds = 4,  // 01:23:23.123123, implies Ltime
  LUTC = 8,           // date and time in UTC instead of the local zone
  LstdFlags = Ldate | Ltime,
};

// Receives one complete line, ending in "\n".
using Output = std::function<void(std::string_view line)>;

void SetOutput(Output out);
void SetPrefix(std::string prefix);
void SetFlags(int flags);
int GetFlags();

// Logs one line; a trailing newline is added when missing.
void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qorsa::log
