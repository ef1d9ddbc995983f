// Fuzzy matching: a target matches when every character of the pattern occurs in it in order,
// letters compared without regard to case.
#pragma once

#include <string>
#include <vector>

namespace qorsa::toolkit {

struct FuzzyMatch {
  std::string Str;
  int Index = 0;                    // position of the target in the list given
  std::vector<int> MatchedIndexes;  // character positions in the target
  int Score = 0;
};

// Matches, best score first; equal scores keep the targets' order. An empty pattern matches
// nothing.
std::vector<FuzzyMatch> FuzzyFind(const std::string& pattern, const std::vector<std::string>& targets);

}  // namespace qorsa::toolkit
