// Device names in backup paths: the service names each device's area by its identifier, users
// see a unique visible name (the display name, numbered name_2, name_3 … when names repeat).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/network/qftp/port.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::remote {

// Rebuilt whole from a device list, never edited in place.
struct DeviceConflictMap {
  std::map<std::string, qftp::Device> visible;  // visible name -> device
  std::map<std::string, std::string> byid;      // identifier -> visible name
  std::vector<qftp::Device> devices;

  static DeviceConflictMap Build(const std::vector<qftp::Device>& devices);
  std::vector<std::string> DeviceNames() const;
  std::string ToVisibleName(const std::string& id) const;
  std::optional<std::string> FromVisiblename(std::string_view nameOrID) const;
};

// Public path text (device names in backup paths) to remote path, and back.
class PublicPaths {
 public:
  virtual ~PublicPaths() = default;
  virtual Result<remotepath::RPath> NewRemotePath(std::string_view text) = 0;
  virtual Result<std::string> NewPublicPath(const remotepath::RPath& p) = 0;
};

// Where the translator refreshes its device list from.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual Result<std::vector<qftp::Device>> Devices() = 0;
};

class PathTranslator : public PublicPaths {
 public:
  // A name or identifier it does not know refreshes the device list from devices (required),
  // asked without the lock.
  explicit PathTranslator(std::shared_ptr<DeviceSource> devices);

  Result<std::string> TranslateToID(std::string_view name);
  Result<std::string> TranslateFromID(std::string_view id);
  void UpdateDeviceList(const std::vector<qftp::Device>& devices);
  void Reset();
  DeviceConflictMap Current();

  // Public path text to remote path, and back.
  Result<remotepath::RPath> NewRemotePath(std::string_view text) override;
  Result<std::string> NewPublicPath(const remotepath::RPath& p) override;
  std::string NewPublicName(const remotepath::RPath& p);

 private:
  void refresh();

  const std::shared_ptr<DeviceSource> devices_;
  std::mutex mu_;
  DeviceConflictMap dcm_;
};

}  // namespace qorsa::remote
