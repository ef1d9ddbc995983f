/*
 * Combines the locally computed machine identifier with the stored name and remote identifier.
 * NewDevice settles the three values once, and Get, Name, Reset and Update then work on the copy
 * in memory under the mutex. GetDeviceID, LoadConfig and SaveConfig bypass that copy and go to the
 * storage, or fail when there is none.
 */
#include "exe/qorsad/daemon/backup/device/device.h"

#include "pkg/log/log.h"

namespace qorsa::device {
namespace {

Error NoStorage() { return errors::New("device identity has no storage"); }

}  // namespace

DeviceDatabase::DeviceDatabase(std::shared_ptr<database::Database> db, deviceid::Host host)
    : db_(std::move(db)), host_(std::move(host)) {}

Result<std::string> DeviceDatabase::GetDeviceID() { return deviceid::GetDeviceID(host_); }

Result<DeviceConfigData> DeviceDatabase::LoadConfig() { return db_->LoadConfig(); }

Error DeviceDatabase::SaveConfig(const DeviceConfigData& data) { return db_->SaveConfig(data); }

Result<std::shared_ptr<Device>> Device::NewDevice(std::shared_ptr<DeviceAPI> api) {
  auto id = api->GetDeviceID();
  if (!id) return errors::Fail(id.error());
  DeviceConfigData data{"", *id, ""};
  // A failed load counts as nothing stored, and so does a record without an identifier: its name
  // and remote identifier are ignored.
  if (auto stored = api->LoadConfig(); stored && !stored->DeviceID.empty()) {
    data.DeviceName = stored->DeviceName;
    data.DeviceRemoteID = stored->DeviceRemoteID;
    if (stored->DeviceID != *id) {
      log::Print("WARNING: DeviceID changed");
      // An Error converts to true on failure. The device is still created then, with the new
      // identifier in memory.
      if (api->SaveConfig(data)) log::Print("WARNING: Could not update device id");
    }
  }
  // std::make_shared cannot reach the protected constructor.
  std::shared_ptr<Device> d(new Device());
  d->api_ = std::move(api);
  d->id_ = *id;
  d->data_ = std::move(data);
  return d;
}

DeviceConfigData Device::Get() {
  std::lock_guard lock(mu_);
  return {data_.DeviceName, id_, data_.DeviceRemoteID};
}

std::string Device::Name() {
  std::lock_guard lock(mu_);
  return data_.DeviceName;
}

void Device::Reset() {
  std::lock_guard lock(mu_);
  data_ = {"", id_, ""};
}

void Device::Update(const DeviceConfigData& data) {
  DeviceConfigData next{data.DeviceName, id_, data.DeviceRemoteID};
  {
    std::lock_guard lock(mu_);
    data_ = next;
  }
  // Saved after the lock is released, so readers do not wait for storage. The result is dropped:
  // the new values hold in memory even if the save fails.
  if (api_) (void)api_->SaveConfig(next);
}

Result<std::string> Device::GetDeviceID() {
  if (!api_) return errors::Fail(NoStorage());
  return api_->GetDeviceID();
}

Result<DeviceConfigData> Device::LoadConfig() {
  if (!api_) return errors::Fail(NoStorage());
  return api_->LoadConfig();
}

Error Device::SaveConfig(const DeviceConfigData& data) {
  if (!api_) return NoStorage();
  return api_->SaveConfig(data);
}

}  // namespace qorsa::device
