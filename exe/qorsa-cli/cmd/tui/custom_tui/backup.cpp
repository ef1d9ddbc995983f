/*
 * Draws the Backup tab and handles its keys: adding a folder through a file picker, removing one
 * through a list, and showing the state of each backed-up folder. Update and View do not call the
 * daemon themselves. A choice closes the picker or list and returns a command, whose call ends in
 * a backupDoneMsg that comes back to Update and leads to a status refresh, with a notification if
 * it failed. The text helpers for paths, times and backup states are here too.
 */
#include <time.h>

#include <fmt/format.h>

#include "exe/qorsa-cli/cmd/tui/custom_tui/screens.h"
#include "pkg/measure/measure.h"

namespace qorsa::custom_tui {

using namespace toolkit;

Cmd Deliver(Msg msg) { return toolkit::Ready(std::move(msg)); }

// Only builds the command; the notification appears once that command is run, so a caller that
// drops the result loses the message.
Cmd Notify(std::string text, int level) {
  return Deliver(notifications::Notification{std::move(text), level, notifications::Add});
}

namespace {

const std::string kRule(78, '-');

// The description holds the full path and FilterValue returns it. passToList sends that value to
// the daemon, so it must not be shortened for display; the short name belongs in the title.
class item : public modularlist::Item {
 public:
  item(std::string title, std::string description) : title_(std::move(title)), description_(std::move(description)) {}
  std::string Title() const override { return title_; }
  std::string Description() const override { return description_; }
  std::string FilterValue() const override { return description_; }
  std::string HelpText() const override { return ""; }
  int InputType() const override { return 0; }
  std::string Value() const override { return ""; }

 private:
  std::string title_, description_;
};

modularlist::Model RemList(std::vector<modularlist::ItemPtr> items) {
  auto l = modularlist::New(std::move(items), modularlist::NewDefaultDelegate(), 30, 15);
  l.SetShowTitle(false);
  l.SetShowStatusBar(false);
  l.SetFilteringEnabled(false);
  return l;
}

}  // namespace

// Trailing slashes are dropped first, so "/home/u/Pictures/" gives "Pictures". A text without a
// slash comes back unchanged, and "/" gives an empty string.
std::string LastPathElement(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string LocalTimeText(int64_t ms, const char* format) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit in the buffer, and the result is then an empty
  // string.
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string ShortLocalTime(int64_t ms) {
  // The day of the month without the blank or zero that strftime pads it with.
  std::string day = LocalTimeText(ms, "%d");
  // "05" becomes "5", while "10" and "20" stay whole because only the first character is looked
  // at.
  if (day.front() == '0') day.erase(0, 1);
  return LocalTimeText(ms, "%a %b ") + day + LocalTimeText(ms, " %H:%M:%S");
}

// The first matching state decides the text. A missing root, an error and a wait for the scan come
// before the file count, so these three show no "Files" line.
std::string backupString(const status::Backup& b, const settings::UserSettings& user) {
  std::string s = fmt::format("   Path      : {}\n", b.path());
  if (!b.scanningpath().empty()) s += fmt::format("   Scanning  : {} \n", b.scanningpath());
  if (!b.exists()) {
    s += "   Status    : Root cannot be found. Either it was deleted or it is not mounted \n";
  } else if (!b.errortext().empty()) {
    s += fmt::format("   Status    : {}", b.errortext());
  } else if (b.waitingforscan()) {
    s += "   Status    : Waiting for scan to start\n";
  } else {
    s += fmt::format("   Files     : {}\n", CountString(b.count()));
    // A pause hides a rate limit and a running transfer. While a scan runs and nothing is
    // uploading, no status line is added, as the "Scanning" line above already tells the state.
    if (b.paused() || user.backuppaused()) {
      s += "   Status    : Paused\n";
    } else if (b.ratelimited()) {
      s += "   Status    : Rate limit triggered\n";
    } else if (b.uploading().files() > 0) {
      s += fmt::format("   Status    : Transferring - {} files ({}) remaining \n", b.uploading().files(),
                       measure::SizeCalc(b.uploading().bytes()));
    } else if (!b.scanningpath().empty()) {
    } else if (b.errors().files() > 0) {
      s += fmt::format("   Status    : {} file(s) ({}) have not been backed up\n", b.errors().files(),
                       measure::SizeCalc(b.errors().bytes()));
    } else {
      s += fmt::format("   Status    : Up to date - {}\n", ShortLocalTime(b.lastscanstartedms()));
    }
  }
  return s;
}

// Client and settings are kept as pointers and must outlive the screen. The client must also
// outlive the commands that captured it; the settings are read at each drawing, so changes to them
// show up.
backup_model::backup_model(Client& client, flexiblepicker::Model picker, const settings::Settings* settings)
    : filepicker(std::move(picker)), remList(RemList({})), client_(&client), settings_(settings) {
  filepicker.Cursor = " >";
}

void backup_model::setRemList() {
  std::vector<modularlist::ItemPtr> items;
  // Without a status, or with a failed one, the list is simply empty. It is built when Remove is
  // opened, so a status that arrives later does not move entries under the cursor.
  if (status_ && *status_ && (*status_)->backup().has_enabled()) {
    for (const auto& b : (*status_)->backup().enabled().backups()) {
      items.push_back(std::make_shared<item>(LastPathElement(b.path()), b.path()));
    }
  }
  remList = RemList(std::move(items));
}

Cmd backup_model::passToPicker(const Msg& msg) {
  Cmd c = filepicker.Update(msg);
  // The picker has to handle the message first and is then asked whether that same message chose
  // something. The command captures the path by value, because it may run after the picker has
  // changed.
  auto [chosen, path] = filepicker.DidSelectFile(msg);
  if (chosen && !path.empty()) {
    state = false;
    return [client = client_, path] { return Msg(backupDoneMsg{"add", path, client->AddBackup(path)}); };
  }
  return c;
}

Cmd backup_model::passToList(const Msg& msg) {
  Cmd c = remList.Update(msg);
  auto* k = As<KeyMsg>(msg);
  if (!k || k->name != " ") return c;
  auto sel = remList.SelectedItem();
  // An empty list has no selected item, so space does nothing and the list stays open.
  if (!sel) return c;
  std::string path = sel->FilterValue();
  state = false;
  Cmd remove = [client = client_, path] { return Msg(backupDoneMsg{"remove", path, client->RemoveBackup(path)}); };
  return Batch({c, remove});
}

Cmd backup_model::Update(const Msg& msg) {
  // Handled before the checks on the open view, because the picker or list was already closed when
  // the command was started.
  if (auto* d = As<backupDoneMsg>(msg)) {
    if (d->err) return Batch({Notify(fmt::format("Could not {} {}: {}", d->what, d->path, d->err.Message())),
                              Deliver(refreshStatusMsg{})});
    return Deliver(refreshStatusMsg{});
  }
  const bool add = state && currentItem == 0, rem = state && currentItem == 1;
  auto* k = As<KeyMsg>(msg);
  if (!k) {
    // Messages other than keys, such as results of the picker's own commands, go to the view that
    // is open and are dropped when none is.
    if (add) return passToPicker(msg);
    if (rem) return remList.Update(msg);
    return {};
  }
  const std::string& key = k->name;
  if (key == "q") return Quit();
  if (key == "esc" || key == "backspace") {
    // Works in two steps: with a picker or list open it only closes that, and on the buttons it
    // sends stateMsg to the frame. Backspace therefore never reaches the picker.
    if (!state) return Deliver(stateMsg{false});
    state = false;
    return {};
  }
  if (add) {
    // Space takes the entry under the cursor without the picker seeing the key. Other keys go to
    // the picker, whose own selection passToPicker picks up. In an empty folder there is no entry
    // and the picker stays open.
    if (key == " ") {
      const auto* e = filepicker.CursorEntry();
      if (!e) return {};
      std::string path = e->Path;
      state = false;
      return [client = client_, path] { return Msg(backupDoneMsg{"add", path, client->AddBackup(path)}); };
    }
    return passToPicker(msg);
  }
  if (rem) return passToList(msg);
  if (key == "l" || key == "right") {
    currentItem = std::min(currentItem + 1, totalItems);
  } else if (key == "h" || key == "left") {
    currentItem = std::max(currentItem - 1, 0);
  } else if (key == "enter") {
    if (currentItem == 0) {
      state = true;
    } else if (currentItem == 1) {
      setRemList();
      state = true;
    }
  }
  return {};
}

std::string backup_model::renderFilepicker() const {
  return "\n  Current directory: " + filepicker.CurrentDirectory + "\n\n" + filepicker.View() + "\n";
}

std::string backup_model::renderRemPicker() const { return "\n \n\n" + remList.View() + "\n"; }

std::string backup_model::View() {
  std::vector<std::string> opts;
  for (size_t i = 0; i < backupItem.size(); ++i) {
    opts.push_back((static_cast<int>(i) == currentItem ? styles_.selectedItem : styles_.unselectedItem)
                       .Render(backupItem[i]));
  }
  std::string out = styles_.itemArea.Render(JoinHorizontal(Center, opts));
  if (state && currentItem == 0) return out + renderFilepicker();
  if (state && currentItem == 1) return out + renderRemPicker();
  out += "\n" + kRule + "\n";
  // The status has three forms: no answer yet, a failed answer, and a value. The outer check has
  // to come first, as the inner ones read through it.
  if (!status_) return out + " Reading backups...\n" + kRule + "\n";
  if (!*status_) return out + " error reading backups: " + status_->error().Message() + "\n" + kRule + "\n";
  const auto& st = **status_;
  if (st.backup().has_enabled()) {
    for (const auto& b : st.backup().enabled().backups()) {
      out += kRule + "\n" + backupString(b, settings_->user()) + "\n";
    }
  } else {
    out += " No folders added to backup yet\n";
  }
  return out + kRule + "\n";
}

}  // namespace qorsa::custom_tui
