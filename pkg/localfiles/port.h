// What the daemon core needs of the local-file index, and a stand-in until it exists.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"

namespace qorsa::localfiles {

class LocalFileDB {
 public:
  virtual ~LocalFileDB() = default;
  virtual Error ForceFlush() = 0;
  virtual Error Close() = 0;
};

class Unavailable : public LocalFileDB {
 public:
  Error ForceFlush() override { return errors::New("local-file index not available"); }
  Error Close() override { return errors::New("local-file index not available"); }
};

}  // namespace qorsa::localfiles
