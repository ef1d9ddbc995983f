/*
 * Exercises the text set through its public calls: adding, removing and looking up, building from
 * a braced list and from a vector, and copying. Len serves as the check that duplicates collapse.
 */
#include "pkg/strings/stringset/stringset.h"

#include <vector>

#include <gtest/gtest.h>

namespace qorsa::stringset {
namespace {
namespace stringset_test {

TEST(StringSet, AddRemoveContains) {
  StringSet s = New({"a", "b", "a"});
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_TRUE(s.Contains("a"));
  EXPECT_TRUE(s.Contains("b"));
  EXPECT_FALSE(s.Contains("c"));
  EXPECT_FALSE(s.Contains(""));

  s.Add("");
  EXPECT_TRUE(s.Contains(""));
  s.Remove("a");
  s.Remove("missing");
  EXPECT_FALSE(s.Contains("a"));
  // The set went from {a, b} to {a, b, empty text} and then lost a; removing an absent text left
  // the count alone.
  EXPECT_EQ(s.Len(), 2u);
}

TEST(StringSet, FromAList) {
  std::vector<std::string> texts{"x", "y", "x"};
  StringSet s = New(texts);
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_TRUE(s.Contains("y"));
}

TEST(StringSet, CloneIsIndependent) {
  StringSet empty = New();
  StringSet clone = empty.Clone();
  EXPECT_EQ(clone.Len(), 0u);
  clone.Add("x");
  EXPECT_FALSE(empty.Contains("x"));
  EXPECT_EQ(empty.Len(), 0u);

  // Both sides change after the copy, so storage shared in either direction would show.
  StringSet a = New({"p", "q"});
  StringSet b = a.Clone();
  b.Remove("p");
  a.Add("r");
  EXPECT_TRUE(a.Contains("p"));
  EXPECT_FALSE(b.Contains("p"));
  EXPECT_FALSE(b.Contains("r"));
  EXPECT_TRUE(b.Contains("q"));
}

}  // namespace stringset_test
}  // namespace
}  // namespace qorsa::stringset
