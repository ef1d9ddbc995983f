/*
 * Drives the modal box only from outside: each test sends it a Prompt_message, presses keys, then
 * checks the stripped view and the messages its commands yield. The model holds pointers to the
 * local height and width, so these must outlive it, and changing them between two drawings acts as
 * a terminal resize. Answers are compared as plain strings, the title first and the value second.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/promptMenu/promptmenu.h"

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::promptmenu {
namespace {

using namespace toolkit;

// Expects exactly one message; with none it returns an empty Msg, so the test fails without
// indexing an empty vector.
Msg Only(const Cmd& c) {
  auto msgs = RunCmd(c);
  EXPECT_EQ(msgs.size(), 1u);
  return msgs.empty() ? Msg() : msgs[0];
}

Prompt_message Request(int type, std::any value, int sx = 0, int sy = 0) {
  Prompt_message p;
  p.Title = "UseSiUnits";
  p.Body = "the body";
  p.Value = std::move(value);
  p.Type = type;
  p.Sender = "settings";
  p.SizeX = sx;
  p.SizeY = sy;
  return p;
}

// The inside width and height of the outer box, from its top-left corner.
std::pair<int, int> Inside(const std::string& view) {
  auto lines = Lines(Strip(view));
  for (size_t i = 0; i < lines.size(); ++i) {
    auto at = lines[i].find("┌");
    if (at == std::string::npos) continue;
    std::string rest = lines[i].substr(at);
    // The corner is three bytes long in UTF-8, so +3 keeps it in the cut, and StringWidth then
    // counts columns rather than bytes. A row of 32 columns minus its two corners gives 30.
    int w = StringWidth(rest.substr(0, rest.find("┐") + 3)) - 2;
    int h = 0;
    // The first box found is the outer one; the title's own box sits inside it, so the bottom is
    // the corner in the same column.
    for (size_t j = i + 1; j < lines.size() && lines[j].compare(at, 3, "└") != 0; ++j) ++h;
    return {w, h};
  }
  return {0, 0};
}

TEST(Prompt, SizesAreAtLeastTheDefault) {
  int h = 100, w = 200;
  Model m = DefaultPromptModel(&h, &w);
  m.Update(Request(Information, {}, 10, 0));
  EXPECT_EQ(m.BoxWidth(), 30);
  EXPECT_EQ(m.BoxHeight(), 30);
  EXPECT_EQ(Inside(m.View()), (std::pair<int, int>{30, 30}));
  h = 33, w = 134;
  // The width 124 exceeds the default and is taken; the height 23 is below it and is raised to 30.
  m.Update(Request(Information, {}, 124, 23));
  EXPECT_EQ(Inside(m.View()), (std::pair<int, int>{124, 30}));
  // The separator stays 28 dashes whatever the width.
  std::string plain = Strip(m.View());
  // 28 dashes and 96 spaces fill the 124 columns between the borders.
  EXPECT_NE(plain.find("│" + std::string(28, '-') + std::string(96, ' ') + "│"), std::string::npos);
}

TEST(Prompt, YesNoBoxToggles) {
  int h = 40, w = 80;
  Model m = DefaultPromptModel(&h, &w);
  m.Update(Request(YesNo, true));
  EXPECT_NE(Strip(m.View()).find(" True "), std::string::npos);
  Msg answer = Only(m.Update(Key("enter")));
  auto* a = std::any_cast<Prompt_action>(&answer);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Receiver, "settings");
  // Enter answers with the opposite of the value sent: true comes back as "false".
  EXPECT_EQ(a->Actions, (std::vector<std::string>{"UseSiUnits", "false"}));
  m.Update(Request(YesNo, false));
  Msg r = Only(m.Update(Key("enter")));
  EXPECT_EQ(std::any_cast<Prompt_action>(r).Actions[1], "true");
  EXPECT_FALSE(m.Update(Key("x")));
  EXPECT_TRUE(std::any_cast<PromptDeactivate>(Only(m.Update(Key("esc")))).value);
}

TEST(Prompt, YesNoWithoutABoolTurnsIntoAnErrorBox) {
  int h = 40, w = 80;
  Model m = DefaultPromptModel(&h, &w);
  m.Update(Request(YesNo, std::string("yes")));
  auto a = std::any_cast<Prompt_action>(Only(m.Update(Key("enter"))));
  // The mismatch is answered under the title "Error!" with no receiver, not to the "settings"
  // sender.
  EXPECT_EQ(a.Receiver, "");
  EXPECT_EQ(a.Actions, (std::vector<std::string>{"Error!", "true"}));
  EXPECT_EQ(m.Content().Type, Information);
  EXPECT_NE(Strip(m.View()).find("Received value is not bool"), std::string::npos);
}

TEST(Prompt, TextBoxEditsAndAnswers) {
  int h = 40, w = 80;
  Model m = DefaultPromptModel(&h, &w);
  m.Update(Request(Text, 5));
  std::string v = Strip(m.View());
  auto at = v.find("Current vaue: 5");
  ASSERT_NE(at, std::string::npos);
  // The two order checks work together: a missing "> " would give npos, which passes the first
  // comparison but fails the second.
  EXPECT_LT(at, v.find("> "));
  EXPECT_LT(v.find("> "), v.find("the body"));
  m.Update(Key("1"));
  m.Update(Key("2"));
  auto a = std::any_cast<Prompt_action>(Only(m.Update(Key("enter"))));
  // The current value 5 is displayed but not preloaded into the input, so the answer is "12" and
  // not "512".
  EXPECT_EQ(a.Actions, (std::vector<std::string>{"UseSiUnits", "12"}));
  EXPECT_EQ(Strip(m.View()).find("12"), std::string::npos);  // emptied after the answer
  // A new text request empties what was typed before.
  m.Update(Key("9"));
  m.Update(Request(Text, std::string("abc")));
  a = std::any_cast<Prompt_action>(Only(m.Update(Key("enter"))));
  // Neither the typed 9 nor the new request's "abc" ends up in the answer.
  EXPECT_EQ(a.Actions[1], "");
}

TEST(Prompt, InformationBoxOnlyCloses) {
  int h = 40, w = 80;
  Model m = DefaultPromptModel(&h, &w);
  EXPECT_EQ(Inside(m.View()).first, 30);  // never given a request: empty title and body
  m.Update(Request(Information, {}));
  // An information box has nothing to answer, so enter yields no command and esc is what closes
  // it.
  EXPECT_FALSE(m.Update(Key("enter")));
  EXPECT_TRUE(std::any_cast<PromptDeactivate>(Only(m.Update(Key("esc")))).value);
  EXPECT_EQ(ValueText(std::string("s")), "s");
  EXPECT_EQ(ValueText(int64_t{-3}), "-3");
  EXPECT_EQ(ValueText(2.5), "2.5");
}

}  // namespace
}  // namespace qorsa::promptmenu
