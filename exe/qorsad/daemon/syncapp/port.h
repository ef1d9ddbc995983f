// What the daemon core needs of the sync service, and a stand-in until it exists.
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
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::workingtree {
class WorkingTree;
}  // namespace qorsa::workingtree

namespace qorsa::syncapp {

using SyncStateSender = std::function<Error(const api::StreamSyncStateResponse&)>;
// One synced file with a wanted checksum: the checksum, the file's local path and the sync root.
using ChecksumVisitor =
    std::function<void(const std::string& checksum, const localpath::LPath& path, const localpath::LPath& root)>;

inline Error ErrNotSetup() {
  static const Error e = errors::NewSentinel("syncapp: not setup");
  return e;
}

class Sync {
 public:
  virtual ~Sync() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  // Starts sync when it is enabled and not waiting for a user trigger.
  virtual Error StartIfNotDisabled() = 0;
  virtual status::Sync Status() = 0;
  virtual Result<localpath::LPath> SyncRoot() = 0;
  // A critical error or stored errors; false when sync is not set up.
  virtual bool HasErrors() = 0;
  // An unhandled error is being handled by a restart.
  virtual bool IsRestarting() = 0;
  // Serves one state stream until a send fails, a newer one takes over ("close me please") or
  // ctx is done.
  virtual Error StreamSyncState(const concurrent::Context& ctx, int64_t streamID, const SyncStateSender& send) = 0;
  virtual Error Setup(const localpath::LPath& root, const std::vector<std::string>& selective) = 0;
  // Sets sync up at a folder that does not exist yet.
  virtual Error SetupWithNonExistingRoot(const localpath::LPath& root) = 0;
  // The synced files whose checksum is wanted, for the missing-file check; fails while sync is
  // not set up.
  virtual Error FindChecksums(const std::set<std::string>& wanted, const ChecksumVisitor& visit) {
    (void)wanted;
    (void)visit;
    return ErrNotSetup();
  }
  // NodeWorking, NodeUpdated or NoNodeStatus for a path in the sync folder; ErrNotSetup without
  // a sync application.
  virtual Result<api::NodeStatus> QueryPathSyncStatus(const localpath::LPath& path, bool isFolder) = 0;
  // The busy paths of the sync root; ErrNotSetup without one.
  virtual Result<std::shared_ptr<workingtree::WorkingTree>> WorkingTree() = 0;
};

// Marked not implemented, so a call of the local API that needs it answers so.
inline Error NotAvailable() { return errors::WithInner("sync service not available", errors::ErrNotImplemented()); }

class Unavailable : public Sync {
 public:
  Error Start() override { return NotAvailable(); }
  Error Stop() override { return NotAvailable(); }
  Error StartIfNotDisabled() override { return NotAvailable(); }
  // Never set up: the empty record.
  status::Sync Status() override { return {}; }
  Result<localpath::LPath> SyncRoot() override { return errors::Fail(ErrNotSetup()); }
  bool HasErrors() override { return false; }
  bool IsRestarting() override { return false; }
  Error StreamSyncState(const concurrent::Context&, int64_t, const SyncStateSender&) override {
    return errors::ErrNotImplemented();
  }
  Error Setup(const localpath::LPath&, const std::vector<std::string>&) override { return NotAvailable(); }
  Error SetupWithNonExistingRoot(const localpath::LPath&) override { return NotAvailable(); }
  Result<api::NodeStatus> QueryPathSyncStatus(const localpath::LPath&, bool) override {
    return errors::Fail(ErrNotSetup());
  }
  Result<std::shared_ptr<workingtree::WorkingTree>> WorkingTree() override { return errors::Fail(ErrNotSetup()); }
};

inline std::shared_ptr<Sync> NewUnavailable() { return std::make_shared<Unavailable>(); }

}  // namespace qorsa::syncapp
