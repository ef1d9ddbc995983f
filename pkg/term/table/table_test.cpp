/*
 * Compares the complete text that Tabulate writes with literal tables, blanks at the line ends
 * included, and checks that a failed stream is reported. The layouts take their widths from
 * headers, from rows or from both.
 */
#include "pkg/term/table/table.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qorsa::table {
namespace {
namespace table_test {

struct Case {
  const char* name;
  std::vector<std::string> headers;
  std::vector<Row> rows;
  std::string want;
};

TEST(TableTest, Layouts) {
  const Case cases[] = {
      {"no headers: widths from rows only", {}, {{"a", "bb"}, {"ccc", "d"}},
       "a    bb  \nccc  d   \n"},
      {"headers without rows", {"Path", "Size"}, {}, "Path  Size  \n----  ----  \n"},
      {"wide cell widens header and underline", {"ID"}, {{"12345"}},
       "ID     \n-----  \n12345  \n"},
      {"extra cells add underlined columns", {"A"}, {{"x", "yyy"}},
       "A  \n-  ---  \nx  yyy  \n"},
      {"short row ends after its last cell", {"A", "B"}, {{"1", "2"}, {"3"}},
       "A  B  \n-  -  \n1  2  \n3  \n"},
      // "héllo" is five characters in six bytes: it fills to 5 + 2, not 6 + 2.
      {"width counts characters", {"N"}, {{"h\xC3\xA9llo"}, {"ab"}},
       "N      \n-----  \nh\xC3\xA9llo  \nab     \n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Table t{c.headers};
    // An Error tests true when it holds a failure, so EXPECT_FALSE here means success.
    EXPECT_FALSE(t.Tabulate(out, c.rows)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(TableTest, ShareTableExample) {
  std::ostringstream out;
  Table t{{"Path", "Share URL"}};
  std::string path(20, 'p'), url(30, 'u');
  ASSERT_FALSE(t.Tabulate(out, {{path, url}}));
  // Each cell is filled to its column's width plus two: "Path" has 4 characters in a column of 20,
  // hence 18 blanks, and "Share URL" has 9 in one of 30, hence 23.
  std::string want = "Path" + std::string(18, ' ') + "Share URL" + std::string(23, ' ') + "\n" +
                     std::string(20, '-') + "  " + std::string(30, '-') + "  \n" + path + "  " +
                     url + "  \n";
  EXPECT_EQ(out.str(), want);
}

TEST(TableTest, WriteFailureIsReported) {
  std::ostringstream out;
  // With badbit set beforehand the very first header cell fails, so the error has to travel from
  // writeRow through renderHeaders to the caller.
  out.setstate(std::ios::badbit);
  Table t{{"A"}};
  EXPECT_TRUE(t.Tabulate(out, {{"x"}}));
}

}  // namespace table_test
}  // namespace
}  // namespace qorsa::table
