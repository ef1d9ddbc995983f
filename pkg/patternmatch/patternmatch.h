// The pattern language of the backup ignore rules: literal text and three star tokens, matched
// bytewise against paths relative to a backup root, anchored at the root. "*" stays within one
// path segment, "**" crosses "/", "**/" also matches at the root ('**/name' matches 'name' at
// any depth). No "?", classes, negation or escapes.
//
// A compiled Pattern is read-only and may be matched from any number of tasks at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::patternmatch {

enum class TokenType : uint8_t { NoType = 0, String = 1, Star = 2, DoubleStar = 3, DoubleStarSlash = 4 };
std::string_view String(TokenType t);

struct Step {
  std::string s;  // the literal; empty for the star steps
  TokenType t = TokenType::NoType;
  std::string String() const;
};

// "[backup/ > ** > .png]"
std::string StepsString(const std::vector<Step>& steps);

class Pattern {
 public:
  Pattern() = default;
  // Drops one leading "/" of the path, then matches.
  bool Match(std::string_view path) const;
  const std::string& Raw() const { return raw_; }
  const std::vector<Step>& Steps() const { return steps_; }

 private:
  friend Result<Pattern> NewPattern(std::string_view text);
  bool match(std::string_view p) const;
  std::vector<Step> steps_;
  std::vector<bool> starsAfter_;  // whether a star step follows step i anywhere later
  std::string raw_;
};

// Drops one "/" at each end, validates and compiles.
Result<Pattern> NewPattern(std::string_view text);
// The validation rules on the text as given (not normalised first).
Error ValidatePattern(std::string_view text);

}  // namespace qorsa::patternmatch
