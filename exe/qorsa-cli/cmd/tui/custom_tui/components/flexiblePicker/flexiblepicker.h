// The list of one folder's contents at a time, over the local file system or the remote storage
// as the daemon lists it: a window of rows with a cursor, paging, going into a folder and back
// out, and reports of the entry chosen. Window holds what the remote folder browser shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/toolkit/keys.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/program.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"
#include "pkg/errors/errors.h"

namespace qorsa::fsenv {
class Env;
}
namespace qorsa::qorsadclient {
class Cli;
}

namespace qorsa::flexiblepicker {

struct DirContent {
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;
  std::string Path;
  bool operator==(const DirContent&) const = default;
};

struct KeyMap {
  toolkit::Binding GoToTop, GoToLast, Down, Up, PageUp, PageDown, Back, Open, Select;
};
KeyMap DefaultKeyMap();

struct Styles {
  toolkit::Style Cursor, Selected, DisabledSelected, Directory, File, DisabledFile, FileSize, EmptyDirectory;
};
Styles DefaultStyles();

// A remote folder as the daemon lists it: folders and files, each in the listing's order.
struct Listing {
  std::vector<DirContent> Folders, Files;
};
using Lister = std::function<Result<Listing>(const std::string& folder)>;
// Ls of the client, without trash.
Lister ListerFor(qorsadclient::Cli& cli);
// Entries of a listing as the readers take them: folders first when wanted, then files.
std::vector<DirContent> Entries(const Listing& l, bool folders, bool files);

// A size in decimal units: 7B, 1.5kB, 14kB, 1000kB.
std::string SizeText(int64_t bytes);
// Lexical parent: the part before the last "/", "/" for "/x" and "/", "." for a bare name.
std::string ParentDir(const std::string& p);
// The joined path, lexically cleaned.
std::string JoinPath(const std::string& dir, const std::string& name);

// The cursor, the window and the rows; shared by every picker.
class Window {
 public:
  std::string Path;
  std::string CurrentDirectory;
  bool EnableNavigation = true;
  std::vector<std::string> AllowedTypes;
  flexiblepicker::KeyMap KeyMap = DefaultKeyMap();
  std::vector<DirContent> Files;
  bool ShowSize = true;
  bool DirAllowed = false;
  bool FileAllowed = true;
  int Selected = 0;
  int Min = 0, Max = 20;
  int Height = 20;
  bool AutoHeight = true;
  std::string Cursor = " >";
  flexiblepicker::Styles Styles = DefaultStyles();
  std::string MinRoot = "/";
  std::vector<std::string> SelectionList;
  bool EnableSelection = false;
  // Toggles one path in the host's selection; the command it gives (a call to the daemon, say)
  // runs apart from the loop.
  std::function<toolkit::Cmd(const std::string& path)> UpdateSelection;
  std::string SelectedSymbol, UnselectedSymbol;
  bool RenderFiles = true, RenderFolders = true;

  std::string View() const;
  std::pair<bool, std::string> DidSelectFile(const toolkit::Msg& msg) const;
  std::pair<bool, std::string> DidSelectDisabledFile(const toolkit::Msg& msg) const;
  void pushView();
  std::tuple<int, int, int> popView();
  size_t HistoryDepth() const { return stacks_->selected.size(); }
  // The entry under the cursor, or none.
  const DirContent* CursorEntry() const;

 protected:
  // GoToTop to PageUp; true when one of them acted.
  bool moveCursor(const toolkit::KeyMsg& k);
  // A window size or a moving key, handled; true when msg was one of them.
  bool moveOrResize(const toolkit::Msg& msg);
  // The folder becomes its parent, the history pops (or the window resets), MinRoot holds.
  void goBack();
  // Into the folder of the cursor entry, pushing the history.
  void enter(const DirContent& folder);
  void resize(const toolkit::WindowSizeMsg& m);
  bool allowedPath(const std::string& p) const;
  bool disabled(const DirContent& e) const;
  bool selects(const toolkit::Msg& msg) const;

 private:
  struct Stacks {
    std::vector<int> selected, min, max;
  };
  // Copies of a picker share their history.
  std::shared_ptr<Stacks> stacks_ = std::make_shared<Stacks>();
};

class Model : public Window {
 public:
  toolkit::Cmd Init() { return {}; }
  // Keys and window sizes; folders are read at once. The only command is the one of
  // UpdateSelection.
  toolkit::Cmd Update(const toolkit::Msg& msg);
  void ReadLocalDirInitial(const std::string& dir, bool showHidden);
  void ReadRemoteDirInitial(const std::string& dir, bool showHidden);

 private:
  friend Result<Model> NewLocalListModelAt(fsenv::Env& env, const std::string& home);
  friend Model NewFlexibleListModel(Lister lister);
  void read(const std::string& dir);
  void readLocalDir(const std::string& dir);
  void readRemoteDir(const std::string& dir);
  enum { Local, Remote } kind_ = Local;
  fsenv::Env* env_ = nullptr;
  Lister lister_;
};

// A local picker at the user's home folder ($HOME, else the password database); an error and a
// picker at "" when neither names one. Reads nothing.
std::pair<Model, Error> NewLocalListModel(fsenv::Env& env);
Result<Model> NewLocalListModelAt(fsenv::Env& env, const std::string& home);
// A remote picker at "/". Reads nothing.
Model NewFlexibleListModel(Lister lister);

}  // namespace qorsa::flexiblepicker
