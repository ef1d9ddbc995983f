// Terminal control: cursor switch and the first Ctrl-C turned into a callback.
#pragma once

#include <functional>
#include <string>

#include <fmt/core.h>
#include <fmt/printf.h>

namespace qorsa::terminal {

// ESC followed by the printf-style text.
template <class... Args>
std::string escape(const char* format, const Args&... args) {
  return "\x1b" + fmt::sprintf(format, args...);
}

// The sequence that shows (true) or hides (false) the cursor.
std::string CursorSequence(bool show);
// Writes CursorSequence(show) to standard output, with no newline.
void ToggleCursor(bool show);

// Returns at once; callback runs once, on a task of its own, after the first interrupt signal.
// From then on interrupts no longer end the process.
void CatchCtrlC(std::function<void()> callback);

}  // namespace qorsa::terminal
