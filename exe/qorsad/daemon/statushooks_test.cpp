/*
 * Checks the hook message at two levels: the rendered whole, with its JSON, colours and order of
 * attachments, and the texts for sync and for one backup. Most tests are tables of named cases
 * that build a status, run the code and compare exact strings, with the case name printed on
 * failure. The fixture pins the time zone to UTC around each test, since the expected strings
 * contain local times. Small builders fill the protobuf records with fixed counts, so the expected
 * sizes can be worked out by hand.
 */
#include "exe/qorsad/daemon/statushooks.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace qorsa::daemon {
namespace {
namespace statushooks_test {

// Milliseconds: the digit separator sets off the last three digits, so the part before it is the
// Unix time in seconds.
constexpr int64_t kTue5Mar = 1709647629'000;  // Tue Mar 5 14:07:09 2024 UTC
// The extra 500 ms show that a fraction is dropped, not rounded up: the expected time ends in :04.
constexpr int64_t kWed25Dec = 1735117384'500;  // Wed Dec 25 09:03:04.5 2024 UTC

class StatusHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer from getenv may become invalid once setenv changes the variable, so the value is
    // copied into a string before the zone is replaced.
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // localtime_r is not required to read TZ again by itself; tzset makes the new zone take
    // effect.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so a variable that was not there is
    // removed again instead of being set to an empty string.
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

void SetCount(common::Count* c, int64_t files, int64_t bytes) {
  c->set_files(files);
  c->set_bytes(bytes);
}

// The backed-up count is fixed at 10 files and 2048 bytes, shown as "10 files / 2.00KiB".
// Uploading files weigh 1024 bytes each and erroneous ones 512, so 3 errors make 1536 bytes, shown
// as 1.50KiB. Error folders are named sub0, sub1 and so on below the path.
status::Backup MakeBackup(const std::string& path, bool exists, int64_t uploading, int64_t errors, int folders) {
  status::Backup b;
  b.set_path(path);
  b.set_exists(exists);
  SetCount(b.mutable_count(), 10, 2048);
  SetCount(b.mutable_uploading(), uploading, uploading * 1024);
  SetCount(b.mutable_errors(), errors, errors * 512);
  for (int i = 0; i < folders; ++i) {
    auto* f = b.add_errorfolders();
    f->set_path(path + "/sub" + std::to_string(i));
    f->set_message("permission denied");
  }
  return b;
}

// Only the code is set, as it is the one field of a sync error that the rendering reads.
void AddSyncErrors(status::Sync& s, std::initializer_list<qerror::SyncFileErrorCode> codes) {
  for (auto c : codes) s.add_nonblockingerrors()->set_code(c);
}

TEST_F(StatusHooksTest, WholeMessage) {
  status::Status st;
  auto* user = st.mutable_user();
  user->set_hostname("box");
  user->set_email("a@b.c");
  user->mutable_accountinfo()->set_capacity(-1);
  user->mutable_accountinfo()->set_usage(1536);
  st.mutable_state()->set_paused(true);
  st.mutable_state()->set_resumeatms(kTue5Mar);
  auto* sync = st.mutable_sync();
  sync->set_enabled(true);
  SetCount(sync->mutable_count(), 3, 100);
  sync->mutable_blockingerror()->set_message("root <gone> & lost");
  // The done backup is added before the missing one, yet the missing one must come out first
  // because the failing group is attached first.
  auto* backups = st.mutable_backup()->mutable_enabled()->mutable_backups();
  *backups->Add() = MakeBackup("/done", true, 0, 0, 0);
  *backups->Add() = MakeBackup("/gone", false, 0, 0, 0);

  // In a raw string \n stays a backslash and an n, which is how the line break appears inside the
  // JSON.
  const std::string summary = R"(Hostname: box\nAccount: a@b.c\nUsage: 1.50KiB / ( Unlimited )\n*Paused until Tue Mar 5 14:07:09*)";
  EXPECT_EQ(renderStatusForHooks(st).JSON(),
            R"({"username":"Qorsacloud Command-line Tool","text":")" + summary + R"(",)"
            R"("blocks":[{"type":"section","text":{"type":"plain_text","text":")" + summary + R"("}},{"type":"divider"}],)"
            R"("attachments":[)"
            R"({"color":"#ff0000","fields":[{"title":"Blocking sync error","value":"root \u003cgone\u003e \u0026 lost","short":false}]},)"
            R"({"color":"#36a64f","fields":[{"title":"Sync","value":"3 files / 100bytes","short":false}]},)"
            R"({"color":"#ff0000","fields":[{"title":"/gone","value":"Not mounted","short":false}]},)"
            R"({"color":"#36a64f","fields":[{"title":"/done","value":"10 files / 2.00KiB\nUp to date","short":false}]}]})");
}

TEST_F(StatusHooksTest, SummaryText) {
  struct Case {
    std::string name;
    int64_t capacity, usage;
    bool paused;
    int64_t resume;
    std::string want;
  };
  // Sizes are written as shifts: 3 << 20 is 3 MiB and 2LL << 30 is 2 GiB. A limited account leaves
  // a blank at the end of the usage line, also in front of the pause line. A resume time counts
  // only while paused.
  const Case cases[] = {
      {"unlimited", -1, 0, false, 0, "Hostname: h\nAccount: e\nUsage: 0bytes / ( Unlimited )"},
      {"limited ends with a blank", 2LL << 30, 3 << 20, false, 0, "Hostname: h\nAccount: e\nUsage: 3.00MiB / 2.00GiB "},
      {"paused until", 1024, 0, true, kWed25Dec,
       "Hostname: h\nAccount: e\nUsage: 0bytes / 1.00KiB \n*Paused until Wed Dec 25 09:03:04*"},
      {"paused without end", 1024, 0, true, 0, "Hostname: h\nAccount: e\nUsage: 0bytes / 1.00KiB \n*Paused*"},
      {"resume time while running", 1024, 0, false, kWed25Dec, "Hostname: h\nAccount: e\nUsage: 0bytes / 1.00KiB "},
  };
  for (const Case& c : cases) {
    status::Status st;
    st.mutable_user()->set_hostname("h");
    st.mutable_user()->set_email("e");
    st.mutable_user()->mutable_accountinfo()->set_capacity(c.capacity);
    st.mutable_user()->mutable_accountinfo()->set_usage(c.usage);
    st.mutable_state()->set_paused(c.paused);
    st.mutable_state()->set_resumeatms(c.resume);
    hook::Message m = renderStatusForHooks(st);
    EXPECT_EQ(m.Text, c.want) << c.name;
    // Asserted, not just expected, because the next checks index the blocks and dereference the
    // text.
    ASSERT_EQ(m.Blocks.size(), 2u) << c.name;
    ASSERT_TRUE(m.Blocks[0].Text) << c.name;
    EXPECT_EQ(m.Blocks[0].Text->Text, c.want) << c.name;
    EXPECT_EQ(m.Blocks[1].Type, hook::BlockType::Divider) << c.name;
    // Neither sync nor backups enabled: nothing attached.
    EXPECT_TRUE(m.Attachments.empty()) << c.name;
  }
}

TEST_F(StatusHooksTest, SyncText) {
  struct Case {
    std::string name;
    status::SyncState state;
    int64_t last;
    std::initializer_list<qerror::SyncFileErrorCode> errors;
    std::string want;
  };
  // The mixed case holds seven errors: two missing on the server count as downloads, three illegal
  // names as uploads, and the other two codes appear nowhere. One and several files have different
  // wording, so both are covered for each direction.
  const Case cases[] = {
      {"idle, never updated", status::Idle, 0, {}, "5 files / 5.00KiB"},
      {"updating", status::Working, kTue5Mar, {}, "5 files / 5.00KiB\n_Updating now_\nLast updated: Tue Mar 5 14:07:09"},
      {"evaluating", status::Evaluating, 0, {}, "5 files / 5.00KiB\n_Updating now_"},
      {"one download two uploads",
       status::Idle,
       0,
       {qerror::ServerCouldNotFindFile, qerror::PermissionDenied, qerror::PermissionDenied},
       "5 files / 5.00KiB\n_*1 file couldn't be downloaded*_\n_*2 files couldn't be uploaded*_"},
      {"upload classes and uncounted codes",
       status::Stuck,
       0,
       {qerror::IllegalPathComponent, qerror::IllegalCharacter, qerror::InvalidTrailingCharacter,
        qerror::InvalidDos83Path, qerror::FileSizeKeepsChanging, qerror::ServerCouldNotFindFile,
        qerror::ServerCouldNotFindFile},
       "5 files / 5.00KiB\n_*2 files couldn't be downloaded*_\n_*3 files couldn't be uploaded*_"},
      {"one upload", status::Idle, 0, {qerror::IllegalCharacter}, "5 files / 5.00KiB\n_*1 file couldn't be uploaded*_"},
      {"only uncounted", status::Idle, 0, {qerror::SharedFolderOwnerAccountFull}, "5 files / 5.00KiB"},
  };
  for (const Case& c : cases) {
    status::Sync s;
    SetCount(s.mutable_count(), 5, 5120);
    s.set_syncstate(c.state);
    s.set_lastupdatems(c.last);
    AddSyncErrors(s, c.errors);
    EXPECT_EQ(syncHookText(s), c.want) << c.name;
  }
}

TEST_F(StatusHooksTest, SyncAttachments) {
  struct Case {
    std::string name;
    bool enabled, blocking;
    status::SyncState state;
    std::initializer_list<qerror::SyncFileErrorCode> errors;
    std::vector<std::string> colors;  // of the attachments, in order
  };
  // The disabled case has a blocking error, a non-blocking one and a working state, and must still
  // attach nothing. The case with a non-blocking error uses a code that the text does not count,
  // yet red must win over the amber of the working state.
  const Case cases[] = {
      {"disabled", false, true, status::Working, {qerror::PermissionDenied}, {}},
      {"idle", true, false, status::Idle, {}, {"#36a64f"}},
      {"stuck", true, false, status::Stuck, {}, {"#36a64f"}},
      {"working", true, false, status::Working, {}, {"#ffb33a"}},
      {"any non-blocking error", true, false, status::Working, {qerror::SharedFolderOwnerAccountFull}, {"#ff0000"}},
      {"blocking error first", true, true, status::Idle, {}, {"#ff0000", "#36a64f"}},
  };
  for (const Case& c : cases) {
    status::Status st;
    auto* s = st.mutable_sync();
    s->set_enabled(c.enabled);
    s->set_syncstate(c.state);
    if (c.blocking) s->mutable_blockingerror()->set_message("blocked");
    AddSyncErrors(*s, c.errors);
    hook::Message m = renderStatusForHooks(st);
    std::vector<std::string> colors;
    for (const auto& a : m.Attachments) colors.push_back(a.Color);
    EXPECT_EQ(colors, c.colors) << c.name;
    // The sync attachment comes last here because no backups are set; its text is compared with
    // syncHookText, whose wording has its own test.
    if (!c.colors.empty()) {
      const auto& last = m.Attachments.back();
      ASSERT_EQ(last.Fields.size(), 1u);
      EXPECT_EQ(last.Fields[0].Title, "Sync");
      EXPECT_EQ(last.Fields[0].Value, syncHookText(*s));
    }
    if (c.blocking && c.enabled) {
      EXPECT_EQ(m.Attachments[0].Fields[0].Title, "Blocking sync error");
      EXPECT_EQ(m.Attachments[0].Fields[0].Value, "blocked");
    }
  }
}

TEST_F(StatusHooksTest, BackupGroups) {
  status::Status st;
  // Groups are mixed on purpose, so the checks below prove both the sorting and the kept order
  // within each group. The missing backup has 3 files uploading and still fails; error folders
  // leave an uploading backup in the transferring group, whereas one erroneous file moves it to
  // the failing one.
  auto* backups = st.mutable_backup()->mutable_enabled()->mutable_backups();
  *backups->Add() = MakeBackup("/done1", true, 0, 0, 0);
  *backups->Add() = MakeBackup("/missing", false, 3, 0, 0);
  *backups->Add() = MakeBackup("/uploading", true, 2, 0, 0);
  *backups->Add() = MakeBackup("/errors", true, 0, 1, 0);
  *backups->Add() = MakeBackup("/folders", true, 0, 0, 1);
  *backups->Add() = MakeBackup("/uploading-with-folders", true, 1, 0, 1);
  *backups->Add() = MakeBackup("/uploading-with-errors", true, 1, 1, 0);
  *backups->Add() = MakeBackup("/done2", true, 0, 0, 0);

  hook::Message m = renderStatusForHooks(st);
  // The index accesses below need all three attachments, so the test stops here if one is missing.
  ASSERT_EQ(m.Attachments.size(), 3u);
  auto titles = [&](size_t i) {
    std::vector<std::string> out;
    for (const auto& f : m.Attachments[i].Fields) out.push_back(f.Title);
    return out;
  };
  EXPECT_EQ(m.Attachments[0].Color, "#ff0000");
  EXPECT_EQ(titles(0), (std::vector<std::string>{"/missing", "/errors", "/folders", "/uploading-with-errors"}));
  EXPECT_EQ(m.Attachments[0].Fields[0].Value, "Not mounted");
  EXPECT_EQ(m.Attachments[1].Color, "#ffb33a");
  EXPECT_EQ(titles(1), (std::vector<std::string>{"/uploading", "/uploading-with-folders"}));
  EXPECT_EQ(m.Attachments[2].Color, "#36a64f");
  EXPECT_EQ(titles(2), (std::vector<std::string>{"/done1", "/done2"}));
  for (const auto& a : m.Attachments) {
    for (const auto& f : a.Fields) EXPECT_FALSE(f.Short);
  }

  // Only the groups that have members are attached; the disabled form attaches nothing.
  status::Status one;
  *one.mutable_backup()->mutable_enabled()->add_backups() = MakeBackup("/u", true, 1, 0, 0);
  hook::Message m1 = renderStatusForHooks(one);
  ASSERT_EQ(m1.Attachments.size(), 1u);
  EXPECT_EQ(m1.Attachments[0].Color, "#ffb33a");
  status::Status disabled;
  // Touching the disabled form is enough to select it; has_enabled is then false and the backup
  // part is skipped.
  disabled.mutable_backup()->mutable_disabled();
  EXPECT_TRUE(renderStatusForHooks(disabled).Attachments.empty());
}

TEST_F(StatusHooksTest, BackupText) {
  struct Case {
    std::string name;
    status::Backup backup;
    std::string errorText;
    std::string want;
  };
  // Each case also sets conditions of lower rank to pin the order of the checks: missing, error
  // text, uploading, error folders, then erroneous files. The error folders case has 1 erroneous
  // file too, which its text must not mention.
  const Case cases[] = {
      {"missing beats everything", MakeBackup("/a", false, 1, 1, 1), "broken", "Not mounted"},
      {"error text", MakeBackup("/a", true, 1, 1, 1), "Scan failed", "Scan failed\n"},
      {"uploading", MakeBackup("/a", true, 2, 0, 1), "", "10 files / 2.00KiB\n_Transferring 2 files / 2.00KiB_"},
      {"error folders", MakeBackup("/a", true, 0, 1, 2), "",
       "10 files / 2.00KiB\n_*But the following folders could not be backed up:*_\n"
       " -- /a/sub0 => permission denied\n -- /a/sub1 => permission denied\n"},
      {"up to date", MakeBackup("/a", true, 0, 0, 0), "", "10 files / 2.00KiB\nUp to date"},
      {"erroneous files", MakeBackup("/a", true, 0, 3, 0), "",
       "10 files / 2.00KiB backed up\n_*3 files / 1.50KiB could not be backed up*_"},
  };
  for (const Case& c : cases) {
    // The cases are const, so the error text is set on a copy.
    status::Backup b = c.backup;
    b.set_errortext(c.errorText);
    EXPECT_EQ(backupHookText(b), c.want) << c.name;
  }
}

}  // namespace statushooks_test
}  // namespace
}  // namespace qorsa::daemon
