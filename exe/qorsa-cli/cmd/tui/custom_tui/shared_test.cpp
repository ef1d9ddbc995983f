/*
 * Checks the shared helpers by their visible text, with escape codes stripped where colour does
 * not matter, and feeds the list's own prompt message through the prompt wrapper.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/shared.h"

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"
#include "pkg/proto/common/common.pb.h"

namespace qorsa::custom_tui {
namespace {

TEST(Shared, CountString) {
  ::common::Count c;
  EXPECT_EQ(CountString(c), "0 (0bytes)");
  c.set_files(3);
  // 1536 / 1024 = 1.5, which the size text shows with two decimals.
  c.set_bytes(1536);
  EXPECT_EQ(CountString(c), "3 (1.50KiB)");
}

TEST(Shared, DefaultNotificationListAndWrappers) {
  notification_model n = NewDefaultNotificationModel();
  EXPECT_EQ(toolkit::Strip(n.View()), "\n\n🛑 This is the first test notification");
  n.Update(notifications::Notification{"second", 2, notifications::Add});
  EXPECT_NE(n.View().find("(1) other"), std::string::npos);
  int h = 40, w = 80;
  prompt_model p(promptmenu::DefaultPromptModel(&h, &w));
  p.Update(n.model.NotificationPrompt(70, 30));
  EXPECT_NE(toolkit::Strip(p.View()).find("1: 🛑"), std::string::npos);
}

TEST(Shared, DefaultStylesBorders) {
  // The renderer is global, so the last line of this test sets the profile to TrueColor for
  // whatever runs next. With 256 colours, colour 13 comes out as the bright code 95, that is 90 +
  // (13 - 8).
  toolkit::DefaultRenderer().profile = toolkit::Profile::ANSI256;
  styles s = defaultStyles();
  std::string sel = s.selectedItem.Render("x");
  EXPECT_EQ(toolkit::Strip(sel), "┌─┐\n│x│\n└─┘");
  EXPECT_NE(sel.find("\x1b[95m"), std::string::npos);                      // colour 13
  EXPECT_EQ(toolkit::Strip(s.itemArea.Render("x")), std::string(10, ' ') + "x");
  EXPECT_EQ(toolkit::Strip(s.viewUnselectedBorder.Render("x")), "┌─┐\n│x│\n└─┘");
  toolkit::DefaultRenderer().profile = toolkit::Profile::TrueColor;
}

}  // namespace
}  // namespace qorsa::custom_tui
