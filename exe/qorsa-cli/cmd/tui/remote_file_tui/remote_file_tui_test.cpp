#include "exe/qorsa-cli/cmd/tui/remote_file_tui/remote_file_tui.h"

#include <gtest/gtest.h>

#include <map>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::remote_file_tui {
namespace {

using namespace toolkit;
using flexiblepicker::Listing;

// A remote tree by folder; a folder not listed fails.
struct FakeRemote {
  std::map<std::string, Listing> tree;
  flexiblepicker::Lister Lister() {
    return [this](const std::string& dir) -> Result<Listing> {
      auto it = tree.find(dir);
      if (it == tree.end()) return errors::Fail(errors::New("not found: " + dir));
      return it->second;
    };
  }
};

FakeRemote Sample() {
  FakeRemote r;
  r.tree["/"] = {{{"Docs", 0, true, "/Docs"}, {"Music", 0, true, "/Music"}}, {{"a.txt", 12, false, "/a.txt"}}};
  r.tree["/Docs"] = {{}, {{"cv.pdf", 2000, false, "/Docs/cv.pdf"}}};
  return r;
}

// Runs the command and hands its messages to the browser.
void Deliver(Model& m, const Cmd& c) {
  for (auto& msg : RunCmd(c)) m.Update(msg);
}

TEST(Browser, DefaultsAndFirstListing) {
  FakeRemote r = Sample();
  Model m = New(r.Lister());
  EXPECT_EQ(m.CurrentDirectory, ".");
  EXPECT_EQ(m.Height, 0);
  m.CurrentDirectory = "/";
  Deliver(m, m.Init());
  ASSERT_EQ(m.Files.size(), 3u);
  // Height 0: only the entry at index 0 and no filling line feeds.
  EXPECT_EQ(Strip(m.View()), "->        Docs\n");
  m.Update(WindowSizeMsg{80, 20});
  EXPECT_EQ(m.Height, 15);
  EXPECT_EQ(Height(m.View()), 16);
}

TEST(Browser, OpenRecordsAllowedEntriesAndBackKeys) {
  FakeRemote r = Sample();
  Model m = New(r.Lister());
  m.CurrentDirectory = "/";
  m.Height = 10;
  Deliver(m, m.Init());
  m.Update(Key("G"));  // a.txt
  EXPECT_FALSE(m.Update(Key("enter")));
  EXPECT_EQ(m.Path, "/a.txt");
  EXPECT_EQ(m.DidSelectFile(Key("enter")), (std::pair<bool, std::string>{true, "/a.txt"}));
  m.Update(Key("g"));
  Cmd read = m.Update(Key("l"));
  EXPECT_EQ(m.CurrentDirectory, "/Docs");
  // Until the listing arrives the old entries show under the new name.
  EXPECT_EQ(m.Files.size(), 3u);
  Deliver(m, read);
  ASSERT_EQ(m.Files.size(), 1u);
  for (const char* back : {"esc", "backspace"}) {
    Deliver(m, m.Update(Key(back)));
    EXPECT_EQ(m.CurrentDirectory, "/") << back;
    Deliver(m, m.Update(Key("l")));
  }
}

TEST(Browser, StaleAndFailedListingsLeaveTheEntries) {
  FakeRemote r = Sample();
  Model m = New(r.Lister());
  m.CurrentDirectory = "/";
  m.Height = 10;
  Deliver(m, m.Init());
  Cmd intoDocs = m.Update(Key("l"));
  Cmd back = m.Update(Key("h"));
  Deliver(m, back);
  Deliver(m, intoDocs);  // the listing of a folder left meanwhile
  EXPECT_EQ(m.CurrentDirectory, "/");
  EXPECT_EQ(m.Files.size(), 3u);
  m.Update(Key("j"));
  Cmd music = m.Update(Key("l"));  // /Music is not in the fake: the listing fails
  Deliver(m, music);
  EXPECT_EQ(m.Files.size(), 3u);
  EXPECT_TRUE(m.LastError());
}

TEST(Browser, SelectionTogglesFromOpenAndSelect) {
  FakeRemote r = Sample();
  std::vector<std::string> toggled;
  Model m = New(r.Lister());
  m.CurrentDirectory = "/";
  m.Height = 10;
  m.DirAllowed = false;
  m.EnableSelection = true;
  m.UpdateSelection = [&](const std::string& p) {
    toggled.push_back(p);
    return Cmd();
  };
  Deliver(m, m.Init());
  // enter on a folder toggles it and stays; l enters.
  Deliver(m, m.Update(Key("enter")));
  EXPECT_EQ(m.CurrentDirectory, "/");
  EXPECT_EQ(toggled, (std::vector<std::string>{"/Docs"}));
  Deliver(m, m.Update(Key("l")));
  EXPECT_EQ(m.CurrentDirectory, "/Docs");
  // Without navigation Select toggles files too.
  m.EnableNavigation = false;
  Deliver(m, m.Update(Key("enter")));
  EXPECT_EQ(toggled.back(), "/Docs/cv.pdf");
}

}  // namespace
}  // namespace qorsa::remote_file_tui
