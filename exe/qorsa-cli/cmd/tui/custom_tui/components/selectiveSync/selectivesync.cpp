/*
 * Connects a folder picker to the daemon's selective-sync list, whose entries are paths relative
 * to "/Sync". Building the picker reads the list directly; later readings and toggles run in
 * commands that come back as a selectiveMsg, from which Update refreshes the marks and the error
 * text. A toggle therefore reaches SelectionList only after the daemon has been read again.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/selectiveSync/selectivesync.h"

#include <algorithm>

#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::selectivesync {

using namespace toolkit;

namespace {
constexpr std::string_view kRoot = "/Sync";
}

// Both functions hold a reference to cli, so it must outlive every copy of the client, including
// those inside pending commands.
SelectiveClient SelectiveClientFor(qorsadclient::Cli& cli) {
  return {[&cli] { return cli.GetSyncSelective(); },
          [&cli](const std::vector<std::string>& l) { return cli.SetSyncSelective(l); }};
}

Error updateSelection(const SelectiveClient& client, const std::string& path) {
  // Set takes the whole list, so the current one is fetched first; if that fails, nothing is
  // written.
  auto list = client.Get();
  if (!list) return list.error();
  // "/Sync" is five characters, and a path no longer than that names no folder to store.
  // "/Sync/Photos" leaves "/Photos", with its slash.
  if (path.size() <= kRoot.size()) return errors::Errorf("not a folder of the sync area: {}", path);
  std::string rel = path.substr(kRoot.size());
  auto it = std::find(list->begin(), list->end(), rel);
  if (it != list->end()) {
    list->erase(it);
  } else {
    list->push_back(rel);
  }
  return client.Set(*list);
}

std::pair<Model, Error> NewSelectiveSyncPicker(SelectiveClient client, flexiblepicker::Lister lister, std::ostream& out) {
  Model m;
  m.Filepicker = remote_file_tui::New(std::move(lister));
  auto& b = m.Filepicker;
  b.CurrentDirectory = std::string(kRoot);
  b.MinRoot = std::string(kRoot);
  b.AllowedTypes.clear();
  b.EnableNavigation = false;
  b.EnableSelection = true;
  // The marks look inverted because the list names the folders left out: a selected folder gets
  // the empty box, a synced one the x.
  b.SelectedSymbol = " [ ]";
  b.UnselectedSymbol = " [x]";
  b.Height = 10;
  b.DirAllowed = false;
  b.FileAllowed = false;
  b.RenderFiles = false;
  b.RenderFolders = true;
  b.KeyMap.Back = Binding({"h", "backspace", "left", "esc"}, "h", "back");
  b.KeyMap.Open = Binding({"l", "right", "enter", " "}, "l", "open");
  b.KeyMap.Select = Binding({" "}, "space", "select");
  b.UpdateSelection = [client](const std::string& path) -> Cmd {
    return [client, path]() -> Msg {
      // The toggle must finish before Get runs, so that the list sent back shows its effect; Get
      // also runs after a failed toggle.
      Error err = updateSelection(client, path);
      return selectiveMsg{client.Get(), err};
    };
  };
  // Moved only now, since the lambda above had to copy a client that was still filled.
  m.client_ = std::move(client);
  auto list = m.client_.Get ? m.client_.Get() : Result<std::vector<std::string>>(errors::Fail(errors::New("no client")));
  if (!list) {
    m.error_ = list.error().Message();
    return {std::move(m), list.error()};
  }
  b.SelectionList = *list;
  if (list->empty()) {
    out << "\n  Currently no folders in selective sync \n";
  } else {
    out << "\n  Folders currently in selective sync:\n\n";
    for (const auto& e : *list) out << "\t" << e << "\n";
    out << "\n\n";
  }
  return {std::move(m), Error()};
}

Cmd Model::readSelective() const {
  // Captures a copy of the client instead of this, so the command stays valid if the model is
  // moved.
  return [client = client_]() -> Msg { return selectiveMsg{client.Get(), Error()}; };
}

Cmd Model::Init() { return Batch({Filepicker.readDir(std::string(kRoot)), readSelective()}); }

Cmd Model::Update(const Msg& msg) {
  if (auto* s = As<selectiveMsg>(msg)) {
    // A failed reading keeps the marks last known: showing every folder as synced would be
    // a claim the daemon never made.
    if (s->list) Filepicker.SelectionList = *s->list;
    // When both calls fail, the toggle's error is shown, as it concerns what the user just did.
    if (s->toggleErr) {
      error_ = "Could not change selective sync: " + s->toggleErr.Message();
    } else if (!s->list) {
      error_ = "Could not read selective sync: " + s->list.error().Message();
    } else {
      error_.clear();
    }
    return {};
  }
  if (auto* k = As<KeyMsg>(msg)) {
    if (k->name == "q" || k->name == "ctrl+c") {
      quitting_ = true;
      return Quit();
    }
  }
  return Filepicker.Update(msg);
}

std::string Model::View() const {
  if (quitting_) return "";
  std::string v = "\n  Remote directory: " + Filepicker.CurrentDirectory + "\n\n" + Filepicker.View() + "\n";
  if (!error_.empty()) v += "  " + error_ + "\n";
  return v;
}

}  // namespace qorsa::selectivesync
