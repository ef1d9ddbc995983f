// Which transfers' file updates one observe stream receives.
#pragma once

#include <functional>
#include <vector>

#include "pkg/network/transfer/records.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/status/status.pb.h"
#include "pkg/report/observe/observe.h"

namespace qorsa::observecalls {

// Each source is read only by the case that needs it.
struct MatcherSources {
  // Queued transfers in queue order, then the current one.
  std::function<std::vector<transfer::TransferState>()> Downloads, Uploads;
  // The backups of the backup status; an error when the daemon refuses the call.
  std::function<Result<std::vector<status::Backup>>()> Backups;
};

Result<observe::Matcher> MatcherFor(const api::ObserveRequest& r, const MatcherSources& s);

}  // namespace qorsa::observecalls
