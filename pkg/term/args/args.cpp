/*
 * Keeps one argument list for the whole process behind a mutex and answers word lookups on it. The
 * functions over the process list hold the lock while helpers that take no lock do the search, so
 * a lookup and the removal after it are one step. A successful GetIfContains shortens the list, so
 * the order of lookups matters to later readers.
 */
#include "pkg/term/args/args.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace qorsa::args {
namespace {

struct State {
  std::mutex mu;
  std::vector<std::string> args;
};

// The state is allocated once and never freed, so calls made while other static objects are being
// destroyed still find it.
State& state() {
  static State* s = new State;
  return *s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes above 0x7F give where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsWord(std::string_view arg, std::initializer_list<std::string_view> words) {
  std::string l = Lower(arg);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return l == w; });
}

// Index of the matched word in list[from..], or npos.
size_t FindValue(const std::vector<std::string>& list, size_t from, std::initializer_list<std::string_view> words) {
  // Testing i + 1 < size() copes with an empty list and guarantees that callers can read list[i +
  // 1].
  for (size_t i = from; i + 1 < list.size(); ++i) {
    if (IsWord(list[i], words)) return i;
  }
  return std::string::npos;
}

}  // namespace

void SetArgs(std::vector<std::string> args) {
  std::lock_guard lock(state().mu);
  state().args = std::move(args);
}

void SetArgs(int argc, char** argv) {
  std::vector<std::string> a;
  for (int i = 0; i < argc; ++i) a.emplace_back(argv[i]);
  SetArgs(std::move(a));
}

std::vector<std::string> Args() {
  std::lock_guard lock(state().mu);
  return state().args;
}

bool ContainsInSlice(const std::vector<std::string>& list, std::initializer_list<std::string_view> words) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& a) { return IsWord(a, words); });
}

bool Contains(std::initializer_list<std::string_view> words) {
  std::lock_guard lock(state().mu);
  return ContainsInSlice(state().args, words);
}

std::optional<std::string> GetIfContainsFromSlice(const std::vector<std::string>& list,
                                                  std::initializer_list<std::string_view> words) {
  size_t i = FindValue(list, 0, words);
  if (i == std::string::npos) return std::nullopt;
  return list[i + 1];
}

std::optional<std::string> GetIfContains(std::initializer_list<std::string_view> words) {
  std::lock_guard lock(state().mu);
  auto& a = state().args;
  size_t i = FindValue(a, 1, words);
  if (i == std::string::npos) return std::nullopt;
  // The value is copied out before erase overwrites its slot. With {"qorsad", "port", "1", "x"}, i
  // is 1 and [1, 3) goes, leaving {"qorsad", "x"}.
  std::string value = a[i + 1];
  a.erase(a.begin() + static_cast<std::ptrdiff_t>(i), a.begin() + static_cast<std::ptrdiff_t>(i) + 2);
  return value;
}

std::vector<std::string> RedactedArgs() {
  // Works on a copy, so the stored list keeps the full value for GetIfContains.
  std::vector<std::string> a = Args();
  for (size_t i = 1; i + 1 < a.size(); ++i) {
    if (!IsWord(a[i], {"proxy"})) continue;
    std::string& v = a[i + 1];
    size_t at = v.find('@');
    if (at != std::string::npos) v = "***" + v.substr(at);
  }
  return a;
}

}  // namespace qorsa::args
