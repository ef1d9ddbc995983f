/*
 * Checks the argument lookups against literal lists: which match qualifies, what a lookup removes
 * and what stays. Tests of the process-wide list set it with SetArgs first, so none depends on
 * what another left behind.
 */
#include "pkg/term/args/args.h"

#include <gtest/gtest.h>

namespace qorsa::args {
namespace {
namespace args_test {

using List = std::vector<std::string>;

TEST(ArgsTest, GetIfContainsFromSliceCases) {
  struct Case {
    List list;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"qorsad", "datadir", "/d"}, "/d"},
      {{"qorsad", "DataDir", "/d"}, "/d"},
      {{"qorsad", "datadir"}, std::nullopt},                   // last position passed over
      {{"qorsad", "datadir", "datadir"}, "datadir"},           // first qualifying match
      {{"qorsad", "x", "datadir", "/a", "datadir", "/b"}, "/a"},
      {{"datadir", "/p"}, "/p"},                               // the slice form starts at element 0
      {{"qorsad", "datadirx", "/d"}, std::nullopt},            // equality, not prefix
  };
  for (const auto& c : cases) {
    // Compared with the original after the call, to show that the slice form consumes nothing.
    List copy = c.list;
    EXPECT_EQ(GetIfContainsFromSlice(copy, {"datadir"}), c.want) << ::testing::PrintToString(c.list);
    EXPECT_EQ(copy, c.list);
  }
}

TEST(ArgsTest, GetIfContainsConsumesWordAndValueKeepingOrder) {
  // Both orders of the two pairs, one with an upper-case word, must shrink to the same lists.
  for (const List& start : {List{"qorsad", "proxy", "system", "port", "15000"},
                            List{"qorsad", "port", "15000", "PROXY", "system"}}) {
    SetArgs(start);
    EXPECT_EQ(GetIfContains({"proxy"}), "system");
    List rest = Args();
    EXPECT_EQ(rest, (List{"qorsad", "port", "15000"}));
    // Runs on the list that the proxy lookup has already shortened; "port" is the third word
    // offered, and the position among the words makes no difference.
    EXPECT_EQ(GetIfContains({"--port", "-port", "port", "-p"}), "15000");
    EXPECT_EQ(Args(), (List{"qorsad"}));
  }
}

TEST(ArgsTest, GetIfContainsSkipsProgramPathAndTrailingWord) {
  // The first "proxy" is the program path, which the lookup skips, and the last one has no value
  // after it, so nothing qualifies and nothing is removed.
  SetArgs(List{"proxy", "a", "proxy"});
  EXPECT_EQ(GetIfContains({"proxy"}), std::nullopt);
  EXPECT_EQ(Args(), (List{"proxy", "a", "proxy"}));
}

TEST(ArgsTest, ContainsMatchesAnyElementIgnoringCase) {
  SetArgs(List{"/usr/bin/qorsad", "StdoutLog"});
  EXPECT_TRUE(Contains({"stdoutlog"}));
  EXPECT_FALSE(Contains({"slow", "lowmem"}));
  SetArgs(List{"help"});  // the program path counts too
  EXPECT_TRUE(Contains({"help", "-h", "--help", "-help"}));
}

TEST(ArgsTest, RedactedArgsMasksProxyCredentials) {
  SetArgs(List{"qorsad", "proxy", "bob:s3cret@proxy.lan:3128", "port", "1"});
  List r = RedactedArgs();
  EXPECT_EQ(r, (List{"qorsad", "proxy", "***@proxy.lan:3128", "port", "1"}));
  SetArgs(List{"qorsad", "proxy", "proxy.lan:3128"});
  // Without an '@' the value comes back unchanged.
  EXPECT_EQ(RedactedArgs()[2], "proxy.lan:3128");
}

}  // namespace args_test
}  // namespace
}  // namespace qorsa::args
