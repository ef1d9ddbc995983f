/*
 * Checks the short-name rule on single names, then on paths with such a name in different
 * positions.
 */
#include "pkg/path/path.h"

#include <gtest/gtest.h>

namespace qorsa::path {
namespace {
namespace path_test {

TEST(PathDOS83, ShortNames) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"PROGRA~1.TXT", true}, {"DOCUM~12", true},     {"ABCDEF~1", true},   {"ABCDE~12.HTML", true},
      {"~1234567", true},     {"PROGRA~1.", true},    {"ABCDEF~1.a.b", false},
      {"PROGRAM~.TXT", false}, {"DOCUME~12", false},  {"PROGRA~1X", false}, {"12345678", false},
      {"ABCDEFG~", false},    {"A~1.TXT", false},     {"", false},          {"ABCDEF-1", false},
      {"ABC~1/DE.TXT", false},
  };
  // The base ends at the last dot: "ABCDEF~1.a.b" has the 10-byte base "ABCDEF~1.a" and fails.
  // "ABC~1/DE.TXT" has 8 bytes before the dot but no digits at their end.
  for (const auto& c : cases) EXPECT_EQ(IsDOS83Filename(c.name), c.want) << c.name;
}

TEST(PathDOS83, AnyComponentOfARelativePath) {
  EXPECT_TRUE(ContainsDOS83Filename(relativepath::New("Docs", "PROGRA~1", "a.txt")));
  EXPECT_TRUE(ContainsDOS83Filename(relativepath::New("Docs", "a", "ABCDE~12.HTM")));
  EXPECT_FALSE(ContainsDOS83Filename(relativepath::New("Docs", "a.txt")));
  // The empty path and "/" both split into no components, so nothing is tested.
  EXPECT_FALSE(ContainsDOS83Filename(relativepath::Path()));
  EXPECT_FALSE(ContainsDOS83Filename(relativepath::Root()));
}

}  // namespace path_test
}  // namespace
}  // namespace qorsa::path
