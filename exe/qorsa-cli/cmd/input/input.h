// Prompts on the terminal: yes/no words and free text.
//
// Every prompt writes the question followed by ": " and reads exactly the line that answers it,
// so yes/no questions and text prompts can be mixed in one command.
#pragma once

#include <iostream>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::input {

// The input ended before an answer was read.
const Error& ErrEndOfInput();

// true for "true", "y", "yes", false for "false", "n", "no" (any case); otherwise an error
// naming the lower-cased text.
Result<bool> IsTruthy(std::string_view text);

// Asks until the answer line holds one yes or no word. ErrEndOfInput when the input ends first.
Result<bool> GetBoolResponse(std::string_view question, std::istream& in = std::cin,
                             std::ostream& out = std::cout);
// As GetBoolResponse, but a line without a word means yes.
Result<bool> GetBoolResponseEmptyDefault(std::string_view question, std::istream& in = std::cin,
                                         std::ostream& out = std::cout);

// One line without its line end (a carriage return before the newline is dropped). At the end
// of input the text read so far on that line; ErrEndOfInput when nothing was left to read. A
// line longer than kMaxLine bytes gives the empty text.
inline constexpr size_t kMaxLine = 4095;
Result<std::string> GetString(std::string_view question, std::istream& in = std::cin,
                              std::ostream& out = std::cout);

// Reads one line of at most limit bytes (longer lines give the empty text); false at the end
// of input with nothing read. Shared by the prompts with their own line limits.
bool ReadLine(std::istream& in, size_t limit, std::string* line);

}  // namespace qorsa::input
