/*
 * Checks the path conversion, the year folder test and the number to word conversion with literal
 * inputs. The path cases also pin down which parts ignore case: the module and the month word do,
 * the Timeline component does not.
 */
#include "exe/qorsa-cli/cmd/parsepath/parsepath.h"

#include <gtest/gtest.h>

namespace qorsa::parsepath {
namespace {
namespace parsepath_test {

// Converted rows gain the leading slash and the lower-case module, while unchanged rows must match
// their input exactly, so "Photos/Timeline/2023/3" keeps its capital and gets no slash.
TEST(ParsePathTest, MonthWordsBecomeNumbersOnlyInTheMonthPlace) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Photos/Timeline/2023/March", "/photos/Timeline/2023/3"},
      {"photos/Timeline/2023/MARCH", "/photos/Timeline/2023/3"},
      {"/Photos/Timeline/2023/December/a.jpg", "/photos/Timeline/2023/12/a.jpg"},
      {"Photos/Timeline/2023/March/a.jpg", "/photos/Timeline/2023/3/a.jpg"},
      // unchanged
      {"Photos/timeline/2023/March", "Photos/timeline/2023/March"},
      {"Photos/Timeline/2023/3", "Photos/Timeline/2023/3"},
      {"Photos/Timeline/March", "Photos/Timeline/March"},
      {"Archive/Timeline/2023/March", "Archive/Timeline/2023/March"},
      {"Photos/Timeline/2023/Marchx", "Photos/Timeline/2023/Marchx"},
      {"nomodule/Timeline/2023/March", "nomodule/Timeline/2023/March"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertPathMonths(c.in), c.out) << c.in;
}

TEST(ParsePathTest, TimelineYear) {
  EXPECT_TRUE(IsPathTimelineYear("Photos/Timeline/2023"));
  // A trailing slash adds no component, so the count stays at two.
  EXPECT_TRUE(IsPathTimelineYear("/photos/Timeline/2023/"));
  // The first two fail on the count, with one and three components.
  for (const char* p : {"Photos/Timeline", "Photos/Timeline/2023/3", "Photos/timeline/2023", "Archive/Timeline/2023", "x"}) {
    EXPECT_FALSE(IsPathTimelineYear(p)) << p;
  }
}

TEST(ParsePathTest, MonthNumberToWord) {
  EXPECT_EQ(*ConvertMonthNumberToWord("12"), "December");
  EXPECT_EQ(*ConvertMonthNumberToWord("1"), "January");
  EXPECT_EQ(ConvertMonthNumberToWord("0").error().Message(), "month 0 outside range");
  EXPECT_EQ(ConvertMonthNumberToWord("13").error().Message(), "month 13 outside range");
  // "03x" starts with a valid number and fails only because of the leftover x.
  for (const char* bad : {"03x", "", "March"}) EXPECT_FALSE(ConvertMonthNumberToWord(bad).has_value()) << bad;
}

}  // namespace parsepath_test
}  // namespace
}  // namespace qorsa::parsepath
