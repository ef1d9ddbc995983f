// The daemon's one entry into two-way sync: the sync service as the daemon core, the local API
// adapter and the request handlers see it, and a stand-in for a daemon built without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/proto/changelist/changelist.pb.h"
#include "pkg/proto/qerror/qerror.pb.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/settings/settings.pb.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::workingtree {
class WorkingTree;
}  // namespace qorsa::workingtree

namespace qorsa::syncapp {

using SyncStateSender = std::function<Error(const api::StreamSyncStateResponse&)>;
// One synced file with a wanted checksum: the checksum, the file's local path and the sync root.
using ChecksumVisitor =
    std::function<void(const std::string& checksum, const localpath::LPath& path, const localpath::LPath& root)>;
// One line of the sync log or of a triggered round; an error ends the follow.
using LineCallback = std::function<Error(const std::string& line)>;
using ChangeItemCallback = std::function<Error(const ::changelist::Item& item)>;
// One top-level entry of the local sync root, with its byte count when sizes were asked for.
using SelectiveEntryCallback = std::function<Error(const std::string& name, bool isFolder, int64_t bytes)>;

inline Error ErrNotSetup() {
  static const Error e = errors::NewSentinel("syncapp: not setup");
  return e;
}
inline Error ErrAlreadySetup() {
  static const Error e = errors::NewSentinel("syncapp: already setup");
  return e;
}

class Sync {
 public:
  virtual ~Sync() = default;

  // Life cycle.
  virtual Error Start() = 0;
  // Always succeeds; failures are logged. A triggered round under way is cancelled, not waited for.
  virtual Error Stop() = 0;
  // Starts sync when it is enabled, automatic and the session is logged in.
  virtual Error StartIfNotDisabled() = 0;
  // Stops sync and removes the sync data folder (reset); always succeeds.
  virtual Error Deactivate() = 0;
  // The same for a session that ends: the set-up (the root and the selective-sync choice) stays
  // for a login that reuses the local configuration; always succeeds.
  virtual Error Suspend() = 0;
  // One round in triggered mode, each change streamed as a line; ends early once ctx is done.
  virtual Error Trigger(const concurrent::Context& ctx, const LineCallback& line) = 0;
  // When the mass-deletion stop holds deletions back, the next round, triggered or started,
  // carries them out; otherwise nothing changes.
  virtual void ConfirmMassDeletion() = 0;

  // Set-up.
  virtual Error Setup(const localpath::LPath& root, const std::vector<std::string>& selective) = 0;
  // Sets sync up at a folder that does not exist yet.
  virtual Error SetupWithNonExistingRoot(const localpath::LPath& root) = 0;
  // The root, or the error that tells why sync does not run there.
  virtual Result<localpath::LPath> SyncRoot() = 0;
  virtual Error Move(const localpath::LPath& newRoot) = 0;

  // Status.
  virtual status::Sync Status() = 0;
  // Serves one state stream until a send fails, a newer one takes over or ctx is done.
  virtual Error StreamSyncState(const concurrent::Context& ctx, int64_t streamID, const SyncStateSender& send) = 0;
  // NodeWorking, NodeUpdated or NoNodeStatus for a path in the sync folder; ErrNotSetup without
  // a sync application.
  virtual Result<api::NodeStatus> QueryPathSyncStatus(const localpath::LPath& path, bool isFolder) = 0;
  // The busy paths of the sync root; ErrNotSetup without one.
  virtual Result<std::shared_ptr<workingtree::WorkingTree>> WorkingTree() = 0;
  // A critical error or stored errors; false when sync is not set up.
  virtual bool HasErrors() = 0;
  // An unhandled error is being handled by a restart.
  virtual bool IsRestarting() = 0;
  virtual std::vector<qerror::SyncNonBlockingError> GetSyncError() = 0;
  virtual Result<api::ResolveSyncErrorResponse> ResolveSyncError(const concurrent::Context& ctx,
                                                                 const api::ResolveSyncErrorRequest& r) = 0;

  // The change log.
  virtual Result<std::vector<std::string>> GetLog(int count) = 0;
  // Follows the log until line fails or ctx is done.
  virtual Error WatchLog(const concurrent::Context& ctx, const LineCallback& line) = 0;
  // At most count items from startUnixMs back (0: now).
  virtual Error GetChangeListSync(int count, int64_t startUnixMs, const ChangeItemCallback& item) = 0;
  // Follows new items until item fails or ctx is done.
  virtual Error StreamSyncChangeList(const concurrent::Context& ctx, const ChangeItemCallback& item) = 0;

  // The synced files whose checksum is wanted, for the missing-file check; fails while sync is
  // not set up.
  virtual Error FindChecksums(const std::set<std::string>& wanted, const ChecksumVisitor& visit) = 0;
  virtual Error SyncDumpTrees(const localpath::LPath& folder) = 0;

  // Selective sync.
  virtual Error SetSyncSelective(const std::vector<std::string>& excluded) = 0;
  virtual Result<std::vector<std::string>> GetSyncSelective() = 0;
  // The top level of the local root, for choosing exclusions.
  virtual Error SyncLocalSelectiveMetadata(bool includeSizes, const SelectiveEntryCallback& entry) = 0;

  virtual Error SetSyncDebugUploadFlags(settings::DebugUploadFlags flags) = 0;

  // Read without the service lock.
  virtual bool Enabled() = 0;
  // Enabled and waiting for a user trigger.
  virtual bool Triggered() = 0;
  virtual bool Paused() = 0;
  virtual bool LoggedOut() = 0;
};

// Marked not implemented, so a call of the local API that needs it answers so.
inline Error NotAvailable() { return errors::WithInner("sync service not available", errors::ErrNotImplemented()); }

class Unavailable : public Sync {
 public:
  Error Start() override { return NotAvailable(); }
  Error Stop() override { return NotAvailable(); }
  Error StartIfNotDisabled() override { return NotAvailable(); }
  Error Deactivate() override { return NotAvailable(); }
  Error Suspend() override { return NotAvailable(); }
  Error Trigger(const concurrent::Context&, const LineCallback&) override { return NotAvailable(); }
  void ConfirmMassDeletion() override {}
  Error Setup(const localpath::LPath&, const std::vector<std::string>&) override { return NotAvailable(); }
  Error SetupWithNonExistingRoot(const localpath::LPath&) override { return NotAvailable(); }
  Result<localpath::LPath> SyncRoot() override { return errors::Fail(ErrNotSetup()); }
  Error Move(const localpath::LPath&) override { return NotAvailable(); }
  // Never set up: the empty record.
  status::Sync Status() override { return {}; }
  Error StreamSyncState(const concurrent::Context&, int64_t, const SyncStateSender&) override {
    return errors::ErrNotImplemented();
  }
  Result<api::NodeStatus> QueryPathSyncStatus(const localpath::LPath&, bool) override {
    return errors::Fail(ErrNotSetup());
  }
  Result<std::shared_ptr<workingtree::WorkingTree>> WorkingTree() override { return errors::Fail(ErrNotSetup()); }
  bool HasErrors() override { return false; }
  bool IsRestarting() override { return false; }
  std::vector<qerror::SyncNonBlockingError> GetSyncError() override { return {}; }
  Result<api::ResolveSyncErrorResponse> ResolveSyncError(const concurrent::Context&,
                                                         const api::ResolveSyncErrorRequest&) override {
    return errors::Fail(NotAvailable());
  }
  Result<std::vector<std::string>> GetLog(int) override { return errors::Fail(NotAvailable()); }
  Error WatchLog(const concurrent::Context&, const LineCallback&) override { return NotAvailable(); }
  Error GetChangeListSync(int, int64_t, const ChangeItemCallback&) override { return NotAvailable(); }
  Error StreamSyncChangeList(const concurrent::Context&, const ChangeItemCallback&) override { return NotAvailable(); }
  Error FindChecksums(const std::set<std::string>&, const ChecksumVisitor&) override { return ErrNotSetup(); }
  Error SyncDumpTrees(const localpath::LPath&) override { return NotAvailable(); }
  Error SetSyncSelective(const std::vector<std::string>&) override { return NotAvailable(); }
  Result<std::vector<std::string>> GetSyncSelective() override { return errors::Fail(NotAvailable()); }
  Error SyncLocalSelectiveMetadata(bool, const SelectiveEntryCallback&) override { return NotAvailable(); }
  Error SetSyncDebugUploadFlags(settings::DebugUploadFlags) override { return NotAvailable(); }
  bool Enabled() override { return false; }
  bool Triggered() override { return false; }
  bool Paused() override { return false; }
  bool LoggedOut() override { return false; }
};

inline std::shared_ptr<Sync> NewUnavailable() { return std::make_shared<Unavailable>(); }

}  // namespace qorsa::syncapp
