// Names that are never synced: reserved device names, refused characters, trailing white space
// and DOS 8.3 short names. The last member of every filter chain judges paths by these rules and
// hands the broken rule, as one of the errors below, to the chain's error handler.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/path/relativepath/relativepath.h"
#include "sync/errors/errors.h"

namespace qorsa::pathfilter {

using relativepath::Path;

class IllegalPathError final : public errors::Node {
 public:
  IllegalPathError(Path p, std::string component) : IllegalPath(std::move(p)), Component(std::move(component)) {}
  Path IllegalPath;
  std::string Component;
  std::string Message() const override;
};

class IllegalCharacterError final : public errors::Node {
 public:
  IllegalCharacterError(Path p, std::int64_t index, std::string ch)
      : IllegalPath(std::move(p)), Index(index), Character(std::move(ch)) {}
  Path IllegalPath;
  std::int64_t Index;     // byte offset in the path text
  std::string Character;  // the one character, UTF-8
  std::string Message() const override;
};

class InvalidTrailingCharacterError final : public errors::Node {
 public:
  InvalidTrailingCharacterError(Path p, std::string ch) : PathValue(std::move(p)), TrailingChar(std::move(ch)) {}
  Path PathValue;
  std::string TrailingChar;  // the first character of the trailing white-space run
  std::string Message() const override;
};

class InvalidDOS83FilenameError final : public errors::Node {
 public:
  InvalidDOS83FilenameError(Path p, std::string name) : PathValue(std::move(p)), Name(std::move(name)) {}
  Path PathValue;
  std::string Name;
  std::string Message() const override;
};

// A name that is not valid UTF-8: the service takes names only in UTF-8, and a name with bytes
// replaced would map back to another local file. Its texts show each such byte as \xNN, so that
// they stay valid text.
class InvalidEncodingError final : public errors::Node {
 public:
  InvalidEncodingError(Path p, std::int64_t index) : PathValue(std::move(p)), Index(index) {}
  Path PathValue;
  std::int64_t Index;  // byte offset of the first invalid byte in the path text
  std::string Message() const override;
};

// The first rule the path text breaks, or no error. A path that is not valid UTF-8 breaks that
// rule before any other; then the component rules (8.3 name, reserved name, trailing white
// space) are tested component by component before the refused characters of the whole text.
Error isIllegalPath(std::string_view path);

// Whether the character is refused anywhere in a synced name.
bool IsRefusedCharacter(char32_t c);
// Whether the name ends in white space (the Unicode set), and where that run begins.
bool HasTrailingWhitespace(std::string_view name, std::size_t* runStart = nullptr);

// The 8.3 short name with its first "~" made "_", numbered "(2)", "(3)" ... before its first "."
// while the result is among others; unchanged when no numbered form can be made.
std::string FixDos83Name(std::string_view name, const std::set<std::string, std::less<>>& others);

// The broken rule along err's chain, as the error store records it; none for any other error.
// The error store of a sync root is given this as its reader of name rules.
std::optional<syncerrors::NameRuleError> NameRuleOf(const Error& err);

}  // namespace qorsa::pathfilter
