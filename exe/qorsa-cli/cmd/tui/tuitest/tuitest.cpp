// A test-only program that hosts one terminal UI component in the real loop, so tests can drive it
// in tmux before the application exists. The first word picks the component:
//
//   loop                 sizes, keys and colours; "q" quits, "x" quits with code 3
//   list                 the filterable list; enter prints the chosen title after the screen ends
//   prompt               a text prompt box; its answer is printed after the screen ends
//   picker FOLDER        the local folder picker; enter on a file prints its path
//   browser PORT FOLDER  the remote folder browser on the daemon at PORT from FOLDER; enter on a
//                        file prints it
//   selective PORT       the selective-sync picker on the daemon at PORT
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "exe/qorsa-cli/cmd/dial.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/ModularList/modularlist.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/flexiblePicker/flexiblepicker.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/promptMenu/promptmenu.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/selectiveSync/selectivesync.h"
#include "exe/qorsa-cli/cmd/tui/remote_file_tui/remote_file_tui.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/program.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::tuitest {
namespace {

using namespace toolkit;

// What every host shows: the component's view and a status line.
class Host : public Model {
 public:
  // Set by a component's host before it quits and printed by Main once the loop has ended; left
  // empty, nothing is printed.
  std::string result;
  // The exit status after a normal end of the loop.
  int code = 0;
  // Both stay 0 until the first WindowSizeMsg arrives.
  int width = 0, height = 0;
};

// Shows what the loop delivers: the last window size and the names of all keys received so far, so
// a test can read both off the screen.
class LoopHost : public Host {
 public:
  Cmd Init() override { return SetWindowTitle("Qorsa-TUI"); }
  Cmd Update(const Msg& m) override {
    if (auto* w = As<WindowSizeMsg>(m)) width = w->Width, height = w->Height;
    if (auto* k = As<KeyMsg>(m)) {
      // Recorded before the quit checks, so "q" and "x" are added to the list too.
      keys += "[" + k->name + "]";
      if (k->name == "q") return Quit();
      if (k->name == "x") {
        // Differs from the 1 and 2 that Main returns for its own failures, so a test can tell that
        // the host's code came through.
        code = 3;
        return Quit();
      }
    }
    return {};
  }
  std::string View() override {
    Style box;
    box.SetBorder(RoundedBorder()).BorderForeground(Color::Adaptive("#874BFD", "#7D56F4")).Padding(0, 2);
    // Rendered on its own and then placed inside the box. Together with the two-cell characters
    // after it, this makes the right border depend on display width rather than byte count.
    std::string red = Style().Foreground("#FF3333").Render("red");
    return box.Render("size " + std::to_string(width) + "x" + std::to_string(height) + "\nkeys " + keys + "\n" + red +
                      " 日本 wide") + "\nbottom line";
  }
  std::string keys;
};

// The title is also the filter value, so typed filter text is matched against what the list shows
// as the title.
struct Fruit : modularlist::Item {
  std::string t;
  explicit Fruit(std::string s) : t(std::move(s)) {}
  std::string Description() const override { return "a fruit called " + t; }
  std::string FilterValue() const override { return t; }
  std::string HelpText() const override { return ""; }
  int InputType() const override { return 0; }
  std::string Title() const override { return t; }
  std::string Value() const override { return ""; }
};

class ListHost : public Host {
 public:
  ListHost() {
    std::vector<modularlist::ItemPtr> items;
    for (const char* f : {"apple", "apricot", "banana", "blueberry", "cherry", "date", "fig", "grape", "kiwi", "lemon",
                          "mango", "melon", "orange", "peach", "pear", "plum"})
      items.push_back(std::make_shared<Fruit>(f));
    // A starting size only; the first WindowSizeMsg replaces it.
    list = modularlist::New(items, modularlist::NewDefaultDelegate(), 40, 20);
    list.Title = "Fruits";
  }
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& m) override {
    // Keeps one row free below the list: a window of 80x24 gives it 80x23. The message still goes
    // on to the list afterwards.
    if (auto* w = As<WindowSizeMsg>(m)) list.SetSize(w->Width, w->Height - 1);
    // While a filter is being typed, enter belongs to the list and falls through to its Update.
    // Otherwise it ends the program, and if no item is selected the result stays empty.
    if (auto* k = As<KeyMsg>(m); k && k->name == "enter" && !list.SettingFilter()) {
      if (auto it = list.SelectedItem()) result = it->Title();
      return Quit();
    }
    return list.Update(m);
  }
  std::string View() override { return list.View(); }
  modularlist::Model list;
};

class PromptHost : public Host {
 public:
  // The base class fields are constructed before box, so the addresses passed here refer to fields
  // already set to 0. The order is height, then width.
  PromptHost() : box(promptmenu::DefaultPromptModel(&height, &width)) {
    promptmenu::Prompt_message p;
    p.Title = "UploadRate";
    p.Body = "Type a rate and press enter";
    p.Value = 5;
    p.Type = promptmenu::Text;
    p.Sender = "settings";
    // The prompt is opened with a message sent from the constructor, so it is set up before the
    // loop starts.
    box.Update(p);
  }
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& m) override {
    // The new size is stored first, because the box was given the addresses of these fields and
    // receives the same message below.
    if (auto* w = As<WindowSizeMsg>(m)) width = w->Width, height = w->Height;
    // The answer is caught here and not passed back to the box. Receiver "r" with Actions "a" and
    // "b" gives "r:a=b"; fewer than two actions would make at() throw.
    if (auto* a = As<promptmenu::Prompt_action>(m)) {
      result = a->Receiver + ":" + a->Actions.at(0) + "=" + a->Actions.at(1);
      return Quit();
    }
    // Closing the prompt without an answer quits with an empty result.
    if (As<promptmenu::PromptDeactivate>(m)) return Quit();
    return box.Update(m);
  }
  std::string View() override { return box.View(); }
  promptmenu::Model box;
};

class PickerHost : public Host {
 public:
  explicit PickerHost(flexiblepicker::Model m) : picker(std::move(m)) {}
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& m) override {
    // Taken before the picker sees them, so these keys end the program whatever the picker would
    // do with them.
    if (auto* k = As<KeyMsg>(m); k && (k->name == "q" || k->name == "ctrl+c")) return Quit();
    // The entry chosen is the one under the cursor before the key moves anything.
    if (auto* k = As<KeyMsg>(m); k && k->name == "enter") {
      // Enter on a folder, or with no entry under the cursor, falls through to the picker's own
      // handling.
      if (const auto* e = picker.CursorEntry(); e && !e->IsDir) {
        result = e->Path;
        return Quit();
      }
    }
    return picker.Update(m);
  }
  std::string View() override { return "Folder: " + picker.CurrentDirectory + "\n" + picker.View(); }
  flexiblepicker::Model picker;
};

class BrowserHost : public Host {
 public:
  explicit BrowserHost(remote_file_tui::Model m) : browser(std::move(m)) {}
  Cmd Init() override { return browser.Init(); }
  Cmd Update(const Msg& m) override {
    if (auto* k = As<KeyMsg>(m); k && (k->name == "q" || k->name == "ctrl+c")) return Quit();
    // Unlike in PickerHost, the browser handles the message first and is then asked whether it
    // chose a file. When it did, its command c is dropped in favour of quitting.
    Cmd c = browser.Update(m);
    if (auto [chosen, path] = browser.DidSelectFile(m); chosen) {
      result = path;
      return Quit();
    }
    return c;
  }
  std::string View() override {
    std::string err = browser.LastError() ? "\nerror: " + browser.LastError().Message() : "";
    return "Remote: " + browser.CurrentDirectory + "\n" + browser.View() + err;
  }
  remote_file_tui::Model browser;
};

// Forwards everything and adds no quit key, so ending the program is left to the picker or a
// signal. It sets neither result nor code, so a normal end prints nothing and returns 0.
class SelectiveHost : public Host {
 public:
  explicit SelectiveHost(selectivesync::Model m) : picker(std::move(m)) {}
  Cmd Init() override { return picker.Init(); }
  Cmd Update(const Msg& m) override { return picker.Update(m); }
  std::string View() override { return picker.View(); }
  selectivesync::Model picker;
};

// Connects to the daemon on the loopback interface. A failure ends the process with status 2
// instead of returning, so callers get a client without checking. Main calls it before the Program
// exists, so error text is not mixed with the drawn screen.
std::unique_ptr<qorsadclient::Cli> Dial(const std::string& port) {
  auto opts = cmd::DefaultDialOptions(fsenv::Default(), "");
  if (!opts) {
    std::cerr << opts.error().Message() << "\n";
    std::exit(2);
  }
  // The token is optional: if it can't be read, the options stay as DefaultDialOptions made them.
  if (auto token = cmd::ReadApiToken(fsenv::Default())) opts->apiToken = *token;
  auto cli = qorsadclient::Cli::NewCli("127.0.0.1:" + port, "tuitest", *opts);
  if (!cli) {
    std::cerr << cli.error().Message() << "\n";
    std::exit(2);
  }
  return std::move(*cli);
}

// Exit status: the host's code after a normal end, 1 when the loop fails, 2 for bad usage or
// failed setup, and 128 plus the signal number after a signal.
int Main(int argc, char** argv) {
  // Missing arguments become empty strings, so a call without a mode ends in the usage branch.
  std::string mode = argc > 1 ? argv[1] : "";
  std::string arg = argc > 2 ? argv[2] : "";
  // Set before a host is built, so that nothing is rendered with an earlier profile.
  DefaultRenderer().profile = ProfileFromEnvironment(std::getenv("TERM"), std::getenv("COLORTERM"), std::getenv("NO_COLOR"));
  // Declared before host so that it is destroyed after it: the browser and selective components
  // are built from listers and clients made from *cli.
  std::unique_ptr<qorsadclient::Cli> cli;
  std::unique_ptr<Host> host;
  ProgramOptions opts;
  if (mode == "loop") {
    host = std::make_unique<LoopHost>();
    opts.themeBackground = true;
  } else if (mode == "list") {
    host = std::make_unique<ListHost>();
  } else if (mode == "prompt") {
    host = std::make_unique<PromptHost>();
  } else if (mode == "picker") {
    auto m = flexiblepicker::NewLocalListModelAt(fsenv::Default(), arg);
    if (!m) {
      std::cerr << m.error().Message() << "\n";
      return 2;
    }
    // The folder is read while m still owns the model; the next line moves it into the host.
    m->ReadLocalDirInitial(arg, false);
    host = std::make_unique<PickerHost>(std::move(*m));
  } else if (mode == "browser") {
    cli = Dial(arg);
    auto b = remote_file_tui::New(flexiblepicker::ListerFor(*cli));
    b.CurrentDirectory = argc > 3 ? argv[3] : "/";
    host = std::make_unique<BrowserHost>(std::move(b));
  } else if (mode == "selective") {
    cli = Dial(arg);
    // Collects what the picker prints while it is being built, so that it can be written out and
    // flushed before the program starts drawing. An error is reported as well, and the host is
    // still created.
    std::ostringstream printed;
    auto [m, err] = selectivesync::NewSelectiveSyncPicker(selectivesync::SelectiveClientFor(*cli),
                                                          flexiblepicker::ListerFor(*cli), printed);
    std::cout << printed.str() << std::flush;
    if (err) std::cerr << err.Message() << "\n";
    host = std::make_unique<SelectiveHost>(std::move(m));
  } else {
    std::cerr << "usage: qorsa-tui-test loop|list|prompt|picker FOLDER|browser PORT FOLDER|selective PORT\n";
    return 2;
  }
  Program program(*host, opts);
  auto r = program.Run();
  if (!r) {
    std::cerr << "Error: " << r.error().Message() << "\n";
    return 1;
  }
  // Tested before the result, so a run ended by a signal prints no choice. Signal 15 gives status
  // 143.
  if (r->signal) {
    std::cerr << "ended by signal " << r->signal << "\n";
    return 128 + r->signal;
  }
  if (!host->result.empty()) std::cout << "chosen: " << host->result << "\n";
  return host->code;
}

}  // namespace
}  // namespace qorsa::tuitest

int main(int argc, char** argv) { return qorsa::tuitest::Main(argc, argv); }
