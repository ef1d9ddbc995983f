// What the screens of the terminal UI and their frame share: the screen contract, the box styles,
// the UI's own messages, the wrappers that make the notification list and the prompt box screens,
// and the text of a file-and-byte count.
#pragma once

#include <string>

#include "exe/qorsa-cli/cmd/tui/custom_tui/components/Notifications/notifications.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/promptMenu/promptmenu.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/program.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"

namespace common {
class Count;
}

namespace qorsa::custom_tui {

// A screen: Init, Update and View, kept by its host.
using Screen = toolkit::Model;

struct styles {
  toolkit::Style selectedItem, unselectedItem, itemArea, itemBorder, vindowBorder, viewSelectedBoreder,
      viewUnselectedBorder;
};
styles defaultStyles();

// A screen gives the keyboard focus back to the tab bar.
struct stateMsg {
  bool value = true;
};
// The Download screen refreshes its progress bar.
struct progressBarMsg {
  bool value = true;
};
// 0 asks the frame to reload its account lines.
struct updateMsg {
  int value = 0;
};
// The Settings screen applies the new value of one setting.
struct Settings_update {
  std::string setting;
  std::string value;
};

// "%d (%s)": the files and the byte size of the count.
std::string CountString(const ::common::Count& c);

class notification_model : public Screen {
 public:
  explicit notification_model(notifications::Model m) : model(std::move(m)) {}
  toolkit::Cmd Init() override { return model.Init(); }
  toolkit::Cmd Update(const toolkit::Msg& msg) override { return model.Update(msg); }
  std::string View() override { return model.View(); }
  notifications::Model model;
};

// The list the UI starts with: cap 3, one error-level test entry, default styles.
notification_model NewDefaultNotificationModel();

class prompt_model : public Screen {
 public:
  explicit prompt_model(promptmenu::Model m) : model(std::move(m)) {}
  toolkit::Cmd Init() override { return model.Init(); }
  toolkit::Cmd Update(const toolkit::Msg& msg) override { return model.Update(msg); }
  std::string View() override { return model.View(); }
  promptmenu::Model model;
};

}  // namespace qorsa::custom_tui
