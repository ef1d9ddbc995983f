/*
 * Drives a scrolling folder list whose rows come from the local file system or from a lister
 * callback. A message reaches Model::Update, which first offers it to the cursor and resize code
 * in Window; keys left over go back, open a folder or toggle a selection, and the folder concerned
 * is then read again into Files. Going into a folder pushes the cursor and window bounds on a
 * shared history, and going back pops them. View draws the rows from Min to Max, both inclusive,
 * and clamps them to the list, so those bounds may lie outside it. A failed read leaves the old
 * rows in place while CurrentDirectory has already moved.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/flexiblePicker/flexiblepicker.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/strings/strings.h"

namespace qorsa::flexiblepicker {

using namespace toolkit;

KeyMap DefaultKeyMap() {
  KeyMap k;
  k.GoToTop = Binding({"g"}, "g", "first");
  k.GoToLast = Binding({"G"}, "G", "last");
  k.Down = Binding({"j", "down", "ctrl+n"}, "j", "down");
  k.Up = Binding({"k", "up", "ctrl+p"}, "k", "up");
  k.PageUp = Binding({"K", "pgup"}, "pgup", "page up");
  k.PageDown = Binding({"J", "pgdown"}, "pgdown", "page down");
  k.Back = Binding({"h", "left"}, "h", "back");
  // Open and Select both match "enter"; Update tells them apart by EnableNavigation.
  k.Open = Binding({"l", "right", "enter"}, "l", "open");
  k.Select = Binding({"enter"}, "space", "select");
  return k;
}

Styles DefaultStyles() {
  Styles s;
  s.Cursor = Style().Foreground("#ff87d7").Bold();
  s.Selected = Style().Foreground("#ff87d7").Bold();
  s.DisabledSelected = Style().Foreground("247");
  s.Directory = Style().Foreground("#8C66FF");
  s.File = Style();
  s.DisabledFile = Style().Foreground("243");
  // The width of 7 matches the seven blanks View writes for a folder and the padding it builds for
  // the cursor row; change them together or the names stop lining up.
  s.FileSize = Style().Foreground("240").Width(7).Align(Right);
  s.EmptyDirectory = Style().Foreground("240").PaddingLeft(2).SetString("No Items Found.");
  return s;
}

// The returned function holds a reference to cli, so the client must outlive every picker that
// uses it. An error of the call is passed on as the listing's own error.
Lister ListerFor(qorsadclient::Cli& cli) {
  return [&cli](const std::string& folder) -> Result<Listing> {
    auto r = cli.Ls(folder, false);
    if (!r) return errors::Fail(r.error());
    Listing l;
    for (const auto& f : r->folders()) l.Folders.push_back({f.name(), f.size(), true, f.path()});
    for (const auto& f : r->files()) l.Files.push_back({f.name(), f.size(), false, f.path()});
    return l;
  };
}

std::vector<DirContent> Entries(const Listing& l, bool folders, bool files) {
  std::vector<DirContent> out;
  if (folders) out.insert(out.end(), l.Folders.begin(), l.Folders.end());
  if (files) out.insert(out.end(), l.Files.begin(), l.Files.end());
  return out;
}

std::string SizeText(int64_t bytes) {
  static const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  // Zero and negative sizes leave here too, so the logarithm below sees positive numbers only.
  if (bytes < 10) return std::to_string(bytes) + "B";
  double s = static_cast<double>(bytes);
  int e = static_cast<int>(std::floor(std::log(s) / std::log(1000.0)));
  e = std::clamp(e, 0, 6);
  double val = std::floor(s / std::pow(1000.0, e) * 10 + 0.5) / 10;
  char buf[32];
  std::snprintf(buf, sizeof buf, val < 10 ? "%.1f%s" : "%.0f%s", val, units[e]);
  return buf;
}

// Works on the text alone and never looks at the file system, so symbolic links are not resolved.
// "/a/" with "../b" becomes "/a//../b": "a" is pushed, ".." pops it and "b" remains, giving "/b".
// Two empty arguments give ".".
std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string joined = dir.empty() ? name : name.empty() ? dir : dir + "/" + name;
  bool abs = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string p = joined.substr(i, j - i);
    if (p == "..") {
      // A ".." that has nothing to cancel is dropped in an absolute path, as "/" has no parent,
      // but kept in a relative one, where "../x" still means something.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(p);
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

std::string ParentDir(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // Joining with an empty name is just a way to clean the prefix: "/a//b" is cut to "/a/" and
  // comes out as "/a".
  return JoinPath(p.substr(0, slash), "");
}

// ---- Window ----

const DirContent* Window::CursorEntry() const {
  // Selected can be -1, which is what moving to the last row of an empty list gives, so callers
  // must expect null.
  if (Selected < 0 || Selected >= static_cast<int>(Files.size())) return nullptr;
  return &Files[static_cast<size_t>(Selected)];
}

// The three stacks grow and shrink together; HistoryDepth looks at one of them and speaks for all.
void Window::pushView() {
  stacks_->selected.push_back(Selected);
  stacks_->min.push_back(Min);
  stacks_->max.push_back(Max);
}

// Needs at least one saved view, because back() on an empty vector is undefined; goBack checks
// HistoryDepth first.
std::tuple<int, int, int> Window::popView() {
  auto pop = [](std::vector<int>& v) {
    int x = v.back();
    v.pop_back();
    return x;
  };
  int s = pop(stacks_->selected), mn = pop(stacks_->min), mx = pop(stacks_->max);
  return {s, mn, mx};
}

// Changes the cursor and the window bounds but never reads a folder. Single steps shift the window
// by one row when the cursor leaves it, while page steps move both by Height and hold them at the
// ends of the list.
bool Window::moveCursor(const KeyMsg& k) {
  int len = static_cast<int>(Files.size()), H = Height;
  if (KeyMap.GoToTop.Matches(k)) {
    Selected = 0, Min = 0, Max = H - 1;
  } else if (KeyMap.GoToLast.Matches(k)) {
    // With 25 entries and a height of 10 the window becomes 15 to 24. A list shorter than the
    // window makes Min negative, which View raises to 0.
    Selected = len - 1, Min = len - H, Max = len - 1;
  } else if (KeyMap.Down.Matches(k)) {
    Selected = std::min(Selected + 1, len - 1);
    if (Max < Selected) ++Min, ++Max;
  } else if (KeyMap.Up.Matches(k)) {
    Selected = std::max(Selected - 1, 0);
    if (Selected < Min) --Min, --Max;
  } else if (KeyMap.PageDown.Matches(k)) {
    Selected = std::min(Selected + H, len - 1);
    Min += H, Max += H;
    if (Max >= len) Max = len - 1, Min = len - H - 1;
  } else if (KeyMap.PageUp.Matches(k)) {
    Selected = std::max(Selected - H, 0);
    Min -= H, Max -= H;
    if (Min < 0) Min = 0, Max = H;
  } else {
    return false;
  }
  return true;
}

bool Window::moveOrResize(const Msg& msg) {
  if (auto* w = As<WindowSizeMsg>(msg)) {
    resize(*w);
    return true;
  }
  auto* k = As<KeyMsg>(msg);
  return k && moveCursor(*k);
}

// Files still holds the old folder's rows on return; the caller has to read CurrentDirectory next.
void Window::goBack() {
  CurrentDirectory = ParentDir(CurrentDirectory);
  if (HistoryDepth() > 0) {
    std::tie(Selected, Min, Max) = popView();
  } else {
    Selected = 0, Min = 0, Max = Height - 1;
  }
  if (strings::ToLower(CurrentDirectory).find(strings::ToLower(MinRoot)) == std::string::npos)
    CurrentDirectory = MinRoot;
}

void Window::enter(const DirContent& folder) {
  CurrentDirectory = JoinPath(CurrentDirectory, folder.Name);
  // Must come before the reset below, or the row to return to would be lost.
  pushView();
  Selected = 0, Min = 0, Max = Height - 1;
}

void Window::resize(const WindowSizeMsg& m) {
  // Five lines of the terminal are left to the rest of the screen, so a terminal of 30 lines gives
  // 25 rows. Without AutoHeight the height stays as the host set it.
  if (AutoHeight) Height = m.Height - 5;
  Max = Height - 1;
}

// AllowedTypes are plain suffixes compared with regard to case, so ".jpg" does not admit "a.JPG".
// An empty list admits everything.
bool Window::allowedPath(const std::string& p) const {
  if (AllowedTypes.empty()) return true;
  return std::any_of(AllowedTypes.begin(), AllowedTypes.end(),
                     [&](const std::string& t) { return p.size() >= t.size() && p.compare(p.size() - t.size(), t.size(), t) == 0; });
}

// Affects drawing only: the cursor can still rest on a disabled row, and folders are never
// disabled.
bool Window::disabled(const DirContent& e) const {
  return !AllowedTypes.empty() && !e.IsDir && !allowedPath(e.Name);
}

// The cursor entry decides whether a file or a folder is meant, but a folder also needs a Path
// that is not empty.
bool Window::selects(const Msg& msg) const {
  auto* k = As<KeyMsg>(msg);
  const DirContent* e = CursorEntry();
  if (!k || !e || !KeyMap.Select.Matches(*k)) return false;
  return (!e->IsDir && FileAllowed) || (e->IsDir && DirAllowed && !Path.empty());
}

// Reports the Path set by the host, not the entry under the cursor, and tests the allowed types
// against that same Path. It changes nothing, so the host can pass it the message it also gives to
// Update.
std::pair<bool, std::string> Window::DidSelectFile(const Msg& msg) const {
  if (selects(msg) && allowedPath(Path)) return {true, Path};
  return {false, ""};
}

std::pair<bool, std::string> Window::DidSelectDisabledFile(const Msg& msg) const {
  if (selects(msg) && !allowedPath(Path)) return {true, Path};
  return {false, ""};
}

std::string Window::View() const {
  if (Files.empty()) return Style(Styles.EmptyDirectory).Height(Height).MaxHeight(std::max(Height, 0)).String();
  std::string out;
  for (int i = std::max(Min, 0); i <= Max && i < static_cast<int>(Files.size()); ++i) {
    const DirContent& f = Files[static_cast<size_t>(i)];
    std::string size = f.IsDir ? "" : SizeText(f.Size);
    std::string mark;
    if (EnableSelection) {
      // SelectionList holds paths without the "/sync" prefix that the entries' own paths carry, so
      // it is added for the comparison.
      bool in = std::any_of(SelectionList.begin(), SelectionList.end(),
                            [&](const std::string& s) { return f.Path == "/sync" + s; });
      mark = in ? SelectedSymbol : UnselectedSymbol;
    }
    bool off = disabled(f);
    if (i == Selected) {
      std::string text = mark;
      // The size is padded by hand here so that mark, size and name form one text drawn in a
      // single style.
      if (ShowSize) text += f.IsDir ? std::string(7, ' ') : std::string(static_cast<size_t>(std::max(0, 7 - StringWidth(size))), ' ') + size;
      text += " " + f.Name;
      const Style& c = off ? Styles.DisabledSelected : Styles.Cursor;
      const Style& t = off ? Styles.DisabledSelected : Styles.Selected;
      out += c.Render(Cursor) + t.Render(text) + "\n";
      continue;
    }
    std::string line = Styles.Cursor.Render("  ") + mark;
    if (ShowSize) line += f.IsDir ? std::string(7, ' ') : Styles.FileSize.Render(size);
    line += " ";
    line += (f.IsDir ? Styles.Directory : off ? Styles.DisabledFile : Styles.File).Render(f.Name);
    out += line + "\n";
  }
  // Fills the view up to Height lines so that whatever is drawn below does not move; 3 rows in a
  // height of 20 get 17 more line feeds.
  int feeds = static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  if (feeds < Height) out += std::string(static_cast<size_t>(Height - feeds), '\n');
  return out;
}

// ---- Model ----

std::pair<Model, Error> NewLocalListModel(fsenv::Env& env) {
  std::string home;
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  auto m = NewLocalListModelAt(env, home);
  if (m) return {std::move(*m), Error()};
  // The picker still reads through env once the host sets a folder.
  Model empty = *NewLocalListModelAt(env, "/");
  // Built at "/" because an empty home is refused, then cleared so that readLocalDir does nothing
  // until a folder is set.
  empty.CurrentDirectory = "";
  return {std::move(empty), m.error()};
}

Result<Model> NewLocalListModelAt(fsenv::Env& env, const std::string& home) {
  if (home.empty()) return errors::Fail(errors::New("cannot determine the home folder"));
  Model m;
  m.kind_ = Model::Local;
  // Only the address is kept, so env must outlive the picker and its copies.
  m.env_ = &env;
  m.CurrentDirectory = home;
  return m;
}

Model NewFlexibleListModel(Lister lister) {
  Model m;
  m.kind_ = Model::Remote;
  m.lister_ = std::move(lister);
  m.CurrentDirectory = "/";
  return m;
}

// Fills Files with sorted folders followed by sorted files. A path that is not absolute or a
// folder that cannot be read returns early and keeps the previous rows.
void Model::readLocalDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return;
  std::optional<localpath::LPath> path = localpath::NewFromAbsolute(dir);
  auto entries = env_->ReadDir(*path);
  if (!entries) return;
  std::vector<DirContent> folders, files;
  for (const auto& e : *entries) {
    // The path is put together without cleaning, so entries of "/" begin with two slashes.
    DirContent c{e.name, 0, e.IsDir(), dir + "/" + e.name};
    // Lstat does not follow links, so a link shows its own size; an entry whose details cannot be
    // read stays listed with size 0.
    if (auto info = env_->Lstat(path->Join(e.name))) c.Size = info->size;
    (c.IsDir ? folders : files).push_back(std::move(c));
  }
  // Names compare by byte, which puts "Zeta" before "alpha".
  auto byName = [](const DirContent& a, const DirContent& b) { return a.Name < b.Name; };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  folders.insert(folders.end(), files.begin(), files.end());
  Files = std::move(folders);
}

void Model::readRemoteDir(const std::string& dir) {
  if (!lister_) return;
  auto l = lister_(dir);
  if (!l) return;
  Files = Entries(*l, RenderFolders, RenderFiles);
}

void Model::read(const std::string& dir) {
  if (kind_ == Local) readLocalDir(dir);
  else readRemoteDir(dir);
  // Raises Max to at least a full window but never lowers it, so a position restored by goBack is
  // kept.
  Max = std::max(Max, Height - 1);
}

// The initial readers go past read(), so Max keeps the value it had.
void Model::ReadLocalDirInitial(const std::string& dir, bool) { readLocalDir(dir); }
void Model::ReadRemoteDirInitial(const std::string& dir, bool) { readRemoteDir(dir); }

Cmd Model::Update(const Msg& msg) {
  auto* k = As<KeyMsg>(msg);
  // Moving keys and resizes end here; the code below sees only keys that did not move the cursor.
  if (moveOrResize(msg) || !k) return {};
  if (KeyMap.Back.Matches(*k)) {
    if (!EnableNavigation) return {};
    goBack();
    read(CurrentDirectory);
    return {};
  }
  if (KeyMap.Open.Matches(*k)) {
    if (EnableNavigation) {
      const DirContent* e = CursorEntry();
      if (!e || !e->IsDir) return {};
      // A copy, because read() replaces Files and would leave e dangling.
      DirContent folder = *e;
      enter(folder);
      read(CurrentDirectory);
      return {};
    }
    // Without navigation "enter" is the Select key's.
    if (!KeyMap.Select.Matches(*k)) return {};
  }
  if (KeyMap.Select.Matches(*k) && !EnableNavigation) {
    const DirContent* e = CursorEntry();
    if (!e || !UpdateSelection) return {};
    // The toggled path is built from the current folder and the entry's name, not taken from the
    // entry's Path. The folder is read again afterwards, and the command goes back to the caller
    // to be run.
    Cmd cmd = UpdateSelection(JoinPath(CurrentDirectory, e->Name));
    read(CurrentDirectory);
    return cmd;
  }
  return {};
}

}  // namespace qorsa::flexiblepicker
