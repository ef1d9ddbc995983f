/*
 * Shows the user's settings as rows of name and value and turns an edited text back into a stored
 * value. Enter on a row delivers a prompt; a Settings_update message starts a command that reads
 * the daemon's record, applies one change and writes it back. The result returns as
 * settingsLoadedMsg, which replaces the record shared with the caller and rebuilds the rows. The
 * setting's name ties the steps together: it is the row title, the help key and what ApplySetting
 * matches.
 */
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "exe/qorsa-cli/cmd/tui/custom_tui/screens.h"

namespace qorsa::custom_tui {

using namespace toolkit;

namespace {

// Decides which prompt enter opens for a row. The value travels through InputType as a plain int
// and is matched against these numbers again in settings_model::Update.
enum Kind { YesNoKind = 0, IntKind = 1, DurationKind = 3, RateKind = 4 };

const std::map<std::string, std::string>& HelpTexts() {
  static const std::map<std::string, std::string> texts = {
      {"downloadrate",
       "Changes the bandwidth qorsad is allowed to consume when downloading. The units used to describe this should "
       "be fairly intuitive: 1m means 1Megabytes per second. 512k means 512 Kilobytes per second. 0 means unlimited."},
      {"uploadrate",
       "Changes the bandwidth qorsad is allowed to consume when uploading. The units used to describe this should be "
       "fairly intuitive: 1m means 1Megabytes per second. 512k means 512 Kilobytes per second. 0 means unlimited."},
      {"maxdownloads",
       "Allows the maximum allowed simultaneous downloads to be set. The lower bound is 1 and the upper bound is 12."},
      {"maxuploads",
       "Allows the maximum allowed simultaneous uploads to be set. The lower bound is 1 and the upper bound is 12."},
      {"scaninterval",
       "qorsad scans each folder added to backup every scan interval.\n\nThe units are:\n\nh for hour \nm for "
       "minutes \ns for seconds\n\nYou can also set the scaninterval to 0. qorsad will then run backups in realtime "
       "mode which uses triggers from the filesystem to determine what and when to perform backups."},
      {"logscanignores",
       "qorsad will ignore some files when scanning. Either because qorsad ignores all such files or because you may "
       "have added your own ignore rules. Setting logscanignores to true will cause qorsad to write the reason for "
       "each file ignored to the logfile. You can use this to figure out why a particular file or folder was not "
       "updated."},
      {"slowmode",
       "qorsad will by the default value of slomomode use all available cpu/harddrive resources when scanning. This "
       "can cause other processes to suffer. By setting slowmomode to a higher value scan will slow down a bit thus "
       "using less cpu/harddrive. The range of valid values is (0-50)."},
      {"logtransfers",
       "qorsad by default only logs transfer errors. Setting this to true will cause qorsad to write the result of "
       "all http requests related to upload/download to the logfile."},
      {"photosmonthastext", "Render month as text instead of integer values in photo timeline"},
      {"checksumreadrate", "!Needs a proper help text!"},
      {"ignorehiddenfiles",
       "When the config option ignorehiddenfiles is set to true, hidden files will be excluded from backup. On "
       "macOS, linux and freeBSD, files and folders starting with a period will be ignored .examplefilename. On "
       "Windows, files and folders with the attribute FILE_ATTRIBUTE_HIDDEN will be ignored.\n\nWith "
       "ignorehiddenfiles set to true, hidden files in archive will also be ignored unless they are specifically "
       "selected. This means if a folder containing a hidden file is archived, the hidden file is ignored. If a "
       "hidden folder or file is uploaded to archive directly, it is not ignored.\n\nroot_folder\n- file1.txt\n- "
       "file2.txt\n- .file3.txt\n- file4.txt\n\nWith the above example folder, when archiving root_folder by running "
       "qorsa-cli archive root_folder, qorsad would ignore .file3.txt and it is not uploaded to Archive. If you "
       "instead run qorsa-cli archive root_folder/.file3.txt the file is uploaded, as it is specifically selected."},
      {"backuppaused",
       "backuppaused true  - pause all backups\nbackuppaused false - resume all (non-individually) paused backups"},
      {"syncpaused", "pause/resume sync"},
  };
  return texts;
}

// One row, a snapshot of a setting's name and text. Nothing changes it after construction; setRows
// makes new items instead. A title with no help entry returns an empty HelpText.
class settingsItem : public modularlist::Item {
 public:
  settingsItem(std::string title, std::string value, int kind)
      : title_(std::move(title)), value_(std::move(value)), kind_(kind) {
    auto it = HelpTexts().find(title_);
    if (it != HelpTexts().end() && title_ != "webhookstatusinterval" && title_ != "proxy") help_ = it->second;
  }
  std::string Title() const override { return title_; }
  std::string Description() const override { return value_; }
  std::string HelpText() const override { return help_; }
  std::string Value() const override { return value_; }
  int InputType() const override { return kind_; }
  std::string FilterValue() const override { return title_; }

 private:
  std::string title_, value_, help_;
  int kind_;
};

// Both words are among those ParseBool accepts, so the prompt can read a flag back from its row's
// text.
std::string B(bool v) { return v ? "true" : "false"; }

// The order is fixed, which lets setRows keep the cursor by index. Some titles differ from the
// field behind them, as slowmode does from slowmomode, and ApplySetting has to pair them the same
// way.
std::vector<modularlist::ItemPtr> Rows(const settings::UserSettings& u) {
  auto row = [](std::string t, std::string v, int k) -> modularlist::ItemPtr {
    return std::make_shared<settingsItem>(std::move(t), std::move(v), k);
  };
  return {
      row("downloadrate", std::to_string(u.downloadrate()), RateKind),
      row("uploadrate", std::to_string(u.uploadrate()), RateKind),
      row("maxdownloads", std::to_string(u.maxdownloads()), IntKind),
      row("maxuploads", std::to_string(u.maxuploads()), IntKind),
      row("scaninterval", u.scaninterval(), DurationKind),
      row("webhookstatusinterval", u.webhookpostinterval(), YesNoKind),
      row("logscanignores", B(u.logignores()), YesNoKind),
      row("slowmode", std::to_string(u.slowmomode()), IntKind),
      row("logtransfers", B(u.logtransfers()), YesNoKind),
      row("photosmonthastext", B(u.photosmonthastext()), YesNoKind),
      row("checksumreadrate", std::to_string(u.checksumrate()), RateKind),
      row("proxy", "proxy (temporary text)", YesNoKind),
      row("ignorehiddenfiles", B(u.ignorehiddenfiles()), YesNoKind),
      row("backuppaused", B(u.backuppaused()), YesNoKind),
      row("syncpaused", B(u.syncpaused()), YesNoKind),
  };
}

// Accepts a whole decimal number with nothing after it. from_chars takes a minus but no plus, so
// one leading plus is dropped: "+12" gives 12. "12x" stops before the end and gives nullopt, as do
// an empty text and a number beyond int64_t.
std::optional<int64_t> ParseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which callers turn into an
// error or a default.
std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

// Reads a number, at most one space and a unit, in steps of 1000. For "2.5 MB" the unit becomes
// "mb", m is at position 1, so the factor is 1000 squared and the result 2500000. A sign is
// refused, and so is "1.2.3", whose second dot ends the number and is no unit letter.
std::optional<int64_t> ParseRate(std::string_view text) {
  size_t i = 0;
  bool digit = false, dot = false;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] == '.' && !dot))) {
    if (text[i] == '.') dot = true; else digit = true;
    ++i;
  }
  if (!digit) return std::nullopt;
  double number = std::strtod(std::string(text.substr(0, i)).c_str(), nullptr);
  if (i < text.size() && text[i] == ' ') ++i;
  std::string unit;
  for (; i < text.size(); ++i) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  double mult = 0;
  if (unit.empty() || unit == "b") {
    mult = 1;
  } else {
    static const std::string letters = "kmgtp";
    auto pos = letters.find(unit[0]);
    std::string rest = unit.substr(1);
    if (pos == std::string::npos || !(rest.empty() || rest == "b" || rest == "ib")) return std::nullopt;
    mult = std::pow(1000.0, static_cast<double>(pos + 1));
  }
  double v = number * mult;
  // Casting a double beyond the int64_t range, which ends near 9.22e18, is undefined, so larger
  // values stop here, including a digit string so long that it became infinity. The cast below
  // cuts off a fraction: "1.5" gives 1.
  if (!(v < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Parses the value by the setting's type and calls the matching setter; when parsing fails the
// record stays untouched. Member pointers do not convert, so a setting added here needs a setter
// that takes exactly int64_t or bool. Names without a branch, such as scaninterval, end in the
// last error.
Error ApplySetting(settings::UserSettings& u, const std::string& setting, const std::string& value) {
  auto rate = [&](void (settings::UserSettings::*set)(int64_t)) -> Error {
    auto r = ParseRate(value);
    if (!r) return errors::Errorf("{} takes a rate such as 512k, 2m or 0, not \"{}\"", setting, value);
    (u.*set)(*r);
    return Error();
  };
  auto whole = [&](void (settings::UserSettings::*set)(int64_t)) -> Error {
    auto r = ParseInt(value);
    if (!r) return errors::Errorf("{} takes a whole number, not \"{}\"", setting, value);
    (u.*set)(*r);
    return Error();
  };
  auto flag = [&](void (settings::UserSettings::*set)(bool)) -> Error {
    auto r = ParseBool(value);
    if (!r) return errors::Errorf("{} takes true or false, not \"{}\"", setting, value);
    (u.*set)(*r);
    return Error();
  };
  if (setting == "downloadrate") return rate(&settings::UserSettings::set_downloadrate);
  if (setting == "uploadrate") return rate(&settings::UserSettings::set_uploadrate);
  if (setting == "checksumreadrate") return rate(&settings::UserSettings::set_checksumrate);
  if (setting == "maxdownloads") return whole(&settings::UserSettings::set_maxdownloads);
  if (setting == "maxuploads") return whole(&settings::UserSettings::set_maxuploads);
  if (setting == "slowmode") return whole(&settings::UserSettings::set_slowmomode);
  if (setting == "logscanignores") return flag(&settings::UserSettings::set_logignores);
  if (setting == "logtransfers") return flag(&settings::UserSettings::set_logtransfers);
  if (setting == "photosmonthastext") return flag(&settings::UserSettings::set_photosmonthastext);
  if (setting == "ignorehiddenfiles") return flag(&settings::UserSettings::set_ignorehiddenfiles);
  if (setting == "backuppaused") return flag(&settings::UserSettings::set_backuppaused);
  if (setting == "syncpaused") return flag(&settings::UserSettings::set_syncpaused);
  return errors::Errorf("{} cannot be changed here", setting);
}

// The settings object belongs to the caller. It has to be filled before this call, since setRows
// reads it at once, and has to outlive the model, which later overwrites it.
settings_model::settings_model(Client& client, settings::Settings* settings)
    : list(modularlist::New({}, modularlist::NewDefaultDelegate(), 30, 33)), client_(&client), settings_(settings) {
  list.SetShowHelp(false);
  list.SetFilteringEnabled(false);
  list.SetShowFilter(false);
  list.Title = "Settings";
  setRows();
}

void settings_model::setRows() {
  int at = list.Index();
  list.SetItems(Rows(settings_->user()));
  list.Select(at);
}

// Daemon calls are returned as commands that report back with settingsLoadedMsg; loading_ is set
// when one starts and cleared when a result arrives. Messages not handled here go to the list.
Cmd settings_model::Update(const Msg& msg) {
  if (auto* u = As<Settings_update>(msg)) {
    loading_ = true;
    // The daemon's record as it is now, so that what another client changed since is kept.
    return [client = client_, s = *u] {
      auto cur = client->Settings();
      // A failed read is passed on as the apply error too, and nothing is written.
      if (!cur) return Msg(settingsLoadedMsg{cur, cur.error(), s.setting});
      settings::Settings next = *cur;
      Error err = ApplySetting(*next.mutable_user(), s.setting, s.value);
      if (!err) err = client->SetSettings(next);
      // Settings are read again after the attempt, so the rows show what the daemon holds even
      // when the change was refused.
      return Msg(settingsLoadedMsg{client->Settings(), err, s.setting});
    };
  }
  if (auto* l = As<settingsLoadedMsg>(msg)) {
    loading_ = false;
    Cmd note;
    if (l->applyErr) note = Notify(fmt::format("Could not change {}: {}", l->setting, l->applyErr.Message()));
    if (l->settings) {
      *settings_ = *l->settings;
      setRows();
    } else if (!l->applyErr) {
      // Reached only without an apply error, so one failure gives one note; the old rows stay.
      note = Notify("Could not read the settings: " + l->settings.error().Message());
    }
    return note;
  }
  if (As<updateMsg>(msg)) {
    // The call under way will bring settings back, so no second read is started.
    if (loading_) return {};
    loading_ = true;
    return [client = client_] { return Msg(settingsLoadedMsg{client->Settings(), Error(), ""}); };
  }
  auto* k = As<KeyMsg>(msg);
  if (k && k->name == "q") return Quit();
  if (k && (k->name == "esc" || k->name == "backspace")) return Deliver(stateMsg{false});
  if (k && k->name == "enter") {
    auto sel = list.SelectedItem();
    if (!sel) return {};
    promptmenu::Prompt_message p;
    p.Title = sel->Title();
    p.Sender = "settings";
    switch (sel->InputType()) {
      case YesNoKind:
        p.Body = sel->HelpText();
        p.Value = ParseBool(sel->Value()).value_or(false);
        p.Type = promptmenu::YesNo;
        break;
      case IntKind:
      case RateKind:
        p.Body = sel->HelpText();
        // ParseInt is enough for rates as well, because Rows writes them as plain digits without a
        // unit.
        p.Value = ParseInt(sel->Value()).value_or(int64_t{0});
        p.Type = promptmenu::Text;
        break;
      // DurationKind lands here: its prompt shows the current value for information, in line with
      // ApplySetting, which has no branch for a duration.
      default:
        p.Body = sel->Description();
        p.Type = promptmenu::Information;
    }
    return Deliver(std::move(p));
  }
  return list.Update(msg);
}

}  // namespace qorsa::custom_tui
