/*
 * Tests the folder picker against an in-memory daemon list whose calls can be made to fail.
 * Commands run synchronously through Deliver, which feeds their messages back into the model, so
 * each test sees the state after the round trip. Checks cover the rendered rows as well as the
 * lists stored.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/selectiveSync/selectivesync.h"

#include <gtest/gtest.h>

#include <sstream>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::selectivesync {
namespace {

using namespace toolkit;
using flexiblepicker::DirContent;
using flexiblepicker::Listing;

// The daemon's list, with switches to make its calls fail.
struct FakeDaemon {
  std::vector<std::string> list;
  bool failGet = false, failSet = false;
  // Gets one entry for each successful Set, so an empty vector proves that nothing was written.
  std::vector<std::vector<std::string>> stored;
  // The lambdas capture this, so the fake must outlive the model; the flags and the list are read
  // at each call, which lets a test change them midway.
  SelectiveClient Client() {
    return {[this]() -> Result<std::vector<std::string>> {
              if (failGet) return errors::Fail(errors::New("syncapp: not setup"));
              return list;
            },
            [this](const std::vector<std::string>& l) -> Error {
              if (failSet) return errors::New("cannot save");
              stored.push_back(l);
              list = l;
              return Error();
            }};
  }
};

// Adds a file to "/Sync" beside the folders, to show that the picker leaves files out; other
// directories list as empty.
flexiblepicker::Lister SyncFolders(std::vector<std::string> names) {
  return [names](const std::string& dir) -> Result<Listing> {
    Listing l;
    if (dir != "/Sync") return l;
    for (const auto& n : names) l.Folders.push_back({n, 0, true, "/sync/" + n});
    l.Files.push_back({"file.txt", 5, false, "/sync/file.txt"});
    return l;
  };
}

// Commands returned by these inner Updates are dropped, so only one round is delivered.
void Deliver(Model& m, const Cmd& c) {
  for (auto& msg : RunCmd(c)) m.Update(msg);
}

// Finds a row by its ending, as the name comes last; an empty result means that no such row is
// drawn.
std::string Row(const Model& m, const std::string& name) {
  for (auto& l : Lines(Strip(m.View())))
    if (l.size() >= name.size() && l.compare(l.size() - name.size(), name.size(), name) == 0) return l;
  return "";
}

TEST(Selective, BuildingPrintsTheList) {
  FakeDaemon d;
  d.list = {"/Photos", "/Music"};
  std::ostringstream out;
  auto [m, err] = NewSelectiveSyncPicker(d.Client(), SyncFolders({}), out);
  EXPECT_FALSE(err);
  EXPECT_EQ(out.str(), "\n  Folders currently in selective sync:\n\n\t/Photos\n\t/Music\n\n\n");
  d.list.clear();
  std::ostringstream none;
  NewSelectiveSyncPicker(d.Client(), SyncFolders({}), none);
  EXPECT_EQ(none.str(), "\n  Currently no folders in selective sync \n");
  d.failGet = true;
  std::ostringstream failed;
  auto [f, ferr] = NewSelectiveSyncPicker(d.Client(), SyncFolders({}), failed);
  EXPECT_TRUE(ferr);
  // A failed reading returns before anything is printed, so it can't be mistaken for an empty
  // list.
  EXPECT_EQ(failed.str(), "");
}

TEST(Selective, MarksAndToggles) {
  FakeDaemon d;
  d.list = {"/Photos"};
  std::ostringstream out;
  auto [m, err] = NewSelectiveSyncPicker(d.Client(), SyncFolders({"Music", "Photos"}), out);
  std::string empty = "\n  Remote directory: /Sync\n\n  No Items Found.";
  // The message takes the first of ten rows, and the nine others are padded to its width of 17
  // columns.
  for (int i = 0; i < 9; ++i) empty += "\n" + std::string(17, ' ');  // the folder's ten rows
  // Building reads the marks but not the folders; those come with Init.
  EXPECT_EQ(Strip(m.View()), empty + "\n");
  Deliver(m, m.Init());
  // Music is not in the list, so it is marked as synced; Photos is in it and gets the empty box.
  EXPECT_EQ(Row(m, "Music"), "-> [x]        Music");
  EXPECT_EQ(Row(m, "Photos"), "   [ ]        Photos");
  EXPECT_EQ(Row(m, "file.txt"), "");  // folders only
  Deliver(m, m.Update(Key(" ")));  // Music: added
  EXPECT_EQ(d.stored.back(), (std::vector<std::string>{"/Photos", "/Music"}));
  EXPECT_EQ(Row(m, "Music"), "-> [ ]        Music");
  m.Update(Key("j"));
  Deliver(m, m.Update(Key(" ")));  // Photos: removed
  // The second toggle works on {"/Photos", "/Music"} and takes out the first entry.
  EXPECT_EQ(d.stored.back(), (std::vector<std::string>{"/Music"}));
  EXPECT_EQ(Row(m, "Photos"), "-> [x]        Photos");
}

TEST(Selective, NavigationKeysDoNothingAndQuitEmptiesTheView) {
  FakeDaemon d;
  std::ostringstream out;
  auto [m, err] = NewSelectiveSyncPicker(d.Client(), SyncFolders({"A", "B"}), out);
  Deliver(m, m.Init());
  std::string before = m.View();
  // Keys bound to Back and Open; with navigation off they must leave the whole view unchanged.
  for (const char* k : {"h", "l", "enter", "left", "right", "backspace", "esc"}) {
    Deliver(m, m.Update(Key(k)));
    EXPECT_EQ(m.View(), before) << k;
    EXPECT_EQ(m.Filepicker.CurrentDirectory, "/Sync");
  }
  EXPECT_TRUE(d.stored.empty());
  auto q = RunCmd(m.Update(Key("q")));
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(As<QuitMsg>(q[0]));
  EXPECT_EQ(m.View(), "");
}

TEST(Selective, EmptySyncAreaAndTenRows) {
  FakeDaemon d;
  std::ostringstream out;
  auto [empty, e1] = NewSelectiveSyncPicker(d.Client(), SyncFolders({}), out);
  Deliver(empty, empty.Init());
  EXPECT_NE(Strip(empty.View()).find("No Items Found."), std::string::npos);
  // With no folder under the cursor there is no command, so the daemon isn't called.
  EXPECT_FALSE(empty.Update(Key(" ")));
  std::vector<std::string> names;
  for (int i = 0; i < 15; ++i) names.push_back("f" + std::to_string(10 + i));
  auto [m, e2] = NewSelectiveSyncPicker(d.Client(), SyncFolders(names), out);
  Deliver(m, m.Init());
  EXPECT_NE(Row(m, "f19"), "");
  // The names run from f10 to f24, so ten rows end at f19; the window message then makes room for
  // all fifteen.
  EXPECT_EQ(Row(m, "f20"), "");
  m.Update(WindowSizeMsg{80, 30});
  EXPECT_NE(Row(m, "f24"), "");
}

TEST(Selective, FailedReadingKeepsTheMarksAndShowsTheError) {
  FakeDaemon d;
  d.list = {"/Photos"};
  std::ostringstream out;
  auto [m, err] = NewSelectiveSyncPicker(d.Client(), SyncFolders({"Photos"}), out);
  Deliver(m, m.Init());
  d.failGet = true;
  // With Get failing, the toggle stops before Set and the reading after it fails too; the toggle's
  // message is the one shown.
  Deliver(m, m.Update(Key(" ")));
  EXPECT_EQ(Row(m, "Photos"), "-> [ ]        Photos");  // not shown as synced
  EXPECT_NE(Strip(m.View()).find("Could not change selective sync: syncapp: not setup"), std::string::npos);
  d.failGet = false;
  d.failSet = true;
  // Here Get works and only Set fails, so the marks are refreshed from an unchanged list and the
  // error stays.
  Deliver(m, m.Update(Key(" ")));
  EXPECT_EQ(Row(m, "Photos"), "-> [ ]        Photos");
  EXPECT_NE(Strip(m.View()).find("cannot save"), std::string::npos);
  d.failSet = false;
  // A successful reading without a toggle clears the error.
  Deliver(m, m.Init());
  EXPECT_EQ(m.ErrorText(), "");
}

}  // namespace
}  // namespace qorsa::selectivesync
