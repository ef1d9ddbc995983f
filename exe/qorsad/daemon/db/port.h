// What the daemon core needs of the backup database, and a stand-in until it is wired in.
#pragma once

#include "exe/qorsad/daemon/db/db.h"
#include "pkg/errors/errors.h"

namespace qorsa::database {

// Never opened: every operation fails with "database not open", and Close says why.
class Unavailable : public Database {
 public:
  Error Close() override { return errors::New("backup database not available"); }
};

}  // namespace qorsa::database
