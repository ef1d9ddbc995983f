// The five screens of the terminal UI. Each draws from what it holds and reaches the daemon only
// through commands of its Client, whose answers come back as messages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/custom_tui/client.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/ModularList/modularlist.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/flexiblePicker/flexiblepicker.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/selectiveSync/selectivesync.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/shared.h"
#include "exe/qorsa-cli/cmd/tui/remote_file_tui/remote_file_tui.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/widgets.h"

namespace qorsa::fsenv {
class Env;
}

namespace qorsa::custom_tui {

// A command that yields msg.
toolkit::Cmd Deliver(toolkit::Msg msg);
// A command that yields an error-level notification of the text.
toolkit::Cmd Notify(std::string text, int level = 2);
// Asks the frame for a fresh status now (after a change the screens should show soon).
struct refreshStatusMsg {};

// The part after the last "/", trailing slashes ignored.
std::string LastPathElement(std::string p);

// --- Backup ---

struct backupDoneMsg {
  std::string what;  // "add" or "remove"
  std::string path;
  Error err;
};

class backup_model : public Screen {
 public:
  backup_model(Client& client, flexiblepicker::Model picker, const settings::Settings* settings);
  toolkit::Cmd Init() override { return {}; }
  toolkit::Cmd Update(const toolkit::Msg& msg) override;
  std::string View() override;
  // The poller's latest status, which the screen draws.
  void SetStatus(const Result<status::Status>& s) { status_ = s; }

  std::vector<std::string> backupItem{"Add", "Remove", "Exclude"};
  int currentItem = 0;
  int totalItems = 2;
  bool state = false;
  flexiblepicker::Model filepicker;
  modularlist::Model remList;

 private:
  void setRemList();
  toolkit::Cmd passToPicker(const toolkit::Msg& msg);
  toolkit::Cmd passToList(const toolkit::Msg& msg);
  std::string renderFilepicker() const;
  std::string renderRemPicker() const;
  Client* client_;
  const settings::Settings* settings_;
  std::optional<Result<status::Status>> status_;
  styles styles_ = defaultStyles();
};

// The status block of one backup.
std::string backupString(const status::Backup& b, const settings::UserSettings& user);
// The time of ms since the epoch in local time, by the strftime format.
std::string LocalTimeText(int64_t ms, const char* format);
// "Tue Mar 5 14:03:09" in local time.
std::string ShortLocalTime(int64_t ms);

// --- Settings ---

// Applies one setting's text to the user settings; an error for a text the setting does not
// take, or for a setting this screen cannot change.
Error ApplySetting(settings::UserSettings& user, const std::string& setting, const std::string& value);
// A decimal size ("512k", "1.5 MB", "2m") in bytes; none for any other text.
std::optional<int64_t> ParseRate(std::string_view text);
// "true"/"false" and their short forms.
std::optional<bool> ParseBool(std::string_view text);

struct settingsLoadedMsg {
  Result<settings::Settings> settings;
  // The error of the change that came before the reading, if any.
  Error applyErr;
  std::string setting;
};

class settings_model : public Screen {
 public:
  settings_model(Client& client, settings::Settings* settings);
  toolkit::Cmd Init() override { return {}; }
  toolkit::Cmd Update(const toolkit::Msg& msg) override;
  std::string View() override { return list.View(); }
  modularlist::Model list;

 private:
  void setRows();
  Client* client_;
  settings::Settings* settings_;
  bool loading_ = false;
};

// --- Download ---

struct downloadStartedMsg {
  Result<DownloadStart> start;
  std::string local;  // where it goes
};
// Where a download of remote into the local folder goes: the remote name inside the folder, and
// what is there already; an error when the name leads out of the folder.
struct DownloadDest {
  std::string path;
  enum { None, File, Folder } existing = None;
};
Result<DownloadDest> DownloadTarget(fsenv::Env& env, const std::string& folder, const std::string& remote);
// The question asked before a download goes over what is at its destination.
std::string ReplaceQuestion(const DownloadDest& d);
struct downloadProgressMsg {
  std::string id;
  Result<DownloadState> state;
};

class downloadModel : public Screen {
 public:
  // remote is a remote picker (NewFlexibleListModel); the root is read here.
  downloadModel(Client& client, fsenv::Env& env, flexiblepicker::Model remote, flexiblepicker::Model local);
  toolkit::Cmd Init() override { return {}; }
  toolkit::Cmd Update(const toolkit::Msg& msg) override;
  std::string View() override;

  flexiblepicker::Model remotePicker;
  flexiblepicker::Model localPicker;
  toolkit::Progress progress;
  std::string selectedRemotePath, selectedLocalPath;
  int viewMode = 0;
  // The download the bar follows, and whether it has ended.
  std::string downloadID;
  bool finished = false;

 private:
  Client* client_;
  fsenv::Env* env_;
  bool starting_ = false;
  bool polling_ = false;
  // The destination the user is asked about, until the answer comes.
  std::optional<DownloadDest> asking_;

 public:
  // The prompt was closed without an answer: nothing starts.
  void CancelAsking() { asking_.reset(); }

 private:
  toolkit::Cmd start(const std::string& target);
};

// --- Sync ---

class Syncmodel : public Screen {
 public:
  explicit Syncmodel(selectivesync::Model picker) : selectiveSync(std::move(picker)) {}
  toolkit::Cmd Init() override { return selectiveSync.Init(); }
  toolkit::Cmd Update(const toolkit::Msg& msg) override;
  std::string View() override { return selectiveSync.View(); }
  selectivesync::Model selectiveSync;
};

// --- Transfers ---

struct DownloadList {
  std::string Name, Id, Origin, Localpath, Time, Size;
  bool Spinner = false;
  std::string Error;
};
struct UploadList {
  std::string Name, Id, Origin, Localpath, Time, Size;
  bool Spinner = false;
};
struct ListInput {
  int kind = 1;
  std::string title;
  std::vector<DownloadList> downloads;
  std::vector<UploadList> uploads;
  void AddDownloadItem(const api::Transfer& t);
  // localSize: the local file's size now, none when it is gone.
  void AddUploadItem(const api::Transfer& t, std::optional<int64_t> localSize);
};

// One row of a transfer list.
class transferItem : public modularlist::Item {
 public:
  transferItem(std::string title, std::string desc, std::vector<std::string> misc, bool spinner)
      : title_(std::move(title)), desc_(std::move(desc)), misc_(std::move(misc)), spinner_(spinner) {}
  std::string Title() const override { return title_; }
  std::string Description() const override { return desc_; }
  std::string FilterValue() const override { return title_; }
  std::string HelpText() const override { return ""; }
  int InputType() const override { return 0; }
  std::string Value() const override { return ""; }
  const std::vector<std::string>& Misc() const { return misc_; }
  bool Spinner() const { return spinner_; }

 private:
  std::string title_, desc_;
  std::vector<std::string> misc_;
  bool spinner_;
};

std::vector<modularlist::ItemPtr> convertList(const ListInput& in);
// "2024-03-05 14:03:09.52 +0100 CET" in local time.
std::string FullLocalTime(int64_t ms);

struct transfersMsg {
  Result<std::vector<api::Transfer>> downloads;
  Result<std::vector<api::Transfer>> uploads;
  // Per upload, the local file's size, none when it is gone.
  std::vector<std::optional<int64_t>> uploadSizes;
};

class TransferModel {
 public:
  TransferModel();
  explicit TransferModel(const ListInput& in);
  toolkit::Cmd Update(const toolkit::Msg& msg);
  std::string View() const;
  modularlist::Model list;
};

class transfer_model : public Screen {
 public:
  transfer_model(Client& client, fsenv::Env& env);
  // Spinner ticks and a fresh reading of both lists.
  toolkit::Cmd Init() override;
  toolkit::Cmd Update(const toolkit::Msg& msg) override;
  std::string View() override;
  // The reading, as a command.
  toolkit::Cmd Load() const;

  TransferModel downloadModel, uploadModel;
  std::vector<std::string> transferOptions{"Downloads", "Uploads"};
  int currentItem = 0;
  int totalItems = 1;
  bool menuState = false;

 private:
  TransferModel& shown() { return currentItem == 0 ? downloadModel : uploadModel; }
  Client* client_;
  fsenv::Env* env_;
  styles styles_ = defaultStyles();
};

}  // namespace qorsa::custom_tui
