/*
 * Drives the manager against an in-memory file system, a clock moved by hand and a fake service
 * that records what it is sent. The search tests place files, describe them through scripted
 * sources and compare uploads and statistics. The device check tests build a second manager over
 * the same files and service to play a restart, and read the state file between steps. The last
 * tests exercise the state encoding and the type mapping without a manager.
 */
#include "exe/qorsad/daemon/missing/missing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/encode/base64/base64.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::missing {
namespace {

using localpath::NewFromAbsolute;

// One recorded statistics call; the fake drops the duration.
struct Stats {
  int64_t found = 0, lookedFor = 0;
  std::vector<std::string> errors;
};

// Succeeds unless told otherwise. The two fail counters give the number of coming calls to refuse,
// and a refused call is counted down but not recorded. The fixture shares one instance among its
// managers, so counts run on across a simulated restart.
class FakeRemote final : public Remote {
 public:
  std::set<std::string> missing;
  int getMissingCalls = 0;
  std::vector<std::pair<std::string, std::string>> reuploads;  // checksum, path
  int failReuploads = 0;
  std::vector<Stats> stats;
  Task task;
  int taskCalls = 0;
  std::vector<std::pair<std::string, Report>> sent;
  int failSends = 0;

  Result<std::set<std::string>> GetMissing() override {
    ++getMissingCalls;
    // The list does not shrink after an upload, so a test can search for the same checksum
    // repeatedly.
    return missing;
  }
  Error StoreReuploadStats(int64_t found, int64_t lookedFor, const std::vector<std::string>& errs,
                           std::chrono::nanoseconds) override {
    stats.push_back({found, lookedFor, errs});
    return {};
  }
  Error Reupload(const std::string& checksum, const LPath& path) override {
    if (failReuploads > 0) {
      --failReuploads;
      return errors::New("reupload refused");
    }
    reuploads.emplace_back(checksum, path.String());
    return {};
  }
  Result<Task> GetBackupDeviceCheckTask(const std::string&) override {
    ++taskCalls;
    return task;
  }
  Error ReportBackupDeviceCheckResult(const std::string& id, const Report& report) override {
    if (failSends > 0) {
      --failSends;
      return errors::New("service unavailable");
    }
    // Stores a copy, which is needed because the manager destroys its report once the send
    // succeeds.
    sent.emplace_back(id, report);
    return {};
  }
};

class MissingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env_.MakeDir(NewFromAbsolute("/data")));
    ASSERT_FALSE(env_.MakeDir(NewFromAbsolute("/files")));
  }
  // Each call builds a fresh manager over the same file system, clock and service, so a second
  // call acts as a daemon restart that loads the state file left by the first.
  std::unique_ptr<MissingManager> Make(std::vector<Datasource> sources = {}) {
    return std::make_unique<MissingManager>(Deps{state_, remote_, std::move(sources), &env_, &clock_});
  }
  // A file with this content; gives its checksum.
  std::string Put(const std::string& name, const std::string& content) {
    EXPECT_FALSE(fsenv::WriteFile(env_, NewFromAbsolute("/files", name), content));
    return md5::Checksum(content);
  }
  // A source that knows these files (checksum, name) and counts its calls.
  Datasource Knows(std::vector<std::pair<std::string, std::string>> files, int* calls = nullptr, Error fail = {}) {
    // The file list and the error are captured by value because the source outlives this call,
    // while the counter must outlive the manager. The error is returned after the visits, so a
    // failing source still delivers its candidates.
    return [files, calls, fail](const std::set<std::string>& wanted, const ChecksumVisitor& visit) {
      if (calls) ++*calls;
      for (const auto& [sum, name] : files) {
        if (wanted.contains(sum)) visit(sum, NewFromAbsolute("/files", name), NewFromAbsolute("/files"));
      }
      return fail;
    };
  }
  // Gives nothing both for an absent file and for one that is not Base64.
  std::optional<std::string> StateJSON() {
    auto content = fsenv::ReadFile(env_, state_);
    if (!content) return std::nullopt;
    return base64::Decode(*content);
  }

  memenv::MemEnv env_;
  concurrent::FakeClock clock_;
  std::shared_ptr<FakeRemote> remote_ = std::make_shared<FakeRemote>();
  LPath state_ = NewFromAbsolute("/data", "device_state_check");
  // Plain names for backed-up roots; no test creates these folders, as the device check handles
  // only their paths.
  const LPath a_ = NewFromAbsolute("/home/u/a"), b_ = NewFromAbsolute("/home/u/b");
};

TEST_F(MissingTest, CheckSearchesOncePerDayUnlessReset) {
  const std::string sum = Put("f", "content");
  auto m = Make({Knows({{sum, "f"}})});
  // Nothing missing: nothing reported and the next Check asks again.
  EXPECT_FALSE(m->Check());
  // A search that claims nothing returns before the statistics and before the time is noted, which
  // is why the second Check is let through.
  EXPECT_TRUE(remote_->stats.empty());
  EXPECT_FALSE(m->Check());
  EXPECT_EQ(remote_->getMissingCalls, 2);

  remote_->missing = {sum};
  EXPECT_FALSE(m->Check());
  ASSERT_EQ(remote_->stats.size(), 1u);
  Error again = m->Check();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "Too frequent");
  // The refused Check returned before asking the service, so the count rises only from 2 to 3.
  EXPECT_EQ(remote_->getMissingCalls, 3);

  m->Reset();
  EXPECT_FALSE(m->Check());
  EXPECT_EQ(remote_->stats.size(), 2u);
  // After 23 hours the check is still refused; one more hour makes exactly 24, which passes
  // because the test is for less than the limit.
  clock_.Advance(std::chrono::hours(23));
  EXPECT_TRUE(m->Check());
  clock_.Advance(std::chrono::hours(1));
  EXPECT_FALSE(m->Check());
  EXPECT_EQ(remote_->stats.size(), 3u);
}

TEST_F(MissingTest, FirstMatchingCopyIsReuploadedOnce) {
  const std::string sum = Put("index-copy", "the content");
  // The same content gives the same checksum, so both sources could serve this search.
  Put("db-copy", "the content");
  int dbCalls = 0;
  auto m = Make({Knows({{sum, "index-copy"}}), Knows({{sum, "db-copy"}}, &dbCalls)});
  EXPECT_FALSE(m->LookFor({sum}));
  ASSERT_EQ(remote_->reuploads.size(), 1u);
  EXPECT_EQ(remote_->reuploads[0].second, "/files/index-copy");
  // The first source's copy emptied the wanted set, so the walk ended before the second source was
  // called.
  EXPECT_EQ(dbCalls, 0);
  ASSERT_EQ(remote_->stats.size(), 1u);
  EXPECT_EQ(remote_->stats[0].found, 1);
  EXPECT_EQ(remote_->stats[0].lookedFor, 1);
  EXPECT_TRUE(remote_->stats[0].errors.empty());
}

TEST_F(MissingTest, FailuresAreReportedAndLaterSourcesStillTried) {
  const std::string sum = md5::Checksum("original");
  // This file's content no longer matches the checksum its source gives for it, and the file named
  // "gone" is never written.
  Put("changed", "changed since");
  Put("good", "original");
  // No source knows this one, so it raises the looked-for count to 2 while found stays at 1.
  const std::string other = md5::Checksum("never found");
  auto m = Make({Knows({{sum, "changed"}, {sum, "gone"}}, nullptr, errors::New("index broken")),
                 Knows({{sum, "good"}})});
  EXPECT_FALSE(m->LookFor({sum, other}));
  ASSERT_EQ(remote_->reuploads.size(), 1u);
  EXPECT_EQ(remote_->reuploads[0].second, "/files/good");
  ASSERT_EQ(remote_->stats.size(), 1u);
  const Stats& s = remote_->stats[0];
  EXPECT_EQ(s.found, 1);
  EXPECT_EQ(s.lookedFor, 2);
  // The first source's candidates are tried after each source, so their failures come twice.
  ASSERT_EQ(s.errors.size(), 5u) << testing::PrintToString(s.errors);
  // A source's own error is noted before its candidates are hashed. The first pass thus gives
  // three errors; the second adds the two candidate errors again and then reaches the good copy,
  // which makes five.
  EXPECT_EQ(s.errors[0], "index broken");
  EXPECT_EQ(s.errors[1], "local checksum diff: " + md5::Checksum("changed since") + " != " + sum + " for /files/changed");
  // Only the start and end are compared, since the text between them comes from the file system.
  EXPECT_EQ(s.errors[2].rfind("local checksum error: ", 0), 0u) << s.errors[2];
  EXPECT_NE(s.errors[2].find(" for /files/gone"), std::string::npos) << s.errors[2];
  EXPECT_EQ(s.errors[3], s.errors[1]);
  EXPECT_EQ(s.errors[4], s.errors[2]);
}

TEST_F(MissingTest, AChecksumIsFreedWhenItsSearchEnds) {
  const std::string sum = Put("f", "content");
  // The only candidate is refused once, so the first search ends without an upload and must still
  // free its claim.
  remote_->failReuploads = 1;
  auto m = Make({Knows({{sum, "f"}})});
  EXPECT_FALSE(m->LookFor({sum}));
  EXPECT_TRUE(remote_->reuploads.empty());
  ASSERT_EQ(remote_->stats.size(), 1u);
  // A refused upload does not fail LookFor; it shows only in the reported errors.
  EXPECT_EQ(remote_->stats[0].errors, std::vector<std::string>{"reupload refused"});
  // Not skipped as still under way: the next search re-uploads it.
  EXPECT_FALSE(m->LookFor({sum}));
  EXPECT_EQ(remote_->reuploads.size(), 1u);
  EXPECT_EQ(remote_->stats.size(), 2u);
}

TEST_F(MissingTest, AChecksumUnderWayIsLeftToItsSearch) {
  const std::string sum = Put("f", "content");
  const std::string other = Put("g", "other");
  // Declared before the source, which captures it by reference and uses it only once the manager
  // exists.
  std::unique_ptr<MissingManager> m;
  bool nested = false;
  // A second search starting while the first walks its sources.
  Datasource reentrant = [&](const std::set<std::string>&, const ChecksumVisitor&) {
    if (!nested) {
      // Set before the nested call, because that search walks the same sources and would otherwise
      // start another one without end.
      nested = true;
      // This would deadlock if the search held its mutex while calling a source. The first
      // checksum is already claimed by the outer search, so only the other is taken.
      EXPECT_FALSE(m->LookFor({sum, other}));
    }
    return Error{};
  };
  m = Make({reentrant, Knows({{sum, "f"}, {other, "g"}})});
  EXPECT_FALSE(m->LookFor({sum}));
  // The nested search took only the other checksum; each was uploaded once.
  ASSERT_EQ(remote_->stats.size(), 2u);
  // The nested search finishes inside the outer one, so its statistics and its upload come first.
  EXPECT_EQ(remote_->stats[0].lookedFor, 1);
  EXPECT_EQ(remote_->stats[1].lookedFor, 1);
  ASSERT_EQ(remote_->reuploads.size(), 2u);
  EXPECT_EQ(remote_->reuploads[0].first, other);
  EXPECT_EQ(remote_->reuploads[1].first, sum);
}

TEST_F(MissingTest, EmptyLookForSearchesTheServiceListAtOnce) {
  const std::string sum = Put("f", "content");
  remote_->missing = {sum};
  auto m = Make({Knows({{sum, "f"}})});
  EXPECT_FALSE(m->Check());
  // The clock has not moved, so a Check here would be refused; the empty list goes past that limit
  // and uploads the file a second time.
  EXPECT_FALSE(m->LookFor({}));
  EXPECT_EQ(remote_->reuploads.size(), 2u);
}

TEST_F(MissingTest, TwoRootCheckIsKeptUntilBothReportThenSent) {
  remote_->task = {"check-1", kCheckFull};
  auto m = Make();
  auto task = m->GetBackupDeviceCheckTask("dev", {a_, b_});
  ASSERT_TRUE(task);
  ASSERT_TRUE(*task);
  EXPECT_EQ((*task)->Paths, (std::vector<LPath>{a_, b_}));
  EXPECT_EQ((*task)->Type, backupmodel::DeviceCheckType::Full);
  auto st = env_.Stat(state_);
  ASSERT_TRUE(st);
  // The state file must be readable and writable by its owner alone.
  EXPECT_EQ(st->mode & 0777, 0600u);
  // Fixes the exact text: key order, two-space indent, null for empty report data and no report
  // key before a folder has reported.
  EXPECT_EQ(StateJSON(),
            "{\n  \"id\": \"check-1\",\n  \"report_data\": null,\n  \"pending_paths\": [\n    \"/home/u/a\",\n"
            "    \"/home/u/b\"\n  ],\n  \"check_type\": 1\n}");

  measure::Diff diff;
  // The order is files, bytes, folders, as the assertions on the sent report show.
  diff.Added = {3, 300, 1};
  diff.Deleted = {1, 10, 0};
  m->ReportDeviceCheckForFolder(a_, diff, std::chrono::microseconds(2500));
  // Only in memory until the last root reports.
  auto json = StateJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("/home/u/b"), std::string::npos);
  // The first root has reported but is still listed on disk, so a restart at this point would scan
  // it again.
  EXPECT_NE(json->find("/home/u/a"), std::string::npos);
  EXPECT_EQ(json->find("report_b64"), std::string::npos);
  EXPECT_TRUE(remote_->sent.empty());

  log::CapturedLog logs;
  // Removing the last pending root triggers the send within this call.
  m->ReportDeviceCheckForFolder(b_, {}, std::chrono::seconds(1));
  ASSERT_EQ(remote_->sent.size(), 1u);
  EXPECT_EQ(remote_->sent[0].first, "check-1");
  const auto& folders = remote_->sent[0].second.folder_result();
  ASSERT_EQ(folders.size(), 2u);
  const auto& fa = folders.at("/home/u/a");
  EXPECT_EQ(fa.files(), 3);
  EXPECT_EQ(fa.bytes(), 300);
  EXPECT_EQ(fa.folders(), 1);
  EXPECT_EQ(fa.deleted_files(), 1);
  EXPECT_EQ(fa.deleted_bytes(), 10);
  // 2500 microseconds are cut to 2 milliseconds, not rounded to 3.
  EXPECT_EQ(fa.duration_millis(), 2);
  EXPECT_EQ(folders.at("/home/u/b").duration_millis(), 1000);
  // A successful send removes both the file and the held check, so a restart has nothing to
  // resume.
  EXPECT_FALSE(env_.Stat(state_));
  EXPECT_FALSE(m->Held());
  EXPECT_TRUE(logs.Has("backup: completed device check"));
}

TEST_F(MissingTest, AFailedSendKeepsTheCheckForTheNextStart) {
  remote_->task = {"check-2", kCheckDryRun};
  // Refuses just the first send; the restarted manager's attempt goes through.
  remote_->failSends = 1;
  {
    auto m = Make();
    ASSERT_TRUE(m->GetBackupDeviceCheckTask("dev", {a_}));
    log::CapturedLog logs;
    m->ReportDeviceCheckForFolder(a_, {}, {});
    EXPECT_TRUE(logs.Has("backup: could not report backup device check result: service unavailable"));
    EXPECT_FALSE(logs.Has("completed"));
    auto json = StateJSON();
    ASSERT_TRUE(json);
    // A failed send is when the report first reaches the disk; without it the restart would have
    // nothing to send.
    EXPECT_NE(json->find("report_b64"), std::string::npos);
  }
  // The next start sends the stored report before it asks the service for a new check.
  remote_->task = {};
  auto m = Make();
  auto held = m->Held();
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->report);
  EXPECT_EQ(held->report->folder_result().count("/home/u/a"), 1u);
  // No path is pending in the loaded check, so the call sends the report at once, then asks for a
  // new check and is told there is none.
  auto task = m->GetBackupDeviceCheckTask("dev", {a_});
  ASSERT_TRUE(task);
  EXPECT_FALSE(*task);
  ASSERT_EQ(remote_->sent.size(), 1u);
  EXPECT_EQ(remote_->sent[0].first, "check-2");
  EXPECT_EQ(remote_->sent[0].second.folder_result().count("/home/u/a"), 1u);
  // One request came from the first manager and one from the second after its send.
  EXPECT_EQ(remote_->taskCalls, 2);
  EXPECT_FALSE(env_.Stat(state_));
}

TEST_F(MissingTest, AStoredCheckKeepsOnlyRootsStillBackedUp) {
  remote_->task = {"old", kCheckOnlyUploadMissing};
  {
    auto m = Make();
    ASSERT_TRUE(m->GetBackupDeviceCheckTask("dev", {a_, b_}));
  }
  remote_->task = {"new", kCheckFull};
  auto m = Make();
  // The stored roots win over the given ones, less those no longer backed up.
  auto task = m->GetBackupDeviceCheckTask("dev", {b_, NewFromAbsolute("/home/u/c")});
  ASSERT_TRUE(task && *task);
  // Stored a and b, given b and c: only b is in both. The new root c does not join a check that is
  // already under way.
  EXPECT_EQ((*task)->Paths, std::vector<LPath>{b_});
  EXPECT_EQ((*task)->Type, backupmodel::DeviceCheckType::UploadMissing);
  // The held check was returned without asking, so the waiting new order is not fetched yet.
  EXPECT_EQ(remote_->taskCalls, 1);
  auto json = StateJSON();
  ASSERT_TRUE(json);
  // Dropping a root rewrites the state file at once, which the next manager relies on.
  EXPECT_EQ(json->find("/home/u/a"), std::string::npos);

  // Once none of its roots is backed up, the old check ends and a new one is taken.
  auto m2 = Make();
  // The stored b is not among the given roots, so nothing is left pending. The old check is sent
  // without any folder result, and the new order is taken in the same call.
  auto next = m2->GetBackupDeviceCheckTask("dev", {NewFromAbsolute("/home/u/c")});
  ASSERT_TRUE(next && *next);
  ASSERT_EQ(remote_->sent.size(), 1u);
  EXPECT_EQ(remote_->sent[0].first, "old");
  EXPECT_EQ(m2->Held()->ID, "new");
  EXPECT_EQ((*next)->Type, backupmodel::DeviceCheckType::Full);
}

TEST_F(MissingTest, NoTaskWithoutDeviceOrRootsOrOrder) {
  remote_->task = {"x", kCheckFull};
  auto m = Make();
  auto r1 = m->GetBackupDeviceCheckTask("", {a_});
  auto r2 = m->GetBackupDeviceCheckTask("dev", {});
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(*r1);
  EXPECT_FALSE(*r2);
  // Both calls returned before asking the service, although an order was waiting.
  EXPECT_EQ(remote_->taskCalls, 0);
  remote_->task = {};
  auto r3 = m->GetBackupDeviceCheckTask("dev", {a_});
  ASSERT_TRUE(r3);
  EXPECT_FALSE(*r3);
  EXPECT_FALSE(env_.Stat(state_));
  log::CapturedLog logs;
  // A report without a held check is only logged; it neither crashes nor creates a check.
  m->ReportDeviceCheckForFolder(a_, {}, {});
  EXPECT_TRUE(logs.Has("backup: Warning device check not initialized"));
}

TEST_F(MissingTest, BrokenStateFilesAreLoggedAndIgnored) {
  struct Case {
    const char* name;
    std::string content;
    const char* logged;
  };
  // Each case breaks a different layer: the outer Base64, the JSON, the report's bytes and the
  // report's own Base64. The logged text tells which step refused the file.
  const Case cases[] = {
      {"not base64", "%%%", "Error decoding device check file"},
      {"not json", base64::Encode("{"), "Error parsing device check file: unmarshal devicecheck json"},
      {"bad report", base64::Encode(R"({"id":"x","pending_paths":["/a"],"check_type":1,"report_b64":"AAAA"})"),
       "Error parsing device check file: unmarshal report protobuf"},
      {"report not base64", base64::Encode(R"({"id":"x","report_b64":"!"})"),
       "Error parsing device check file: decode report_b64"},
  };
  for (const Case& c : cases) {
    // Also replaces the state file that the previous round's fresh check left behind.
    ASSERT_FALSE(fsenv::WriteFile(env_, state_, c.content));
    log::CapturedLog logs;
    remote_->task = {"fresh", kCheckFull};
    // The capture must exist before this, since the constructor loads the file and logs the
    // failure.
    auto m = Make();
    EXPECT_TRUE(logs.Has(c.logged)) << c.name << ": " << logs.lines();
    EXPECT_FALSE(m->Held()) << c.name;
    auto task = m->GetBackupDeviceCheckTask("dev", {a_});
    ASSERT_TRUE(task && *task) << c.name;
    // A broken file must not block new orders: the service is asked and its check takes the place
    // of the unreadable one.
    EXPECT_EQ(m->Held()->ID, "fresh") << c.name;
  }
}

TEST(MissingState, RoundTripsAndReadsBackslashes) {
  DeviceCheck c;
  c.ID = "id";
  c.PendingPaths = {NewFromAbsolute("/x/y")};
  // Not one of the known types, which shows that the number is stored as it is and not mapped or
  // refused.
  c.Type = 7;
  c.report.emplace();
  (*c.report->mutable_folder_result())["/x/y"].set_files(4);
  auto text = EncodeState(c);
  ASSERT_TRUE(text);
  auto back = DecodeState(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, "id");
  EXPECT_EQ(back->PendingPaths, c.PendingPaths);
  EXPECT_EQ(back->Type, 7);
  ASSERT_TRUE(back->report);
  EXPECT_EQ(back->report->folder_result().at("/x/y").files(), 4);

  // In the raw string each doubled backslash is a JSON escape for one, so the path read is \x\y
  // and becomes /x/y. The empty report text must give no report.
  auto win = DecodeState(base64::Encode(R"({"id":"w","pending_paths":["\\x\\y"],"report_b64":""})"));
  ASSERT_TRUE(win);
  EXPECT_EQ(win->PendingPaths, c.PendingPaths);
  EXPECT_FALSE(win->report);
}

TEST(MissingState, CheckTypesMap) {
  const std::pair<int, backupmodel::DeviceCheckType> cases[] = {
      {kCheckUnspecified, backupmodel::DeviceCheckType::None}, {kCheckFull, backupmodel::DeviceCheckType::Full},
      {kCheckOnlyUploadMissing, backupmodel::DeviceCheckType::UploadMissing}, {kCheckDryRun, backupmodel::DeviceCheckType::DryRun},
      {4, backupmodel::DeviceCheckType::None},
  };
  // The 4 lies just past the known types and must map to None, like the unspecified 0.
  for (const auto& [in, out] : cases) EXPECT_EQ(MapCheckType(in), out) << in;
}

}  // namespace
}  // namespace qorsa::missing
