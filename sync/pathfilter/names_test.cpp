/*
 * Fixes the observable results of the name rules, their message texts and the proposed
 * replacements for short names. The table test sends each path through isIllegalPath and reads the
 * error back with NameRuleOf, by way of KindOf, so the rule and its mapping are checked together.
 * Expected offsets count bytes from the start of the path text, not characters.
 */
#include "sync/pathfilter/names.h"

#include <gtest/gtest.h>

namespace qorsa::pathfilter {
namespace {
namespace names_test {

enum class Kind { None, Reserved, Character, Trailing, Dos83, Encoding };

// index matters only for Character and Encoding rows; the other rules carry no offset, and the
// table test does not compare it for them.
struct Case {
  std::string path;
  Kind kind;
  std::string detail;  // component, character or name
  std::int64_t index = -1;
};

// The broken rule as the error store reads it.
Kind KindOf(const Error& err, std::string* detail, std::int64_t* index) {
  // Without an error detail and index keep the caller's values, so a None row must expect an empty
  // detail.
  if (!err) return Kind::None;
  auto rule = NameRuleOf(err);
  if (!rule) {
    // Recorded as a failure because the None returned below would otherwise let a row that expects
    // no error pass.
    ADD_FAILURE() << "unknown error " << err.Message();
    return Kind::None;
  }
  *detail = rule->detail;
  using K = syncerrors::NameRuleError::Kind;
  switch (rule->kind) {
    case K::IllegalPath: return Kind::Reserved;
    // The comma expression stores the offset first and then yields the kind.
    case K::IllegalCharacter: return *index = rule->index, Kind::Character;
    case K::TrailingCharacter: return Kind::Trailing;
    case K::Dos83Name: return Kind::Dos83;
    case K::InvalidEncoding: return *index = rule->index, Kind::Encoding;
    // NameRuleOf never produces this kind, so it falls out of the switch to the failure below.
    case K::HostPath: break;
  }
  ADD_FAILURE() << "host path rule for " << err.Message();
  return Kind::None;
}

TEST(NameRuleOf, ReadsTheRuleThroughWrappingAndNothingElse) {
  // The added layer checks that the rule is found along the chain, while the plain error at the
  // end, with a similar text but another type, must give nothing.
  auto rule = NameRuleOf(errors::Wrap(isIllegalPath("/Docs/aux/x.txt"), "scan"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->path.String(), "/Docs/aux/x.txt");
  EXPECT_EQ(rule->detail, "aux");
  EXPECT_FALSE(NameRuleOf(errors::New("illegal path /Docs/aux")));
}

TEST(IllegalPath, Rules) {
  // Some literals are split, as in "\xa0" "b", because a hex escape takes every hex digit that
  // follows and would swallow the "b". Offsets count bytes: in "/\xc3\xa9|" the slash is 0, the
  // two-byte letter fills 1 and 2, and the bar is at 3. "con.txt" passes because a component is
  // compared whole, extension included.
  const Case cases[] = {
      {"/", Kind::None, ""},
      {"/Docs/CON", Kind::Reserved, "CON"},
      {"/Docs/Con", Kind::Reserved, "Con"},
      {"/lpt9/x", Kind::Reserved, "lpt9"},
      {"/Docs/con.txt", Kind::None, ""},
      {"/Docs/com10", Kind::None, ""},
      {"/nUl/x", Kind::Reserved, "nUl"},
      {"/co", Kind::None, ""},
      {"/a\xc2\xa0" "b", Kind::None, ""},
      {"/a:b/c", Kind::Character, ":", 2},
      {"/a\tb", Kind::None, ""},
      {"/x/a\x01", Kind::Character, "\x01", 4},
      {"/a\x7f", Kind::Character, "\x7f", 2},
      {"/\xc3\xa9|", Kind::Character, "|", 3},
      {"/a\xe2\x80\xa8" "b", Kind::Character, "\xe2\x80\xa8", 2},
      {"/a\\b", Kind::Character, "\\", 2},
      {"/q?", Kind::Character, "?", 2},
      {"/report.txt ", Kind::Trailing, " "},
      {"/report.txt \t", Kind::Trailing, " "},
      {"/name\xc2\xa0", Kind::Trailing, "\xc2\xa0"},
      {"/name\xe3\x80\x80/x", Kind::Trailing, "\xe3\x80\x80"},
      {"/ lead", Kind::None, ""},
      {"/con ", Kind::Trailing, " "},
      {"/PROGRA~1/x", Kind::Dos83, "PROGRA~1"},
      {"/d/ABCDEF~1.TXT", Kind::Dos83, "ABCDEF~1.TXT"},
      {"/ABCDEFG~1", Kind::None, ""},
      {"/ABCDEF~X.TXT", Kind::None, ""},
      {"/SHORT~1", Kind::None, ""},
      // A component rule wins over a refused character anywhere in the path.
      {"/a|b/CON", Kind::Reserved, "CON"},
      {"/PROGRA~1/a:b", Kind::Dos83, "PROGRA~1"},
      // A name that is not UTF-8 is refused before any other rule, at its first invalid byte: a
      // lone continuation byte, a sequence cut short, an overlong form, a surrogate.
      {"/names/bad\xff\xfename", Kind::Encoding, "\\xff", 10},
      {"/CON/\xc3", Kind::Encoding, "\\xc3", 5},
      {"/a:b/\x80", Kind::Encoding, "\\x80", 5},
      {"/\xc3\xa9/\xe2\x82", Kind::Encoding, "\\xe2", 4},
      {"/\xc0\xaf", Kind::Encoding, "\\xc0", 1},
      {"/\xed\xa0\x80", Kind::Encoding, "\\xed", 1},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that no row sees the detail of the one before.
    std::string detail;
    std::int64_t index = -1;
    Error err = isIllegalPath(c.path);
    EXPECT_EQ(KindOf(err, &detail, &index), c.kind) << c.path << ": " << err.Message();
    EXPECT_EQ(detail, c.detail) << c.path;
    if (c.kind == Kind::Character || c.kind == Kind::Encoding) {
      EXPECT_EQ(index, c.index) << c.path;
    }
  }
}

TEST(IllegalPath, Messages) {
  EXPECT_EQ(isIllegalPath("/Docs/CON").Message(), "illegal path /Docs/CON. contains invalid name [name:CON]");
  // Built by hand because isIllegalPath always supplies a component; only an empty one gives the
  // short message.
  EXPECT_EQ(IllegalPathError(relativepath::New("x"), "").Message(), "illegal path /x");
  EXPECT_EQ(isIllegalPath("/a:b/c").Message(), "illegal character in path /a:b/c, at index 2 [':']");
  EXPECT_EQ(isIllegalPath("/a ").Message(), "invalid trailing character in path:[/a ] character:[ ]");
  EXPECT_EQ(isIllegalPath("/PROGRA~1/x").Message(), "The path [/PROGRA~1/x] Contains a dos83 name [PROGRA~1]");
  // The escapes lengthen the text shown, but the index still counts raw bytes, so it stays 10.
  EXPECT_EQ(isIllegalPath("/names/bad\xff\xfename").Message(),
            "the name in path /names/bad\\xff\\xfename is not valid UTF-8 (at index 10): rename it to sync it");
}

TEST(FixDos83Name, Candidates) {
  using Set = std::set<std::string, std::less<>>;
  EXPECT_EQ(FixDos83Name("PROGRA~1.TXT", Set{}), "PROGRA_1.TXT");
  EXPECT_EQ(FixDos83Name("PROGRA~1.TXT", Set{"PROGRA_1.TXT"}), "PROGRA_1(2).TXT");
  // With both the plain form and "(2)" taken, the search goes on to "(3)"; numbering starts at 2.
  EXPECT_EQ(FixDos83Name("PROGRA~1.TXT", Set{"PROGRA_1.TXT", "PROGRA_1(2).TXT"}), "PROGRA_1(3).TXT");
  EXPECT_EQ(FixDos83Name("ABCDEF~1", Set{}), "ABCDEF_1");
  // The replacement is taken and has no dot to number before, so the name comes back with its "~"
  // intact.
  EXPECT_EQ(FixDos83Name("ABCDEF~1", Set{"ABCDEF_1"}), "ABCDEF~1");
}

}  // namespace names_test
}  // namespace
}  // namespace qorsa::pathfilter
