// The notification list: short messages ordered by level, a summary for the header and the
// prompt that lists them all. Entries arrive and leave only as Notification messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/custom_tui/components/promptMenu/promptmenu.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/program.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"

namespace qorsa::notifications {

enum Action { Add = 0, Remove = 1 };

struct Notification {
  std::string Message;
  int Level = 0;
  int Action = Add;
  bool operator==(const Notification&) const = default;
};

struct NotificationStyles {
  toolkit::Style regular_notification, warning_notification, error_notification;
};

// The mark written in front of an entry of the level ("⚠ ", "🛑 " or none).
std::string Mark(int level);

class Model {
 public:
  void SetMaxNotifications(int n) { max_num_of_notifications_ = n; }
  void SetDefaultStyles();
  const toolkit::Style& UseStyleFromLevel(int level) const;

  toolkit::Cmd Init() { return {}; }
  // Applies add and remove messages; never a command.
  toolkit::Cmd Update(const toolkit::Msg& msg);
  std::string View() const;
  promptmenu::Prompt_message NotificationPrompt(int width, int height) const;

  std::vector<Notification> Notifications() const;
  int checkLowestNotificationLevel() const;
  int findLastInstanceOfNotificationLevel(int level) const;

 private:
  struct Entry {
    Notification n;
  };
  void sortNotifications();
  void add(const Notification& n);
  std::vector<Entry> entries_;
  int max_num_of_notifications_ = 0;
  NotificationStyles styles_;
};

}  // namespace qorsa::notifications
