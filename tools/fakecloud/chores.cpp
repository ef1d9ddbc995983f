// The fake's chore service: the missing checksums, the device check and their reports.
#include "tools/fakecloud/chores.h"

#include <grpcpp/grpcpp.h>

#include "net/qorsa/openapi/chore/v1/chore.v1.grpc.pb.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/files_state.h"
#include "tools/fakecloud/grpcgate.h"

namespace qorsa::fakecloud {
namespace {

namespace chore = net::qorsa::openapi::chore::v1;
using Status = grpc::Status;

// Each handler asks the gate for an injected fault first, then for the caller, and takes the
// state's lock only after that. The lock is the one the Files methods below use, so a test can
// read or add records while calls are served.
class ChoreService final : public chore::ChoreService::Service {
 public:
  // s_ points into the state of f, so the Files object must outlive the service.
  explicit ChoreService(Files* f) : f_(f), s_(&f->state()), gate_{f->cloud(), "net.qorsa.openapi.chore.v1.ChoreService"} {}

  Status GetMissingChecksums(grpc::ServerContext* ctx, const chore::GetMissingChecksumsTaskRequest*,
                             chore::GetMissingChecksumsTaskResponse* res) override {
    if (auto st = gate_.Fault("GetMissingChecksums")) return *st;
    auto who = gate_.Caller(ctx);
    if (!who) return Unauthenticated();
    std::lock_guard lock(s_->mu);
    // Indexing creates an empty list for an account that has none, which gives an empty answer.
    // The list is not cleared by reading, so asking again returns the same checksums.
    for (const auto& m : s_->missing[who->Username]) res->add_checksums()->set_checksum(m);
    return Status::OK;
  }

  Status ReportMissingChecksumsTaskResult(grpc::ServerContext* ctx, const chore::ReportMissingChecksumsTaskResultRequest* req,
                                          chore::ReportMissingChecksumsTaskResultResponse*) override {
    if (auto st = gate_.Fault("ReportMissingChecksumsTaskResult")) return *st;
    auto who = gate_.Caller(ctx);
    if (!who) return Unauthenticated();
    const auto& r = req->report();
    // The braces fill MissingChecksumsReport by position: device, looked for, found, duration,
    // errors.
    MissingChecksumsReport rec{r.device_id(), r.looked_for(), r.found(), r.duration_millis(),
                               {r.errors().begin(), r.errors().end()}};
    std::lock_guard lock(s_->mu);
    // The report is kept as text and as a record under one lock, so whoever holds the lock sees
    // both or neither.
    s_->reports[who->Username].push_back(req->ShortDebugString());
    s_->missingReports[who->Username].push_back(std::move(rec));
    return Status::OK;
  }

  Status GetBackupDeviceCheckTask(grpc::ServerContext* ctx, const chore::GetBackupDeviceCheckTaskRequest* req,
                                  chore::GetBackupDeviceCheckTaskResponse* res) override {
    if (auto st = gate_.Fault("GetBackupDeviceCheckTask")) return *st;
    auto who = gate_.Caller(ctx);
    if (!who) return Unauthenticated();
    // The device id must be present, but the order is looked up by account alone.
    if (req->device_id().empty()) return Status(grpc::StatusCode::INVALID_ARGUMENT, "device_id missing");
    std::lock_guard lock(s_->mu);
    auto it = s_->deviceCheck.find(who->Username);
    // An order with an empty id counts as no order.
    if (it == s_->deviceCheck.end() || it->second.first.empty()) {
      res->mutable_none();
    } else {
      res->mutable_check()->set_id(it->second.first);
      res->mutable_check()->set_type(chore::GetBackupDeviceCheckTaskResponse::CheckType(it->second.second));
    }
    return Status::OK;
  }

  Status ReportBackupDeviceCheckResult(grpc::ServerContext* ctx, const chore::ReportBackupDeviceCheckTaskResultRequest* req,
                                       chore::ReportBackupDeviceCheckTaskResultResponse*) override {
    if (auto st = gate_.Fault("ReportBackupDeviceCheckResult")) return *st;
    auto who = gate_.Caller(ctx);
    if (!who) return Unauthenticated();
    if (req->id().empty()) return Status(grpc::StatusCode::INVALID_ARGUMENT, "id missing");
    std::lock_guard lock(s_->mu);
    auto it = s_->deviceCheck.find(who->Username);
    // The report must name the check that is on order. With "c1" ordered, a report for "c2" gets
    // NOT_FOUND and leaves the order standing; "c1" is taken, and a second "c1" gets NOT_FOUND
    // because the order is gone.
    if (it == s_->deviceCheck.end() || it->second.first != req->id()) {
      return Status(grpc::StatusCode::NOT_FOUND, "no such device check");
    }
    DeviceCheckResult rec{req->id(), {}};
    for (const auto& [folder, c] : req->report().folder_result()) {
      // These go in by position, in the field order of DeviceCheckCount. All are int64_t, so a
      // swapped pair would compile and give wrong counts.
      rec.Folders[folder] = {c.files(), c.bytes(), c.folders(), c.duration_millis(), c.deleted_files(),
                             c.deleted_bytes(), c.deleted_folders()};
    }
    s_->reports[who->Username].push_back(req->ShortDebugString());
    s_->deviceCheckResults[who->Username].push_back(std::move(rec));
    s_->deviceCheck.erase(it);
    return Status::OK;
  }

 private:
  Files* f_;
  Files::State* s_;
  Gate gate_;
};

// Returns a copy, so the caller can go on using it after the lock is released. An unknown user
// gives an empty list.
template <class T>
std::vector<T> Copy(const std::map<std::string, std::vector<T>>& m, const std::string& user) {
  auto it = m.find(user);
  return it == m.end() ? std::vector<T>{} : it->second;
}

}  // namespace

std::unique_ptr<grpc::Service> NewChoreService(Files* files) { return std::make_unique<ChoreService>(files); }

// Only checksums not yet listed are added, while the event carries all that were passed: a list of
// a, b given b, c becomes a, b, c, and the event names b and c.
void Files::ReportChecksumsMissing(const std::string& user, const std::vector<std::string>& md5s) {
  {
    // The list is filled before the event goes out, so a client that reacts at once finds the
    // checksums. The block ends the lock first, so Publish runs without it.
    std::lock_guard lock(s_->mu);
    auto& list = s_->missing[user];
    for (const auto& m : md5s) {
      if (std::find(list.begin(), list.end(), m) == list.end()) list.push_back(m);
    }
  }
  PushEvent e;
  e.Family = "META";
  e.Type = "MISSING_CHECKSUMS";
  e.Checksums = md5s;
  cloud_->Publish(user, e);
}

std::vector<DeviceCheckResult> Files::DeviceCheckResults(const std::string& user) const {
  std::lock_guard lock(s_->mu);
  return Copy(s_->deviceCheckResults, user);
}

std::vector<MissingChecksumsReport> Files::MissingChecksumsReports(const std::string& user) const {
  std::lock_guard lock(s_->mu);
  return Copy(s_->missingReports, user);
}

}  // namespace qorsa::fakecloud
