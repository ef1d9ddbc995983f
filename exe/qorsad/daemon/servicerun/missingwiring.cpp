/*
 * Assembles the dependencies of the missing-file manager: a state file in the data directory, a
 * remote side spread over three service objects, and three places to look for checksums.
 * CloudRemote forwards the manager's remote calls to the uploads client, the devices client or the
 * uploader. The checksum sources are small functions over the local-file index, the database and
 * the sync, added in that order. The manager ends up sharing ownership of all these objects.
 */
#include "exe/qorsad/daemon/servicerun/missingwiring.h"

#include "exe/qorsad/daemon/db/db.h"

namespace qorsa::servicerun {

namespace {

// Presents three service objects as the single remote that the manager expects. Of its members
// only device_ may be null; the others are used unchecked.
class CloudRemote final : public missing::Remote {
 public:
  CloudRemote(std::shared_ptr<qftp::UploadsClient> uploads, std::shared_ptr<qftp::DevicesClient> devices,
              std::shared_ptr<qftp::Uploader> uploader, std::shared_ptr<device::Device> device)
      : uploads_(std::move(uploads)),
        devices_(std::move(devices)),
        uploader_(std::move(uploader)),
        device_(std::move(device)) {}

  Result<std::set<std::string>> GetMissing() override { return uploads_->GetMissing(); }
  Error StoreReuploadStats(int64_t found, int64_t lookedFor, const std::vector<std::string>& errs,
                           std::chrono::nanoseconds took) override {
    // The device ID is read for each report, so a change of device shows in the next one. Without
    // a device the ID is sent empty and the statistics are still stored.
    return uploads_->StoreReuploadStats(found, lookedFor, errs, took, device_ ? device_->Get().DeviceID : "");
  }
  Error Reupload(const std::string& checksum, const localpath::LPath& path) override {
    return uploader_->Reupload(checksum, path);
  }
  // Copies just the ID and type into the manager's own Task, by position, which keeps the client's
  // type out of the manager. A client error is passed on.
  Result<Task> GetBackupDeviceCheckTask(const std::string& deviceID) override {
    auto t = devices_->GetBackupDeviceCheckTask(deviceID);
    if (!t) return errors::Fail(t.error());
    return Task{t->ID, t->Type};
  }
  Error ReportBackupDeviceCheckResult(const std::string& id, const missing::Report& report) override {
    return devices_->ReportBackupDeviceCheckResult(id, report);
  }

 private:
  std::shared_ptr<qftp::UploadsClient> uploads_;
  std::shared_ptr<qftp::DevicesClient> devices_;
  std::shared_ptr<qftp::Uploader> uploader_;
  std::shared_ptr<device::Device> device_;
};

}  // namespace

// localFiles, db and sync must not be null: they are first dereferenced when a search runs, so a
// null would not show up here.
std::shared_ptr<missing::MissingManager> WireMissing(const config::RunTimeConfig& startup, const runtime::Runtime& rt,
                                                     std::shared_ptr<qftp::UploadsClient> uploads,
                                                     std::shared_ptr<qftp::DevicesClient> devices,
                                                     std::shared_ptr<qftp::Uploader> uploader,
                                                     std::shared_ptr<device::Device> device,
                                                     std::shared_ptr<localfiles::LocalFileDB> localFiles,
                                                     std::shared_ptr<database::Database> db,
                                                     std::shared_ptr<syncapp::Sync> sync) {
  missing::Deps d;
  // Placed under the data directory, so each data directory has its own state: /data gives
  // /data/device_state_check.
  d.StateFile = startup.AppdataPath.Join("device_state_check");
  d.remote = std::make_shared<CloudRemote>(std::move(uploads), std::move(devices), std::move(uploader),
                                           std::move(device));
  // Raw pointers, here and for the clock: both must outlive the manager.
  d.env = rt.env;
  d.clock = rt.clock;
  // Each source takes the wanted checksums and a visitor, and returns its store's result
  // unchanged. The moved-in pointer keeps the store alive as long as the function exists.
  d.sources.push_back([files = std::move(localFiles)](const std::set<std::string>& wanted,
                                                    const missing::ChecksumVisitor& visit) {
    return files->FindChecksums(wanted, visit);
  });
  d.sources.push_back([db = std::move(db)](const std::set<std::string>& wanted,
                                               const missing::ChecksumVisitor& visit) {
    // The database takes a StringSet, not a std::set, so the wanted checksums are copied on every
    // search: three wanted give three Add calls, and none gives an empty set.
    stringset::StringSet set;
    for (const auto& c : wanted) set.Add(c);
    return db->FindChecksums(set, visit);
  });
  // Shares ownership of the sync, so an owning pointer from the sync back to this manager would
  // form a cycle and neither would be freed.
  d.sources.push_back([sync = std::move(sync)](const std::set<std::string>& wanted,
                                               const missing::ChecksumVisitor& visit) {
    return sync->FindChecksums(wanted, visit);
  });
  return std::make_shared<missing::MissingManager>(std::move(d));
}

}  // namespace qorsa::servicerun
