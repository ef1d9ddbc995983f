/*
 * Scores targets against a pattern and returns those that match, best first. Each target is
 * scanned once from the left and each pattern character takes the earliest place where it fits, so
 * the score belongs to that match and not to the best possible one. Pattern "fb" on "foo_bar" gets
 * 10 for the start, 20 after the separator and -5 for five unmatched characters, 25 in all.
 */
#include "exe/qorsa-cli/cmd/tui/toolkit/fuzzy.h"

#include <utf8proc.h>

#include <algorithm>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::toolkit {

namespace {

char32_t Fold(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }
bool IsUpper(char32_t r) { return utf8proc_isupper(static_cast<utf8proc_int32_t>(r)); }
bool IsLower(char32_t r) { return utf8proc_islower(static_cast<utf8proc_int32_t>(r)); }
bool IsSeparator(char32_t r) { return r == ' ' || r == '/' || r == '_' || r == '-' || r == '.' || r == '\\'; }

constexpr int kFirstCharBonus = 10;
constexpr int kSeparatorBonus = 20;
constexpr int kCamelBonus = 20;
constexpr int kAdjacentBonus = 5;
constexpr int kLeadingPenalty = -5;
constexpr int kMaxLeadingPenalty = -15;

}  // namespace

std::vector<FuzzyMatch> FuzzyFind(const std::string& pattern, const std::vector<std::string>& targets) {
  std::vector<FuzzyMatch> out;
  std::vector<char32_t> pat = Runes(pattern);
  if (pat.empty()) return out;
  for (auto& r : pat) r = Fold(r);
  for (size_t t = 0; t < targets.size(); ++t) {
    std::vector<char32_t> s = Runes(targets[t]);
    FuzzyMatch m;
    size_t pi = 0;
    // Starts at -2 so that a match at index 0 does not count as adjacent to an earlier one.
    int last = -2;
    for (size_t i = 0; i < s.size() && pi < pat.size(); ++i) {
      if (Fold(s[i]) != pat[pi]) continue;
      int score = 0;
      if (i == 0) score += kFirstCharBonus;
      if (i > 0 && IsSeparator(s[i - 1])) score += kSeparatorBonus;
      if (i > 0 && IsLower(s[i - 1]) && IsUpper(s[i])) score += kCamelBonus;
      if (static_cast<int>(i) == last + 1) score += kAdjacentBonus;
      m.Score += score;
      m.MatchedIndexes.push_back(static_cast<int>(i));
      last = static_cast<int>(i);
      ++pi;
    }
    if (pi < pat.size()) continue;
    // The pattern is fully matched and not empty, so front exists. A first match at index 2 costs
    // 10; from index 3 on the cost stays at 15.
    m.Score += std::max(kMaxLeadingPenalty, kLeadingPenalty * m.MatchedIndexes.front());
    m.Score -= static_cast<int>(s.size() - m.MatchedIndexes.size());
    m.Str = targets[t];
    m.Index = static_cast<int>(t);
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const FuzzyMatch& a, const FuzzyMatch& b) { return a.Score > b.Score; });
  return out;
}

}  // namespace qorsa::toolkit
