// Which transfers' file updates one observe stream receives.
#pragma once

#include <vector>

#include "pkg/network/transfer/records.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/status/status.pb.h"
#include "pkg/report/observe/observe.h"

namespace qorsa::observecalls {

// The transfer manager's queues and the backup status. Each source is read only by the case that
// needs it.
class MatcherSources {
 public:
  virtual ~MatcherSources() = default;
  // Queued transfers in queue order, then the current one.
  virtual std::vector<transfer::TransferState> Downloads() = 0;
  virtual std::vector<transfer::TransferState> Uploads() = 0;
  // The backups of the backup status; an error when the daemon refuses the call.
  virtual Result<std::vector<status::Backup>> Backups() = 0;
};

Result<observe::Matcher> MatcherFor(const api::ObserveRequest& r, MatcherSources& s);

}  // namespace qorsa::observecalls
