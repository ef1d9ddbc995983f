// The missing-file check and the device check. The service loses the content of files it knows
// by MD5 checksum now and then: the manager looks for local files with those checksums in the
// daemon's stores, verifies each candidate and re-uploads the first that matches. The service
// also orders a device to verify its backups: the manager keeps the order in a state file until
// every backed-up folder has reported, then sends the collected report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/backup/scheduler.h"
#include "net/qorsa/openapi/chore/v1/chore.v1.pb.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::missing {

using localpath::LPath;
using Report = net::qorsa::openapi::chore::v1::ReportBackupDeviceCheckTaskResultRequest::Report;

// The service's check types.
enum CheckType : int {
  kCheckUnspecified = 0,
  kCheckFull = 1,
  kCheckOnlyUploadMissing = 2,
  kCheckDryRun = 3,
};

// The service and the uploader as the manager needs them.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual Result<std::set<std::string>> GetMissing() = 0;
  virtual Error StoreReuploadStats(int64_t found, int64_t lookedFor, const std::vector<std::string>& errors,
                                   std::chrono::nanoseconds took) = 0;
  virtual Error Reupload(const std::string& checksum, const LPath& path) = 0;
  // An empty id: no check is ordered.
  struct Task {
    std::string ID;
    int Type = kCheckUnspecified;
  };
  virtual Result<Task> GetBackupDeviceCheckTask(const std::string& deviceID) = 0;
  virtual Error ReportBackupDeviceCheckResult(const std::string& id, const Report& report) = 0;
};

using ChecksumVisitor = std::function<void(const std::string& checksum, const LPath& path, const LPath& root)>;
// One store of local files by checksum: calls visit for each file it knows with a wanted checksum.
using Datasource = std::function<Error(const std::set<std::string>& wanted, const ChecksumVisitor& visit)>;

// The device check under way, as the state file keeps it.
struct DeviceCheck {
  std::string ID;
  std::optional<Report> report;
  std::string ReportData;  // no part of this system fills it
  std::vector<LPath> PendingPaths;
  int Type = kCheckUnspecified;
};

// The state file's content: the Base64 text of the indented JSON record.
Result<std::string> EncodeState(const DeviceCheck& check);
// Reads what EncodeState wrote; every "\" of a pending path becomes "/".
Result<DeviceCheck> DecodeState(std::string_view content);

// The backup model's check type for the service's.
backupmodel::DeviceCheckType MapCheckType(int serviceType);

struct Deps {
  LPath StateFile;
  std::shared_ptr<Remote> remote;
  // Asked in this order; a failing one adds its error to the report and the walk goes on.
  std::vector<Datasource> sources;
  fsenv::Env* env = nullptr;
  concurrent::Clock* clock = nullptr;
};

class MissingManager final : public backup::Missing {
 public:
  // Loads the state file; a broken one is logged and ignored.
  explicit MissingManager(Deps deps);

  // Searches for the service's missing checksums at most once per 24 hours ("Too frequent").
  Error Check() override;
  // Searches for the given checksums; an empty list searches for the service's list at once.
  Error LookFor(const std::vector<std::string>& checksums) override;
  // Lets the next Check search.
  void Reset() override;
  Result<std::optional<backupmodel::DeviceCheckTask>> GetBackupDeviceCheckTask(const std::string& device,
                                                                         const std::vector<LPath>& roots) override;
  void ReportDeviceCheckForFolder(const LPath& root, const measure::Diff& counts,
                                  std::chrono::nanoseconds took) override;

  // For tests: the held check, if any.
  std::optional<DeviceCheck> Held();

 private:
  Error searchServiceList();
  void search(std::set<std::string> wanted, concurrent::Time start);
  // Sends the report; true when sent and the check is dropped.
  bool finishLocked();
  void saveLocked();
  void load();

  Deps d_;
  std::mutex deviceCheckMu_;
  std::optional<DeviceCheck> deviceCheck_;
  std::mutex mu_;  // over lastCheck_ and current_
  concurrent::Time lastCheck_;
  std::set<std::string> current_;
};

}  // namespace qorsa::missing
