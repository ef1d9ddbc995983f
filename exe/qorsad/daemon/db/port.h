// What the daemon core needs of the backup database, and a stand-in until it exists.
#pragma once

#include "pkg/errors/errors.h"

namespace qorsa::database {

class Database {
 public:
  virtual ~Database() = default;
  virtual Error Close() = 0;
};

class Unavailable : public Database {
 public:
  Error Close() override { return errors::New("backup database not available"); }
};

}  // namespace qorsa::database
