// Another device of the same account, as it changes the sync area: through the service's own
// file API (gRPC calls and upload addresses), never through our sync code. The service then
// tells every other device of the change on the push connection, as it would for a real one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"

namespace qorsa::fakecloud {
class FakeCloud;
}

namespace qorsa::sync_e2e {

class OtherDevice {
 public:
  // Gives the account a token of its own for this device.
  OtherDevice(fakecloud::FakeCloud& cloud, const std::string& user, const std::string& name);
  ~OtherDevice();

  // Paths below the sync area's root, with a leading "/" ("/docs/a.txt").
  // A new file, or a new revision of the one there; modifiedMs 0 takes the present time.
  Error Upload(const std::string& path, const std::string& content, int64_t modifiedMs = 0);
  Error Mkdir(const std::string& path);
  // A rename or move of a file or folder; the target must be free.
  Error Move(const std::string& from, const std::string& to);
  // To the trash, with what lies below.
  Error Delete(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorsa::sync_e2e
