// The remote folder browser in tmux against the built qorsad and the fake cloud: a backup uploaded
// through the daemon is walked folder by folder, a file of it is chosen, and the daemon going
// away meanwhile shows as an error while the browser stays in hand. Every wait polls the pane or
// the cloud against a limit.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "exe/qorsa-cli/cmd/tui/tuitest/tuitmux.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/files.h"

namespace qorsa::tuitmux {
namespace {

namespace fs = std::filesystem;

// The pane's lines, trailing blanks cut.
std::vector<std::string> Lines(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    line.erase(line.find_last_not_of(' ') + 1);
    out.push_back(line);
  }
  return out;
}

bool HasLine(const std::string& screen, const std::string& line) {
  for (const auto& l : Lines(screen)) {
    if (l == line) return true;
  }
  return false;
}

// The row the browser's cursor is on.
std::string CursorRow(const std::string& screen) {
  for (const auto& l : Lines(screen)) {
    if (l.starts_with("->")) return l;
  }
  return "";
}

bool HasError(const std::string& screen) {
  for (const auto& l : Lines(screen)) {
    if (l.starts_with("error: ")) return true;
  }
  return false;
}

class BrowserDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TMUX();
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    // The daemon refuses to back up folders under system locations such as /tmp.
    std::string tmpl = "/var/tmp/tui-browse-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    // The browser's home: the daemon's data folder holds the API token it reads.
    fs::create_directory_symlink(world_->DataDir(), work_ + "/.qorsad");
    e2e::Spit(work_ + "/Docs/top.txt", "top of the backup\n");
    e2e::Spit(work_ + "/Docs/Letters/note.txt", "dear reader\n");
    e2e::Spit(work_ + "/Docs/Letters/Old/old.txt", "long ago\n");
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << world_->DaemonLog();
    e2e::Outcome o = world_->Cli({"add", work_ + "/Docs"});
    ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
    ASSERT_TRUE(e2e::Eventually([&] { return Uploaded({"Docs/top.txt", "Docs/Letters/note.txt", "Docs/Letters/Old/old.txt"}); },
                                90s))
        << world_->DaemonLog();
  }
  void TearDown() override {
    session_.reset();
    world_.reset();
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  // Whether the cloud holds every file under the device's backup area.
  bool Uploaded(const std::vector<std::string>& files) {
    size_t found = 0;
    world_->Cloud().files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
      for (const auto& [path, e] : t) {
        if (e.Folder || e.DeletedMs != 0 || !path.starts_with("/backup/")) continue;
        for (const auto& f : files) {
          if (path.ends_with("/" + f)) ++found;
        }
      }
    });
    return found == files.size();
  }

  void StartBrowser() {
    session_ = Start({"browser", std::to_string(world_->Port()), "/"},
                     {"HOME=" + work_, std::string("QORSAD_TLS_CERT_FILE=") + QORSAD_CERT_FILE});
    ASSERT_TRUE(session_);
    ASSERT_TRUE(session_->WaitFor("Backup", 60s)) << Show();
  }
  std::string Show() { return session_ ? "\nscreen:\n" + session_->Screen() : std::string(); }
  bool Key(const std::string& k) { return !session_->SendKeys({k}); }
  bool ShowsFolder(const std::string& folder) {
    return session_->WaitUntil([&](const std::string& s) { return HasLine(s, "Remote: " + folder); });
  }

  // Moves the cursor down to the row naming the entry, going round from the top once the last
  // row is passed.
  bool CursorTo(const std::string& name) {
    for (int i = 0; i < 40; ++i) {
      std::string before = session_->Screen();
      if (CursorRow(before).ends_with(" " + name)) return true;
      if (!Key("j")) return false;
      if (session_->WaitUntil([&](const std::string& s) { return s != before; }, 3s)) continue;
      if (!Key("g")) return false;
      session_->WaitUntil([&](const std::string& s) { return s != before; }, 3s);
    }
    return false;
  }
  // From the top of the remote storage into the backup's root folder.
  void IntoBackup() {
    ASSERT_TRUE(CursorTo("Backup")) << Show();
    ASSERT_TRUE(Key("l"));
    ASSERT_TRUE(ShowsFolder("/Backup")) << Show();
    ASSERT_TRUE(session_->WaitFor(" alice-laptop")) << Show() << world_->DaemonLog();
    ASSERT_TRUE(CursorTo("alice-laptop")) << Show();
    ASSERT_TRUE(Key("Enter"));
    ASSERT_TRUE(ShowsFolder("/Backup/alice-laptop")) << Show();
    ASSERT_TRUE(session_->WaitFor(" Docs")) << Show();
    ASSERT_TRUE(CursorTo("Docs")) << Show();
    ASSERT_TRUE(Key("l"));
    ASSERT_TRUE(ShowsFolder(kDocs)) << Show();
    ASSERT_TRUE(session_->WaitFor(" top.txt")) << Show();
  }

  static constexpr const char* kDocs = "/Backup/alice-laptop/Docs";
  std::unique_ptr<e2e::World> world_;
  std::unique_ptr<tmux::Session> session_;
  std::string work_;
};

TEST_F(BrowserDaemonTest, WalksTheBackupAndChoosesAFile) {
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(IntoBackup());
  // Folders come first, each with its name; files with their size.
  std::string docs = session_->Screen();
  EXPECT_NE(docs.find("18B top.txt"), std::string::npos) << docs;
  ASSERT_TRUE(CursorTo("Letters")) << Show();
  ASSERT_TRUE(Key("Enter"));
  ASSERT_TRUE(ShowsFolder(std::string(kDocs) + "/Letters")) << Show();
  ASSERT_TRUE(session_->WaitFor("12B note.txt")) << Show();
  ASSERT_TRUE(CursorTo("Old")) << Show();
  ASSERT_TRUE(Key("l"));
  ASSERT_TRUE(ShowsFolder(std::string(kDocs) + "/Letters/Old")) << Show();
  ASSERT_TRUE(session_->WaitFor("9B old.txt")) << Show();
  // Out again, twice: the cursor is back on the folder it went into.
  ASSERT_TRUE(Key("h"));
  ASSERT_TRUE(ShowsFolder(std::string(kDocs) + "/Letters")) << Show();
  ASSERT_TRUE(session_->WaitUntil([](const std::string& s) { return CursorRow(s).ends_with(" Old"); })) << Show();
  ASSERT_TRUE(Key("BSpace"));
  ASSERT_TRUE(ShowsFolder(kDocs)) << Show();
  ASSERT_TRUE(session_->WaitUntil([](const std::string& s) { return CursorRow(s).ends_with(" Letters"); })) << Show();
  // A folder is not a choice: enter on one opens it. A file is.
  ASSERT_TRUE(CursorTo("top.txt")) << Show();
  ASSERT_TRUE(Key("Enter"));
  ExpectRestored(*session_, 0);
  EXPECT_TRUE(session_->WaitFor(std::string("chosen: ") + kDocs + "/top.txt")) << Show();
}

TEST_F(BrowserDaemonTest, DaemonGoingAwayShowsAnErrorAndBrowsingGoesOnWhenItIsBack) {
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(IntoBackup());
  ASSERT_FALSE(HasError(session_->Screen())) << Show();

  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_TRUE(CursorTo("Letters")) << Show();
  ASSERT_TRUE(Key("l"));
  ASSERT_TRUE(ShowsFolder(std::string(kDocs) + "/Letters")) << Show();
  ASSERT_TRUE(session_->WaitUntil(HasError)) << Show();

  // Still in hand: back out, move the cursor, all with the daemon gone.
  ASSERT_TRUE(Key("h"));
  ASSERT_TRUE(ShowsFolder(kDocs)) << Show();
  ASSERT_TRUE(CursorTo("top.txt")) << Show();
  EXPECT_TRUE(HasError(session_->Screen())) << Show();

  // Back again: the next listing that gets through clears the error. The browser's connection
  // waits out a growing reconnect pause, so the folder is entered again until a listing passes.
  Error err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  bool listed = false;
  for (int attempt = 0; attempt < 20 && !listed; ++attempt) {
    ASSERT_TRUE(CursorTo("Letters")) << Show();
    ASSERT_TRUE(Key("l"));
    ASSERT_TRUE(ShowsFolder(std::string(kDocs) + "/Letters")) << Show();
    listed = session_->WaitUntil(
        [](const std::string& s) { return s.find("12B note.txt") != std::string::npos && !HasError(s); }, 5s);
    if (listed) break;
    ASSERT_TRUE(Key("h"));
    ASSERT_TRUE(ShowsFolder(kDocs)) << Show();
  }
  ASSERT_TRUE(listed) << Show() << world_->DaemonLog();
  ASSERT_TRUE(Key("q"));
  ExpectRestored(*session_, 0);
}

}  // namespace
}  // namespace qorsa::tuitmux
