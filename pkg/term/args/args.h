// Lookups of command-line words in the process argument list.
//
// The process argument list is one list for the whole process (program path first). Value
// lookups through GetIfContains consume the word and its value, so later readers see the
// shortened list. Words are matched without regard to case: the argument is lower-cased and
// compared with the (lower-case) word.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorsa::args {

// Replaces the process argument list (the entry calls it once with argv).
void SetArgs(std::vector<std::string> args);
void SetArgs(int argc, char** argv);
// A copy of the current process argument list.
std::vector<std::string> Args();

// True when any element of the process argument list, the program path included, is one of the
// words.
bool Contains(std::initializer_list<std::string_view> words);
bool ContainsInSlice(const std::vector<std::string>& list, std::initializer_list<std::string_view> words);

// The element after the first element that is one of the words and has one after it; a match in
// the last position is passed over. Leaves the list unchanged.
std::optional<std::string> GetIfContainsFromSlice(const std::vector<std::string>& list,
                                                  std::initializer_list<std::string_view> words);

// GetIfContainsFromSlice over the process argument list without the program path; on success
// the word and its value are removed from the process argument list.
std::optional<std::string> GetIfContains(std::initializer_list<std::string_view> words);

// The process argument list with the credentials of the proxy word's value masked, for any place
// that shows the command line (a proxy text "user:pass@host:port" becomes "***@host:port").
std::vector<std::string> RedactedArgs();

}  // namespace qorsa::args
