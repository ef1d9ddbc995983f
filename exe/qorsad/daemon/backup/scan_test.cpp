#include "exe/qorsad/daemon/backup/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

#include "exe/qorsad/daemon/backup/enginetest_test.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/capturedlog.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/port.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::backup::enginetest {
namespace {
namespace scan_test {

using backupmodel::ScanOperation;

namespace fv2 = net::qorsa::openapi::file::v2;

// Builds an API error whose detail is filled in by the caller. The two helpers below share its
// text and number and differ only in the detail, so the detail alone must tell them apart.
Error allocationError(std::function<void(fv2::AllocateResponse::AllocateErrorMessage&)> fill) {
  auto detail = std::make_shared<fv2::AllocateResponse::AllocateErrorMessage>();
  fill(*detail);
  return Error(std::make_shared<apierror::ApiError>("X", 9, Error(), detail, std::nullopt));
}
Error fileOntoFolder() {
  return allocationError([](auto& a) { a.set_allocate_error(fv2::AllocateResponse::ALLOCATE_FILE_ONTO_FOLDER); });
}
Error insufficientCapacity() {
  return allocationError([](auto& a) { a.set_file_system_error(fv2::INSUFFICIENT_CAPACITY); });
}

// Uploads run side by side and finish in no fixed order, so their paths are sorted before they are
// compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The remote calls of the first backup of top.txt, a/one.txt, a/b/two.txt and the empty folder.
void ExpectTheSmallTreeSent(FakeRemote& remote) {
  EXPECT_EQ(sorted(remote.Uploads()),
            (std::vector<std::string>{"/dev1/docs/a/b/two.txt", "/dev1/docs/a/one.txt", "/dev1/docs/top.txt"}));
  // Only the empty folder is made explicitly; a and a/b have children and get no Mkdir.
  EXPECT_EQ(remote.Mkdirs(), std::vector<std::string>{"/dev1/docs/empty"});
}

TEST_F(Engine, FirstScanUploadsEverythingAndARescanMakesNoRemoteCall) {
  Write("top.txt", "1");
  Write("a/one.txt", "22");
  Write("a/b/two.txt", "333");
  Mkdir("empty");
  ASSERT_TRUE(RunScan());
  ExpectTheSmallTreeSent(*remote_);
  auto a = Stored("a");
  ASSERT_TRUE(a);
  ASSERT_NE(a->Get("one.txt"), nullptr);
  EXPECT_EQ(a->Get("one.txt")->State, "Completed");
  // The checksum comes from the fake upload, which shows that added copies it from the request
  // into the stored record.
  EXPECT_EQ(a->Get("one.txt")->Checksum, "md5:one.txt");
  EXPECT_TRUE(a->ContainsFolder("b"));
  ASSERT_TRUE(Stored("empty"));
  EXPECT_TRUE(Stored("empty")->Saved);
  EXPECT_EQ(backup_->Counter().Files().Files, 3);
  // Each upload was taken off again when it finished, so none is left in flight.
  EXPECT_EQ(backup_->Counter().Uploading().Files, 0);

  // From here on only the rescan's calls are counted, and with nothing changed there must be none.
  remote_->ResetCalls();
  ASSERT_TRUE(RunScan());
  EXPECT_EQ(remote_->Calls(), 0);
  EXPECT_EQ(backup_->Counter().Files().Files, 3);
}

// The walk, the root checks and the file checks of the uploads read a tree held in memory:
// nothing of the tree is on disk. (The database and the queue files still are: the key/value
// store opens its files itself.)
TEST_F(Engine, AFullScanOfAnInMemoryTreeBacksUpEveryFile) {
  memenv::MemEnv mem;
  ASSERT_FALSE(fsenv::MakeDirAll(mem, Path("a/b")));
  ASSERT_FALSE(mem.MakeDir(Path("empty")));
  ASSERT_FALSE(fsenv::WriteFile(mem, Path("top.txt"), "1"));
  ASSERT_FALSE(fsenv::WriteFile(mem, Path("a/one.txt"), "22"));
  ASSERT_FALSE(fsenv::WriteFile(mem, Path("a/b/two.txt"), "333"));
  ScanDeps d = Deps();
  d.rt.env = &mem;
  d.owner = Owner(mem);
  auto req = CheckScan(d, ScanOperation::FullScan, {});
  ASSERT_TRUE(req) << req.error().Message();
  auto started = startScan(d, *req);
  ASSERT_TRUE(started);
  ends_.Recv();
  started->cancel();

  ExpectTheSmallTreeSent(*remote_);
  auto a = Stored("a");
  ASSERT_TRUE(a);
  ASSERT_NE(a->Get("one.txt"), nullptr);
  EXPECT_EQ(a->Get("one.txt")->Size, 2);
  EXPECT_EQ(a->Get("one.txt")->State, "Completed");
  EXPECT_EQ(backup_->Counter().Files().Files, 3);
  EXPECT_TRUE(fs::is_empty(root_.String()));  // the tree on disk was never looked at

  // A file changed in memory is the only one uploaded again.
  ASSERT_FALSE(fsenv::WriteFile(mem, Path("a/one.txt"), "4444"));
  remote_->ResetCalls();
  ScanDeps again = Deps();
  again.rt.env = &mem;
  again.owner = Owner(mem);
  auto req2 = CheckScan(again, ScanOperation::FullScan, {});
  ASSERT_TRUE(req2);
  auto started2 = startScan(again, *req2);
  ASSERT_TRUE(started2);
  ends_.Recv();
  started2->cancel();
  EXPECT_EQ(remote_->Uploads(), std::vector<std::string>{"/dev1/docs/a/one.txt"});
  EXPECT_EQ(Stored("a")->Get("one.txt")->Size, 4);
}

// Three rounds: a first backup, then one file removed, then a whole folder removed while another
// file changes. Each round must send just its own difference.
TEST_F(Engine, AChangedFileIsUploadedAgainAndADeletedOneGivesOneDelete) {
  Write("a/one.txt", "1");
  Write("a/two.txt", "2");
  Write("gone/three.txt", "3");
  ASSERT_TRUE(RunScan());
  remote_->ResetCalls();

  Remove("a/one.txt");
  ASSERT_TRUE(RunScan());
  EXPECT_EQ(remote_->Deletes(), std::vector<std::string>{"/dev1/docs/a/one.txt"});
  EXPECT_TRUE(remote_->Uploads().empty());
  EXPECT_FALSE(Stored("a")->ContainsFilename("one.txt"));

  remote_->ResetCalls();
  Remove("gone");
  // The new text is longer, so the change shows in the size and does not depend on how fine the
  // file times are.
  Write("a/two.txt", "longer now");
  ASSERT_TRUE(RunScan());
  // One delete of the folder covers three.txt as well; a delete for each file below it would fail
  // here.
  EXPECT_EQ(remote_->Deletes(), std::vector<std::string>{"/dev1/docs/gone"});
  EXPECT_EQ(remote_->Uploads(), std::vector<std::string>{"/dev1/docs/a/two.txt"});
  EXPECT_FALSE(Stored("gone"));
  // The folder has to go in two places: its own record, and its name in the parent's record. If
  // the name stayed, later scans would go on finding a deleted folder.
  EXPECT_FALSE(Stored("")->ContainsFolder("gone"));
}

// The service keeps one item per name whatever its case: of two files whose names differ only in
// case one goes up, and the other is an error of its own that every scan keeps, with no upload
// or delete that would reach the first one's item, until the names differ or one is gone.
TEST_F(Engine, OfCaseTwinsOneIsBackedUpAndTheOtherIsAnErrorUntilTheClashEnds) {
  Write("a/xt_CONNMARK.h", "upper");
  Write("a/xt_connmark.h", "lower");
  Write("a/other.h", "o");
  ASSERT_TRUE(RunScan());
  auto uploads = remote_->Uploads();
  std::sort(uploads.begin(), uploads.end());
  EXPECT_EQ(uploads, (std::vector<std::string>{"/dev1/docs/a/other.h", "/dev1/docs/a/xt_CONNMARK.h"}));
  const std::string twin = Path("a/xt_connmark.h").String();
  ASSERT_TRUE(backup_->UploadErrors().contains(twin));
  // The message names the twin that is backed up, so the user can see which file is in the way.
  EXPECT_NE(backup_->UploadErrors()[twin].message().find("xt_CONNMARK.h"), std::string::npos)
      << backup_->UploadErrors()[twin].message();
  EXPECT_FALSE(Stored("a")->ContainsFilename("xt_connmark.h"));
  // other.h and the twin that went up; the one in error is not counted.
  EXPECT_EQ(backup_->Counter().Files().Files, 2);

  // A rescan keeps the error and sends nothing.
  remote_->ResetCalls();
  ASSERT_TRUE(RunScan());
  EXPECT_EQ(remote_->Calls(), 0);
  EXPECT_TRUE(backup_->UploadErrors().contains(twin));

  // The one that is backed up keeps its place when the other changes, and gets its changes.
  Write("a/xt_connmark.h", "lower, longer");
  Write("a/xt_CONNMARK.h", "upper, longer");
  remote_->ResetCalls();
  ASSERT_TRUE(RunScan());
  // Both twins changed, yet only the one that holds the remote item is sent.
  EXPECT_EQ(remote_->Uploads(), std::vector<std::string>{"/dev1/docs/a/xt_CONNMARK.h"});
  EXPECT_TRUE(remote_->Deletes().empty());

  // Gone, the twin takes its error with it, and nothing remote is deleted.
  Remove("a/xt_connmark.h");
  remote_->ResetCalls();
  ASSERT_TRUE(RunScan());
  EXPECT_FALSE(backup_->UploadErrors().contains(twin));
  EXPECT_EQ(remote_->Calls(), 0);
}

TEST_F(Engine, ADeleteAnsweredNotFoundCountsAsDone) {
  Write("a/one.txt", "1");
  ASSERT_TRUE(RunScan());
  Remove("a/one.txt");
  // FolderWork::deleted takes this answer as success, so the name leaves the record and the scan
  // after it has nothing left to delete.
  remote_->deleteFault = [](const RPath&) { return qftp::ErrNotFound(); };
  ASSERT_TRUE(RunScan());
  EXPECT_FALSE(Stored("a")->ContainsFilename("one.txt"));
  remote_->ResetCalls();
  ASSERT_TRUE(RunScan());
  EXPECT_TRUE(remote_->Deletes().empty());
}

// A failed delete must not be forgotten: the file stays in the stored record with its dirty mark,
// and the next scan sends the delete again.
TEST_F(Engine, AFailedDeleteMarksThePathForTheNextScan) {
  Write("a/one.txt", "1");
  Write("a/two.txt", "2");
  ASSERT_TRUE(RunScan());
  Remove("a/one.txt");
  remote_->deleteFault = [](const RPath&) { return errors::New("service unavailable"); };
  ASSERT_TRUE(RunScan());
  auto a = Stored("a");
  ASSERT_TRUE(a->Get("one.txt"));
  // The mark must survive the record that completed saves after the folder's work, which is why
  // the deletion code sets it on that record too and not only in the store.
  EXPECT_TRUE(a->Get("one.txt")->Dirty);
  remote_->deleteFault = nullptr;
  remote_->ResetCalls();
  ASSERT_TRUE(RunScan());
  EXPECT_EQ(remote_->Deletes(), std::vector<std::string>{"/dev1/docs/a/one.txt"});
}

// A store that refuses dirty marks.
struct NoMarksDB final : DB {
  explicit NoMarksDB(std::shared_ptr<DB> db) : db(std::move(db)) {}
  Result<measure::Count> CountRoot(std::string_view id) override { return db->CountRoot(id); }
  Result<std::optional<backupmodel::Folder>> GetFolder(std::string_view id, const LPath& p) override {
    return db->GetFolder(id, p);
  }
  Result<database::HistoryMap> LoadBackupHistory() override { return db->LoadBackupHistory(); }
  // The only call that fails; the others are passed on, so the scan runs as usual up to the mark.
  Error MarkDirty(std::string_view, const LPath&) override { return errors::New("disk full"); }
  Result<backupmodel::Count> RemoveFolder(std::string_view id, const LPath& p) override { return db->RemoveFolder(id, p); }
  Error SaveBackupHistory(const database::HistoryMap& h) override { return db->SaveBackupHistory(h); }
  Error SaveFolder(std::string_view id, const backupmodel::Folder& f) override { return db->SaveFolder(id, f); }
  Error SaveRoot(const backupmodel::Root& r) override { return db->SaveRoot(r); }
  Result<std::vector<backupmodel::Root>> GetRoots() override { return db->GetRoots(); }
  std::shared_ptr<DB> db;
};

// Two faults in turn. First a delete fails and the dirty mark for it fails too, which gives one
// tagged report; then the walk itself throws, which gives an untagged one.
TEST_F(Engine, FailuresOfAScanReachTheCrashReports) {
  Write("a/one.txt", "1");
  ASSERT_TRUE(RunScan());
  Remove("a/one.txt");
  remote_->deleteFault = [](const RPath&) { return errors::New("service unavailable"); };
  auto reporter = std::make_shared<RecordingReporter>();
  {
    ScanDeps d = Deps();
    d.db = std::make_shared<NoMarksDB>(db_);
    d.crash = reporter;
    auto req = CheckScan(d, ScanOperation::FullScan, {});
    ASSERT_TRUE(req);
    auto started = startScan(d, *req);
    ASSERT_TRUE(started);
    ends_.Recv();
    started->cancel();
  }
  {
    // The path is the tag's value and the store's error the failure text. The five seconds are the
    // flush limit markDirty passes.
    std::lock_guard lock(reporter->mu);
    ASSERT_EQ(reporter->reports.size(), 1u);
    EXPECT_EQ(reporter->reports[0].tag, "dirty-mark-fail");
    EXPECT_EQ(reporter->reports[0].value, Path("a/one.txt").String());
    EXPECT_EQ(reporter->reports[0].failure, "disk full");
    EXPECT_EQ(reporter->flushes, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
    // Emptied so that the second half can again expect exactly one report and one flush.
    reporter->reports.clear();
    reporter->flushes.clear();
  }

  // A fault in the walk is reported, and the scan still ends as every scan does.
  ScanDeps d = Deps();
  d.crash = reporter;
  faults_.hook = [](const LPath&, fsenv::Env&) -> Result<std::unique_ptr<DirListing>> {
    throw std::runtime_error("boom");
  };
  auto req = CheckScan(d, ScanOperation::FullScan, {});
  ASSERT_TRUE(req);
  auto started = startScan(d, *req);
  ASSERT_TRUE(started);
  // Returns only if the scan still signals its end after the walk has thrown; without that signal
  // the test would hang here.
  ends_.Recv();
  started->cancel();
  std::lock_guard lock(reporter->mu);
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_EQ(reporter->reports[0].failure, "panic in scanTree boom");
  EXPECT_EQ(reporter->flushes, std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
}

// An entry that cannot be examined keeps its stored record; only a vanished one is deleted.
TEST_F(Engine, AnUnreadableEntryDeletesNothingRemotely) {
  struct Case {
    const char* name;
    bool folder;       // fault the listing of a folder rather than one file's information
    int err;
    bool deleted;      // remote delete expected
  };
  // The ENOENT case has to stay last: it removes one.txt from the stored record, and the cases
  // before it expect to find it there.
  const Case cases[] = {
      {"file EACCES", false, EACCES, false},
      {"file EIO", false, EIO, false},
      {"folder EACCES", true, EACCES, false},
      {"folder EIO", true, EIO, false},
      {"file ENOENT", false, ENOENT, true},
  };
  Write("a/one.txt", "1");
  Write("a/sub/two.txt", "2");
  ASSERT_TRUE(RunScan());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_->ResetCalls();
    // Removes the fault of the case before, so only one entry is unreadable at a time.
    faults_.Clear();
    if (c.folder) {
      faults_.listing[Path("a/sub").String()] = c.err;
    } else {
      faults_.info[Path("a/one.txt").String()] = c.err;
    }
    ASSERT_TRUE(RunScan());
    if (c.deleted) {
      EXPECT_EQ(remote_->Deletes(), std::vector<std::string>{"/dev1/docs/a/one.txt"});
    } else {
      EXPECT_TRUE(remote_->Deletes().empty());
      EXPECT_EQ(remote_->Calls(), 0);
      auto a = Stored("a");
      EXPECT_TRUE(a->ContainsFilename("one.txt"));
      EXPECT_TRUE(a->ContainsFolder("sub"));
      if (c.folder) {
        // A folder that cannot be listed ends up among the ignored paths, while a file that cannot
        // be examined becomes an upload error. In both cases the stored record stays as it was.
        EXPECT_TRUE(backup_->IgnoredPaths().contains(Path("a/sub").String()));
        EXPECT_TRUE(Stored("a/sub")->ContainsFilename("two.txt"));
      } else {
        EXPECT_TRUE(backup_->UploadErrors().contains(Path("a/one.txt").String()));
      }
    }
  }
}

// The walk reads each folder's record while it lists the folder: a folder whose listing fails
// must not hand its record to the folders after it.
TEST_F(Engine, FoldersAfterOneThatCannotBeListedAreComparedWithTheirOwnRecords) {
  // Each folder holds one file named after itself, so a record handed to the wrong folder shows up
  // at once: b compared with a's record would miss a.txt and find b.txt as new.
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) Write(std::string(name) + "/" + name + ".txt", name);
  ASSERT_TRUE(RunScan());
  // The failing folder changes from round to round, so that the fault falls at different places in
  // the walk.
  for (const char* failing : {"f", "d", "b"}) {
    SCOPED_TRACE(failing);
    remote_->ResetCalls();
    faults_.Clear();
    faults_.listing[Path(failing).String()] = EIO;
    ASSERT_TRUE(RunScan());
    // A mixed-up record would lead to a delete, an upload or both, so no call at all is the
    // sharpest check.
    EXPECT_EQ(remote_->Calls(), 0);
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
      auto f = Stored(name);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Files.size(), 1u);
      EXPECT_TRUE(f->ContainsFilename(std::string(name) + ".txt"));
    }
  }
}

// Without privileges the same holds for a real permission error (CI runs as root).
TEST_F(Engine, AFolderWithoutPermissionDeletesNothingForAnUnprivilegedUser) {
  Write("a/one.txt", "1");
  Write("a/sub/two.txt", "2");
  ASSERT_TRUE(RunScan());
  remote_->ResetCalls();
  // The folders above a/sub are opened to everyone, so that the refusal can only come from a/sub
  // itself.
  fs::permissions(base_, fs::perms::all, fs::perm_options::add);
  fs::permissions(base_ + "/tree", fs::perms::all, fs::perm_options::add);
  fs::permissions(base_ + "/tree/a", fs::perms::all, fs::perm_options::add);
  fs::permissions(base_ + "/tree/a/sub", fs::perms::none, fs::perm_options::replace);
  // An ordinary user meets the real refusal directly. Root is not held back by permission bits, so
  // the other branch has to provoke it in a child process.
  if (getuid() != 0) {
    ASSERT_TRUE(RunScan());
  } else {
    // Only the listing runs without privileges; the database and the queue stay with root.
    ScanDeps d = Deps();
    faults_.hook = [](const LPath& dir, fsenv::Env& inner) -> Result<std::unique_ptr<DirListing>> {
      int fds[2];
      if (pipe(fds) != 0) return errors::Fail(errors::New("pipe"));
      // Taken before the fork, so the child needs no allocation to get at the path.
      const char* path = dir.c_str();
      pid_t pid = fork();
      if (pid == 0) {
        // Only async-signal-safe calls after a fork of a threaded process.
        close(fds[0]);
        // The group goes first: once the user id has been given up, the process may no longer
        // change its group.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        // Tries to open the folder as the unprivileged user and sends the errno, or 0 on success,
        // through the pipe.
        int fd = open(path, O_RDONLY | O_DIRECTORY);
        int code = fd < 0 ? errno : 0;
        (void)!write(fds[1], &code, sizeof code);
        _exit(0);
      }
      // The parent's write end is closed before it reads; otherwise a child that exits without
      // writing would leave the read waiting for ever.
      close(fds[1]);
      int code = -1;
      (void)!read(fds[0], &code, sizeof code);
      close(fds[0]);
      int status = 0;
      // Collects the child, so that a walk over many folders leaves no zombie processes behind.
      waitpid(pid, &status, 0);
      // The child's errno becomes the listing's own error, just as if this process had been
      // refused. In other cases the folder is listed normally.
      if (code > 0) return errors::Fail(errors::PathError("open", dir.String(), code));
      return inner.List(dir);
    };
    auto req = CheckScan(d, ScanOperation::FullScan, {});
    ASSERT_TRUE(req);
    auto started = startScan(d, *req);
    ASSERT_TRUE(started);
    ends_.Recv();
    faults_.hook = nullptr;
  }
  EXPECT_TRUE(remote_->Deletes().empty());
  EXPECT_TRUE(backup_->IgnoredPaths().contains(Path("a/sub").String()));
  EXPECT_TRUE(Stored("a")->ContainsFolder("sub"));
  // Gives the owner access again so that the tree can be cleaned up.
  fs::permissions(base_ + "/tree/a/sub", fs::perms::owner_all, fs::perm_options::replace);
}

// A root that is suddenly empty or gone looks as if each file had been deleted. Neither may cause
// a remote call, whether the engine runs as desktop or as server.
TEST_F(Engine, AnEmptyOrMissingRootDeletesNothing) {
  Write("a/one.txt", "1");
  Write("two.txt", "2");
  ASSERT_TRUE(RunScan());

  for (bool desktop : {true, false}) {
    SCOPED_TRACE(desktop ? "desktop" : "server");
    desktop_ = desktop;
    remote_->ResetCalls();
    Remove("a");
    Remove("two.txt");
    int before = backup_->rootEmpty;
    ASSERT_TRUE(RunScan());
    EXPECT_EQ(remote_->Calls(), 0);
    // The scan starts and ends normally but reports the empty root, once per round.
    EXPECT_EQ(backup_->rootEmpty, before + 1);
    // Puts the files back for the next round. They are removed again before its scan, so this loop
    // never uploads them.
    Write("a/one.txt", "1");
    Write("two.txt", "2");
  }

  fs::rename(root_.String(), base_ + "/moved");
  // With the root renamed away doScan refuses to start, so no scan runs, and the missing root is
  // reported once.
  EXPECT_FALSE(RunScan());
  // The calls were last reset inside the loop, so this still covers both its final round and the
  // refused start.
  EXPECT_EQ(remote_->Calls(), 0);
  EXPECT_EQ(backup_->rootDeleted, 1);
  fs::rename(base_ + "/moved", root_.String());
}

// Shows which errors are tried again. In each case one file fails and its neighbour succeeds, then
// the fault is lifted and the next scan must send just the failed file.
TEST_F(Engine, UploadRetriesAndErrorCodes) {
  struct Case {
    const char* name;
    Error err;
    // Five attempts are the first one plus kUploadRetries, 4; errors that a quick retry cannot
    // cure get a single attempt.
    int attempts;
    int code;
  };
  const Case cases[] = {
      {"retryable", errors::New("service unavailable"), 5, qerror::BackupError::UploadFailed},
      {"network down", errors::New("dial tcp: connect: network is down"), 1, qerror::BackupError::NetworkError},
      {"permission", errors::PathError("open", "/x", EACCES), 1, qerror::BackupError::PermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a fresh fixture, so records, errors and attempts of the case before do
    // not count.
    TearDown();
    SetUp();
    Write("a/one.txt", "1");
    Write("a/two.txt", "2");
    const std::string bad = Path("a/one.txt").String();
    // The fault refers to bad and c, which end with this round; it is taken away below before they
    // do.
    remote_->uploadFault = [&](qftp::UploadFileRequest& req) -> Error {
      return req.LocalPath.String() == bad ? c.err : Error();
    };
    ASSERT_TRUE(RunScan());
    EXPECT_EQ(remote_->Attempts(bad), c.attempts);
    // The failing file's retries must not cause another attempt at its neighbour.
    EXPECT_EQ(remote_->Attempts(Path("a/two.txt").String()), 1);
    auto errs = backup_->UploadErrors();
    ASSERT_TRUE(errs.contains(bad));
    EXPECT_EQ(errs[bad].code(), c.code);
    EXPECT_EQ(errs[bad].path(), bad);
    auto a = Stored("a");
    EXPECT_FALSE(a->ContainsFilename("one.txt"));  // found as added by the next scan
    EXPECT_TRUE(a->ContainsFilename("two.txt"));
    // The failed file was counted by the walk and taken off again at its final outcome: 2 - 1 = 1.
    EXPECT_EQ(backup_->Counter().Files().Files, 1);
    EXPECT_EQ(backup_->Counter().Uploading().Files, 0);

    remote_->uploadFault = nullptr;
    remote_->ResetCalls();
    ASSERT_TRUE(RunScan());
    EXPECT_EQ(remote_->Uploads(), std::vector<std::string>{"/dev1/docs/a/one.txt"});
    // The successful upload clears the error left by the scan before.
    EXPECT_FALSE(backup_->UploadErrors().contains(bad));
  }
}

// A file deleted between the walk and its upload is no failure of the backup: it is tried once,
// gives no error and is taken off the counter again, 1 - 1 = 0.
TEST_F(Engine, AFileThatVanishesWhileUploadingRecordsNoError) {
  Write("a/one.txt", "1");
  remote_->uploadFault = [](qftp::UploadFileRequest& req) {
    return errors::PathError("open", req.LocalPath.String(), ENOENT);
  };
  ASSERT_TRUE(RunScan());
  EXPECT_EQ(remote_->Attempts(Path("a/one.txt").String()), 1);
  EXPECT_TRUE(backup_->UploadErrors().empty());
  EXPECT_EQ(backup_->Counter().Files().Files, 0);
}

TEST_F(Engine, AnUploadOntoARemoteFolderMovesItAsideAndRetries) {
  Write("a/photo.jpg", "1");
  // Puts a remote folder exactly where the file is to go.
  ASSERT_FALSE(remote_->Mkdir(remotepath::NewFromModulePath(remotepath::Backup, "dev1", "docs", "a", "photo.jpg")));
  std::atomic<int> n{0};
  remote_->uploadFault = [&](qftp::UploadFileRequest&) -> Error {
    // Only the first attempt fails, so the scan succeeds only if it tries again after moving the
    // folder.
    if (n++ == 0) return fileOntoFolder();
    return {};
  };
  ASSERT_TRUE(RunScan());
  auto items = remote_->Items();
  // The old folder lives on under the conflict name, still as a folder, and the file has taken its
  // place. Nothing remote was lost on the way.
  EXPECT_TRUE(items.contains("/dev1/docs/a/photo (Conflict).jpg"));
  EXPECT_TRUE(items["/dev1/docs/a/photo (Conflict).jpg"].folder);
  EXPECT_FALSE(items["/dev1/docs/a/photo.jpg"].folder);
  EXPECT_EQ(Stored("a")->Get("photo.jpg")->State, "Completed");
}

// A gate that holds uploads until it is opened; an upload under a cancelled context ends as
// the uploader ends it, with the aborted error.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // Counts the upload as arrived before it blocks, so that WaitFor can see it. The wait is cut
  // into 5 ms steps because a cancelled context does not notify cv, and Cancelled has to be asked
  // again and again.
  Error Wait(qftp::UploadFileRequest& req) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    while (!open) {
      if (req.Cancelled()) return aborterror::ErrAborted();
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return {};
  }
  // Because waiting is never lowered, this waits until n uploads in total have reached the gate,
  // whether or not they are still inside.
  void WaitFor(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Writes 5 folders of 100 files, 500 in all, and holds every upload, so the queue reaches its
// limit while the walk still has folders to hand over.
TEST_F(Engine, MoreThanTwoHundredFilesInFlightParkOnDiskAndTheQueueFileGoesAway) {
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 100; ++f) Write(fmt::format("d{}/f{:03}", d, f), "x");
  }
  Gate gate;
  remote_->uploadFault = [&](qftp::UploadFileRequest& req) { return gate.Wait(req); };
  ScanDeps d = Deps();
  auto req = CheckScan(d, ScanOperation::FullScan, {});
  ASSERT_TRUE(req);
  auto started = startScan(d, *req);
  ASSERT_TRUE(started);
  gate.WaitFor(200);  // the uploads of the first two folders hold the queue at its limit
  // The queue file may appear a little after the uploads reach the gate, so its path is polled.
  // Eventually's own result is dropped, because the assertion after it judges the outcome.
  LPath qfile;
  (void)testsupport::Eventually([&] {
    qfile = started->queue->DiskQueuePath();
    return !qfile.String().empty();
  });
  ASSERT_FALSE(qfile.String().empty());
  EXPECT_TRUE(fs::exists(qfile.String()));
  EXPECT_EQ(qfile.Base(), fmt::format("queue.{}.q", started->queue->Index()));
  // The walk has handed over every folder; the ones beyond the limit wait on disk.
  (void)testsupport::Eventually([&] { return backup_->Counter().Files().Files >= 500; });
  // All 500 files are counted although not one upload has finished, which shows that the walk does
  // not wait for the uploads.
  EXPECT_EQ(backup_->Counter().Files().Files, 500);
  EXPECT_TRUE(remote_->Uploads().empty());
  gate.Open();
  auto updated = ends_.Recv();
  ASSERT_TRUE(updated);
  // The end signal carries the backup itself when the scan updated it.
  EXPECT_EQ(updated->get(), backup_.get());
  EXPECT_EQ(remote_->Uploads().size(), 500u);
  // The file on disk belongs to this one scan and must be gone when the scan ends, while the
  // records of all five folders, including those that waited there, are complete.
  EXPECT_FALSE(fs::exists(qfile.String()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Stored(fmt::format("d{}", i))->Files.size(), 100u);
}

// Stops a scan twice: first while the walk is still under way, then when only uploads are left.
// Work that was finished may be stored, but a folder whose uploads were cut short must not be, or
// the next scan would take it as done.
TEST_F(Engine, ACancelledScanStoresNoUnfinishedRecord) {
  Write("done/one.txt", "1");
  for (int f = 0; f < 3; ++f) Write(fmt::format("held/f{}", f), "x");
  Write("aaa/last.txt", "1");
  Gate gate;
  remote_->uploadFault = [&](qftp::UploadFileRequest& req) -> Error {
    // Only the files in held stop at the gate; the file in done passes and lets its folder finish.
    if (req.LocalPath.Dir()->Base() == "held") return gate.Wait(req);
    return {};
  };
  // The walk waits at its last folder until the stop, so the queue is still taking items.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, reached = false;
  ScanDeps d = Deps();
  const LPath last = Path("aaa");
  faults_.hook = [&](const LPath& dir, fsenv::Env& inner) {
    // Holds the walk inside the listing of aaa and tells the test that it got there. Release comes
    // only after the stop.
    if (dir.Equal(last)) {
      std::unique_lock lock(mu);
      reached = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return inner.List(dir);
  };
  auto req = CheckScan(d, ScanOperation::FullScan, {});
  ASSERT_TRUE(req);
  auto started = startScan(d, *req);
  ASSERT_TRUE(started);
  gate.WaitFor(3);
  {
    // By now the three uploads hang at the gate and the walk hangs at its last folder, so the stop
    // below meets both halfway.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reached; });
  }
  // Finished records reach the store in groups, at most about a second after they finish.
  ASSERT_TRUE(testsupport::Eventually([&] { return bool(Stored("done")); }));
  // The stop is complete before the walk is let go: state, queue and context all say so when the
  // listing of aaa returns. Released earlier, the walk could still hand the folder over as normal
  // work.
  state_ = kStateStopping;
  started->queue->Cancel(ErrCancelled());
  started->cancel();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ends_.Recv();
  EXPECT_FALSE(Stored("held"));
  // aaa was listed after the stop, so it must not reach the store even though its one file would
  // have passed the gate.
  EXPECT_FALSE(Stored("aaa"));
  EXPECT_TRUE(backup_->UploadErrors().empty());  // aborted uploads are no errors

  // A stop after the walk has closed the queue stores nothing unfinished either.
  faults_.hook = nullptr;
  // Begins the second half from a fresh fixture, with the state set back to running, since the
  // first half left it at stopping.
  TearDown();
  SetUp();
  state_ = kStateRunning;
  for (int f = 0; f < 3; ++f) Write(fmt::format("held/f{}", f), "x");
  Gate gate2;
  remote_->uploadFault = [&](qftp::UploadFileRequest& req) { return gate2.Wait(req); };
  ScanDeps d2 = Deps();
  auto req2 = CheckScan(d2, ScanOperation::FullScan, {});
  ASSERT_TRUE(req2);
  auto started2 = startScan(d2, *req2);
  ASSERT_TRUE(started2);
  gate2.WaitFor(3);
  started2->queue->Cancel(ErrCancelled());
  // Cancelling the context is what frees the uploads at gate2, which is never opened: each sees
  // Cancelled and ends with the aborted error.
  started2->cancel();
  ends_.Recv();
  // FolderWork::completed checks the context before it saves, so a record passed on after the stop
  // is not stored.
  EXPECT_FALSE(Stored("held"));

  // The next scan finds what is left and finishes it.
  remote_->uploadFault = nullptr;
  remote_->ResetCalls();
  ASSERT_TRUE(RunScan());
  // Nothing was stored for held, so the next scan finds its three files as new and sends them all.
  EXPECT_EQ(remote_->Uploads().size(), 3u);
  EXPECT_EQ(Stored("held")->Files.size(), 3u);
}

// Records are stored in groups: a finished folder's record reaches the store while other
// uploads still run, and a folder's record never before its uploads have succeeded.
TEST_F(Engine, AFinishedFolderIsStoredSoonAndAnUnfinishedOneNever) {
  Write("done/one.txt", "1");
  Write("held/two.txt", "2");
  Gate gate;
  remote_->uploadFault = [&](qftp::UploadFileRequest& req) -> Error {
    if (req.LocalPath.Dir()->Base() == "held") return gate.Wait(req);
    return {};
  };
  ScanDeps d = Deps();
  auto req = CheckScan(d, ScanOperation::FullScan, {});
  ASSERT_TRUE(req);
  auto started = startScan(d, *req);
  ASSERT_TRUE(started);
  gate.WaitFor(1);
  // The record must arrive while the other folder's upload is still held, so it cannot have waited
  // for the end of the scan.
  ASSERT_TRUE(testsupport::Eventually([&] { return bool(Stored("done")); }));
  EXPECT_EQ(Stored("done")->Get("one.txt")->State, backupmodel::kStateCompleted);
  // The queue stores on the real clock a second after a folder finished: past one more such
  // period the held folder's record is still not stored.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(Stored("held"));
  gate.Open();
  ends_.Recv();
  started->cancel();
  ASSERT_TRUE(Stored("held"));
  EXPECT_EQ(Stored("held")->Get("two.txt")->State, backupmodel::kStateCompleted);
}

// What a scan holds back is written before any other change of the store, so a later remove or
// mark applies to it and nothing held comes back over it.
TEST_F(Engine, HeldRecordsGoFirstAndAreSeenByReads) {
  const std::string id = backup_->DatabaseID();
  auto batch = std::make_shared<BatchDB>(db_);
  backupmodel::Folder sub = backupmodel::NewFolder(Path("a/sub"));
  sub.Add(backupmodel::File{.Name = "s", .Size = 1, .State = std::string(backupmodel::kStateCompleted)});
  backupmodel::Folder a = backupmodel::NewFolder(Path("a"));
  a.AddFolder("sub");
  a.Add(backupmodel::File{.Name = "f", .Size = 2, .State = std::string(backupmodel::kStateCompleted)});
  ASSERT_FALSE(batch->SaveFolder(id, sub));
  ASSERT_FALSE(batch->SaveFolder(id, a));
  // Two records are held and the store has neither yet, but reading through the batch already
  // finds them.
  EXPECT_TRUE(batch->Holding());
  EXPECT_FALSE(Stored("a/sub"));
  auto seen = batch->GetFolder(id, Path("a/sub"));
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->Get("s")->Size, 1);

  // The mark forces the held records into the store first. Otherwise it would find no a/f to mark,
  // or the held record would later overwrite the mark.
  ASSERT_FALSE(batch->MarkDirty(id, Path("a/f")));
  ASSERT_TRUE(Stored("a"));
  EXPECT_TRUE(Stored("a")->Get("f")->Dirty);
  // Returns the count of the removed record, which had one file and was itself only held a moment
  // ago.
  auto removed = batch->RemoveFolder(id, Path("a/sub"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Files, 1);
  // Nothing may come back with this flush: a/sub stays removed and the mark on a/f stays set.
  ASSERT_FALSE(batch->Flush());
  EXPECT_FALSE(Stored("a/sub"));
  EXPECT_TRUE(Stored("a")->Get("f")->Dirty);

  // A full group is stored at once; a later save of the same folder replaces the held one.
  for (size_t i = 0; i + 1 < BatchDB::kBatchRecords; ++i) {
    ASSERT_FALSE(batch->SaveFolder(id, backupmodel::NewFolder(Path(fmt::format("g{}", i)))));
  }
  backupmodel::Folder g0 = backupmodel::NewFolder(Path("g0"));
  g0.Saved = true;
  // The loop saved one record less than a full group, g0 among them. Saving g0 again replaces its
  // held record, so the group is still one short and stays held.
  ASSERT_FALSE(batch->SaveFolder(id, g0));
  EXPECT_TRUE(batch->Holding());
  EXPECT_FALSE(Stored("g0"));
  // This record makes the group full, which writes it without a Flush. The store then has the
  // later g0, the one with Saved set.
  ASSERT_FALSE(batch->SaveFolder(id, backupmodel::NewFolder(Path("last"))));
  EXPECT_FALSE(batch->Holding());
  ASSERT_TRUE(Stored("g0"));
  EXPECT_TRUE(Stored("g0")->Saved);
  EXPECT_TRUE(Stored("last"));
}

// Fails the commits of held records while fail is set; everything else reaches the store.
struct FailingCommits final : DB {
  explicit FailingCommits(std::shared_ptr<DB> db) : db(std::move(db)) {}
  Result<measure::Count> CountRoot(std::string_view id) override { return db->CountRoot(id); }
  Result<std::optional<backupmodel::Folder>> GetFolder(std::string_view id, const LPath& path) override {
    return db->GetFolder(id, path);
  }
  Result<database::HistoryMap> LoadBackupHistory() override { return db->LoadBackupHistory(); }
  Error MarkDirty(std::string_view id, const LPath& path) override { return db->MarkDirty(id, path); }
  Result<backupmodel::Count> RemoveFolder(std::string_view id, const LPath& path) override {
    return db->RemoveFolder(id, path);
  }
  Error SaveBackupHistory(const database::HistoryMap& h) override { return db->SaveBackupHistory(h); }
  Error SaveFolder(std::string_view id, const backupmodel::Folder& f) override { return db->SaveFolder(id, f); }
  Error SaveFolderRecords(std::string_view id, const std::vector<database::KeyValuePair>& records) override {
    // Held groups are committed through this call and not through SaveFolder, so the switch hits
    // the batch's commits alone.
    if (fail) return errors::New("disk full");
    return db->SaveFolderRecords(id, records);
  }
  Error SaveRoot(const backupmodel::Root& root) override { return db->SaveRoot(root); }
  Result<std::vector<backupmodel::Root>> GetRoots() override { return db->GetRoots(); }
  std::shared_ptr<DB> db;
  bool fail = false;
};

// A line handed in with a record reaches the log only once the commit that stores the record
// has succeeded; a failed commit drops the line with the record.
TEST_F(Engine, HeldLinesAreLoggedAfterTheirCommitOnly) {
  const std::string id = backup_->DatabaseID();
  auto store = std::make_shared<FailingCommits>(db_);
  BatchDB batch(store);
  log::CapturedLog logs;
  backupmodel::Folder a = backupmodel::NewFolder(Path("a"));
  a.Add(backupmodel::File{.Name = "f", .Size = 2, .State = std::string(backupmodel::kStateCompleted)});
  ASSERT_FALSE(batch.SaveFolderAndLog(id, a, {"backup: recorded a/f 2 x"}));
  // The save has only put the record and its line on hold, so the log must still be silent.
  EXPECT_FALSE(logs.Has("backup: recorded a/f"));
  ASSERT_FALSE(batch.Flush());
  EXPECT_TRUE(Stored("a"));
  EXPECT_EQ(logs.Count("backup: recorded a/f 2 x"), 1);

  store->fail = true;
  backupmodel::Folder b = backupmodel::NewFolder(Path("b"));
  b.Add(backupmodel::File{.Name = "g", .Size = 3, .State = std::string(backupmodel::kStateCompleted)});
  ASSERT_FALSE(batch.SaveFolderAndLog(id, b, {"backup: recorded b/g 3 y"}));
  // The commit fails, and Flush must hand that error back to its caller.
  EXPECT_TRUE(batch.Flush());
  store->fail = false;
  // The store works again, yet this flush has nothing to write: the failed group was dropped, not
  // kept for another try. A later scan has to find the folder again.
  ASSERT_FALSE(batch.Flush());
  EXPECT_FALSE(Stored("b"));
  EXPECT_FALSE(logs.Has("backup: recorded b/g"));
  // Further flushes must not repeat the line of a record that was stored earlier.
  EXPECT_EQ(logs.Count("backup: recorded a/f 2 x"), 1);
}

// A scan logs each finished upload with its path below the root, its size and checksum, and
// logs it as recorded after its folder's record was stored.
TEST_F(Engine, AScanLogsEachUploadAndItsRecord) {
  Write("top.txt", "1");
  Write("a/one.txt", "22");
  log::CapturedLog logs;
  ASSERT_TRUE(RunScan());
  const std::string lines = logs.lines();
  // Path below the root, size and checksum: a/one.txt with the content "22" gives "/a/one.txt 2
  // md5:one.txt".
  for (const std::string file : {"/top.txt 1 md5:top.txt", "/a/one.txt 2 md5:one.txt"}) {
    // The line break at the end makes sure the text stops after the checksum.
    const size_t uploaded = lines.find("backup: uploaded " + file + "\n");
    const size_t recorded = lines.find("backup: recorded " + file + "\n");
    ASSERT_NE(uploaded, std::string::npos) << file << "\n" << lines;
    ASSERT_NE(recorded, std::string::npos) << file << "\n" << lines;
    // Recorded must come second, because it claims that the store holds the file.
    EXPECT_LT(uploaded, recorded) << file;
  }
  EXPECT_EQ(logs.Count("backup: uploaded "), 2);
  EXPECT_EQ(logs.Count("backup: recorded "), 2);
  ASSERT_TRUE(Stored("a") && Stored("a")->Get("one.txt"));
  EXPECT_EQ(Stored("a")->Get("one.txt")->State, "Completed");

  // The second scan uploads nothing, so it must log neither kind of line.
  logs.clear();
  ASSERT_TRUE(RunScan());
  EXPECT_FALSE(logs.Has("backup: uploaded ")) << logs.lines();
  EXPECT_FALSE(logs.Has("backup: recorded ")) << logs.lines();
}

TEST_F(Engine, AStoppedSchedulerEndsTheWalkAndStillClosesTheQueue) {
  Write("a/one.txt", "1");
  std::atomic<int> reads{0};
  ScanDeps d = Deps();
  d.owner = std::make_shared<FakeOwner>([&] { return reads++ == 0 ? kStateRunning : kStateStopping; }, root_, faults_);
  auto req = CheckScan(d, ScanOperation::FullScan, {});
  ASSERT_TRUE(req);
  auto throttler = throttler::NewThrottler(1);
  signal::Signal sig;
  ASSERT_TRUE(throttler->TryClaim(sig, false));
  d.scanThrottler = throttler;
  auto started = startScan(d, *req);
  ASSERT_TRUE(started);
  ends_.Recv();
  EXPECT_EQ(throttler->FreeSlots(), 1);  // the scan slot went back
  EXPECT_FALSE(Stored("a"));
}

// A scan built without a piece it uses does not start: the program stops naming the piece, as a
// scan that quietly recorded no history or reported no fault would not show.
TEST_F(Engine, AScanWithoutARequiredPieceStopsTheProgramNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, std::function<void(ScanDeps&)>> cases[] = {
      {"folder", [](ScanDeps& d) { d.backup = nullptr; }},
      {"database", [](ScanDeps& d) { d.db = nullptr; }},
      {"ignore rules", [](ScanDeps& d) { d.excluder = nullptr; }},
      {"remote tree", [](ScanDeps& d) { d.remote = nullptr; }},
      {"queue factory", [](ScanDeps& d) { d.queueFactory = nullptr; }},
      {"settings", [](ScanDeps& d) { d.settings = nullptr; }},
      {"input/output statistics", [](ScanDeps& d) { d.stats = nullptr; }},
      {"history store", [](ScanDeps& d) { d.store = nullptr; }},
      {"folder's scheduler", [](ScanDeps& d) { d.owner = nullptr; }},
      {"crash reporter", [](ScanDeps& d) { d.crash = nullptr; }},
      {"scan slot", [](ScanDeps& d) { d.scanThrottler = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    ScanDeps d = Deps();
    drop(d);
    EXPECT_DEATH((void)CheckScan(d, ScanOperation::FullScan, {}),
                 std::string("cannot start a backup scan without its ") + name + "\n")
        << name;
  }
  // The queue's end is the scheduler's, given at the start itself.
  ScanDeps d = Deps();
  auto req = CheckScan(d, ScanOperation::FullScan, {});
  ASSERT_TRUE(req);
  d.queueDone = nullptr;
  EXPECT_DEATH((void)startScan(d, *req), "cannot start a backup scan without its queue's end receiver\n");
}

TEST_F(Engine, ScanRefusals) {
  backup_->busy = true;
  EXPECT_FALSE(RunScan());
  EXPECT_EQ(lastError_, "busy");
  backup_->busy = false;
  backup_->paused = true;
  ScanDeps d = Deps();
  auto r = CheckScan(d, ScanOperation::FullScan, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(coded::ToQerror(r.error())->code(), 130);
  // The request came without paths, and the message names the root because CheckScan fills it in
  // before it refuses.
  EXPECT_EQ(coded::MessageOf(r.error()), "cannot scan [full scan at " + root_.String() + "]: paused");
  backup_->paused = false;
  state_ = kStateStopped;
  // A scheduler that is not running is refused even though the backup itself is no longer paused.
  EXPECT_FALSE(CheckScan(Deps(), ScanOperation::FullScan, {}));
  state_ = kStateRunning;
  // Event paths that cannot be examined are dropped; the request is still made.
  auto ev = CheckScan(Deps(), ScanOperation::EventScan, {Path("nothere")});
  ASSERT_TRUE(ev);
  // The list is empty after filtering and stays so. It is not replaced by the root, which would
  // turn one stale event into a full walk.
  EXPECT_TRUE(ev->Paths.empty());
  EXPECT_EQ(ev->String(), "event scan at []");
}

TEST_F(Engine, AnEventScanDescendsOnlyIntoNewFolders) {
  Write("x/old/one.txt", "1");
  ASSERT_TRUE(RunScan());
  remote_->ResetCalls();
  Write("x/old/two.txt", "2");  // below a known folder: not an event scan's business
  Write("x/new/deep/three.txt", "3");
  // The event names x, whose stored record already knows old but not new. Only new is entered, and
  // then all the way down to three.txt, while two.txt is left for a full scan.
  ASSERT_TRUE(RunScan(ScanOperation::EventScan, {Path("x")}));
  EXPECT_EQ(remote_->Uploads(), std::vector<std::string>{"/dev1/docs/x/new/deep/three.txt"});
  EXPECT_EQ(backup_->Counter().Files().Files, 1 + 1);  // the full scan's one, then the event scan's diff
}

// Wrapping an error must not change its code: the permission error gives 10 both bare and under
// "upload". The wrapped network error also keeps its outer text in the message.
TEST(BackupFileError, TheRootCauseDecidesTheCode) {
  const LPath p = localpath::NewFromAbsolute("/data/x");
  struct Case {
    Error err;
    int code;
    std::string message;
  };
  const Error perm = errors::PathError("open", "/data/x", EACCES);
  const Case cases[] = {
      {perm, 10, "qorsad does not have permission to open /data/x"},
      {errors::Wrap(perm, "upload"), 10, "qorsad does not have permission to open /data/x"},
      {errors::New("boom"), 11, "boom"},
      {errors::Wrap(errors::New("connect: network is down"), "upload"), 13, "upload: connect: network is down"},
      {insufficientCapacity(), 12, ""},
  };
  for (const auto& c : cases) {
    auto rec = backupFileError(p, c.err);
    EXPECT_EQ(rec.code(), c.code) << c.err.Message();
    EXPECT_EQ(rec.path(), "/data/x");
    // An empty expected message means that the text is not compared, as for the capacity error.
    if (!c.message.empty()) {
      EXPECT_EQ(rec.message(), c.message);
    }
  }
}

// An event scan's text lists all its paths, a full scan's only the first. Equality needs the same
// operation and the same paths in the same order, but a trailing slash makes no difference.
TEST(ScanRequest, TextAndEquality) {
  auto a = localpath::NewFromAbsolute("/a"), b = localpath::NewFromAbsolute("/b");
  EXPECT_EQ((scanRequest{ScanOperation::EventScan, {a, b}}).String(), "event scan at [/a /b]");
  EXPECT_EQ((scanRequest{ScanOperation::FullScan, {a, b}}).String(), "full scan at /a");
  EXPECT_TRUE((scanRequest{ScanOperation::FullScan, {a}}).Equal({ScanOperation::FullScan,
                                                                 {localpath::NewFromAbsolute("/a/")}}));
  EXPECT_FALSE((scanRequest{ScanOperation::FullScan, {a, b}}).Equal({ScanOperation::FullScan, {b, a}}));
  EXPECT_FALSE((scanRequest{ScanOperation::FullScan, {a}}).Equal({ScanOperation::PartialScan, {a}}));
}

}  // namespace scan_test
}  // namespace
}  // namespace qorsa::backup::enginetest
