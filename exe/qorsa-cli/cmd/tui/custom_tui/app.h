// The frame of the terminal UI: the header, the five tabs and their screens, the notification
// list, the prompt box and the status poller.
#pragma once

#include <memory>
#include <string>

#include "exe/qorsa-cli/cmd/tui/custom_tui/client.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/screens.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/keys.h"

namespace qorsa::fsenv {
class Env;
}

namespace qorsa::custom_tui {

struct keyMap : toolkit::HelpKeyMap {
  toolkit::Binding Up, Down, Left, Right, Enter, Back, Notifications, Help, Quit;
  std::vector<toolkit::Binding> ShortHelp() const override;
  std::vector<std::vector<toolkit::Binding>> FullHelp() const override;
};
keyMap DefaultKeyMap();

// A message for the screen of one tab: the results of a screen's commands go back to that screen.
struct screenMsg {
  int tab = 0;
  toolkit::Msg msg;
};
// The command's result addressed to the tab; batches and timers keep their shape.
toolkit::Cmd ForTab(int tab, toolkit::Cmd cmd);

// The poller's tick and one answer of the daemon's status.
struct pollMsg {};
struct statusMsg {
  Result<status::Status> status;
  bool scheduled = false;  // from the tick, which then asks for the next one
};

inline constexpr int kTabs = 5;
inline constexpr std::chrono::milliseconds kPollPeriod{1000};

class model : public toolkit::Model {
 public:
  model(Client& client, fsenv::Env& env, settings::Settings settings);
  model(const model&) = delete;
  model& operator=(const model&) = delete;
  toolkit::Cmd Init() override;
  toolkit::Cmd Update(const toolkit::Msg& msg) override;
  std::string View() override;

  std::vector<std::string> options{"Backup", "Sync", "Download", "Transfers", "Settings"};
  int selected = 0;
  int termHeight = 100, termWidth = 100;
  bool state = false;
  bool promptActive = false;
  bool syncErrorStatus = false, backupErrorStatus = false;
  std::string userInfoText = "Reading user info...", storageInfoText = "";
  bool accountLinesSet = false;  // the first status answer has filled the account lines
  keyMap keys = DefaultKeyMap();
  toolkit::Help helpModel;

  settings::Settings settings;
  std::unique_ptr<backup_model> backupModel;
  std::unique_ptr<Syncmodel> syncModel;
  std::unique_ptr<downloadModel> downloadModel_;
  std::unique_ptr<transfer_model> transferModel;
  std::unique_ptr<settings_model> settingsModel;
  notification_model notificationModel;
  prompt_model promptModel;

  Screen* screen(int tab);
  // The start command of the screen entered.
  toolkit::Cmd InitSwitch(int tab);

 private:
  toolkit::Cmd forwardMsg(const toolkit::Msg& msg);
  toolkit::Cmd toScreen(int tab, const toolkit::Msg& msg);
  toolkit::Cmd handleStatus(const statusMsg& s);
  toolkit::Cmd poll(bool scheduled) const;
  Client* client_;
  bool quitting_ = false;
  bool polling_ = false;
  std::vector<toolkit::Cmd> startNotes_;
};

// Runs the UI until the user quits; an error when the terminal could not be taken.
Error StartCustomTui(qorsadclient::Cli& cli, const settings::Settings& settings, fsenv::Env& env);
// The same over any client and terminal (tests).
Error RunTui(Client& client, const settings::Settings& settings, fsenv::Env& env, toolkit::ProgramOptions options);

}  // namespace qorsa::custom_tui
