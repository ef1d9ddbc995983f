/*
 * Drives the prompts with string streams in place of the terminal and compares both the answers
 * and the exact text written. The transcript matters as much as the result, since the number of
 * repeated "Q: " shows how often a question was asked.
 */
#include "exe/qorsa-cli/cmd/input/input.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qorsa::input {
namespace {
namespace input_test {

TEST(InputTest, IsTruthyWords) {
  // value counts only when ok is true. "t" and "1" are listed to show that common short forms are
  // refused.
  struct {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {{"YES", true, true}, {"Y", true, true},  {"True", true, true}, {"No", true, false},
               {"n", true, false},  {"FALSE", true, false}, {"t", false, false},
               {"1", false, false}, {"Nope", false, false}};
  for (const auto& c : cases) {
    Result<bool> r = IsTruthy(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
  EXPECT_EQ(IsTruthy("Nope").error().Message(),
            "argument not truthy: {nope}. please use true/false/yes/no/y/n");
}

// output is the whole transcript for the question "Q", including error lines; value is ignored
// when ok is false.
struct BoolCase {
  const char* name;
  const char* input;
  bool emptyDefault;
  bool ok;
  bool value;
  const char* output;
};

TEST(InputTest, BoolPrompts) {
  // The same input "\nno\n" appears twice: without the default the blank line is skipped and "no"
  // answers the second prompt, with it the blank line already means yes.
  const BoolCase cases[] = {
      {"blanks around the word", "  yes  \n", false, true, true, "Q: "},
      {"empty line asks again silently", "\nno\n", false, true, false, "Q: Q: "},
      {"empty line is yes with the default", "\nno\n", true, true, true, "Q: "},
      {"two words are refused silently", "yes please\ny\n", false, true, true, "Q: Q: "},
      {"two words are refused with the default too", "yes please\nn\n", true, true, false,
       "Q: Q: "},
      {"bad word prints the error", "ok\nYES\n", false, true, true,
       "Q: argument not truthy: {ok}. please use true/false/yes/no/y/n\nQ: "},
      {"end of input ends with an error", "maybe\n", false, false, false,
       "Q: argument not truthy: {maybe}. please use true/false/yes/no/y/n\nQ: "},
      {"end of input with the default", "", true, false, false, "Q: "},
  };
  for (const BoolCase& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    Result<bool> r = c.emptyDefault ? GetBoolResponseEmptyDefault("Q", in, out)
                                    : GetBoolResponse("Q", in, out);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.name;
    } else {
      EXPECT_TRUE(errors::Is(r.error(), ErrEndOfInput())) << c.name;
    }
    EXPECT_EQ(out.str(), c.output) << c.name;
  }
}

TEST(InputTest, GetStringReadsOneLineEach) {
  std::istringstream in("abc\r\nsecond line\nlast");
  std::ostringstream out;
  EXPECT_EQ(*GetString("", in, out), "abc");
  EXPECT_EQ(*GetString("Name", in, out), "second line");
  EXPECT_EQ(*GetString("x", in, out), "last");  // no newline before the end
  Result<std::string> end = GetString("x", in, out);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), ErrEndOfInput()));
  // An empty question still writes ": ", and the last prompt appears although no input is left to
  // answer it.
  EXPECT_EQ(out.str(), ": Name: x: x: ");
}

TEST(InputTest, GetStringOverlongLineIsEmpty) {
  // 4096 bytes are one too many and give the empty text, while 4095 just fit. The second result
  // also shows that no rest of the first line is left over.
  std::istringstream in(std::string(kMaxLine + 1, 'a') + "\n" + std::string(kMaxLine, 'b') + "\n");
  std::ostringstream out;
  EXPECT_EQ(*GetString("q", in, out), "");
  EXPECT_EQ(GetString("q", in, out)->size(), kMaxLine);
}

// The yes/no prompt must take its own line and nothing more, or the folder name would be lost.
TEST(InputTest, BoolThenStringShareTheInput) {
  std::istringstream in("yes\n/Photos\n");
  std::ostringstream out;
  EXPECT_TRUE(*GetBoolResponse("Sure?", in, out));
  EXPECT_EQ(*GetString("Folder", in, out), "/Photos");
}

}  // namespace input_test
}  // namespace
}  // namespace qorsa::input
