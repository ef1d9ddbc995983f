/*
 * Runs the full-screen terminal interface: a row of tabs under a header with account lines and
 * notifications, and a prompt that can take over the view. Update acts on the frame's own messages
 * and hands the others to a tab. Commands returned by a tab are tagged with its number, so their
 * results reach that tab even after the user has moved on. A scheduled status poll starts in Init
 * and is renewed after each answer. The state flag decides whether keys work the frame or go to
 * the selected tab. When started from the command line, a transfer's interrupt handler runs after
 * the loop has ended.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/app.h"

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"

namespace qorsa::custom_tui {

using namespace toolkit;

namespace {

const Color kHighlight = Color::Adaptive("#874BFD", "#7D56F4");
const Color kDimmed = "#7a7a7a";

// The window in View is drawn without a top edge, so the bottoms of the tabs form it. An inactive
// tab therefore closes with a line, while the active one below is left open and seems to run into
// the window.
Border InactiveTabBorder() {
  Border b = RoundedBorder();
  b.Bottom = "─";
  b.BottomLeft = "┴";
  b.BottomRight = "┴";
  return b;
}
Border ActiveTabBorder() {
  Border b = RoundedBorder();
  b.Bottom = " ";
  b.BottomLeft = "┘";
  b.BottomRight = "└";
  return b;
}

const char* const kBanner[6] = {
    "  ___                         _____      _ ",
    " / _ \\  ___  _ __ ___  __ _  |_   _|_  _(_)",
    "| (_) |/ _ \\| '__/ __|/ _` |   | | | || | |",
    " \\__, |\\___/|_|  \\__ \\\\__,_|   |_|  \\_,_|_|",
    "    |_|         |___/                      ",
    "                                            ",
};

std::string Banner() {
  std::vector<std::string> lines;
  for (const char* l : kBanner) {
    std::string s = l;
    // Brings the rows to one width, padding short ones and cutting long ones at 43. Counting bytes
    // works because the banner is plain ASCII, one column a byte.
    s.resize(43, ' ');
    lines.push_back(s);
  }
  return JoinLines(lines);
}

std::string AccountLine(const status::Status& s) {
  return fmt::format(" Account   : {} on {}", s.user().email(), s.user().brand());
}

std::string UsageLine(const status::Status& s) {
  const auto& a = s.user().accountinfo();
  // A capacity of -1 means no limit and must not be formatted as a size.
  if (a.capacity() == -1) return fmt::format(" Usage     : {} / ( Unlimited )\n", measure::SizeCalc(a.usage()));
  return fmt::format(" Usage     : {} / {} \n", measure::SizeCalc(a.usage()), measure::SizeCalc(a.capacity()));
}

// Declared ahead because TagCmd and TagMsg call each other.
Msg TagMsg(int tab, Msg m);

// Wraps a command so that the message it yields later carries the tab number. An empty command
// stays empty, since callers test for that.
Cmd TagCmd(int tab, Cmd c) {
  if (!c) return c;
  // A ready message stays ready, so that the frame acts on it before the next key.
  if (const Msg* m = toolkit::ReadyMessage(c)) return toolkit::Ready(TagMsg(tab, *m));
  // A batch is tagged part by part, so it remains a batch for the toolkit and each part's result
  // finds its way back on its own.
  if (const auto* parts = toolkit::BatchParts(c)) {
    std::vector<Cmd> tagged;
    for (const auto& p : *parts) tagged.push_back(TagCmd(tab, p));
    return toolkit::Batch(std::move(tagged));
  }
  return [tab, c = std::move(c)] { return TagMsg(tab, c()); };
}

// Quit, title and empty messages pass through untouched, as they belong to no tab. An already
// tagged message keeps its first tag instead of being wrapped twice.
Msg TagMsg(int tab, Msg m) {
  if (!m.has_value() || As<QuitMsg>(m) || As<SetWindowTitleMsg>(m) || As<screenMsg>(m)) return m;
  if (auto* b = As<BatchMsg>(m)) {
    BatchMsg out;
    for (auto& c : b->Cmds) out.Cmds.push_back(TagCmd(tab, c));
    return out;
  }
  if (auto* a = As<AfterMsg>(m)) {
    // The delay has to stay visible to the toolkit, so only the function is wrapped; what it
    // returns is tagged when it runs.
    return AfterMsg{a->Delay, [tab, fn = a->Fn] { return TagMsg(tab, fn()); }};
  }
  return screenMsg{tab, std::move(m)};
}

// The frame acts on these itself, whichever screen sent them.
bool ForFrame(const Msg& m) {
  // For example, a stateMsg sent by tab 2 arrives as screenMsg{2, stateMsg}. Update unwraps it and
  // clears the state flag itself, where tab 2 would otherwise get its own message back.
  return As<stateMsg>(m) || As<promptmenu::Prompt_message>(m) || As<notifications::Notification>(m) ||
         As<refreshStatusMsg>(m);
}

}  // namespace

Cmd ForTab(int tab, Cmd cmd) { return TagCmd(tab, std::move(cmd)); }

std::vector<Binding> keyMap::ShortHelp() const { return {Help, Quit}; }
std::vector<std::vector<Binding>> keyMap::FullHelp() const {
  return {{Up, Down, Left, Right}, {Enter, Back}, {Help, Quit, Notifications}};
}

// Update compares key names directly and doesn't read these bindings, so a key changed here has to
// be changed there as well.
keyMap DefaultKeyMap() {
  keyMap k;
  k.Up = Binding({"up", "k"}, "↑/k", "move up");
  k.Down = Binding({"down", "j"}, "↓/j", "move down");
  k.Left = Binding({"left", "h"}, "←/h", "move left");
  k.Right = Binding({"right", "l"}, "→/l", "move right");
  k.Enter = Binding({"enter"}, "enter", "enter area");
  k.Back = Binding({"esc", "backspace"}, "esc", "go back");
  k.Notifications = Binding({"n"}, "n", "open notifications");
  k.Help = Binding({"?"}, "?", "toggle help");
  k.Quit = Binding({"q", "esc", "ctrl+c"}, "q", "quit");
  return k;
}

// The prompt keeps pointers to termHeight and termWidth, and two of the screens get a pointer to
// the settings copy held here, so the model has to outlive them. Failures to read local folders or
// selective sync don't stop construction; they become notes that Init delivers, as no loop is
// running yet.
model::model(Client& client, fsenv::Env& env, settings::Settings s)
    : settings(std::move(s)),
      notificationModel(NewDefaultNotificationModel()),
      promptModel(promptmenu::DefaultPromptModel(&termHeight, &termWidth)),
      client_(&client) {
  std::vector<Cmd> notes;
  flexiblepicker::Lister lister = [c = client_](const std::string& folder) { return c->List(folder); };

  auto [picker, perr] = flexiblepicker::NewLocalListModel(env);
  // The first listing is read only if the picker found a directory to start in; an error from
  // creating it is reported, and the picker is used all the same.
  if (!picker.CurrentDirectory.empty()) picker.ReadLocalDirInitial(picker.CurrentDirectory, false);
  if (perr) notes.push_back(Notify("Local folders: " + perr.Message()));
  backupModel = std::make_unique<backup_model>(client, picker, &settings);

  selectivesync::SelectiveClient sel{[c = client_] { return c->GetSelective(); },
                                     [c = client_](const std::vector<std::string>& l) { return c->SetSelective(l); }};
  // Takes whatever the picker writes while it is set up, so that none of it lands on the terminal.
  std::ostringstream discard;
  auto [sync, serr] = selectivesync::NewSelectiveSyncPicker(sel, lister, discard);
  if (serr) notes.push_back(Notify("Could not read selective sync: " + serr.Message()));
  syncModel = std::make_unique<Syncmodel>(std::move(sync));

  // The download tab gets a picker copied from the one made for the backup tab, so both start in
  // the same directory.
  auto local = picker;
  local.CurrentDirectory = picker.CurrentDirectory;
  downloadModel_ = std::make_unique<downloadModel>(client, env, flexiblepicker::NewFlexibleListModel(lister), local);
  transferModel = std::make_unique<transfer_model>(client, env);
  settingsModel = std::make_unique<settings_model>(client, &settings);
  startNotes_ = std::move(notes);
}

// The pointer is not owned by the caller. Tabs outside 0 to 4 give null, which toScreen checks;
// View doesn't, and depends on selected staying in range.
Screen* model::screen(int tab) {
  switch (tab) {
    case 0: return backupModel.get();
    case 1: return syncModel.get();
    case 2: return downloadModel_.get();
    case 3: return transferModel.get();
    case 4: return settingsModel.get();
  }
  return nullptr;
}

// Called when the user enters a tab; the others have nothing to start at that point.
Cmd model::InitSwitch(int tab) {
  if (tab == 1) return ForTab(1, syncModel->Init());
  if (tab == 3) return ForTab(3, transferModel->Init());
  return {};
}

// Status is called when the command runs, not while it is being built. The scheduled mark travels
// with the answer and decides in handleStatus whether another poll is timed.
Cmd model::poll(bool scheduled) const {
  return [c = client_, scheduled] { return Msg(statusMsg{c->Status(), scheduled}); };
}

Cmd model::Init() {
  std::vector<Cmd> cmds = {SetWindowTitle("Qorsa-TUI"), poll(true), ForTab(3, transferModel->Load())};
  polling_ = true;
  // The constructor's notes are handed over once and then cleared.
  for (auto& n : startNotes_) cmds.push_back(n);
  startNotes_.clear();
  return Batch(std::move(cmds));
}

Cmd model::toScreen(int tab, const Msg& msg) {
  Screen* s = screen(tab);
  if (!s) return {};
  return ForTab(tab, s->Update(msg));
}

// An open prompt takes the message ahead of the selected tab.
Cmd model::forwardMsg(const Msg& msg) {
  if (promptActive) return promptModel.Update(msg);
  return toScreen(selected, msg);
}

// An error is notified again on each status that shows it, but removed once, when it has gone.
// Statuses of bad, bad, good, good give notify, notify, remove and nothing; syncErrorStatus and
// backupErrorStatus remember which step comes next.
Cmd model::handleStatus(const statusMsg& m) {
  std::vector<Cmd> cmds;
  backupModel->SetStatus(m.status);
  // The account lines are those of the first status; nothing reloads them later.
  const bool accountLinesPending = !accountLinesSet;
  accountLinesSet = true;
  if (!m.status) {
    if (accountLinesPending) {
      userInfoText = "Error getting user info";
      storageInfoText = "Error getting storage info";
    }
    // A failed status leaves both error flags as they were, so a note about a sync or backup error
    // stays until a readable status shows it has cleared.
    cmds.push_back(Notify(m.status.error().Message()));
  } else {
    const status::Status& st = *m.status;
    if (accountLinesPending) {
      userInfoText = AccountLine(st);
      storageInfoText = UsageLine(st);
    }
    const bool syncErr = st.has_sync() && (st.sync().has_unhandlederror() || st.sync().has_blockingerror());
    if (syncErr) {
      cmds.push_back(Notify("Unhandled sync error!"));
      syncErrorStatus = true;
    } else if (syncErrorStatus) {
      cmds.push_back(Deliver(notifications::Notification{"Unhandled sync error!", 2, notifications::Remove}));
      syncErrorStatus = false;
    }
    bool backupErr = false;
    if (st.backup().has_enabled()) {
      // One backup with a nonzero count of error folders is enough to raise the note.
      for (const auto& b : st.backup().enabled().backups()) backupErr = backupErr || b.errorfolderscount() != 0;
    }
    if (backupErr) {
      cmds.push_back(Notify("Unhandled backup error!"));
      backupErrorStatus = true;
    } else if (backupErrorStatus) {
      cmds.push_back(Deliver(notifications::Notification{"Unhandled backup error!", 2, notifications::Remove}));
      backupErrorStatus = false;
    }
  }
  if (m.scheduled) {
    if (selected == 2) cmds.push_back(toScreen(2, progressBarMsg{true}));
    if (selected == 4) cmds.push_back(toScreen(4, updateMsg{4}));
    // The next poll is timed from the arrival of this answer, so a slow daemon delays polling
    // instead of having requests pile up.
    cmds.push_back(Tick(kPollPeriod, [] { return Msg(pollMsg{}); }));
  }
  return Batch(std::move(cmds));
}

// Messages are tried by type and the first match returns; what is left at the end is handled as a
// key press or dropped.
Cmd model::Update(const Msg& msg) {
  if (auto* w = As<WindowSizeMsg>(msg)) {
    termWidth = w->Width;
    termHeight = w->Height;
    return {};
  }
  if (auto* s = As<screenMsg>(msg)) {
    if (ForFrame(s->msg)) return Update(s->msg);
    // Goes to the tab that asked, not the one on display: a result for tab 3 reaches it while tab
    // 0 is shown.
    return toScreen(s->tab, s->msg);
  }
  if (auto* n = As<notifications::Notification>(msg)) return notificationModel.Update(*n);
  if (As<pollMsg>(msg)) return poll(true);
  if (auto* st = As<statusMsg>(msg)) {
    if (!st->scheduled) polling_ = false;
    return handleStatus(*st);
  }
  if (As<refreshStatusMsg>(msg)) {
    if (polling_) return {};
    polling_ = true;
    return poll(false);
  }
  if (As<progressBarMsg>(msg)) return toScreen(2, msg);
  if (auto* u = As<updateMsg>(msg)) return u->value == 0 ? Update(refreshStatusMsg{}) : Cmd();
  // A tab sends this to give the keys back to the frame.
  if (As<stateMsg>(msg)) {
    state = false;
    return {};
  }
  if (auto* p = As<promptmenu::Prompt_message>(msg)) {
    promptActive = true;
    return promptModel.Update(*p);
  }
  if (auto* a = As<promptmenu::Prompt_action>(msg)) {
    // An answer is a pair, for settings the name and the new value; anything else is ignored.
    if (a->Actions.size() != 2) return {};
    if (a->Receiver == "settings") {
      // The value is tried on a copy, so a rejected one leaves the real settings untouched. An
      // accepted one goes to the settings tab, tab 4, to be carried out.
      settings::UserSettings scratch = settings.user();
      if (Error err = ApplySetting(scratch, a->Actions[0], a->Actions[1])) {
        // The box shows why and stays open; nothing is sent.
        promptModel.model.setError(err);
        return {};
      }
      promptActive = false;
      return toScreen(4, Settings_update{a->Actions[0], a->Actions[1]});
    }
    if (a->Receiver == "download") {
      promptActive = false;
      return toScreen(2, *a);
    }
    return {};
  }
  if (auto* d = As<promptmenu::PromptDeactivate>(msg)) {
    promptActive = !d->value;
    // Closing the prompt also makes the download tab give up the question it was waiting on.
    if (!promptActive) downloadModel_->CancelAsking();
    return {};
  }
  auto* k = As<KeyMsg>(msg);
  if (!k) return {};
  // Inside a tab or its prompt, keys are passed on before the frame looks at them, so typing a
  // digit or q there neither switches tabs nor quits.
  if (state) return forwardMsg(msg);
  const std::string& key = k->name;
  bool passOn = true;
  // Key 3 gives '3' - '1' = 2, the third tab. The length test keeps out longer key names that
  // merely begin with a digit.
  if (key.size() == 1 && key[0] >= '1' && key[0] <= '5') {
    selected = key[0] - '1';
  } else if (key == "l" || key == "right") {
    // Movement stops at the last tab, and at the first one below, without wrapping round; this
    // keeps selected valid for screen().
    selected = std::min(selected + 1, kTabs - 1);
  } else if (key == "h" || key == "left") {
    selected = std::max(selected - 1, 0);
  } else if (key == "?") {
    helpModel.ShowAll = !helpModel.ShowAll;
  } else if (key == "enter") {
    state = true;
    return InitSwitch(selected);
  } else if (key == "n") {
    return Deliver(notificationModel.model.NotificationPrompt(termWidth - 10, termHeight - 10));
  } else if (key == "q" || key == "ctrl+c") {
    quitting_ = true;
    return Quit();
  }
  if (passOn && promptActive) return promptModel.Update(msg);
  return {};
}

// The size check comes first, so a small terminal hides the prompt too. At the minimum width of
// 134, five tabs get (134 - 4) / 5 = 26 columns each.
std::string model::View() {
  if (termWidth < 134 || termHeight < 33) return "Please increase terminal size to view qorsa-cli";
  if (promptActive) return promptModel.View();
  const int t = (termWidth - 4) / kTabs;
  std::string info = "\n\n  Version   | 0.0.1\n\n  " + userInfoText + "\n  " + storageInfoText + "\n";
  std::string left = JoinHorizontal(Top, {Banner(), info});
  int field = std::max(termWidth - Width(left) - 8, 0);
  std::string header = JoinHorizontal(Top, {left, PlaceHorizontal(field, Right, notificationModel.View())}) + "\n";

  std::vector<std::string> tabs;
  for (int j = 0; j < kTabs; ++j) {
    const bool active = j == selected;
    Border b = active ? ActiveTabBorder() : InactiveTabBorder();
    // The outer corners of the first and last tab are swapped for straight or joining pieces, so
    // that they run into the sides of the window below.
    if (j == 0) {
      b.BottomLeft = active ? "│" : "├";
    } else if (j == kTabs - 1) {
      b.BottomRight = active ? "│" : "┤";
    }
    // The tab borders are dimmed while keys go to the tab's content, which shows the user where
    // typing will land.
    Style s = Style().SetBorder(b).BorderForeground(state ? kDimmed : kHighlight).Width(t - 2).Padding(0, 2).Align(Center);
    if (active) s.Bold();
    tabs.push_back(s.Render(options[static_cast<size_t>(j)]));
  }
  std::string top = header + JoinHorizontal(Top, tabs);
  int topLines = static_cast<int>(std::count(top.begin(), top.end(), '\n'));
  std::string content = screen(selected)->View();
  std::string window = Style()
                           .Padding(1, 2)
                           .SetBorder(NormalBorder(), false, true, true, true)
                           .BorderForeground(kHighlight)
                           .Width(Width(top) - 2)
                           .Height(std::max(termHeight - topLines - 5, 0))
                           .Render(content);
  std::string body = Style().Margin(1, 2).Render(JoinVertical(Center, {top, window}));
  return JoinVertical(Center, {body, helpModel.View(keys)});
}

namespace {

// The ended callback is called only after Run has returned without an error, when the loop no
// longer holds the terminal; if the run fails, it is skipped and the error is returned.
Error RunTuiThen(Client& client, const settings::Settings& settings, fsenv::Env& env, ProgramOptions options,
                 const std::function<void(const RunResult&)>& ended) {
  model m(client, env, settings);
  Program p(m, options);
  auto r = p.Run();
  if (!r) return r.error();
  if (ended) ended(*r);
  return Error();
}

// The interrupt handler of a transfer start, run once the loop has given the terminal back.
struct TransferInterrupt {
  // Guards the handler, which the transfer hook writes during the run and the end of the run
  // reads.
  std::mutex mu;
  std::function<void()> handler;
};

}  // namespace

Error RunTui(Client& client, const settings::Settings& settings, fsenv::Env& env, ProgramOptions options) {
  return RunTuiThen(client, settings, env, options, nullptr);
}

Error StartCustomTui(qorsadclient::Cli& cli, const settings::Settings& settings, fsenv::Env& env) {
  // A download's start would take the interrupt for itself and end the process with the
  // terminal still raw: the loop takes it instead, restores the terminal, and then the start's
  // handler ends the process as it would have.
  auto interrupt = std::make_shared<TransferInterrupt>();
  // Starts from the hooks already in place and replaces just the interrupt one.
  qorsadclient::TransferHooks hooks = cli.transferHooks();
  hooks.catchCtrlC = [interrupt](std::function<void()> handler) {
    std::lock_guard lock(interrupt->mu);
    // The first handler is kept and those of later transfers are dropped.
    if (!interrupt->handler) interrupt->handler = std::move(handler);
  };
  cli.SetTransferHooks(hooks);
  auto client = NewCliClient(cli);
  ProgramOptions o;
  o.themeBackground = true;
  // Calls that overrun their deadline hold a task until then; quit must still get through.
  o.poolThreads = 8;
  return RunTuiThen(*client, settings, env, o, [interrupt](const RunResult& r) {
    // Leaving by the quit key or by another signal doesn't run the transfer's handler.
    if (r.signal != SIGINT) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(interrupt->mu);
      // Copied under the lock but called after it is released, because the handler may end the
      // process or take its time, and a late catchCtrlC must not be blocked by it.
      handler = interrupt->handler;
    }
    if (handler) handler();
  });
}

}  // namespace qorsa::custom_tui
