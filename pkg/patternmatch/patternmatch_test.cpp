/*
 * Pins down the pattern language with three tables: which paths a pattern accepts, which texts are
 * refused and with what message, and how a text is cut into steps. The tables go through
 * NewPattern, so its trimming takes effect before validation and splitting.
 */
#include "pkg/patternmatch/patternmatch.h"

#include <gtest/gtest.h>

namespace qorsa::patternmatch {
namespace {
namespace patternmatch_test {

// Many rows are near pairs that differ in one property, such as "*.png" on "a.png" and on
// "x/a.png". Looser results are fixed here as well: "a*b" accepts "axb/c" because the text behind
// the literal is not compared. The patterns "" and "/" compile to no steps and match nothing.
TEST(Pattern, MatchTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**.png", "a/b/c.png", true},
      {"**.png", "c.png.bak", false},
      {"*.png", "a.png", true},
      {"*.png", "x/a.png", false},
      {"*.png", "a.png.bak", true},  // the text after the literal is not examined
      {"*/cache", "proj/cache", true},
      {"*/cache", "proj/cache/x", false},
      {"*b/c", "ab/c", false},  // the part from the first "/" is "/c"
      {"backup/*.png", "backup/a.png", true},
      {"backup/*.png", "backup/x/a.png", false},
      {"backup/**.png", "backup/x/y/a.png", true},
      {"backup/**.png", "x/backup/a.png", false},
      {"**backup/**.png", "x/mybackup/y/a.png", true},
      {"**/.qorsaignore", ".qorsaignore", true},
      {"**/.qorsaignore", "a/b/.qorsaignore", true},
      {"**/.qorsaignore", "a/b.qorsaignore", false},
      {"**/~$*", "a/~$report.docx", true},
      {"**/~$*", "~$report.docx", true},
      {"**/~$*", "a/x~$report.docx", false},
      {"**/~$*", "a/~$b/c", false},
      {"Documents/private", "Documents/private", true},
      {"/Documents/private/", "/Documents/private", true},
      {"Documents/private", "Documents/private/a.txt", false},
      {"Documents/private", "Documents/privateDocuments/private", false},
      {"Downloads/*", "Downloads/x", true},
      {"Downloads/*", "Downloads/x/y", false},
      {"a/**", "a", false},
      {"a/**", "a/b/c", true},
      {"**/build/**", "build/y", true},
      {"**/build/**", "x/build/y", true},
      {"**/build/**", "mybuild/y", false},
      {"a*b", "axb/c", true},
      {"a*b", "ax/b", false},
      {"*/x/*", "a/x/b", true},
      {"*/x/*", "a/x/b/c", false},
      {"**.crdownload", "/dl/file.crdownload", true},
      {"", "a", false},
      {"", "", false},
      {"/", "a", false},
      {"/", "/", false},
  };
  for (const auto& c : cases) {
    auto p = NewPattern(c.pattern);
    // Stops the test before an error result is dereferenced.
    ASSERT_TRUE(p) << c.pattern;
    // The printed steps show whether splitting or matching went astray.
    EXPECT_EQ(p->Match(c.path), c.match) << "'" << c.pattern << "' on '" << c.path << "' " << StepsString(p->Steps());
  }
}

TEST(Pattern, Validation) {
  const std::string rule1 = "** or * are invalid patterns. They both would ignore everything";
  struct Case {
    const char* text;
    std::string compileErr, validateErr;
  } cases[] = {
      {"*", rule1, rule1},
      {"**", rule1, rule1},
      {"/**/", rule1, ""},  // normalised to "**"
      {"a/***", "*** patterns are not valid", "*** patterns are not valid"},
      {"a//b", "// patterns are not valid", "// patterns are not valid"},
      {"a/**/**", "**/** patterns are redundant. just use **", "**/** patterns are redundant. just use **"},
      {"**/*.txt", "**/* patterns are redundant. just use **", "**/* patterns are redundant. just use **"},
      {"//a", "", "// patterns are not valid"},  // compiles as "/a"
      {"", "", ""},
      {" spaced ", "", ""},
  };
  for (const auto& c : cases) {
    auto p = NewPattern(c.text);
    // An empty string stands for success in both columns.
    EXPECT_EQ(p ? std::string() : p.error().Message(), c.compileErr) << c.text;
    EXPECT_EQ(ValidatePattern(c.text).Message(), c.validateErr) << c.text;
  }
  auto spaced = NewPattern(" spaced ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->Raw(), " spaced ");  // nothing but one "/" at each end is trimmed
}

TEST(Pattern, Splitting) {
  struct Case {
    const char* text;
    const char* steps;
  } cases[] = {
      {"backup/**.png", "[backup/ > ** > .png]"},
      {"**/~$*", "[**/ > ~$ > *]"},
      {"*/cache", "[* > /cache]"},
      {"**.part", "[** > .part]"},
      {"plain", "[plain]"},
      {"", "[]"},
  };
  for (const auto& c : cases) {
    auto p = NewPattern(c.text);
    ASSERT_TRUE(p);
    EXPECT_EQ(StepsString(p->Steps()), c.steps) << c.text;
  }
  EXPECT_EQ(String(TokenType::DoubleStarSlash), "**/");
  EXPECT_EQ(String(TokenType::NoType), "noType");
}

}  // namespace patternmatch_test
}  // namespace
}  // namespace qorsa::patternmatch
