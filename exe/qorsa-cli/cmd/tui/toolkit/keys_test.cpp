/*
 * Checks the decoder's key names, its handling of input cut between reads, and the help line. Feed
 * gets literal terminal bytes and the resulting names are compared; styles are stripped from the
 * help, so the expected strings hold text and padding only.
 */
#include "exe/qorsa-cli/cmd/tui/toolkit/keys.h"

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::toolkit {
namespace {

std::vector<std::string> Names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.name);
  return out;
}

TEST(KeyDecoder, NamesKeysOfEveryKind) {
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"a", {"a"}},
      {"G", {"G"}},
      {" ", {" "}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x03", {"ctrl+c"}},
      {"\x0e", {"ctrl+n"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOH\x1bOP", {"up", "home", "f1"}},
      {"\x1b[5~\x1b[6~\x1b[3~", {"pgup", "pgdown", "delete"}},
      {"\x1b[1~\x1b[4~\x1b[H\x1b[F", {"home", "end", "home", "end"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1b[1;5A", {"ctrl+up"}},
      {"\x1bx", {"alt+x"}},
      {"é日", {"é", "日"}},
      // Terminal answers are no keys.
      {"\x1b]11;rgb:0000/0000/0000\x1b\\q", {"q"}},
      {"\x1b[?62;22cq", {"q"}},
  };
  // A fresh decoder runs per case and must end with nothing pending, which shows that the sequence
  // was consumed whole. The q after a terminal answer shows that decoding resumes right behind it.
  for (const auto& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(Names(d.Feed(c.bytes)), c.names) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(d.Pending()) << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, SequencesSplitAcrossReadsAndTheLoneEscape) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  // The bracket makes the waiting Escape the start of a sequence, so still no key comes out.
  EXPECT_TRUE(d.Feed("[").empty());
  EXPECT_EQ(Names(d.Feed("B")), std::vector<std::string>{"down"});
  // An Escape with nothing after it is the Escape key once the time-out flushes it.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(Names(d.Flush()), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.Pending());
  // A multi-byte character split in two.
  EXPECT_TRUE(d.Feed("\xc3").empty());
  EXPECT_EQ(Names(d.Feed("\xa9")), std::vector<std::string>{"é"});
}

TEST(Help, ShortAndFullFormsShowEnabledBindingsOnly) {
  Binding up({"up", "k"}, "↑/k", "up"), down({"down"}, "↓", "down"), off({"x"}, "x", "never");
  off.SetEnabled(false);
  EXPECT_TRUE(up.Matches(Key("k")));
  EXPECT_FALSE(off.Matches(Key("x")));
  EXPECT_FALSE(Binding().Enabled());
  Help h;
  EXPECT_EQ(Strip(h.ShortHelpView({up, off, down})), "↑/k up • ↓ down");
  // The group holding only the disabled binding leaves no column. The first column pads its keys
  // to 3 cells and its texts to 4, and the four-space separator follows.
  EXPECT_EQ(Strip(h.FullHelpView({{up, down}, {off}, {down}})), "↑/k up      ↓ down\n↓   down          ");
  h.Width = 10;
  EXPECT_EQ(Strip(h.ShortHelpView({up, down})), "↑/k up …");
}

}  // namespace
}  // namespace qorsa::toolkit
