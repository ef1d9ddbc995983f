#include "exe/qorsa-cli/cmd/tui/custom_tui/components/Notifications/notifications.h"

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::notifications {
namespace {

using toolkit::Strip;

Model List(int cap, std::vector<Notification> add) {
  Model m;
  m.SetMaxNotifications(cap);
  m.SetDefaultStyles();
  for (auto& n : add) m.Update(n);
  return m;
}

std::vector<std::string> Texts(const Model& m) {
  std::vector<std::string> out;
  for (const auto& n : m.Notifications()) out.push_back(n.Message);
  return out;
}

TEST(Notifications, AddsOnceAndRemovesTheFirstMatch) {
  Model m = List(3, {{"a", 2, Add}, {"a", 2, Add}});
  EXPECT_EQ(Texts(m), (std::vector<std::string>{"a"}));
  m.Update(Notification{"b", 2, Add});
  m.Update(Notification{"zz", 2, Remove});  // not listed
  m.Update(Notification{"a", 1, Remove});   // other level
  m.Update(Notification{"x", 2, 7});        // no such action
  EXPECT_EQ(Texts(m), (std::vector<std::string>{"a", "b"}));
  m.Update(Notification{"a", 2, Remove});
  EXPECT_EQ(Texts(m), (std::vector<std::string>{"b"}));
}

TEST(Notifications, SortedByLevelHighestFirst) {
  Model m = List(5, {{"info", 0, Add}, {"warn", 1, Add}, {"nine", 9, Add}, {"err", 2, Add}});
  EXPECT_EQ(Texts(m), (std::vector<std::string>{"nine", "err", "warn", "info"}));
}

TEST(Notifications, AtTheCapANewEntryIsPlacedAndNothingIsRemoved) {
  struct Case {
    std::vector<Notification> add;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Three errors and a fourth: it becomes the second of four.
      {{{"e1", 2, Add}, {"e2", 2, Add}, {"e3", 2, Add}, {"e4", 2, Add}}, {"e1", "e4", "e2", "e3"}},
      // Levels 2, 2 and 1 and a level-2 entry: in front, four entries.
      {{{"e1", 2, Add}, {"e2", 2, Add}, {"w", 1, Add}, {"e3", 2, Add}}, {"e3", "e1", "e2", "w"}},
      // Levels 2, 2 and 0 and a level-1 entry: in front of the errors.
      {{{"e1", 2, Add}, {"e2", 2, Add}, {"i", 0, Add}, {"w", 1, Add}}, {"w", "e1", "e2", "i"}},
  };
  for (const Case& c : cases) {
    Model m = List(3, c.add);
    EXPECT_EQ(Texts(m), c.want);
  }
  Model warned = List(3, cases[2].add);
  EXPECT_NE(Strip(warned.View()).find("⚠ w"), std::string::npos);
  EXPECT_NE(Strip(warned.View()).find("+ (3) other notification(s)"), std::string::npos);
  // No entry is lost however many come.
  Model m = List(2, {});
  for (int i = 0; i < 50; ++i) {
    // Appended, not prefixed: g++ 12 at -O3 takes "n" + text for an overflowing copy.
    std::string text = "n";
    text += std::to_string(i);
    m.Update(Notification{text, 2, Add});
  }
  EXPECT_EQ(m.Notifications().size(), 50u);
}

TEST(Notifications, Summary) {
  EXPECT_EQ(List(3, {}).View(), "\nNo notifications");
  Model one = List(3, {{"This is the first test notification", 2, Add}});
  EXPECT_EQ(Strip(one.View()), "\n\n🛑 This is the first test notification");
  EXPECT_NE(one.View().find("\x1b[38;2;255;51;51m"), std::string::npos);  // error colour
  Model two = List(3, {{"Unhandled backup error!", 2, Add}, {"other", 2, Add}});
  EXPECT_EQ(Strip(two.View()), "\n\n🛑 Unhandled backup err\n + (1) other notification(s)");
  // The cut never splits a character: "é" would straddle the 20th byte.
  Model wide = List(3, {{"0123456789012345678é and more", 0, Add}, {"x", 0, Add}});
  EXPECT_EQ(Strip(wide.View()), "\n\n0123456789012345678\n + (1) other notification(s)");
  Model plain = List(3, {{"nine", 9, Add}});
  EXPECT_EQ(Strip(plain.View()), "\n\nnine");
  EXPECT_NE(plain.View().find("\x1b[38;2;255;255;255m"), std::string::npos);
}

TEST(Notifications, PromptListsEveryEntrySorted) {
  Model m = List(5, {{"w", 1, Add}, {"e", 2, Add}});
  auto p = m.NotificationPrompt(124, 23);
  EXPECT_EQ(p.Title, "Notifications");
  EXPECT_EQ(p.Sender, "Notifications");
  EXPECT_EQ(p.Type, promptmenu::Information);
  EXPECT_EQ(p.SizeX, 124);
  EXPECT_EQ(p.SizeY, 23);
  EXPECT_EQ(Strip(p.Body), "1: 🛑 e\n2: ⚠ w\n");
  EXPECT_EQ(List(3, {}).NotificationPrompt(1, 1).Body, "");
  EXPECT_EQ(m.checkLowestNotificationLevel(), 1);
  EXPECT_EQ(List(3, {}).checkLowestNotificationLevel(), 0);
}

}  // namespace
}  // namespace qorsa::notifications
