/*
 * Runs the terminal UI's model against an in-memory file system and a fake daemon client, with no
 * real terminal or event loop. The fixture hands keys and messages to the model, runs the commands
 * it returns, and feeds their results back until the queue is empty, so a test can check state,
 * drawn text and recorded client calls right after a key press. Fake answers have to be set before
 * the message that triggers the call, and data read at start needs a restarted UI. The remaining
 * tests call the setting parsers and the backup text formatter directly.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::custom_tui {
namespace {

using namespace toolkit;
using namespace std::chrono_literals;

// The daemon as the screens see it; every call is counted and can be made to fail.
class FakeClient : public Client {
 public:
  std::mutex mu;
  // DrawingAndKeysMakeNoDaemonCalls compares this count before and after, so a counted call made
  // inside Update or View shows up as a difference.
  int calls = 0;
  status::Status status;
  Error statusErr, addErr, removeErr, listDownloadsErr;
  settings::Settings daemonSettings;
  std::vector<settings::Settings> sent;
  std::vector<std::string> added, removed;
  std::vector<api::Transfer> downloads;
  std::vector<std::string> downloadsStarted;  // "remote => local"
  Result<DownloadStart> start = DownloadStart{"d1", 100};
  std::deque<Result<DownloadState>> states;
  int statusQueries = 0;

  Result<status::Status> Status() override {
    std::lock_guard l(mu);
    ++calls;
    if (statusErr) return errors::Fail(statusErr);
    return status;
  }
  Error AddBackup(const std::string& p) override {
    std::lock_guard l(mu);
    ++calls;
    added.push_back(p);
    return addErr;
  }
  Error RemoveBackup(const std::string& p) override {
    std::lock_guard l(mu);
    ++calls;
    removed.push_back(p);
    return removeErr;
  }
  Result<settings::Settings> Settings() override {
    std::lock_guard l(mu);
    ++calls;
    return daemonSettings;
  }
  Error SetSettings(const settings::Settings& s) override {
    std::lock_guard l(mu);
    ++calls;
    sent.push_back(s);
    // The record sent becomes the daemon's record, so a later Settings() returns it as a real
    // change would.
    daemonSettings = s;
    return Error();
  }
  Result<std::vector<api::Transfer>> ListDownloads() override {
    std::lock_guard l(mu);
    ++calls;
    if (listDownloadsErr) return errors::Fail(listDownloadsErr);
    return downloads;
  }
  Result<std::vector<api::Transfer>> ListUploads() override {
    std::lock_guard l(mu);
    ++calls;
    return std::vector<api::Transfer>{};
  }
  Result<DownloadStart> Download(const std::string& remote, const std::string& local) override {
    std::lock_guard l(mu);
    ++calls;
    downloadsStarted.push_back(remote + " => " + local);
    return start;
  }
  Result<DownloadState> DownloadStatus(const std::string&) override {
    std::lock_guard l(mu);
    ++calls;
    ++statusQueries;
    if (states.empty()) return errors::Fail(errors::New("not listed"));
    auto s = states.front();
    // The last state stays in the queue and is repeated for later queries. With two states queued,
    // the first query gets the first one and each query after that gets the second.
    if (states.size() > 1) states.pop_front();
    return s;
  }
  Result<flexiblepicker::Listing> List(const std::string& folder) override {
    std::lock_guard l(mu);
    ++calls;
    flexiblepicker::Listing l2;
    // Only the root has content, a single folder, so the remote step has /Archive under its cursor
    // and one space chooses it.
    if (folder == "/") l2.Folders.push_back({"Archive", 0, true, "/Archive"});
    return l2;
  }
  Result<std::vector<std::string>> GetSelective() override {
    std::lock_guard l(mu);
    ++calls;
    return std::vector<std::string>{};
  }
  Error SetSelective(const std::vector<std::string>&) override { return Error(); }
  int Calls() {
    std::lock_guard l(mu);
    return calls;
  }
};

class TuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the model is built; the tests expect paths under this home, such as
    // /home/u/Documents.
    setenv("HOME", "/home/u", 1);
    // An Error tests true on failure, so ASSERT_FALSE here means that the call succeeded. Parents
    // are made before their children.
    ASSERT_FALSE(env.MakeDir(localpath::FromBytes("/home"), 0755));
    ASSERT_FALSE(env.MakeDir(localpath::FromBytes("/home/u"), 0755));
    ASSERT_FALSE(env.MakeDir(localpath::FromBytes("/home/u/Documents"), 0755));
    auto* b = fake.status.mutable_backup()->mutable_enabled();
    auto* p = b->add_backups();
    p->set_path("/home/u/Pictures");
    // Without this flag backupString would report that the root cannot be found, whatever else the
    // status holds.
    p->set_exists(true);
    fake.daemonSettings.mutable_user()->set_maxuploads(3);
    m = std::make_unique<model>(fake, env, fake.daemonSettings);
    Feed(m->Init());
    // Larger than the 134 by 33 minimum, so View draws the tabs and not the size notice.
    Send(WindowSizeMsg{140, 45});
  }

  // Runs the command and feeds what it yields back in, as the loop would; the poller's next tick
  // is left out so that the chain ends.
  void Feed(Cmd c) {
    // Results are handled first in, first out: the messages that follow from one Update queue up
    // behind those already waiting.
    std::deque<Msg> q;
    for (auto& msg : RunCmd(c)) q.push_back(std::move(msg));
    // The limit of 200 messages ends a chain of commands that keeps producing new ones; what is
    // still queued then is dropped.
    for (int steps = 0; !q.empty() && steps < 200; ++steps) {
      Msg msg = std::move(q.front());
      q.pop_front();
      if (As<pollMsg>(msg) || As<SpinnerTickMsg>(msg)) continue;
      // A screen's own spinner tick arrives wrapped in a screenMsg, so it has to be looked for
      // inside the wrapper as well.
      if (auto* s = As<screenMsg>(msg); s && As<SpinnerTickMsg>(s->msg)) continue;
      // Quitting is only recorded and the message is not passed to the model, so a test can check
      // the flag and carry on.
      if (As<QuitMsg>(msg)) {
        quit = true;
        continue;
      }
      for (auto& next : RunCmd(m->Update(msg))) q.push_back(std::move(next));
    }
  }
  // The message goes straight to Update, past the filter in Feed. This is why a test can send
  // pollMsg by hand and get one poll, while the tick that follows from it is still left out.
  void Send(Msg msg) { Feed(m->Update(msg)); }
  // A new UI on the fake as it is now.
  void Restart() {
    m = std::make_unique<model>(fake, env, fake.daemonSettings);
    Feed(m->Init());
    Send(WindowSizeMsg{140, 45});
  }
  void Keys(std::initializer_list<const char*> keys) {
    for (const char* k : keys) Send(Key(k));
  }
  std::vector<std::string> Notes() {
    std::vector<std::string> out;
    for (const auto& n : m->notificationModel.model.Notifications()) out.push_back(n.Message);
    return out;
  }
  bool HasNote(const std::string& part) {
    for (const auto& n : Notes())
      if (n.find(part) != std::string::npos) return true;
    return false;
  }

  // The declaration order matters: members are destroyed in reverse, so the model goes before the
  // client it points to and the file system it was built on.
  memenv::MemEnv env;
  FakeClient fake;
  std::unique_ptr<model> m;
  bool quit = false;
};

TEST_F(TuiTest, TabBarMovesWithinTheTabsAndQuitsOnQ) {
  // Five tabs have the indexes 0 to 4: "5" selects index 4 and "l" must not go past it, just as
  // "h" and "left" must not go below 0.
  Keys({"5", "l"});
  EXPECT_EQ(m->selected, 4);
  Keys({"1", "h", "left"});
  EXPECT_EQ(m->selected, 0);
  Keys({"esc"});
  EXPECT_FALSE(quit);
  Keys({"q"});
  EXPECT_TRUE(quit);
}

TEST_F(TuiTest, SmallTerminalShowsOnlyTheSizeNotice) {
  // Each size fails in one dimension only: 133 is one column short of 134, and 32 is one row short
  // of 33.
  for (auto [w, h] : {std::pair{133, 40}, std::pair{140, 32}}) {
    Send(WindowSizeMsg{w, h});
    EXPECT_EQ(m->View(), "Please increase terminal size to view qorsa-cli");
  }
  Send(WindowSizeMsg{134, 33});
  std::string v = m->View();
  EXPECT_NE(v.find("Transfers"), std::string::npos);
  EXPECT_NE(v.find("/home/u/Pictures"), std::string::npos) << v;
}

// Drawing and keys never reach the daemon, so a daemon that hangs cannot freeze the screen.
TEST_F(TuiTest, DrawingAndKeysMakeNoDaemonCalls) {
  // Taken after SetUp, whose start commands have already called the daemon.
  int before = fake.Calls();
  for (int tab = 0; tab < kTabs; ++tab) {
    m->selected = tab;
    (void)m->View();
    Cmd c = m->Update(Key("enter"));
    (void)c;  // not run: what matters is that Update itself called nothing
    (void)m->View();
    (void)m->Update(Key("j"));
    (void)m->Update(Key("esc"));
    // Back to the tab bar, so that the next tab is entered from the same starting point.
    m->state = false;
  }
  EXPECT_EQ(fake.Calls(), before);
}

TEST_F(TuiTest, RemovingABackupRemovesAtOnceAndReportsItsError) {
  // The refusal comes back in a backupDoneMsg, which the Backup screen turns into a notification.
  // The list has closed by then, because the screen leaves it when space is pressed and not when
  // the answer arrives.
  fake.removeErr = errors::New("refused");
  Keys({"enter", "l", "enter"});  // Backup, Remove
  Keys({" "});
  EXPECT_FALSE(m->promptActive);
  ASSERT_EQ(fake.removed, std::vector<std::string>{"/home/u/Pictures"});
  EXPECT_FALSE(m->backupModel->state);
  EXPECT_TRUE(HasNote("refused")) << testing::PrintToString(Notes());
}

TEST_F(TuiTest, AddFailureBecomesANotification) {
  fake.addErr = errors::New("Warning: MountableFilesystemWarning");
  Keys({"enter", "enter"});  // Backup, Add
  Keys({" "});                // the cursor entry: Documents
  EXPECT_EQ(fake.added, std::vector<std::string>{"/home/u/Documents"});
  // The whole text would be "Could not add /home/u/Documents: Warning:
  // MountableFilesystemWarning"; only the daemon's part is checked.
  EXPECT_TRUE(HasNote("MountableFilesystemWarning"));
  EXPECT_FALSE(m->backupModel->state);
}

TEST_F(TuiTest, StatusFailureShowsInTheBackupTabAndAsANotification) {
  fake.statusErr = errors::New("daemon gone");
  // One failed answer has to reach two places: the notification list and the status the Backup tab
  // draws from.
  Send(pollMsg{});
  EXPECT_TRUE(HasNote("daemon gone"));
  EXPECT_NE(m->View().find("error reading backups"), std::string::npos);
}

TEST_F(TuiTest, SettingsRefuseInvalidTextAndApplyOneFieldToTheCurrentRecord) {
  Keys({"5", "enter"});
  Keys({"down", "down", "down", "enter"});  // maxuploads
  ASSERT_TRUE(m->promptActive);
  ASSERT_EQ(m->promptModel.model.Content().Title, "maxuploads");
  for (const char* c : {"a", "b", "c"}) Send(Key(c));
  Keys({"enter"});
  EXPECT_TRUE(m->promptActive);  // refused, and says why
  EXPECT_EQ(m->promptModel.model.Content().Title, "Error!");
  EXPECT_TRUE(fake.sent.empty());
  Keys({"esc"});

  // Another client changes a setting meanwhile; it must survive this change.
  fake.daemonSettings.mutable_user()->set_downloadrate(12345);
  // Reopens the prompt for the same field, as the cursor in the list has not moved.
  Keys({"enter"});
  Send(Key("7"));
  Keys({"enter"});
  EXPECT_FALSE(m->promptActive);
  // Exactly one record was sent: the refused "abc" must not have reached the daemon.
  ASSERT_EQ(fake.sent.size(), 1u);
  EXPECT_EQ(fake.sent[0].user().maxuploads(), 7);
  EXPECT_EQ(fake.sent[0].user().downloadrate(), 12345);
  // The model's own copy has to follow, since the screens draw from it.
  EXPECT_EQ(m->settings.user().maxuploads(), 7);
}

TEST(ApplySettingTest, ReadsRatesNumbersAndFlags) {
  struct Case {
    const char* setting;
    const char* value;
    bool ok;
  } cases[] = {{"downloadrate", "2m", true},   {"downloadrate", "abc", false}, {"downloadrate", "-1", false},
               {"maxuploads", "7", true},      {"maxuploads", "abc", false},   {"maxuploads", "", false},
               {"syncpaused", "true", true},   {"syncpaused", "maybe", false}, {"proxy", "true", false},
               {"scaninterval", "1h", false}};
  for (const auto& c : cases) {
    settings::UserSettings u;
    // ApplySetting returns an Error, so the negation is true when the value was accepted.
    EXPECT_EQ(!ApplySetting(u, c.setting, c.value), c.ok) << c.setting << " " << c.value;
  }
  // Units count in thousands, even when written as KiB: "7 KiB" is 7 * 1000 = 7000 bytes. Text
  // with an unknown or overlong unit gives no value at all, which differs from "0", a valid rate
  // of zero.
  struct Rate {
    const char* text;
    std::optional<int64_t> bytes;
  } rates[] = {{"2m", 2000000}, {"512k", 512000}, {"1.5MB", 1500000}, {"0", 0},        {"abc", std::nullopt},
               {"7 KiB", 7000}, {"3b", 3},        {"1x", std::nullopt}, {"1kbbb", std::nullopt}};
  for (const auto& r : rates) EXPECT_EQ(ParseRate(r.text), r.bytes) << r.text;
}

// Builds a transfer whose paths follow from its id: "a" goes from /Archive/a to /home/u/a. A
// completed time of 0 stands for a transfer that is still running.
api::Transfer Download(const char* id, int64_t total, int64_t remaining, int64_t completed, int64_t numErrors) {
  api::Transfer t;
  t.set_id(id);
  t.set_local(std::string("/home/u/") + id);
  t.set_remote(std::string("/Archive/") + id);
  t.mutable_total()->set_bytes(total);
  t.mutable_remaining()->set_bytes(remaining);
  t.set_completedtimems(completed);
  t.set_numerrors(numErrors);
  return t;
}

TEST_F(TuiTest, DownloadProgressStopsWhenTheTransferCompletes) {
  Keys({"3", "enter"});
  Keys({" "});  // /Archive
  ASSERT_EQ(m->downloadModel_->selectedRemotePath, "/Archive");
  // The numbers are total bytes, remaining bytes and whether the transfer has ended. The first
  // gives (100 - 75) / 100 = 0.25; the second has ended with 40 bytes left and must still show as
  // 1.
  fake.states = {DownloadState{100, 75, false}, DownloadState{100, 40, true}};
  Keys({" "});  // Documents
  ASSERT_EQ(m->downloadModel_->viewMode, 2);
  Send(progressBarMsg{});
  EXPECT_DOUBLE_EQ(m->downloadModel_->progress.Percent(), 0.25);
  Send(progressBarMsg{});  // finished with files that failed: still the end
  EXPECT_TRUE(m->downloadModel_->finished);
  EXPECT_DOUBLE_EQ(m->downloadModel_->progress.Percent(), 1);
  // Once finished, a late progress message must not ask the daemon again, so the query count has
  // to stay the same.
  int queries = fake.statusQueries;
  Send(progressBarMsg{});
  EXPECT_EQ(fake.statusQueries, queries);
  EXPECT_NE(m->View().find("100%"), std::string::npos);
}

TEST_F(TuiTest, DownloadGoesUnderItsNameInsideTheChosenFolder) {
  auto t = DownloadTarget(env, "/home/u", "/archive/tui/hello.txt");
  // The target is the chosen folder plus the last element of the remote path; "existing" tells
  // what is already at that place, which decides whether a question is asked.
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->path, "/home/u/hello.txt");
  EXPECT_EQ(t->existing, DownloadDest::None);
  t = DownloadTarget(env, "/home", "/archive/u");  // /home/u is there
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->existing, DownloadDest::Folder);
  // A last element of ".." would name /home, outside the chosen folder, so it has to be an error.
  EXPECT_FALSE(DownloadTarget(env, "/home/u", "/archive/.."));
}

// A download over what the chosen folder holds already asks first, as the download command does;
// on yes it goes ahead (files that differ from the remote ones are replaced), otherwise nothing
// starts.
TEST_F(TuiTest, DownloadOverAnExistingEntryAsksFirst) {
  // "make" puts the obstacle in the way, a folder in one case and a file in the other, and
  // "question" is the text the prompt must then contain.
  struct Case {
    std::function<Error()> make;
    std::string question;
  };
  const Case cases[] = {
      {[&] { return env.MakeDir(localpath::FromBytes("/home/u/Documents/Archive"), 0755); },
       "The contents of the file/folder could be overwritten. Continue?"},
      {[&] { return fsenv::WriteFile(env, localpath::FromBytes("/home/u/Documents/Archive"), "mine", 0644); },
       "The download destination is a file. do you want to replace the file ?"},
  };
  Keys({"3", "enter"});
  // Each round has to leave things as it found them: the obstacle removed, the recorded downloads
  // cleared and the screen back at the remote step, or the two spaces of the next round would land
  // elsewhere.
  for (const Case& c : cases) {
    ASSERT_FALSE(c.make());
    Keys({" ", " "});  // /Archive into Documents
    ASSERT_TRUE(m->promptActive) << c.question;
    EXPECT_NE(m->promptModel.model.Content().Body.find(c.question), std::string::npos)
        << m->promptModel.model.Content().Body;
    EXPECT_TRUE(fake.downloadsStarted.empty());
    Keys({"esc"});  // cancel
    EXPECT_FALSE(m->promptActive);
    EXPECT_TRUE(fake.downloadsStarted.empty());
    // Cancelling returns to the local step with the cursor still on Documents, which is why a
    // single space asks again below.
    EXPECT_EQ(m->downloadModel_->viewMode, 1);
    Keys({" ", "enter"});  // ask again, go ahead
    EXPECT_EQ(fake.downloadsStarted, std::vector<std::string>{"/Archive => /home/u/Documents/Archive"});
    EXPECT_EQ(m->downloadModel_->viewMode, 2);
    fake.downloadsStarted.clear();
    ASSERT_FALSE(fsenv::RemoveAll(env, localpath::FromBytes("/home/u/Documents/Archive")));
    Keys({"esc"});  // back to the remote step
  }
}

TEST_F(TuiTest, FailedDownloadStartStaysInTheLocalStepWithANotification) {
  // The local step stays open after a refused start, so the user can choose another folder without
  // picking the remote path again.
  fake.start = errors::Fail(errors::New("no such path"));
  Keys({"3", "enter", " ", " "});
  EXPECT_EQ(m->downloadModel_->viewMode, 1);
  EXPECT_TRUE(HasNote("no such path"));
}

// The lists are read once, when the UI starts.
TEST_F(TuiTest, TransfersThatCannotBeListedLeaveAnEmptyListAndANotification) {
  fake.listDownloadsErr = errors::New("deadline");
  // SetUp has already started a UI that listed the downloads without trouble, so the error is only
  // seen by a new one.
  Restart();
  Keys({"4", "enter"});
  EXPECT_TRUE(HasNote("Could not list the downloads: deadline"));
  EXPECT_TRUE(m->transferModel->downloadModel.list.Items().empty());
  EXPECT_NE(m->View().find("Downloads"), std::string::npos);

  fake.listDownloadsErr = Error();
  fake.downloads = {Download("a", 10000000, 4000000, 0, 0), Download("b", 5, 0, 1700000000000, 1),
                    Download("c", 5, 0, 1700000000000, 0)};
  // Leaving and re-entering the tab must show the old empty list and make no daemon call, even
  // though the fake now has transfers to offer.
  int calls = fake.Calls();
  Keys({"esc"});
  Keys({"enter"});
  EXPECT_TRUE(m->transferModel->downloadModel.list.Items().empty());
  EXPECT_EQ(fake.Calls(), calls);
  Restart();
  Keys({"4", "enter"});
  const auto& items = m->transferModel->downloadModel.list.Items();
  ASSERT_EQ(items.size(), 2u);  // b had failed files
  auto* a = dynamic_cast<const transferItem*>(items[0].get());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Spinner());
  // The two lines use different units: 4000000 / 1048576 is 3.81 in MiB, while the size of
  // 10000000 bytes is shown as 10 MB, in powers of ten.
  EXPECT_EQ(a->Misc()[3], "Remaining: 3.81MiB");
  EXPECT_EQ(a->Misc()[4], "Size:\t10 MB");
  auto* c = dynamic_cast<const transferItem*>(items[1].get());
  EXPECT_FALSE(c->Spinner());
  // The time is 14 November 2023 in UTC. Only year and month are compared, so the result does not
  // depend on the machine's time zone.
  EXPECT_TRUE(c->Misc()[3].starts_with("Finished: 2023-11-")) << c->Misc()[3];
}

TEST_F(TuiTest, TheAccountLinesAreThoseOfTheFirstStatus) {
  // Filled by the status answer that came during SetUp. Neither a later answer with another
  // address nor a failed one may change it.
  const std::string first = m->userInfoText;
  EXPECT_TRUE(first.starts_with(" Account   : ")) << first;
  fake.status.mutable_user()->set_email("someone-else@qorsa.example");
  Send(pollMsg{});
  EXPECT_EQ(m->userInfoText, first);
  fake.statusErr = errors::New("daemon gone");
  Send(pollMsg{});
  EXPECT_EQ(m->userInfoText, first);
}

TEST_F(TuiTest, PollerRaisesAndWithdrawsTheSyncError) {
  fake.status.mutable_sync()->mutable_unhandlederror()->set_message("x");
  Send(pollMsg{});
  // The second poll sees the same error and must not add a second notification.
  Send(pollMsg{});
  auto notes = Notes();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "Unhandled sync error!"), 1);
  fake.status.mutable_sync()->clear_unhandlederror();
  Send(pollMsg{});
  EXPECT_FALSE(HasNote("Unhandled sync error!"));
}

}  // namespace
}  // namespace qorsa::custom_tui

namespace qorsa::custom_tui {
namespace {

TEST(BackupStringTest, StatusLineByState) {
  // The expected "Up to date" text holds a local time, so the zone is fixed; tzset makes the C
  // library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  settings::UserSettings user;
  // A backup with 3 files and 1536 bytes, shown as 1.50KiB. Each variant below changes only what
  // its case needs.
  auto backup = [] {
    status::Backup b;
    b.set_path("/home/u/Pictures");
    b.set_exists(true);
    b.mutable_count()->set_files(3);
    b.mutable_count()->set_bytes(1536);
    return b;
  };
  status::Backup gone = backup();
  gone.set_exists(false);
  status::Backup failing = backup();
  failing.set_errortext("disk on fire");
  // Paused and uploading at once: the pause has to win, so no transfer line may appear.
  status::Backup pausedUploading = backup();
  pausedUploading.set_paused(true);
  pausedUploading.mutable_uploading()->set_files(2);
  status::Backup uploading = backup();
  uploading.mutable_uploading()->set_files(2);
  uploading.mutable_uploading()->set_bytes(2048);
  status::Backup upToDate = backup();
  upToDate.set_lastscanstartedms(1709647389000);  // Tue 5 Mar 2024 14:03:09 UTC
  struct Case {
    const status::Backup* b;
    std::string tail;
  } cases[] = {
      {&gone, "   Status    : Root cannot be found. Either it was deleted or it is not mounted \n"},
      {&failing, "   Status    : disk on fire"},
      {&pausedUploading, "   Files     : 3 (1.50KiB)\n   Status    : Paused\n"},
      {&uploading, "   Status    : Transferring - 2 files (2.00KiB) remaining \n"},
      {&upToDate, "   Status    : Up to date - Tue Mar 5 14:03:09\n"},
  };
  // The path line comes first in each state, so the cases differ only in how the text ends.
  for (const auto& c : cases) {
    std::string s = backupString(*c.b, user);
    EXPECT_TRUE(s.starts_with("   Path      : /home/u/Pictures\n")) << s;
    EXPECT_TRUE(s.ends_with(c.tail)) << s;
  }
  // A pause in the user's settings has to act like a pause of the backup itself, even for one that
  // is uploading.
  user.set_backuppaused(true);
  EXPECT_TRUE(backupString(uploading, user).ends_with("   Status    : Paused\n"));
}

}  // namespace
}  // namespace qorsa::custom_tui
