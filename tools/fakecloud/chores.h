// What the fake's chore service received: the device-check results and the reports of the
// searches for missing checksums, as records a test can compare field by field.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace grpc {
class Service;
}

namespace qorsa::fakecloud {

class Files;

struct DeviceCheckCount {
  int64_t Files = 0, Bytes = 0, Folders = 0, DurationMillis = 0, DeletedFiles = 0, DeletedBytes = 0,
          DeletedFolders = 0;
};

// One device-check result: the check's id and one count per backed-up folder.
struct DeviceCheckResult {
  std::string Id;
  std::map<std::string, DeviceCheckCount> Folders;
};

// One report of a search for missing checksums.
struct MissingChecksumsReport {
  std::string DeviceId;
  int64_t LookedFor = 0, Found = 0, DurationMillis = 0;
  std::vector<std::string> Errors;
};

// The chore service over the file service's state. A device-check result is taken only for
// the check ordered for the account (else NOT_FOUND), and ends that order.
std::unique_ptr<grpc::Service> NewChoreService(Files* files);

}  // namespace qorsa::fakecloud
