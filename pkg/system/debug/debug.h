// Stack traces of the calling thread as text, for crash lines and diagnostic log lines.
#pragma once

#include <string>

namespace qorsa::debug {

// The calling thread's stack: a header line "thread <id> [running]:" and one line per frame,
// innermost first, starting at the caller of Stack.
std::string Stack();

// A short numbered excerpt: the caller's frame is numbered 5, the next outer one 6, and so on
// ("5 <frame>"); with n frames it keeps the lines numbered 5 up to, not including,
// n + min(total lines, 2n), where the total counts five header lines before the caller's frame.
std::string StackOf(int frames);

}  // namespace qorsa::debug
