/*
 * Checks the picker through its public calls: keys go to Update, and the tests then look at the
 * cursor, the window bounds, the rows and the drawn text. Local cases run on a small real folder
 * tree, with a fault-injecting environment for the read that has to fail. Remote cases replace the
 * daemon with a lambda that returns made-up listings and, where it matters, records the folders
 * asked for. Pickers start without rows, so a test that needs them makes an initial read first.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/flexiblePicker/flexiblepicker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::flexiblepicker {
namespace {

using namespace toolkit;
namespace fs = std::filesystem;

// A folder tree of its own for each test, removed by the destructor. The process id and a counter
// in the name keep parallel runs and several trees in one run apart.
struct Tree {
  Tree() {
    root = fs::temp_directory_path() / ("picker-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root / "home" / "user" / "Zeta");
    fs::create_directories(root / "home" / "user" / "alpha");
    // 1500 bytes, so that the size read back can be told from the default of 0.
    std::ofstream(root / "home" / "user" / "b.txt") << std::string(1500, 'x');
    std::ofstream(root / "home" / "user" / ".hidden") << "x";
  }
  ~Tree() { fs::remove_all(root); }
  std::string Home() const { return (root / "home" / "user").string(); }
  fs::path root;
  static inline int n = 0;
};

std::vector<std::string> Names(const Model& m) {
  std::vector<std::string> out;
  for (const auto& f : m.Files) out.push_back(f.Name);
  return out;
}

// The cases sit on the edges of the rounding: 10 is the first size past the plain-bytes branch,
// 14500 and 15500 are both halves that printf rounds to the even number, 14 and 16, and 999999
// rounds up without changing its unit.
TEST(Sizes, DecimalUnits) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {{0, "0B"}, {7, "7B"}, {10, "10B"}, {1500, "1.5kB"}, {14500, "14kB"}, {15500, "16kB"},
               {999999, "1000kB"}, {1000000, "1.0MB"}, {int64_t{5} * 1000 * 1000 * 1000 * 1000, "5.0TB"}};
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(ParentDir("/a/b"), "/a");
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("/"), "/");
  EXPECT_EQ(ParentDir("name"), ".");
  // The slash at the end of the first part and the ".." are both cleaned away.
  EXPECT_EQ(JoinPath("/a/", "../b"), "/b");
  EXPECT_EQ(JoinPath("/", "etc"), "/etc");
}

TEST(LocalPicker, ReadsFoldersFirstByByteOrderAndWalksBack) {
  Tree t;
  auto m = NewLocalListModelAt(fsenv::Default(), t.Home());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Files.empty());  // reads nothing until asked
  m->ReadLocalDirInitial(m->CurrentDirectory, false);
  // Capital letters sort before small ones and "." before letters, so this order would fail under
  // a sort that ignores case. It also shows that hidden files are listed.
  EXPECT_EQ(Names(*m), (std::vector<std::string>{"Zeta", "alpha", ".hidden", "b.txt"}));
  EXPECT_EQ(m->Files[3].Size, 1500);
  EXPECT_EQ(m->Files[3].Path, t.Home() + "/b.txt");
  // Into alpha and back: the cursor returns to the row it had.
  m->Update(Key("j"));
  m->Update(Key("enter"));
  EXPECT_EQ(m->CurrentDirectory, t.Home() + "/alpha");
  EXPECT_EQ(m->Selected, 0);
  m->Update(Key("h"));
  EXPECT_EQ(m->CurrentDirectory, t.Home());
  // Row 1 was pushed on the way in; a reset instead of a pop would give 0.
  EXPECT_EQ(m->Selected, 1);
  // Up to the root, then it stays at "/" with the cursor at the top.
  for (int i = 0; i < 10; ++i) m->Update(Key("left"));
  EXPECT_EQ(m->CurrentDirectory, "/");
  EXPECT_EQ(m->Selected, 0);
  // In "/" paths begin with two slashes.
  ASSERT_FALSE(m->Files.empty());
  EXPECT_EQ(m->Files[0].Path.rfind("//", 0), 0u);
}

// Path belongs to the host: "enter" on b.txt is reported with whatever Path holds, here first
// nothing and then a name that the cursor entry does not have.
TEST(LocalPicker, EnterOnAFileReportsTheHostsPath) {
  Tree t;
  auto m = NewLocalListModelAt(fsenv::Default(), t.Home());
  m->ReadLocalDirInitial(t.Home(), false);
  m->Selected = 3;  // b.txt
  // With navigation on, "enter" is taken by Open, which acts on folders only, so there is no
  // command and no change of folder.
  EXPECT_FALSE(m->Update(Key("enter")));
  EXPECT_EQ(m->CurrentDirectory, t.Home());
  EXPECT_EQ(m->DidSelectFile(Key("enter")), (std::pair<bool, std::string>{true, ""}));
  m->Path = "/chosen.txt";
  m->AllowedTypes = {".jpg"};
  // Both checks look at the suffix of Path, so "/chosen.txt" moves from the allowed report to the
  // disabled one once only ".jpg" is admitted.
  EXPECT_EQ(m->DidSelectFile(Key("enter")).first, false);
  EXPECT_EQ(m->DidSelectDisabledFile(Key("enter")), (std::pair<bool, std::string>{true, "/chosen.txt"}));
  // A file of another type is drawn disabled.
  EXPECT_NE(m->View().find("\x1b[38;5;247m"), std::string::npos);
}

TEST(LocalPicker, UnreadableFolderKeepsTheEntries) {
  Tree t;
  faultenv::FaultEnv env(fsenv::Default());
  auto m = NewLocalListModelAt(env, t.Home());
  m->ReadLocalDirInitial(t.Home(), false);
  auto before = m->Files;
  // Injected after the first read, so the rows to be kept are already there.
  env.Inject({faultenv::Op::ReadDir, {}, 0, EACCES});
  m->Update(Key("enter"));  // into Zeta, which cannot be read
  EXPECT_EQ(m->CurrentDirectory, t.Home() + "/Zeta");
  // The folder changes before the read, so the picker stands in Zeta and still shows its parent's
  // rows.
  EXPECT_EQ(m->Files, before);
  EXPECT_EQ(NewLocalListModelAt(env, "").error().Message(), "cannot determine the home folder");
}

// MinRoot is the home folder in capitals. The first step back lands on the home folder, which
// matches when case is ignored; the second would leave it, and CurrentDirectory becomes MinRoot
// exactly as written, capitals included.
TEST(LocalPicker, MinRootIsEnforcedWithoutRegardToCase) {
  Tree t;
  auto m = NewLocalListModelAt(fsenv::Default(), t.Home() + "/alpha");
  m->MinRoot = t.Home();
  for (char& c : m->MinRoot) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m->Update(Key("h"));
  EXPECT_EQ(m->CurrentDirectory, t.Home());  // still holds MinRoot, ignoring case
  m->Update(Key("h"));
  EXPECT_EQ(m->CurrentDirectory, m->MinRoot);
}

// Entries have paths under "/r" whatever folder is asked for, which lets a test tell an entry's
// own Path from a path joined out of the current folder.
Listing Remote(int folders, int files) {
  Listing l;
  for (int i = 0; i < folders; ++i) l.Folders.push_back({"d" + std::to_string(i), 0, true, "/r/d" + std::to_string(i)});
  for (int i = 0; i < files; ++i) l.Files.push_back({"f" + std::to_string(i), 7, false, "/r/f" + std::to_string(i)});
  return l;
}

// Follows the window over 25 entries, first at the size taken from a terminal and then at a height
// of 10, where the paging is easy to work out by hand.
TEST(RemotePicker, WindowMovesAndFills) {
  std::vector<std::string> asked;
  Model m = NewFlexibleListModel([&](const std::string& dir) -> Result<Listing> {
    asked.push_back(dir);
    return Remote(20, 5);
  });
  EXPECT_EQ(m.CurrentDirectory, "/");
  m.ReadRemoteDirInitial("/", false);
  EXPECT_EQ(m.Files.size(), 25u);
  // max stays 20 through the initial read: 21 rows.
  EXPECT_EQ(Height(m.View()), 21 + 1);
  m.Update(WindowSizeMsg{80, 30});
  // 30 lines less the 5 kept for the rest of the screen.
  EXPECT_EQ(m.Height, 25);
  EXPECT_EQ(m.Max, 24);
  m.Update(Key("g"));
  EXPECT_EQ(m.Max, 24);
  m.Height = 10;
  m.Update(Key("g"));
  m.Update(Key("pgdown"));
  m.Update(Key("pgdown"));
  m.Update(Key("pgdown"));
  // The cursor goes 0, 10, 20 and then stops at 24, the last entry.
  EXPECT_EQ(m.Selected, 24);
  EXPECT_EQ(m.Max, 24);
  m.Update(Key("pgup"));
  m.Update(Key("pgup"));
  m.Update(Key("pgup"));
  // Back up it goes 24, 14, 4 and is then held at 0.
  EXPECT_EQ(m.Selected, 0);
  EXPECT_EQ(m.Min, 0);
  EXPECT_EQ(m.Max, 10);
  m.Update(Key("G"));
  EXPECT_EQ(m.Selected, 24);
  // 25 entries less a height of 10.
  EXPECT_EQ(m.Min, 15);
  // Rows: cursor mark, size column, names; files show their size.
  std::string v = Strip(m.View());
  // The cursor mark takes two columns and the size seven, right-aligned, followed by one blank. A
  // folder has blanks in place of the size, which makes ten before d19.
  EXPECT_NE(v.find(" >     7B f4\n"), std::string::npos) << v;
  EXPECT_NE(v.find("          d19\n"), std::string::npos) << v;
  m.Update(Key("l"));  // a file: not entered
  // Still just the initial read: opening a file must not call the lister.
  EXPECT_EQ(asked.size(), 1u);
  m.Update(Key("g"));
  m.Update(Key("l"));
  EXPECT_EQ(m.CurrentDirectory, "/d0");
  EXPECT_EQ(asked.back(), "/d0");
}

TEST(RemotePicker, FoldersOnlyAndEmptyFolder) {
  Model m = NewFlexibleListModel([](const std::string&) -> Result<Listing> { return Remote(2, 3); });
  m.RenderFiles = false;
  m.ReadRemoteDirInitial("/", false);
  EXPECT_EQ(m.Files.size(), 2u);
  Model e = NewFlexibleListModel([](const std::string&) -> Result<Listing> { return Listing{}; });
  e.Height = 3;
  e.ReadRemoteDirInitial("/", false);
  // The empty text is padded to the full height, and its further lines are as wide as the first.
  EXPECT_EQ(Strip(e.View()), "  No Items Found.\n                 \n                 ");
  e.Update(Key("G"));  // an empty list moves indexes but never fails
  // The last index of an empty list is -1; the calls after this one must cope with a cursor on no
  // entry.
  EXPECT_EQ(e.Selected, -1);
  EXPECT_FALSE(e.Update(Key("enter")));
  EXPECT_FALSE(e.DidSelectFile(Key("enter")).first);
  // Three entries in a window of 20: three lines and 17 more line feeds.
  Model three = NewFlexibleListModel([](const std::string&) -> Result<Listing> { return Remote(0, 3); });
  three.ReadRemoteDirInitial("/", false);
  std::string v = three.View();
  EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 20);
}

// With navigation off, "enter" toggles and "h" does nothing. The path is joined from the current
// folder and the name, so it is "/Sync/d0" and not the entry's own "/r/d0".
TEST(RemotePicker, SelectWithoutNavigationToggles) {
  std::vector<std::string> toggled;
  Model m = NewFlexibleListModel([](const std::string&) -> Result<Listing> { return Remote(2, 0); });
  m.CurrentDirectory = "/Sync";
  m.ReadRemoteDirInitial("/Sync", false);
  m.EnableNavigation = false;
  m.UpdateSelection = [&](const std::string& p) {
    toggled.push_back(p);
    return Cmd();
  };
  m.Update(Key("enter"));
  m.Update(Key("h"));
  EXPECT_EQ(toggled, (std::vector<std::string>{"/Sync/d0"}));
  EXPECT_EQ(m.CurrentDirectory, "/Sync");
}

}  // namespace
}  // namespace qorsa::flexiblepicker
