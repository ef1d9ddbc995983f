// The state of one remote-path event stream: the folders the client watches and the paths to
// report at the next send cycle.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/qorsad/qorsad.pb.h"

namespace qorsa::observecalls {

// Where the names of all devices of the account come from.
class DeviceNameSource {
 public:
  virtual ~DeviceNameSource() = default;
  virtual Result<std::vector<std::string>> DeviceNames() = 0;
};

// The names of the account's devices, fetched while the list is empty and kept afterwards;
// shared by every stream.
class DeviceNames {
 public:
  explicit DeviceNames(DeviceNameSource& source) : source_(source) {}
  std::vector<std::string> Get();

 private:
  DeviceNameSource& source_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

class PathWatch {
 public:
  explicit PathWatch(DeviceNames* names) : names_(names) {}

  // Replaces the watches; entries whose path does not parse are left out.
  void SetWatches(const api::ObserveRemotePathEventsRequest& r);
  // One push event's path: notes the watched folder it changes, if any.
  void Offer(const remotepath::RPath& eventPath);
  // The paths noted since the last call, each once, in their text form without a trailing "/".
  std::vector<std::string> Take();

 private:
  // A backup folder watched by identifier and an event folder named by something that is not
  // a known device name, at the same place below the device.
  bool unknownDevice(const remotepath::RPath& watched, const remotepath::RPath& folder);

  DeviceNames* names_;
  std::mutex mu_;
  std::map<remotepath::RPath, api::ObserveRemotePathEventsRequest::Request> watches_;
  std::set<remotepath::RPath> pending_;
};

}  // namespace qorsa::observecalls
