/*
 * Browses remote storage one folder at a time. Keys change the current folder or report a
 * selection, and Update answers with a readDir command; its listing or error returns as a message
 * naming the folder, so late answers can be told apart.
 */
#include "exe/qorsa-cli/cmd/tui/remote_file_tui/remote_file_tui.h"

namespace qorsa::remote_file_tui {

using namespace toolkit;
using flexiblepicker::JoinPath;

Model New(flexiblepicker::Lister lister) {
  Model m;
  m.lister_ = std::move(lister);
  m.CurrentDirectory = ".";
  m.KeyMap.Back = Binding({"h", "backspace", "left", "esc"}, "h", "back");
  m.DirAllowed = false;
  m.FileAllowed = true;
  m.Selected = m.Min = m.Max = 0;
  m.Height = 0;
  m.Cursor = "->";
  return m;
}

// The command takes copies of the lister and the render flags, so it runs without touching the
// model.
Cmd Model::readDir(const std::string& folder) const {
  return [folder, lister = lister_, folders = RenderFolders, files = RenderFiles]() -> Msg {
    if (!lister) return errorMsg{folder, errors::New("no client")};
    auto l = lister(folder);
    if (!l) return errorMsg{folder, l.error()};
    return readDirMsg{folder, flexiblepicker::Entries(*l, folders, files)};
  };
}

Cmd Model::Update(const Msg& msg) {
  if (auto* r = As<readDirMsg>(msg)) {
    // A listing of a folder left meanwhile would show under the wrong name.
    if (r->folder != CurrentDirectory) return {};
    Files = r->entries;
    lastError_ = Error();
    Max = std::max(Max, Height - 1);
    // Keeps the cursor inside a shorter listing: 7 with five entries becomes 4, and an empty
    // folder gives 0.
    if (Selected >= static_cast<int>(Files.size())) Selected = std::max(0, static_cast<int>(Files.size()) - 1);
    return {};
  }
  if (auto* e = As<errorMsg>(msg)) {
    if (e->folder == CurrentDirectory) lastError_ = e->err;
    return {};
  }
  auto* k = As<KeyMsg>(msg);
  if (moveOrResize(msg) || !k) return {};
  if (EnableNavigation && KeyMap.Back.Matches(*k)) {
    goBack();
    return readDir(CurrentDirectory);
  }
  if (EnableNavigation && KeyMap.Open.Matches(*k)) {
    const DirContent* cur = CursorEntry();
    if (!cur) return {};
    DirContent e = *cur;
    bool allowed = (e.IsDir && DirAllowed) || (!e.IsDir && FileAllowed);
    bool select = KeyMap.Select.Matches(*k);
    if (allowed && select) Path = JoinPath(CurrentDirectory, e.Name);
    // With DirAllowed false, as New sets it, the select key on a folder reports it instead of
    // opening it, provided EnableSelection is on. Otherwise the folder is entered below.
    if (!allowed && EnableSelection && select && e.IsDir) {
      Cmd toggle = UpdateSelection ? UpdateSelection(JoinPath(CurrentDirectory, e.Name)) : Cmd();
      return Batch({toggle, readDir(CurrentDirectory)});
    }
    if (e.IsDir) {
      enter(e);
      return readDir(CurrentDirectory);
    }
    return {};
  }
  // Without navigation the select key reports the entry under the cursor, file or folder, and the
  // folder is read again.
  if (!EnableNavigation && KeyMap.Select.Matches(*k)) {
    const DirContent* e = CursorEntry();
    if (!e || !UpdateSelection) return {};
    Cmd toggle = UpdateSelection(JoinPath(CurrentDirectory, e->Name));
    return Batch({toggle, readDir(CurrentDirectory)});
  }
  return {};
}

}  // namespace qorsa::remote_file_tui
