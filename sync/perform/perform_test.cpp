/*
 * Runs the real performer against a disk and an account held in memory, and checks what each
 * action leaves on both sides. The fixture joins the parts: Write makes local files, Synced states
 * what the last sync recorded, FakeRemote keeps the account under paths that begin with /sync, and
 * Recorder notes the actions traced. Do runs one action, either through Perform or through Start
 * with executors that are driven by hand. Faults are queued or injected before an action and met
 * by the calls it makes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/concurrent/executors.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/fakecloud/fakecloud.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/network/aborterror/aborterror.h"
#include "sync/errors/errors.h"
#include "sync/perform/actions_test.h"
#include "sync/perform/real.h"
#include "tools/testsupport/meanwhile.h"

namespace qorsa::perform {
namespace {

using localpath::LPath;
using model::Action;
using model::ActionType;
using model::FileRef;
using relativepath::Path;
using remotepath::RPath;

using testing::FileAction;
using testing::FolderAction;
using testing::P;
using testing::RenameAction;

// Falls on a whole second, so in kT0 + 1500 the offset alone decides the second and the
// milliseconds.
constexpr std::int64_t kT0 = 1'700'000'000'000;  // ms

// The service's answer while the account is write-locked, as the client reads it.
Error WriteLocked() {
  namespace fv2 = net::qorsa::openapi::file::v2;
  // The detail travels encoded in the body of a PERMISSION_DENIED status, and FromGrpc is handed
  // an empty message of the same type to decode it into.
  fv2::AllocateResponse::AllocateErrorMessage detail;
  detail.set_file_system_error(fv2::WRITE_LOCKED);
  Error status(std::make_shared<rpcerror::StatusError>(grpc::StatusCode::PERMISSION_DENIED,
                                                       fakecloud::EncodedErrorBody(detail, "write locked", "x-1")));
  Error err = apierror::FromGrpc("x-1", status, std::make_unique<fv2::AllocateResponse::AllocateErrorMessage>());
  // If the error were not recognised as a lock, the retry case that uses it would be testing an
  // ordinary refusal instead.
  EXPECT_TRUE(apierror::IsLockError(err)) << err.Message();
  return err;
}

// The account's sync area in memory: files by path, folders as a set. Each operation can be
// told to fail its next calls.
class FakeRemote final : public RemoteAPI {
 public:
  // Keeps a reference, so the disk must outlive this object: Download writes to it and Upload
  // reads from it.
  explicit FakeRemote(fsenv::Env& env) : env_(env) {}

  struct Item {
    std::string content;
    std::int64_t mod = kT0, cre = kT0;
  };
  // The creation time is set to the modification time. Parent folders are not added, so GetPath on
  // the folder reports not found until PutFolder or CreateFolder names it.
  void PutFile(const std::string& path, std::string content, std::int64_t mod = kT0) {
    std::lock_guard lock(mu_);
    files_[path] = Item{std::move(content), mod, mod};
  }
  void PutFolder(const std::string& path) {
    std::lock_guard lock(mu_);
    folders_.insert(path);
  }
  std::optional<std::string> Content(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second.content;
  }
  bool HasFolder(const std::string& path) {
    std::lock_guard lock(mu_);
    return folders_.count(path) > 0;
  }
  // Errors are queued for each operation and used one per call, in order. The name must be spelled
  // as in the matching take call, otherwise the error stays in the queue and the operation
  // succeeds.
  void FailNext(const std::string& op, Error err, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) fail_[op].push_back(err);
  }
  // Drops the errors not yet used but leaves the call counts, so a test that counts across cases
  // must compare differences.
  void ClearFaults() {
    std::lock_guard lock(mu_);
    fail_.clear();
  }
  // Counts attempts, failed ones included. A held upload is not counted until RunHeld lets it go,
  // because the count is taken inside Upload.
  int Calls(const std::string& op) {
    std::lock_guard lock(mu_);
    return calls_[op];
  }
  int AllCalls() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [op, c] : calls_) n += c;
    return n;
  }
  std::vector<std::string> Deleted() {
    std::lock_guard lock(mu_);
    return deleted_;
  }

  // A file wins over a folder of the same path. Children are listed just one level deep, and only
  // when asked for.
  Result<qftp::PathItem> GetPath(const RPath& path, const std::string&, std::int64_t, bool includeChildren, bool,
                                 const std::string&, bool) override {
    std::lock_guard lock(mu_);
    if (Error err = take("GetPath")) return errors::Fail(err);
    std::string p = path.String();
    if (auto f = files_.find(p); f != files_.end()) return fileItem(p, f->second);
    if (!folders_.count(p)) return errors::Fail(qftp::ErrNotFound());
    qftp::PathItem item;
    item.Path = path;
    item.Type = "FOLDER";
    item.Name = path.Base();
    if (!includeChildren) return item;
    for (const auto& f : folders_) {
      // The added slash keeps /sync/Ra out of /sync/R. A further slash behind it marks a deeper
      // level: /sync/R/sub is a child, /sync/R/sub/b is not.
      if (f != p && f.starts_with(p + "/") && f.find('/', p.size() + 1) == std::string::npos) {
        qftp::PathItem c;
        // RPath takes the path within the sync area, so the five characters of /sync are cut:
        // /sync/R/sub becomes /R/sub.
        c.Path = RPath(remotepath::Sync, f.substr(5));
        c.Type = "FOLDER";
        c.Name = c.Path.Base();
        item.Children.push_back(c);
      }
    }
    for (const auto& [f, it] : files_) {
      if (f.starts_with(p + "/") && f.find('/', p.size() + 1) == std::string::npos) {
        item.Children.push_back(fileItem(f, it));
      }
    }
    return item;
  }
  Error Download(const download::DownloadRequest& req) override {
    std::string content;
    {
      std::lock_guard lock(mu_);
      // The lock covers the fault check and the copying of the content; the disk is written after
      // it is released.
      if (Error err = take("Download")) return err;
      auto f = files_.find(req.SourcePath.String());
      if (f == files_.end()) return errors::New("no such content");
      content = f->second.content;
    }
    auto w = env_.Create(req.DestPath);
    if (!w) return w.error();
    if (Error err = (*w)->Append(content)) return err;
    if (Error err = (*w)->Close()) return err;
    // The time comes from the request, not from the stored item, so a wrong time filled in by the
    // performer shows up on disk.
    timespec mt{req.Modified / 1000, (req.Modified % 1000) * 1'000'000};
    return env_.SetTimes(req.DestPath, mt, mt);
  }
  // Locks twice, once to count the call and take a fault, once to store the result, and reads the
  // local file in between without the lock. An upload that fails by a queued fault or an
  // unreadable file leaves no entry in givenChecksums.
  Error Upload(qftp::UploadFileRequest& req) override {
    {
      std::lock_guard lock(mu_);
      if (Error err = take("Upload")) return err;
    }
    auto r = env_.Open(req.LocalPath);
    if (!r) return r.error();
    std::string content;
    char buf[4096];
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      content.append(buf, *n);
    }
    std::lock_guard lock(mu_);
    givenChecksums.push_back(req.ChecksumGiven());
    // As the uploader does: a given checksum is checked against the bytes, never replaced.
    if (req.ChecksumGiven()) {
      // The account keeps its old content on a mismatch, since this returns before the item is
      // stored.
      if (req.Checksum != md5::Checksum(content)) return qftp::ErrContentChanged();
    } else {
      // Written back into the request, where the caller can read the checksum of the bytes that
      // were sent.
      req.SetChecksum(md5::Checksum(content));
    }
    files_[req.RemotePath.String()] = Item{content, req.ModifiedAt, req.CreatedAt};
    return {};
  }
  // While held, a started upload waits until RunHeld lets it go.
  void StartUpload(qftp::UploadFileRequest& req, std::function<void(const Error&)> done) override {
    {
      std::lock_guard lock(mu_);
      if (holdUploads) {
        // The request is captured by reference, so whoever starts an upload must keep it alive
        // until done has been called.
        held_.push_back([this, &req, done] { done(Upload(req)); });
        return;
      }
    }
    // When nothing is held, done runs on the caller's task before StartUpload returns.
    done(Upload(req));
  }
  size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  size_t RunHeld() {
    // The list is swapped out under the lock and run without it: Upload takes the same mutex,
    // which is not recursive, and a done callback may start another upload. Such an upload waits
    // for the next call.
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      run.swap(held_);
    }
    for (auto& f : run) f();
    return run.size();
  }
  bool holdUploads = false;

  Error CreateFolder(const RPath& path, const std::string& conflict) override {
    std::lock_guard lock(mu_);
    if (Error err = take("CreateFolder")) return err;
    lastConflict = conflict;
    folders_.insert(path.String());
    return {};
  }
  Error Rename(const RPath& from, const RPath& to, const std::string& conflict) override {
    std::lock_guard lock(mu_);
    if (Error err = take("Rename")) return err;
    lastConflict = conflict;
    // Moves the stored node to its new key, so content and times stay as they were. Only files can
    // be renamed here; a folder path ends in the error.
    auto f = files_.extract(from.String());
    if (!f) return errors::New("source not found");
    f.key() = to.String();
    files_.insert(std::move(f));
    return {};
  }
  // A queued fault comes first, then a cancelled context, and both leave the account unchanged. A
  // path that does not exist still succeeds and is noted in Deleted.
  Error Delete(const concurrent::Context& ctx, const RPath& path) override {
    std::lock_guard lock(mu_);
    if (Error err = take("Delete")) return err;
    if (Error err = ctx.Err()) return err;
    std::string p = path.String();
    deleted_.push_back(p);
    files_.erase(p);
    folders_.erase(p);
    // What lies below goes with the folder; the added slash spares siblings, so deleting /sync/S
    // does not touch /sync/S2.
    std::erase_if(files_, [&](const auto& kv) { return kv.first.starts_with(p + "/"); });
    std::erase_if(folders_, [&](const std::string& f) { return f.starts_with(p + "/"); });
    return {};
  }
  // No history and no trash: the current content is the one revision, and a delete is final.
  Result<std::vector<Revision>> ListRevisions(const RPath& path) override {
    std::lock_guard lock(mu_);
    if (Error err = take("ListRevisions")) return errors::Fail(err);
    auto f = files_.find(path.String());
    if (f == files_.end()) return errors::Fail(qftp::ErrNotFound());
    const std::string sum = md5::Checksum(f->second.content);
    // The identifier joins checksum and time, so equal content stored at another time counts as a
    // different revision.
    return std::vector<Revision>{{sum + "@" + std::to_string(f->second.mod), sum,
                                  std::int64_t(f->second.content.size()), f->second.cre, f->second.mod}};
  }
  Error Restore(const RPath&) override {
    std::lock_guard lock(mu_);
    if (Error err = take("Restore")) return err;
    return errors::New("item is not deleted");
  }
  std::string Username() override { return "alice"; }

  std::string lastConflict;
  // Whether each upload came with its checksum given.
  std::vector<bool> givenChecksums;

 private:
  // The caller must hold mu_. The call is counted before a fault is looked up, so failed attempts
  // count too; an empty queue yields an empty Error, which means success.
  Error take(const std::string& op) {
    calls_[op]++;
    auto& q = fail_[op];
    if (q.empty()) return {};
    Error e = q.front();
    q.pop_front();
    return e;
  }
  // Size and checksum are computed from the stored content on each call, so the metadata cannot
  // drift from what Download delivers.
  static qftp::PathItem fileItem(const std::string& p, const Item& it) {
    qftp::PathItem item;
    item.Path = RPath(remotepath::Sync, p.substr(5));
    item.Name = item.Path.Base();
    item.Type = "FILE";
    item.Size = std::int64_t(it.content.size());
    item.Checksum = md5::Checksum(it.content);
    item.ModifiedAt = it.mod;
    item.CreatedAt = it.cre;
    return item;
  }

  fsenv::Env& env_;
  std::mutex mu_;
  std::map<std::string, Item> files_;
  std::set<std::string> folders_;
  std::map<std::string, std::deque<Error>> fail_;
  std::map<std::string, int> calls_;
  std::vector<std::string> deleted_;
  std::vector<std::function<void()>> held_;
};

// Trace locks because several workers may perform at once. The tests read types directly, after
// the actions they wait for have ended.
class Recorder final : public ActionTracer {
 public:
  void Trace(const Action& a) override {
    std::lock_guard lock(mu_);
    types.push_back(a.ActionType);
  }
  std::vector<ActionType> types;

 private:
  std::mutex mu_;
};

class NoShares final : public shared::SharedFolderChecker {
 public:
  std::optional<SharedFolder> HasSharedFolderParent(const Path&) override { return std::nullopt; }
  // In spite of the class name, /Team is answered as a shared folder; other paths are not, and no
  // path has a shared parent.
  std::optional<SharedFolder> IsSharedFolder(const Path& p) override {
    if (p == P("/Team")) return SharedFolder{p, "bob"};
    return std::nullopt;
  }
};

class PerformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The performer's file system goes through the fault injector, while Write, Read and Exists
    // use the memory disk beneath it. Preparing and checking therefore neither trigger an injected
    // fault nor add to its list of calls.
    auto fs = filesystem::NewFilesystem(
        filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &fault_});
    ASSERT_TRUE(fs);
    local_ = *fs;
    ASSERT_FALSE(mem_.MakeDir(root_, 0755));
    // Given the memory disk itself, so injected disk faults hit the performer's own steps and not
    // the transfers of the fake account.
    remote_ = std::make_shared<FakeRemote>(mem_);
    Dependencies d;
    d.localRoot = root_;
    d.remote = remote_;
    d.local = local_;
    d.actionTracer = tracer_;
    d.errlog = trace::NewDiscardTracer();
    d.sfm = std::make_shared<NoShares>();
    d.synced = [this](const Path& p) -> Result<model::FolderRef> {
      if (syncedErr_) return errors::Fail(syncedErr_);
      auto it = synced_.find(p.String());
      // An empty reference tells the performer that the last sync did not know the folder, which
      // is different from an error in looking it up.
      return it == synced_.end() ? model::FolderRef() : it->second;
    };
    auto made = NewRealPerformer(std::move(d));
    ASSERT_TRUE(made);
    perf_ = *made;
  }

  // A local file with its modification time in ms, and the record a scan would make of it.
  FileRef Write(const std::string& rel, const std::string& content, std::int64_t mod = kT0) {
    testing::WriteFile(mem_, root_.JoinRel(P(rel)), content, mod);
    return Record(P(rel).Base(), content, mod);
  }
  // Builds the record without touching the disk, which lets a test state a past version that
  // differs from what the file holds now.
  static FileRef Record(const std::string& name, const std::string& content, std::int64_t mod = kT0) {
    FileRef f = model::NewFile(name, model::Time::FromUnixMilli(mod), std::int64_t(content.size()));
    f->SetChecksum(md5::Checksum(content));
    return f;
  }
  std::optional<std::string> Read(const std::string& rel) { return testing::ReadFile(mem_, root_.JoinRel(P(rel))); }
  bool Exists(const std::string& rel) { return bool(mem_.Stat(root_.JoinRel(P(rel)))); }
  // Names left in the staging folder.
  std::vector<std::string> Staged() {
    std::vector<std::string> out;
    // A staging folder that does not exist gives an empty list as well, so an empty result means
    // that no partial download was left behind.
    auto list = mem_.ReadDir(root_.Join(".qorsaclouddownload"));
    if (list) {
      for (const auto& e : *list) out.push_back(e.name);
    }
    return out;
  }
  // The last sync knew folder path with these files and subfolders.
  void Synced(const std::string& path, std::vector<FileRef> files, std::vector<std::string> folders = {}) {
    // Replaces an earlier record of the same folder. Subfolders are entered by name alone; their
    // content needs a Synced call of its own.
    model::FolderRef f = model::NewFolder(P(path));
    for (auto& file : files) f->AddFile(file);
    for (auto& name : folders) f->AddFolder(name);
    synced_[P(path).String()] = f;
  }

  Error Do(Action& a) {
    if (!viaStart_) return perf_->Perform(nullptr, nullptr, a);
    // Started, the action goes on only as its held uploads and its posted steps are let run.
    remote_->holdUploads = true;
    std::optional<Error> out;
    // The action and the result variable are used by reference until the callback runs, so this
    // function must not return before then on the normal path.
    perf_->Start(nullptr, nullptr, a, exec_, after_, [&](const Error& err) { out = err; });
    while (!out) {
      // The three counts are added rather than joined with a logical or, so each source is run on
      // every pass. A pass that ran nothing without a result would repeat for ever, hence the
      // failure.
      if (remote_->RunHeld() + exec_.RunAll() + after_.RunAll() == 0) {
        ADD_FAILURE() << "the action neither ended nor left anything to run";
        return errors::New("stuck");
      }
    }
    return *out;
  }

  // Do runs the action through Start instead of Perform.
  bool viaStart_ = false;
  // Start gets two executors: exec_ for steps that may block, after_ for the short recording step
  // behind a finished upload.
  concurrent::ManualExecutor exec_, after_;

  // The order of these members matters: fault_ wraps mem_, and perf_, declared last, is destroyed
  // first, before the disk, the account and the records it works with.
  memenv::MemEnv mem_;
  faultenv::FaultEnv fault_{mem_};
  LPath root_ = localpath::NewFromAbsolute("/root");
  std::shared_ptr<filesystem::FileSystem> local_;
  std::shared_ptr<FakeRemote> remote_;
  std::shared_ptr<Recorder> tracer_ = std::make_shared<Recorder>();
  std::map<std::string, model::FolderRef> synced_;
  Error syncedErr_;
  std::shared_ptr<Performer> perf_;
};

TEST_F(PerformTest, LocalFoldersAreCreatedWithTheirParentsAndAnExistingOneCounts) {
  Action a = FolderAction(ActionType::CreateLocalFolder, "/a/b", "c");
  ASSERT_FALSE(Do(a));
  EXPECT_TRUE(mem_.Stat(root_.Join("a", "b", "c"))->IsDir());
  // Repeating the action finds the folder in place, succeeds and is traced a second time.
  ASSERT_FALSE(Do(a));
  EXPECT_EQ(tracer_->types, (std::vector{ActionType::CreateLocalFolder, ActionType::CreateLocalFolder}));

  Write("/f", "x");
  // A file of that name is not taken for the folder: the action fails, and the error names the
  // step.
  Action onFile = FolderAction(ActionType::CreateLocalFolder, "/", "f");
  Error err = Do(onFile);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("sync.createLocalFolder"), std::string::npos) << err.Message();
}

// The upload cases run both through Perform and through Start, where the upload holds no task.
class BothWays : public PerformTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The base must build the performer and its parts first; the parameter then only switches how
    // Do runs an action.
    PerformTest::SetUp();
    viaStart_ = GetParam();
  }
};
INSTANTIATE_TEST_SUITE_P(Perform, BothWays, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Started" : "Performed"; });

// Retries follow the error, not the label, and stop after three attempts.
TEST_P(BothWays, RetriesFollowTheKindOfFailure) {
  struct Case {
    const char* name;
    ActionType type;
    const char* op;
    Error err;
    int calls;
  };
  // Network trouble gets three attempts, whether it shows in the text of the error or as
  // ETIMEDOUT. An account lock, a missing path, a denied permission and a plain refusal get one,
  // since the same request is expected to fail again.
  std::vector<Case> cases = {
      {"remote folder, network error", ActionType::CreateRemoteFolder, "CreateFolder", errors::New("connection refused"), 3},
      {"remote folder, account lock", ActionType::CreateRemoteFolder, "CreateFolder", WriteLocked(), 1},
      {"download, timeout text", ActionType::Download, "GetPath", errors::New("read tcp: i/o timeout"), 3},
      {"download, not found", ActionType::Download, "GetPath", errors::New("path not found"), 1},
      {"upload, connection attempt", ActionType::Upload, "Upload", errors::New("wsarecv: A connection attempt failed"), 3},
      {"upload, storage timeout", ActionType::Upload, "Upload", errors::PathError("read", "/root/u", ETIMEDOUT), 3},
      {"upload, permission", ActionType::Upload, "Upload", errors::PathError("open", "/root/u", EACCES), 1},
      {"remote delete, plain failure", ActionType::DeleteRemoteFile, "Delete", errors::New("refused"), 1},
  };
  FileRef up = Write("/u", "upload me");
  remote_->PutFile("/sync/d", "remote");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts build up over the cases, and several share an operation, so the difference is what
    // this case caused.
    int before = remote_->Calls(c.op);
    // Three faults are enough to fail each allowed attempt; with fewer, a retry would succeed and
    // the action would not fail at all.
    remote_->FailNext(c.op, c.err, 3);
    Action a = c.type == ActionType::CreateRemoteFolder ? FolderAction(c.type, "/", "F")
               : c.type == ActionType::Upload           ? FileAction(c.type, "/", up)
               : c.type == ActionType::Download         ? FileAction(c.type, "/", Record("d", "remote"))
                                                        : FileAction(c.type, "/", Record("d", "remote"));
    Error err = Do(a);
    ASSERT_TRUE(err);
    // The cause must survive the wrapping, also after the last retry.
    EXPECT_NE(err.Message().find(c.err.Message()), std::string::npos) << err.Message();
    EXPECT_EQ(remote_->Calls(c.op) - before, c.calls);
    // A case that is not retried uses one of its three faults, and the two left over would
    // otherwise fail the next case.
    remote_->ClearFaults();
  }
  EXPECT_TRUE(tracer_->types.empty());
}

TEST_F(PerformTest, ARetryThatSucceedsIsTracedOnce) {
  remote_->FailNext("CreateFolder", errors::New("connection reset"));
  Action a = FolderAction(ActionType::CreateRemoteFolder, "/", "F");
  ASSERT_FALSE(Do(a));
  // One call meets the queued fault and the second succeeds. The single trace entry below shows
  // that attempts are not traced, only the finished action.
  EXPECT_EQ(remote_->Calls("CreateFolder"), 2);
  EXPECT_EQ(remote_->lastConflict, "REUSE_EXISTING_FOLDER");
  EXPECT_TRUE(remote_->HasFolder("/sync/F"));
  EXPECT_EQ(tracer_->types, std::vector{ActionType::CreateRemoteFolder});
}

TEST_F(PerformTest, ActionsThatCannotBePerformedTouchNothing) {
  struct Case {
    Action action;
    std::string text;
  };
  Action meta = FileAction(ActionType::Download, "/", Record("d", "x"));
  meta.NeedsMetadata = true;
  Action unknown;
  // No known action type has this value; it must end in an error rather than pass as done.
  unknown.ActionType = ActionType(99);
  std::vector<Case> cases = {
      {meta, "action requires additional metadata"},
      {FolderAction(ActionType::RestoreTree, "/", "r"), "action requires additional metadata"},
      {FolderAction(ActionType::AnErrorOccurred, "/", "r"), "Cannot continue"},
      {unknown, "cannot perform unknown action 99"},
  };
  // Setting up may already have touched the disk, so the comparison starts from the count at this
  // point.
  size_t diskCalls = fault_.Calls().size();
  for (Case& c : cases) {
    Error err = Do(c.action);
    ASSERT_TRUE(err);
    // Compared in full: these errors come back without the step label that other failures carry.
    EXPECT_EQ(err.Message(), c.text);
  }
  EXPECT_EQ(remote_->AllCalls(), 0);
  EXPECT_EQ(fault_.Calls().size(), diskCalls);
  EXPECT_TRUE(tracer_->types.empty());
}

TEST_F(PerformTest, BookkeepingActionsSucceedAndAreTraced) {
  // These types need no request to the service; performing them with a plain file record just has
  // them traced.
  for (ActionType t : {ActionType::PersistBothKnownFolder, ActionType::PersistBothDeletedKnownFolder,
                       ActionType::BothRenamedFolder, ActionType::SyncComplete, ActionType::BothDeletedFile,
                       ActionType::PersistBothKnownFile, ActionType::AddToParent, ActionType::RemoveFromParent}) {
    Action a = FileAction(t, "/", Record("x", "x"));
    EXPECT_FALSE(Do(a)) << model::String(t);
  }
  EXPECT_EQ(tracer_->types.size(), 8u);
  EXPECT_EQ(remote_->AllCalls(), 0);
}

// A both-known file whose local version (Conflict) is in another second takes the remote time,
// only while it is still that version; content is never touched.
TEST_F(PerformTest, ABothKnownFileTakesTheRemoteTimeOnlyWhileItIsTheVersionPlanned) {
  // More than a second away from the local time, so the two versions count as differently dated.
  const std::int64_t remoteMs = kT0 + 7250;
  struct Case {
    const char* name;
    std::optional<std::string> now;  // what the local file holds when the action runs; none: gone
    std::int64_t nowMs;
    std::int64_t wantMs;  // its time afterwards
  };
  for (const Case& c : std::vector<Case>{
           {"the planned version", "same", kT0, remoteMs},
           {"touched since", "same", kT0 + 3000, kT0 + 3000},
           {"same size and time, other content", "SAME", kT0, kT0},
           {"deleted since", std::nullopt, 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    // The planned version is written and recorded first, and the disk is then brought to the state
    // of the case. In the third case SAME has the size and time of same, so only the checksum can
    // tell them apart.
    FileRef planned = Write("/b/f.txt", "same");
    if (c.now) Write("/b/f.txt", *c.now, c.nowMs);
    else ASSERT_FALSE(mem_.Remove(root_.JoinRel(P("/b/f.txt"))));
    // File carries the remote time to take over, Conflict the local version that must still be on
    // disk. A mismatch skips the change and still succeeds.
    Action a = FileAction(ActionType::PersistBothKnownFile, "/b", Record("f.txt", "same", remoteMs));
    a.Conflict = planned;
    ASSERT_FALSE(Do(a));
    EXPECT_EQ(Read("/b/f.txt"), c.now);
    if (!c.now) continue;
    auto info = mem_.Stat(root_.JoinRel(P("/b/f.txt")));
    ASSERT_TRUE(info);
    EXPECT_EQ(std::int64_t(info->mtime.tv_sec) * 1000 + info->mtime.tv_nsec / 1'000'000, c.wantMs);
  }

  // A time that cannot be set fails the action, to be planned again.
  FileRef planned = Write("/b/g.txt", "same");
  // Hits the performer's call alone, as the file was written to the memory disk beneath the
  // injector.
  fault_.Inject({.op = faultenv::Op::SetTimes, .err = EPERM});
  Action a = FileAction(ActionType::PersistBothKnownFile, "/b", Record("g.txt", "same", remoteMs));
  a.Conflict = planned;
  EXPECT_TRUE(Do(a));
  EXPECT_EQ(remote_->AllCalls(), 0);
}

TEST_F(PerformTest, ADownloadFillsTheRecordAndSkipsAFileThatIsAlreadyRight) {
  remote_->PutFile("/sync/docs/a.txt", "remote body", kT0 + 1500);
  // The record starts with no time, size or checksum, so the values checked afterwards can come
  // only from the service's item: 11 bytes, kT0 + 1500 and the checksum of the content.
  Action a = FileAction(ActionType::Download, "/docs", model::NewFile("a.txt", model::Time(), 0));
  ASSERT_FALSE(local_->MkdirAll(root_.Join("docs"), 0755));
  ASSERT_FALSE(Do(a));
  EXPECT_EQ(Read("/docs/a.txt"), "remote body");
  EXPECT_EQ(a.File->Checksum(), md5::Checksum("remote body"));
  EXPECT_EQ(a.File->Size, 11);
  EXPECT_EQ(a.File->Mod.UnixMilli(), kT0 + 1500);
  EXPECT_TRUE(Staged().empty());

  // Same size, second and checksum: nothing is transferred, and it still counts.
  int downloads = remote_->Calls("Download");
  Action again = FileAction(ActionType::Download, "/docs", model::NewFile("a.txt", model::Time(), 0));
  ASSERT_FALSE(Do(again));
  EXPECT_EQ(remote_->Calls("Download"), downloads);
  EXPECT_EQ(tracer_->types, (std::vector{ActionType::Download, ActionType::Download}));

  // One second off with equal content: downloaded again.
  Write("/docs/a.txt", "remote body", kT0 + 2500);
  // Recorded as synced, so the file on disk counts as unchanged and may be replaced; the time
  // alone causes the new transfer.
  Synced("/docs", {Record("a.txt", "remote body", kT0 + 2500)});
  Action off = FileAction(ActionType::Download, "/docs", model::NewFile("a.txt", model::Time(), 0));
  ASSERT_FALSE(Do(off));
  EXPECT_EQ(remote_->Calls("Download"), downloads + 1);
}

// A download replaces a local file only while that file is what the last sync recorded, or
// already holds the incoming content.
TEST_F(PerformTest, ADownloadKeepsALocalFileThatChangedSinceTheLastSync) {
  remote_->PutFile("/sync/f", "new remote", kT0 + 9000);
  struct Case {
    const char* name;
    // Written at the same time as the recorded version, so the difference between edited and old
    // lies in size and content, not in the time.
    std::string local;
    std::optional<std::string> synced;  // the content the last sync recorded
    bool replaced;
  };
  std::vector<Case> cases = {
      {"unchanged since the last sync", "old", "old", true},
      {"changed since the last sync", "edited", "old", false},
      {"unknown to the last sync", "created later", std::nullopt, false},
      {"unknown, but the same content", "new remote", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records from the case before would make an unknown file look like a known one.
    synced_.clear();
    Write("/f", c.local, kT0);
    if (c.synced) Synced("/", {Record("f", *c.synced, kT0)});
    Action a = FileAction(ActionType::Download, "/", model::NewFile("f", model::Time(), 0));
    Error err = Do(a);
    EXPECT_EQ(Read("/f"), c.replaced ? "new remote" : c.local);
    EXPECT_EQ(bool(err), !c.replaced) << err.Message();
    if (err) {
      // IsKept tells a file left alone on purpose from an ordinary failure, and the error still
      // names the download step.
      EXPECT_TRUE(IsKept(err)) << err.Message();
      EXPECT_NE(err.Message().find("sync.downloadfile"), std::string::npos);
    }
    // Holds for the refused download too: a body that was fetched but not put in place must not
    // stay behind.
    EXPECT_TRUE(Staged().empty());
  }
}

// The user removed the sync folder while actions still came: none of them makes it again (a
// root made anew would be taken for one that came back, and filled), each fails instead.
TEST_F(PerformTest, NoActionMakesARootThatWentAgain) {
  remote_->PutFile("/sync/docs/a.txt", "remote body");
  // Removes the root through the performer's own file system, together with whatever it holds.
  ASSERT_FALSE(local_->RemoveAll(root_));
  Action download = FileAction(ActionType::Download, "/docs", model::NewFile("a.txt", model::Time(), 0));
  Action folder = FolderAction(ActionType::CreateLocalFolder, "/a", "b");
  for (Action* a : {&download, &folder}) {
    EXPECT_TRUE(Do(*a)) << int(a->ActionType);
    // Checked after each action, so the first one to make the root again is the one named.
    EXPECT_FALSE(mem_.Stat(root_)) << int(a->ActionType) << ": the root was made again";
  }
  // With the root back, the same actions make what they must below it.
  ASSERT_FALSE(mem_.MakeDir(root_, 0755));
  // Parents below the root are still made as needed; the rule concerns the root itself.
  ASSERT_FALSE(Do(folder));
  EXPECT_TRUE(mem_.Stat(root_.Join("a", "b"))->IsDir());
  ASSERT_FALSE(local_->MkdirAll(root_.Join("docs"), 0755));
  Action again = FileAction(ActionType::Download, "/docs", model::NewFile("a.txt", model::Time(), 0));
  ASSERT_FALSE(Do(again));
  EXPECT_EQ(Read("/docs/a.txt"), "remote body");
}

TEST_F(PerformTest, ADownloadNeverWritesOutsideTheRoot) {
  remote_->PutFile("/sync/x", "x");
  // Joined to the root, this name would lead to the parent of /root, so the action has to end in
  // an error.
  Action a = FileAction(ActionType::Download, "/", model::NewFile("..", model::Time(), 0));
  EXPECT_TRUE(Do(a));
  EXPECT_FALSE(mem_.Stat(localpath::NewFromAbsolute("/x")));
}

TEST_P(BothWays, UploadsFillMissingMetadataAndReportAVanishedFile) {
  Write("/dir/up.txt", "content", kT0 + 42);
  // With no size or time in the record, both must be read from disk before sending: 7 bytes and
  // kT0 + 42. The checksum is taken over from the finished upload.
  Action a = FileAction(ActionType::Upload, "/dir", model::NewFile("up.txt", model::Time(), 0));
  ASSERT_FALSE(Do(a));
  EXPECT_EQ(a.File->Size, 7);
  EXPECT_EQ(a.File->Mod.UnixMilli(), kT0 + 42);
  EXPECT_EQ(a.File->Checksum(), md5::Checksum("content"));
  EXPECT_EQ(remote_->Content("/sync/dir/up.txt"), "content");

  // The record is complete here, so nothing has to be looked up beforehand and the missing file
  // shows when it is opened. The error carries the path relative to the root.
  Action gone = FileAction(ActionType::Upload, "/dir", Record("gone.txt", "x"));
  Error err = Do(gone);
  ASSERT_TRUE(err);
  auto* ne = errors::As<syncerrors::NotExistError>(err);
  ASSERT_NE(ne, nullptr) << err.Message();
  EXPECT_EQ(ne->Path, P("/dir/gone.txt"));

  // Without metadata the action fails earlier, while reading the file's size and time, and the
  // message holds the full local path.
  Action lazyGone = FileAction(ActionType::Upload, "/dir", model::NewFile("lazy.txt", model::Time(), 0));
  err = Do(lazyGone);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("unable to stat path for lazy load of metadata: /root/dir/lazy.txt"), std::string::npos);
}

// The checksum the plan took goes with the upload; when the file changed since, the upload is
// made again with the checksum of what the file holds now, and that is the one recorded.
TEST_P(BothWays, AnUploadCarriesThePlansChecksumAndRecordsThatOfTheBytesSent) {
  struct Case {
    std::string name;
    std::optional<std::string> planned;  // what the plan's checksum was taken of, if it took one
    std::string onDisk;
    std::vector<bool> given;  // of each upload call
  } cases[] = {
      {"unchanged", "same", "same", {true}},
      {"changed since the plan", "old!", "new!", {true, false}},
      {"no checksum planned", std::nullopt, "none", {false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_->givenChecksums.clear();
    // A new name for each case keeps an earlier upload from turning the next one into a
    // replacement.
    const std::string name = fmt::format("up{}.txt", n++);
    Write("/" + name, c.onDisk);
    FileRef f = model::NewFile(name, model::Time::FromUnixMilli(kT0), std::int64_t(c.onDisk.size()));
    if (c.planned) f->SetChecksum(md5::Checksum(*c.planned));
    Action a = FileAction(ActionType::Upload, "/", f);
    Error e = Do(a);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(remote_->givenChecksums, c.given);
    EXPECT_EQ(a.File->Checksum(), md5::Checksum(c.onDisk));
    EXPECT_EQ(remote_->Content("/sync/" + name), c.onDisk);
  }
}

TEST_P(BothWays, StopEndsActionsUntilReset) {
  Write("/u", "u");
  // The stop also holds for actions begun later, and nothing is sent, until Reset lifts it.
  perf_->StopEverything();
  Action a = FileAction(ActionType::Upload, "/", Record("u", "u"));
  EXPECT_TRUE(errors::Is(Do(a), ErrActionCancelled()));
  EXPECT_EQ(remote_->Calls("Upload"), 0);
  perf_->Reset();
  EXPECT_FALSE(Do(a));

  // An abort reported by the uploader itself ends the action as cancelled too, without a stop of
  // the performer.
  remote_->FailNext("Upload", aborterror::ErrAborted());
  EXPECT_TRUE(errors::Is(Do(a), ErrActionCancelled()));
}

// A started upload leaves its task at once; what follows the upload is posted once it ends,
// and an upload that ends after the executor has stopped ends the action as cancelled.
TEST_F(PerformTest, AStartedUploadHoldsNoTaskWhileItWaits) {
  FileRef f = Write("/u", "up");
  remote_->holdUploads = true;
  // In the second pass the executor is stopped while the upload is under way, so there is nowhere
  // to post what follows. The action must then end directly, on the task that finishes the upload.
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "executor stopped meanwhile" : "executor running");
    concurrent::ManualExecutor exec;
    Action a = FileAction(ActionType::Upload, "/", f);
    std::optional<Error> out;
    perf_->Start(nullptr, nullptr, a, exec, exec, [&](const Error& err) { out = err; });
    EXPECT_FALSE(out);
    EXPECT_EQ(remote_->Held(), 1u);
    EXPECT_EQ(exec.Pending(), 0u);
    if (stopFirst) exec.Stop();
    remote_->RunHeld();
    if (stopFirst) {
      ASSERT_TRUE(out);
      EXPECT_TRUE(errors::Is(*out, ErrActionCancelled())) << out->Message();
      continue;
    }
    EXPECT_FALSE(out) << "what follows the upload ran on the uploader's task";
    // Exactly one step was posted, and it brings the outcome.
    EXPECT_EQ(exec.RunAll(), 1u);
    ASSERT_TRUE(out);
    EXPECT_FALSE(*out) << out->Message();
    EXPECT_EQ(remote_->Content("/sync/u"), "up");
  }
  // One entry for two passes: the cancelled action is not traced.
  EXPECT_EQ(tracer_->types, std::vector{ActionType::Upload});
}

// Start returns on the caller's task without blocking. A new file's upload reads only the
// records and is sent before Start returns, with nothing posted; an upload that replaces a
// recorded file asks the service first, and that and every other action wait on the executor.
// An executor that refuses the work ends such an action as cancelled, with nothing sent.
TEST_F(PerformTest, StartSendsANewFilesUploadItselfAndHandsWhatMayBlockToTheExecutor) {
  FileRef fresh = Write("/fresh", "new"), known = Write("/known", "newer");
  remote_->PutFile("/sync/known", "old");
  // This record is what makes /known a replacement; /fresh is missing from it and so counts as
  // new.
  Synced("/", {Record("known", "old")});
  struct Case {
    const char* name;
    std::function<Action()> action;
    bool sentAtOnce;
  } cases[] = {
      {"a new file's upload", [&] { return FileAction(ActionType::Upload, "/", fresh); }, true},
      {"a replacement", [&] { return FileAction(ActionType::Upload, "/", known); }, false},
      {"a local folder", [&] { return FolderAction(ActionType::CreateLocalFolder, "/", "dir"); }, false},
  };
  remote_->holdUploads = true;
  for (const Case& c : cases) {
    for (bool refused : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, refused ? ", executor refusing" : ""));
      concurrent::ManualExecutor exec, after;
      // Stops just the executor for blocking work; after stays usable, so a new file's upload can
      // still finish in this pass.
      if (refused) exec.Stop();
      Action a = c.action();
      std::optional<Error> out;
      perf_->Start(nullptr, nullptr, a, exec, after, [&](const Error& err) { out = err; });
      // A new file's upload is already waiting at the service even when the executor refuses work,
      // since its sending does not depend on it.
      EXPECT_EQ(remote_->Held(), c.sentAtOnce ? 1u : 0u);
      if (refused && !c.sentAtOnce) {
        ASSERT_TRUE(out) << "a refused action never ends";
        EXPECT_TRUE(errors::Is(*out, ErrActionCancelled())) << out->Message();
        continue;
      }
      EXPECT_FALSE(out);
      EXPECT_EQ(exec.Pending(), c.sentAtOnce ? 0u : 1u);
      // Steps may post further ones or start a held upload, so this goes on until there is a
      // result or a pass runs nothing.
      while (!out && remote_->RunHeld() + exec.RunAll() + after.RunAll() > 0) {
      }
      ASSERT_TRUE(out);
      EXPECT_FALSE(*out) << out->Message();
    }
  }
  EXPECT_EQ(remote_->Content("/sync/fresh"), "new");
  EXPECT_EQ(remote_->Content("/sync/known"), "newer");
  EXPECT_TRUE(mem_.Stat(root_.Join("dir"))->IsDir());
}

// A finished upload that only has itself to record goes on on the task the caller offers for
// that; one that may block next (a retry prepares anew, a replacement looks for a hidden
// revision) goes on on a task of the executor. Either way the action ends once, recorded.
TEST_F(PerformTest, AFinishedUploadGoesOnWhereWhatFollowsCanRun) {
  // Each case names where the result of the first upload must be handled. A failure goes to the
  // executor even when it is final, as with the refusal.
  struct Case {
    const char* name;
    bool replaces;   // the last sync knew the file, as the remote side still has it
    Error failOnce;  // the first upload's failure
    bool onAfter;    // the outcome comes to the caller's task, not the executor's
    bool fails;
  } cases[] = {
      {"a new file", false, {}, true, false},
      {"a replacement", true, {}, false, false},
      {"a retried timeout", false, errors::New("i/o timeout"), false, false},
      {"a refusal", false, errors::New("refused"), false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("f{}", n++);
    FileRef f = Write("/" + name, "new body");
    if (c.replaces) {
      // The account still holds what the last sync recorded, so the new body is an ordinary
      // replacement.
      remote_->PutFile("/sync/" + name, "old body");
      Synced("/", {Record(name, "old body")});
    }
    if (c.failOnce) remote_->FailNext("Upload", c.failOnce);
    remote_->holdUploads = true;
    concurrent::ManualExecutor exec, after;
    Action a = FileAction(ActionType::Upload, "/", f);
    std::optional<Error> out;
    // The recorder lives through all the cases, so each compares with the count at its start.
    const size_t traced = tracer_->types.size();
    perf_->Start(nullptr, nullptr, a, exec, after, [&](const Error& err) { out = err; });
    // A replacement asks the service before it sends, on the executor.
    if (c.replaces) {
      EXPECT_EQ(exec.RunAll(), 1u);
    }
    // The upload is let go exactly once, and the checks below look at where the next step was
    // posted before anything else runs.
    EXPECT_EQ(remote_->RunHeld(), 1u);
    EXPECT_FALSE(out) << "the outcome came on the uploader's task";
    EXPECT_EQ(after.Pending(), c.onAfter ? 1u : 0u);
    EXPECT_EQ(exec.Pending(), c.onAfter ? 0u : 1u);
    // The retried timeout needs more passes: its second upload is prepared on the executor and
    // held again.
    while (!out && remote_->RunHeld() + exec.RunAll() + after.RunAll() > 0) {
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(bool(*out), c.fails) << out->Message();
    EXPECT_EQ(tracer_->types.size(), traced + (c.fails ? 0 : 1));
    EXPECT_EQ(remote_->Content("/sync/" + name), c.fails ? std::optional<std::string>() : "new body");
  }
}

// The application stops, resets and moves the performer from its own calls while the round's
// workers perform: each action works in one whole root, and neither change overwrites the other.
TEST_F(PerformTest, ResetsAndMovesFromOtherTasksNeitherTearNorUndoEachOther) {
  const LPath moved = localpath::NewFromAbsolute("/moved");
  ASSERT_FALSE(mem_.MakeDir(moved, 0755));
  // Shared by the checking tasks, so each action gets a folder name of its own and finding it
  // tells where that action worked.
  std::atomic<int> made{0};
  const int wrong = testsupport::FailedChecksMeanwhile(
      4,
      [&] {
        const std::string name = fmt::format("d{}", made++);
        Action a = FolderAction(ActionType::CreateLocalFolder, "/", name);
        Error err = Do(a);
        const bool inRoot = bool(mem_.Stat(root_.Join(name))), inMoved = bool(mem_.Stat(moved.Join(name)));
        // A successful action must have made its folder in exactly one of the two roots; a failed
        // one may only have been cancelled by a stop.
        return err ? errors::Is(err, ErrActionCancelled()) : inRoot != inMoved;
      },
      [&] {
        std::thread mover([&] {
          // The last round of this loop sets the old root, as 2999 is odd, so the call after it
          // fixes the final root.
          for (int i = 0; i < 3000; ++i) perf_->SetLocalRoot(i % 2 ? root_ : moved);
          perf_->SetLocalRoot(moved);
        });
        for (int i = 0; i < 3000; ++i) {
          // Stops and resets overlap with the moves. If a reset wrote back an older root, or a
          // move brought back a stop, the action after the run would show it.
          perf_->StopEverything();
          perf_->Reset();
        }
        // The mover uses variables of the test by reference and must end before this function
        // does.
        mover.join();
      });
  EXPECT_EQ(wrong, 0);

  Action last = FolderAction(ActionType::CreateLocalFolder, "/", "last");
  ASSERT_FALSE(Do(last)) << "the last reset holds";
  EXPECT_TRUE(mem_.Stat(moved.Join("last"))) << "the last move holds";
  EXPECT_FALSE(mem_.Stat(root_.Join("last")));
}

TEST_F(PerformTest, ALocalFileIsDeletedOnlyWhileItMatchesTheLastSync) {
  FileRef rec = Write("/keep/a", "synced");
  Synced("/keep", {rec});
  Action del = FileAction(ActionType::DeleteLocalFile, "/keep", rec);
  // The file still has the recorded size, time and checksum, so it goes.
  ASSERT_FALSE(Do(del));
  EXPECT_FALSE(Exists("/keep/a"));
  // Already gone counts as deleted.
  ASSERT_FALSE(Do(del));

  Write("/keep/a", "edited after the scan", kT0 + 5000);
  Error err = Do(del);
  // Size and time both differ from the record, so the file stays and the error says that it was
  // kept.
  ASSERT_TRUE(IsKept(err)) << err.Message();
  EXPECT_EQ(Read("/keep/a"), "edited after the scan");

  // Same size and time, other content: the checksum tells.
  Write("/keep/a", "SYNCED");
  // SYNCED has the six bytes and the time of the recorded file, so comparing size and time alone
  // would have deleted it.
  EXPECT_TRUE(IsKept(Do(del)));
  EXPECT_EQ(Read("/keep/a"), "SYNCED");
}

TEST_F(PerformTest, ALocalRenameNeverReplacesAndKeepsAChangedSource) {
  FileRef rec = Write("/a", "a");
  Write("/b", "b");
  Synced("/", {rec});
  Action mv = RenameAction(ActionType::RenameLocalFile, "/a", "/b");
  // The target exists, so the rename fails and both files stay as they were.
  EXPECT_TRUE(Do(mv));
  EXPECT_EQ(Read("/a"), "a");
  EXPECT_EQ(Read("/b"), "b");

  Action ok = RenameAction(ActionType::RenameLocalFile, "/a", "/c");
  ASSERT_FALSE(Do(ok));
  EXPECT_EQ(Read("/c"), "a");

  Write("/d", "changed", kT0 + 7000);
  // Replaces the earlier record of the root folder, which now knows d alone and with other
  // content.
  Synced("/", {Record("d", "original")});
  Action changed = RenameAction(ActionType::RenameLocalFile, "/d", "/e");
  EXPECT_TRUE(IsKept(Do(changed)));
  EXPECT_EQ(Read("/d"), "changed");
  EXPECT_FALSE(Exists("/e"));

}

// A folder goes only with what the last sync knew of it.
TEST_F(PerformTest, DeletingALocalFolderKeepsWhatTheLastSyncDoesNotKnow) {
  FileRef a = Write("/F/a", "a");
  FileRef b = Write("/F/sub/b", "b");
  // The record of /F knows sub by name; what sub may hold is stated by its own record on the next
  // line.
  Synced("/F", {a}, {"sub"});
  Synced("/F/sub", {b});
  Action del = FolderAction(ActionType::DeleteLocalFolder, "/", "F");

  // Three things the last sync did not know are added: a file, an edit to a known file and an
  // empty folder.
  Write("/F/new", "created after the scan");
  Write("/F/sub/b", "edited", kT0 + 3000);
  ASSERT_FALSE(local_->MkdirAll(root_.Join("F", "unknown"), 0755));
  Error err = Do(del);
  ASSERT_TRUE(IsKept(err)) << err.Message();
  EXPECT_NE(err.Message().find("/F/new"), std::string::npos) << err.Message();
  // Known content goes even when the folder itself must stay, so a kept folder may be partly
  // emptied. The action is not traced, as it did not finish.
  EXPECT_FALSE(Exists("/F/a"));
  EXPECT_EQ(Read("/F/new"), "created after the scan");
  EXPECT_EQ(Read("/F/sub/b"), "edited");
  EXPECT_TRUE(Exists("/F/unknown"));
  EXPECT_TRUE(tracer_->types.empty());

  // Once only known content is left, the whole folder goes.
  ASSERT_FALSE(mem_.Remove(root_.Join("F", "new")));
  ASSERT_FALSE(mem_.Remove(root_.Join("F", "unknown")));
  // Written with the default time, which brings the file back to exactly what the record of /F/sub
  // holds.
  Write("/F/sub/b", "b");
  ASSERT_FALSE(Do(del));
  EXPECT_FALSE(Exists("/F"));
  ASSERT_FALSE(Do(del));  // and a missing folder counts as deleted

  // A folder the last sync never saw keeps what it holds.
  Write("/G/x", "x");
  // No Synced call names /G, so its whole content counts as unknown and nothing in it is deleted.
  Action unknown = FolderAction(ActionType::DeleteLocalFolder, "/", "G");
  EXPECT_TRUE(IsKept(Do(unknown)));
  EXPECT_TRUE(Exists("/G/x"));
}

TEST_F(PerformTest, DeletingARemoteFolderKeepsWhatTheLastSyncDoesNotKnow) {
  remote_->PutFolder("/sync/R");
  remote_->PutFolder("/sync/R/sub");
  remote_->PutFile("/sync/R/a", "a");
  remote_->PutFile("/sync/R/sub/b", "b");
  Synced("/R", {Record("a", "a")}, {"sub"});
  Synced("/R/sub", {Record("b", "b")});
  Action del = FolderAction(ActionType::DeleteRemoteFolder, "/", "R");

  // Lies one level down, so the whole tree must be compared before anything goes. Both sub and R
  // have to stay for its sake.
  remote_->PutFile("/sync/R/sub/new", "added by another device");
  Error err = Do(del);
  ASSERT_TRUE(IsKept(err)) << err.Message();
  auto deleted = remote_->Deleted();
  // Sorted because the order of the single deletions is not part of what is checked.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"/sync/R/a", "/sync/R/sub/b"}));
  EXPECT_EQ(remote_->Content("/sync/R/sub/new"), "added by another device");
  EXPECT_TRUE(remote_->HasFolder("/sync/R"));

  // Nothing unknown left: one call for the whole folder.
  remote_->PutFolder("/sync/S");
  remote_->PutFile("/sync/S/a", "a");
  Synced("/S", {Record("a", "a")});
  Action clean = FolderAction(ActionType::DeleteRemoteFolder, "/", "S");
  ASSERT_FALSE(Do(clean));
  // The whole folder goes with one call and no call for the file in it: two deletions from before
  // and this one make the three counted below.
  EXPECT_EQ(remote_->Deleted().back(), "/sync/S");
  EXPECT_FALSE(remote_->HasFolder("/sync/S"));
  EXPECT_EQ(remote_->Deleted().size(), 3u);
}

// The service may spell a name in another normal form than the records keep.
TEST_F(PerformTest, FolderDeletionsMatchNamesWhateverTheirNormalForm) {
  // The same visible letter, as an e with a combining accent in three bytes and as one composed
  // letter in two. Compared byte by byte the names would differ, and the file would count as
  // unknown and keep its folder.
  const std::string nfd = "e\xcc\x81", nfc = "\xc3\xa9";
  remote_->PutFolder("/sync/N");
  remote_->PutFile("/sync/N/" + nfd, "x");
  Synced("/N", {Record(nfc, "x")});
  Action remote = FolderAction(ActionType::DeleteRemoteFolder, "/", "N");
  ASSERT_FALSE(Do(remote));
  EXPECT_EQ(remote_->Deleted(), std::vector<std::string>{"/sync/N"});

  Write("/L/" + nfd, "y");
  Synced("/L", {Record(nfc, "y")});
  Action local = FolderAction(ActionType::DeleteLocalFolder, "/", "L");
  ASSERT_FALSE(Do(local));
  EXPECT_FALSE(Exists("/L"));
}

TEST_F(PerformTest, RemoteRenamesAskForANewName) {
  remote_->PutFile("/sync/a", "a");
  Action mv = RenameAction(ActionType::RenameRemoteFile, "/a", "/b");
  ASSERT_FALSE(Do(mv));
  // If the target name is taken, the service is asked to choose another instead of replacing the
  // file there.
  EXPECT_EQ(remote_->lastConflict, "CREATE_NEW_NAME");
  EXPECT_EQ(remote_->Content("/sync/b"), "a");
}

class ConflictTest : public PerformTest {
 protected:
  // A conflict at <dir>/f.txt: the local and the remote version differ.
  Action Conflict(const std::string& dir = "/d") {
    remote_->PutFile("/sync" + dir + "/f.txt", "remote version", kT0 + 60'000);
    Write(dir + "/f.txt", "local version", kT0 + 30'000);
    Action a;
    a.ActionType = ActionType::Conflict;
    a.Parent = P(dir);
    // File describes the local version, 13 bytes under the real name. Conflict describes the
    // remote version, 14 bytes, but bears the name the local copy is to get.
    a.File = model::NewFile("f.txt", model::Time::FromUnixMilli(kT0 + 30'000), 13);
    a.Conflict = model::NewFile("f (conflict).txt", model::Time::FromUnixMilli(kT0 + 60'000), 14);
    return a;
  }
};

TEST_F(ConflictTest, BothVersionsEndOnBothSides) {
  Action a = Conflict();
  ASSERT_FALSE(Do(a));
  EXPECT_EQ(Read("/d/f.txt"), "remote version");
  EXPECT_EQ(Read("/d/f (conflict).txt"), "local version");
  EXPECT_EQ(remote_->Content("/sync/d/f (conflict).txt"), "local version");
  EXPECT_EQ(remote_->Content("/sync/d/f.txt"), "remote version");
  // The two records have exchanged names: File still describes the local version, now under the
  // copy name, and Conflict the remote version, now at f.txt.
  EXPECT_EQ(a.File->Name, "f (conflict).txt");
  EXPECT_EQ(a.File->Checksum(), md5::Checksum("local version"));
  EXPECT_EQ(a.Conflict->Name, "f.txt");
  EXPECT_EQ(a.Conflict->Checksum(), md5::Checksum("remote version"));
  EXPECT_EQ(a.Conflict->Mod.UnixMilli(), kT0 + 60'000);
  // The inner steps are traced under their own types, in this order, before the conflict itself.
  EXPECT_EQ(tracer_->types, (std::vector{ActionType::RenameLocalFile, ActionType::Download, ActionType::Upload,
                                         ActionType::Conflict}));
  EXPECT_TRUE(Staged().empty());
}

// A retried conflict does not fetch and rename again: only the upload is left.
TEST_F(ConflictTest, ARetryAfterTheVersionsAreInPlaceOnlyUploads) {
  Action a = Conflict();
  // The text makes the failure one that is retried, and it comes when the two versions have
  // already changed places.
  remote_->FailNext("Upload", errors::New("write tcp: i/o timeout"));
  ASSERT_FALSE(Do(a));
  EXPECT_EQ(remote_->Calls("Upload"), 2);
  // A second download would mean that the retry had started over, renaming the remote version as
  // if it were the local one.
  EXPECT_EQ(remote_->Calls("Download"), 1);
  EXPECT_EQ(Read("/d/f.txt"), "remote version");
  EXPECT_EQ(Read("/d/f (conflict).txt"), "local version");
  EXPECT_EQ(remote_->Content("/sync/d/f (conflict).txt"), "local version");
  // The names must be exchanged once, not back again by the second attempt.
  EXPECT_EQ(a.File->Name, "f (conflict).txt");
  EXPECT_EQ(a.Conflict->Name, "f.txt");
}

TEST_F(ConflictTest, TheRemoteVersionIsFetchedAsTheServiceSpellsIt) {
  const std::string nfd = "e\xcc\x81.txt", nfc = "\xc3\xa9.txt";
  remote_->PutFile("/sync/d/" + nfd, "remote version", kT0 + 60'000);
  Write("/d/" + nfc, "local version", kT0 + 30'000);
  Action a;
  a.ActionType = ActionType::Conflict;
  a.Parent = P("/d");
  a.File = model::NewFile(nfc, model::Time::FromUnixMilli(kT0 + 30'000), 13);
  a.Conflict = model::NewFile("copy.txt", model::Time::FromUnixMilli(kT0 + 60'000), 14);
  // The fake account looks names up byte by byte, so a request with the composed spelling would
  // find nothing. The local file keeps the composed name.
  a.Conflict->SetRemoteName(nfd);
  Error err = Do(a);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Read("/d/" + nfc), "remote version");
  EXPECT_EQ(Read("/d/copy.txt"), "local version");
  EXPECT_EQ(remote_->Content("/sync/d/copy.txt"), "local version");
}

// Whatever step fails, no version is lost: the local one stays on disk (under its own name
// unless the download is already in place) and the remote one stays in the account.
TEST_F(ConflictTest, AFailureAtAnyStepLeavesBothVersions) {
  using Inject = std::function<void(const LPath& file, const LPath& copy)>;
  auto disk = [this](faultenv::Op op, int nth, bool onCopy) -> Inject {
    return [this, op, nth, onCopy](const LPath& file, const LPath& copy) {
      // The chosen path is copied into the condition, since the fault is met long after this
      // function has returned. Other paths, such as those in the staging folder, are not affected.
      LPath at = onCopy ? copy : file;
      fault_.Inject({.op = op, .where = [at](const LPath& p) { return p == at; }, .nth = nth, .err = EACCES});
    };
  };
  auto remote = [this](const char* op, const char* text) -> Inject {
    // These texts are not among the errors that are retried, so one queued fault is enough to fail
    // the action.
    return [this, op, text](const LPath&, const LPath&) { remote_->FailNext(op, errors::New(text)); };
  };
  struct Case {
    const char* name;
    Inject inject;
    // The step that the error must name, which shows that the fault hit where the case meant it
    // to.
    const char* label;
    bool swapped;  // the download is in place, the local version under the copy name
  };
  std::vector<Case> cases = {
      {"checksum", disk(faultenv::Op::Open, 0, false), "conflict.ChecksumFilepath", false},
      {"remote item", remote("GetPath", "denied"), "conflict.download", false},
      {"download", remote("Download", "broken body"), "conflict.download", false},
      {"rename away", disk(faultenv::Op::RenameNoReplace, 0, true), "conflict.rename-to-conflict", false},
      // The second rename that names the file: the download moving into its place.
      {"move into place", disk(faultenv::Op::RenameNoReplace, 2, false), "conflict.download", false},
      {"upload", remote("Upload", "quota"), "conflict.upload", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so files left by one failure cannot disturb the next.
    std::string dir = "/case" + std::to_string(n++);
    Action a = Conflict(dir);
    // Injected after Conflict has put both versions in place, so the fault meets the action and
    // not the preparation.
    c.inject(root_.JoinRel(P(dir + "/f.txt")), root_.JoinRel(P(dir + "/f (conflict).txt")));
    Error err = Do(a);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.label), std::string::npos) << err.Message();
    EXPECT_EQ(remote_->Content("/sync" + dir + "/f.txt"), "remote version");
    if (c.swapped) {
      EXPECT_EQ(Read(dir + "/f.txt"), "remote version");
      EXPECT_EQ(Read(dir + "/f (conflict).txt"), "local version");
    } else {
      EXPECT_EQ(Read(dir + "/f.txt"), "local version");
      // When the failure comes after the local file was moved away, it must have been moved back:
      // no copy may remain beside it.
      EXPECT_FALSE(Exists(dir + "/f (conflict).txt"));
    }
    EXPECT_TRUE(Staged().empty());
  }
}

}  // namespace
}  // namespace qorsa::perform
