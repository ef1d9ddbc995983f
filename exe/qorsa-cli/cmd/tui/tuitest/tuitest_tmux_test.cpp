// The terminal UI components in a real terminal: each test runs the test program in a tmux server
// of its own and reads the pane back.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "pkg/rpc/qorsad/fakedaemon/fakedaemon.h"
#include "exe/qorsa-cli/cmd/tui/tuitest/tuitmux.h"

namespace qorsa::tuitmux {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TuiTmux, LoopKeysResizeTitleColoursAndQuit) {
  REQUIRE_TMUX();
  auto s = Start({"loop"}, {"TERM=tmux-256color", "COLORTERM=truecolor"});
  ASSERT_TRUE(s);
  // The background query gets no answer here: the first frame must come anyway, at once.
  ASSERT_TRUE(s->WaitFor("size 140x40", 10s)) << s->Screen();
  EXPECT_TRUE(*s->AlternateScreen());
  // The title is not part of the pane's text, so the poll ignores the screen it is given and asks
  // tmux for the title each time.
  EXPECT_TRUE(s->WaitUntil([&](const std::string&) { return s->Title() == "Qorsa-TUI"; }, 10s)) << s->Title();
  EXPECT_NE(s->Screen().find("╭"), std::string::npos);
  // Screen(true) keeps the colour sequences in the text. A "38;2;r;g;b" sequence is a 24-bit
  // foreground colour, which the COLORTERM value above announces.
  EXPECT_NE(s->Screen(true).find("38;2;255;51;51"), std::string::npos) << s->Screen(true);
  ASSERT_FALSE(s->SendKeys({"a", "Up", "Space"}));
  // Each send is followed by a wait for its echo, so the next keys are sent once the program has
  // dealt with these.
  ASSERT_TRUE(s->WaitFor("[a][up][ ]")) << s->Screen();
  // A lone Escape is the Escape key once nothing follows it.
  ASSERT_FALSE(s->SendKeys({"Escape"}));
  ASSERT_TRUE(s->WaitFor("[ ][esc]")) << s->Screen();
  ASSERT_FALSE(s->SendKeys({"C-n", "PageDown"}));
  ASSERT_TRUE(s->WaitFor("[ctrl+n][pgdown]")) << s->Screen();
  ASSERT_FALSE(s->Resize(100, 30));
  // The program draws the size it believes it has, so this text appears only after it has noticed
  // the resize.
  ASSERT_TRUE(s->WaitFor("size 100x30")) << s->Screen();
  ASSERT_FALSE(s->SendKeys({"q"}));
  ExpectRestored(*s, 0);
}

// A dumb terminal must get neither 24-bit ("38;2;") nor palette ("38;5;") foreground colours. The
// x key ends the loop with code 3, which shows that the program's own exit code comes through, not
// just success.
TEST(TuiTmux, ExitCodeAndNoColourOnADumbTerminal) {
  REQUIRE_TMUX();
  auto s = Start({"loop"}, {"TERM=dumb"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitFor("size 140x40", 10s)) << s->Screen();
  std::string coloured = s->Screen(true);
  EXPECT_EQ(coloured.find("38;2;"), std::string::npos) << coloured;
  EXPECT_EQ(coloured.find("38;5;"), std::string::npos) << coloured;
  ASSERT_FALSE(s->SendKeys({"x"}));
  ExpectRestored(*s, 3);
}

TEST(TuiTmux, TerminatingSignalsRestoreTheTerminal) {
  REQUIRE_TMUX();
  // The signal ends the program, so each one gets a session of its own.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    auto s = Start({"loop"});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->WaitFor("size 140x40", 10s)) << s->Screen();
    auto pid = s->ProgramPid();
    ASSERT_TRUE(pid) << pid.error().Message();
    ASSERT_EQ(kill(*pid, sig), 0);
    // The exit code follows the shell's convention of 128 plus the signal number: 143 for SIGTERM,
    // 129 for SIGHUP and 130 for SIGINT.
    ExpectRestored(*s, 128 + sig);
  }
}

TEST(TuiTmux, FilterableListTypedFilterAndChoice) {
  REQUIRE_TMUX();
  // The pane is smaller than the default 140x40 so that the 16 items do not fit on one page and
  // the pagination dots appear.
  auto s = Start({"list"}, {}, 60, 24);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitFor("16 items")) << s->Screen();
  EXPECT_NE(s->Screen().find("•"), std::string::npos);  // pagination dots: more than one page
  ASSERT_FALSE(s->SendText("/apr"));
  ASSERT_TRUE(s->WaitFor("Filter: apr")) << s->Screen();
  ASSERT_TRUE(s->WaitFor("1 item")) << s->Screen();
  // The first Enter only accepts the filter: 1 item shown and 15 filtered make up the 16. The
  // second one chooses the item and ends the program.
  ASSERT_FALSE(s->SendKeys({"Enter"}));
  ASSERT_TRUE(s->WaitFor("“apr” 1 item • 15 filtered")) << s->Screen();
  ASSERT_FALSE(s->SendKeys({"Enter"}));
  ExpectRestored(*s, 0);
  // The choice is looked for after ExpectRestored has seen the drawn screen go, so it is found on
  // the normal screen, where the user can still read it.
  EXPECT_TRUE(s->WaitFor("chosen: apricot")) << s->Screen();
}

TEST(TuiTmux, PromptBoxAnswers) {
  REQUIRE_TMUX();
  auto s = Start({"prompt"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitFor("Current vaue: 5")) << s->Screen();
  ASSERT_FALSE(s->SendText("12"));
  // Waiting for the digits to show keeps Enter from being sent ahead of them.
  ASSERT_TRUE(s->WaitFor("> 12")) << s->Screen();
  ASSERT_FALSE(s->SendKeys({"Enter"}));
  ExpectRestored(*s, 0);
  EXPECT_TRUE(s->WaitFor("chosen: settings:UploadRate=12")) << s->Screen();
}

TEST(TuiTmux, LocalPickerWalksIntoAFolderAndChoosesAFile) {
  REQUIRE_TMUX();
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  fs::path dir = fs::temp_directory_path() / ("tui-picker-" + std::to_string(getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "file.txt") << "hello";
  // 1500 bytes must read as 1.5kB, so the picker's sizes count 1000 bytes to the kilobyte.
  std::ofstream(dir / "top.txt") << std::string(1500, 'x');
  auto s = Start({"picker", dir.string()});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitFor("1.5kB top.txt")) << s->Screen();
  ASSERT_FALSE(s->SendKeys({"Enter"}));  // the folder comes first
  ASSERT_TRUE(s->WaitFor("Folder: " + (dir / "sub").string())) << s->Screen();
  ASSERT_TRUE(s->WaitFor("5B file.txt")) << s->Screen();
  ASSERT_FALSE(s->SendKeys({"Enter"}));
  ExpectRestored(*s, 0);
  EXPECT_TRUE(s->WaitFor("chosen: " + (dir / "sub" / "file.txt").string())) << s->Screen();
  fs::remove_all(dir);
}

// The daemon's side of selective sync, as the fake daemon keeps it.
struct SelectiveState {
  // Guards list and fail: the daemon's handlers use them while the test reads and changes them
  // from its own thread.
  std::mutex mu;
  // The folders left out of syncing, named relative to the sync folder. A folder in this list
  // shows without a mark in the picker.
  std::vector<std::string> list{"/Photos"};
  // Makes GetSyncSelective fail; the other two handlers do not look at it.
  bool fail = false;
};

// The handlers keep a reference to st, so it must outlive the daemon that runs the script.
fakedaemon::Script SelectiveScript(SelectiveState& st) {
  fakedaemon::Script s;
  s.ListRemote = [](const api::ListRemoteRequest& req, api::ListRemoteResponse* r) {
    if (req.path() != "/Sync") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such folder");
    for (const char* n : {"Music", "Photos"}) {
      auto* f = r->add_folders();
      f->set_name(n);
      f->set_path(std::string("/sync/") + n);
    }
    return grpc::Status::OK;
  };
  s.GetSyncSelective = [&st](const api::GetSyncSelectiveRequest&, api::GetSyncSelectiveResponse* r) {
    std::lock_guard lock(st.mu);
    if (st.fail) return grpc::Status(grpc::StatusCode::UNKNOWN, "syncapp: not setup");
    for (const auto& e : st.list) r->add_selective(e);
    return grpc::Status::OK;
  };
  s.SetSyncSelective = [&st](const api::SetSyncSelectiveRequest& req, api::SetSyncSelectiveResponse*) {
    std::lock_guard lock(st.mu);
    // The request carries the complete list and replaces the old one; nothing is merged.
    st.list.assign(req.selective().begin(), req.selective().end());
    return grpc::Status::OK;
  };
  return s;
}

TEST(TuiTmux, SelectiveSyncPickerOnAFakeDaemon) {
  REQUIRE_TMUX();
  // Declared ahead of the daemon so that it is destroyed after it.
  SelectiveState st;
  fakedaemon::FakeDaemon d(SelectiveScript(st));
  auto s = Start({"selective", std::to_string(d.port())},
                 {"QORSA_API_TOKEN=t", std::string("QORSAD_TLS_CERT_FILE=") + QORSAD_CERT_FILE});
  ASSERT_TRUE(s);
  // Music is not in the list and so is marked; Photos is in it and so is not.
  ASSERT_TRUE(s->WaitFor("-> [x]        Music")) << s->Screen();
  ASSERT_TRUE(s->WaitFor("   [ ]        Photos")) << s->Screen();
  ASSERT_FALSE(s->SendKeys({"Space"}));
  ASSERT_TRUE(s->WaitFor("-> [ ]        Music")) << s->Screen();
  {
    std::lock_guard lock(st.mu);
    // The comparison covers order too: the newly unmarked folder goes behind the one already
    // there, and "/sync/Music" from the listing is stored as "/Music".
    EXPECT_EQ(st.list, (std::vector<std::string>{"/Photos", "/Music"}));
  }
  // The daemon stops answering: the marks stay and the error shows.
  {
    std::lock_guard lock(st.mu);
    st.fail = true;
  }
  ASSERT_FALSE(s->SendKeys({"j", "Space"}));
  // This text comes from GetSyncSelective alone, so seeing it proves that the picker asked for the
  // list again after the key.
  ASSERT_TRUE(s->WaitFor("syncapp: not setup")) << s->Screen();
  EXPECT_NE(s->Screen().find("-> [ ]        Photos"), std::string::npos) << s->Screen();
  ASSERT_FALSE(s->SendKeys({"q"}));
  ExpectRestored(*s, 0);
}

}  // namespace
}  // namespace qorsa::tuitmux
