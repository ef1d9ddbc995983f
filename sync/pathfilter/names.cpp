/*
 * Checks path texts against the naming rules and maps a broken rule to the flat record that the
 * error store keeps. isIllegalPath drives the check: it tests the encoding, then each component,
 * then walks the whole text for refused characters, and returns the first broken rule as a typed
 * error. NameRuleOf later reads that type back out of an error. FixDos83Name stands apart: it
 * proposes a replacement for a short name and judges nothing. The functions share no mutable
 * state.
 */
#include "sync/pathfilter/names.h"

#include <array>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/path/path.h"
#include "pkg/strings/strings.h"

namespace qorsa::pathfilter {
namespace {

// Entries must be lower case and three or four bytes long: isReserved folds only its input and
// turns away other lengths before it looks here.
constexpr std::array<std::string_view, 22> kReserved = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Expects a decoded code point, not a raw byte: 0x85 is white space as a character, but as a byte
// it may be part of a longer sequence.
bool isWhitespace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isReserved(std::string_view component) {
  // Every reserved name is ASCII of at most four letters; anything longer cannot be one.
  if (component.size() < 3 || component.size() > 4) return false;
  char lower[4];
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    // Folding by hand touches only ASCII letters and does not depend on the locale, so "CoN"
    // becomes "con" everywhere.
    lower[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  // The buffer has no terminating zero, so the view must carry the length.
  const std::string_view l(lower, component.size());
  for (auto r : kReserved) {
    if (l == r) return true;
  }
  return false;
}

}  // namespace

// Tab is the one control character below 0x20 that passes, and '/' is absent because it separates
// components. U+0085, U+2028 and U+2029 are white space too, so at the end of a component
// isIllegalPath reports them under the trailing rule first.
bool IsRefusedCharacter(char32_t c) {
  switch (c) {
    case ':': case '?': case '*': case '<': case '"': case '>': case '|': case '\\':
    case 0x7F: case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return c < 0x20 && c != '\t';
  }
}

bool HasTrailingWhitespace(std::string_view name, std::size_t* runStart) {
  // A name that ends in an ASCII character other than white space has no trailing run (an
  // ASCII byte is always a character of its own), and that is nearly every name.
  if (!name.empty()) {
    const auto last = static_cast<unsigned char>(name.back());
    if (last < 0x80 && !isWhitespace(last)) return false;
  }
  // start marks the white-space run now being read, and any other character clears it, so what is
  // left at the end is the trailing run. In "a b \t" the space at 1 is cleared by "b", the space
  // at 3 sets start again and the tab leaves it at 3.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < name.size();) {
    strings::Rune r = strings::DecodeRune(name, i);
    // The size belongs to the test because the error value alone could also be a character stored
    // in the text.
    bool invalid = r.cp == strings::kRuneError && r.size <= 1;
    if (!invalid && isWhitespace(r.cp)) {
      if (start == std::string_view::npos) start = i;
    } else {
      start = std::string_view::npos;
    }
    // A size of zero counts as one byte, so the loop always moves on.
    i += r.size ? r.size : 1;
  }
  if (start == std::string_view::npos) return false;
  // Written only when a run exists; on false the caller's value is left as it was.
  if (runStart) *runStart = start;
  return true;
}

std::string IllegalPathError::Message() const {
  if (Component.empty()) return fmt::format("illegal path {}", IllegalPath.String());
  return fmt::format("illegal path {}. contains invalid name [name:{}]", IllegalPath.String(), Component);
}

std::string IllegalCharacterError::Message() const {
  return fmt::format("illegal character in path {}, at index {} ['{}']", IllegalPath.String(), Index, Character);
}

std::string InvalidTrailingCharacterError::Message() const {
  return fmt::format("invalid trailing character in path:[{}] character:[{}]", PathValue.String(), TrailingChar);
}

std::string InvalidDOS83FilenameError::Message() const {
  return fmt::format("The path [{}] Contains a dos83 name [{}]", PathValue.String(), Name);
}

std::string InvalidEncodingError::Message() const { return syncerrors::InvalidEncodingText(PathValue, Index); }

Error isIllegalPath(std::string_view text) {
  // Made only for an error: the check runs on every path of every tree.
  auto path = [text] { return relativepath::FromText(std::string(text)); };
  // ASCII text is valid UTF-8 by definition, so the full validation runs only on the rest.
  if (!strings::IsASCII(text) && !strings::IsValidUTF8(text)) {
    std::size_t at = 0;
    // Finds the offset to report by decoding up to the first failure: in "/CON/\xc3" five ASCII
    // bytes pass, so at is 5.
    while (at < text.size()) {
      strings::Rune r = strings::DecodeRune(text, at);
      if (r.cp == strings::kRuneError && r.size <= 1) break;
      at += r.size;
    }
    return Error(std::make_shared<InvalidEncodingError>(path(), static_cast<std::int64_t>(at)));
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == '/') ++pos;
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    // Repeated slashes were skipped above, so an empty component means that the text is used up,
    // as with "/" or a slash at the end.
    if (end == pos) break;
    std::string_view c = text.substr(pos, end - pos);
    pos = end;
    if (path::IsDOS83Filename(c)) return Error(std::make_shared<InvalidDOS83FilenameError>(path(), std::string(c)));
    // The whole component is compared, so "con " is not reserved and goes on to the trailing rule.
    if (isReserved(c)) return Error(std::make_shared<IllegalPathError>(path(), std::string(c)));
    std::size_t run = 0;
    if (HasTrailingWhitespace(c, &run)) {
      // Only the first character of the run goes into the error; decoding gives its length in
      // bytes, two for a no-break space.
      strings::Rune r = strings::DecodeRune(c, run);
      return Error(std::make_shared<InvalidTrailingCharacterError>(path(), std::string(c.substr(run, r.size))));
    }
  }
  // This walk covers the whole text rather than one component, so the reported index counts from
  // the start of the path: 2 for "/a:b/c".
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Accepted printable ASCII needs no decoding. Everything else, a refused ':' included, goes
    // through the decoder below, so one place builds the error.
    if (b >= 0x20 && b < 0x7F && !IsRefusedCharacter(b)) {
      ++i;
      continue;
    }
    strings::Rune r = strings::DecodeRune(text, i);
    std::size_t size = r.size ? r.size : 1;
    if (IsRefusedCharacter(r.cp)) {
      return Error(std::make_shared<IllegalCharacterError>(path(), static_cast<std::int64_t>(i),
                                                           std::string(text.substr(i, size))));
    }
    i += size;
  }
  return {};
}

std::string FixDos83Name(std::string_view name, const std::set<std::string, std::less<>>& others) {
  std::string first(name);
  if (auto t = first.find('~'); t != std::string::npos) first[t] = '_';
  if (!others.contains(first)) return first;
  std::size_t dot = first.find('.');
  // With no dot, or only a leading one, there is no base to number. The original name comes back
  // with its "~", so a caller can tell failure by comparing the result with its input.
  if (dot == std::string::npos || dot == 0) {
    log::Print("WARNING: could not find extension in dos83 name");
    return std::string(name);
  }
  // Ends because others is finite and each n gives a new name. The split is at the first dot:
  // "A~1.B.C" with "A_1.B.C" taken gives "A_1(2).B.C".
  for (std::size_t n = 2;; ++n) {
    std::string candidate = first.substr(0, dot) + fmt::format("({})", n) + first.substr(dot);
    if (!others.contains(candidate)) return candidate;
  }
}

// The error's type decides, not its text. Only the character and encoding rules set an index; the
// others leave the record's default.
std::optional<syncerrors::NameRuleError> NameRuleOf(const Error& err) {
  using Kind = syncerrors::NameRuleError::Kind;
  if (auto* e = errors::As<IllegalPathError>(err)) {
    return syncerrors::NameRuleError{.kind = Kind::IllegalPath, .path = e->IllegalPath, .detail = e->Component};
  }
  if (auto* e = errors::As<IllegalCharacterError>(err)) {
    return syncerrors::NameRuleError{
        .kind = Kind::IllegalCharacter, .path = e->IllegalPath, .detail = e->Character, .index = e->Index};
  }
  if (auto* e = errors::As<InvalidTrailingCharacterError>(err)) {
    return syncerrors::NameRuleError{.kind = Kind::TrailingCharacter, .path = e->PathValue, .detail = e->TrailingChar};
  }
  if (auto* e = errors::As<InvalidDOS83FilenameError>(err)) {
    return syncerrors::NameRuleError{.kind = Kind::Dos83Name, .path = e->PathValue, .detail = e->Name};
  }
  if (auto* e = errors::As<InvalidEncodingError>(err)) {
    const std::string& text = e->PathValue.String();
    // One byte is cut out and escaped, even when a longer sequence was cut short, so the detail
    // stays valid text.
    return syncerrors::NameRuleError{.kind = Kind::InvalidEncoding, .path = e->PathValue,
                                     .detail = strings::EscapeInvalidUTF8(text.substr(static_cast<std::size_t>(e->Index), 1)),
                                     .index = e->Index};
  }
  return std::nullopt;
}

}  // namespace qorsa::pathfilter
