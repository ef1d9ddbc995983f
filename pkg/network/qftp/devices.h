// The device area of the cloud client: the account's devices, their folders (mount points), the
// session of this device, the set-up record of an installer code and the backup device check.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/qorsa/openapi/chore/v1/chore.v1.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/connection.h"
#include "pkg/network/qftp/liststream.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::qftp {

// Answer bodies read by the client, exposed for the fuzz targets: the set-up record and the
// device name of sessionID in the session list.
Result<AutoSetupData> DecodeAutoSetupData(std::string_view body);
Result<std::string> DecodeSessionName(std::string_view body, const std::string& sessionID);

class DevicesClient final : public Devices {
 public:
  // The REST listing of the backup area's root, which gives the devices their modification times.
  using RootLister = std::function<Result<std::vector<std::pair<remotepath::RPath, int64_t>>>()>;
  DevicesClient(std::shared_ptr<Connection> c, RootLister rootLister)
      : c_(std::move(c)), rootLister_(std::move(rootLister)) {}

  // DeviceService calls. Create and Delete fail with decoded service errors; the others pass
  // the framework's error through.
  Result<std::string> CreateDevice(const std::string& installationID, const std::string& displayName,
                                   const std::string& type);
  Error ModifyDevice(const std::string& id, const std::string& installationID, const std::string& displayName,
                     const std::string& type);
  // Every device with a readable path, with sizes, and modification times from the backup
  // area's root listing when that listing works.
  Result<std::vector<Device>> ListDevices() override;
  Result<std::vector<Device>> MatchDevice(const std::string& installationID, const std::string& name) override;
  Result<Device> GetDevice(const std::string& id);
  Error DeleteDevice(const std::string& id);
  // Replaces the root listing; a test seam.
  void SetBackupRootLister(RootLister l) { rootLister_ = std::move(l); }

  Result<AutoSetupData> GetAutoSetupData(const std::string& code) override;

  // --- device folders -----------------------------------------------------------------------
  Error CreateMountpoint(const std::string& device, const std::string& name);
  Result<MountPoint> GetMountpoint(const std::string& path);

  // --- this device's session ---------------------------------------------------------------
  // AuthService.RegisterSession with app type "linux", 10 s; nothing is sent for an empty name.
  Error PushVersionUpdate(const std::string& deviceName, const std::string& deviceID, const std::string& version);
  Error RenameSession(const std::string& deviceName);
  Result<std::string> GetSessionName(const std::string& sessionID);

  // --- the backup device check --------------------------------------------------------------
  Result<BackupDeviceCheckTask> GetBackupDeviceCheckTask(const std::string& deviceID);
  Error ReportBackupDeviceCheckResult(const std::string& id,
                                      const net::qorsa::openapi::chore::v1::ReportBackupDeviceCheckTaskResultRequest::Report& report);

 private:
  std::shared_ptr<Connection> c_;
  RootLister rootLister_;
};

}  // namespace qorsa::qftp
