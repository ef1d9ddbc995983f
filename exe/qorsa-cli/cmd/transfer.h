// What the transfer commands share: the local destination of a download and the statistics
// document of a timed transfer.
#pragma once

#include <iostream>
#include <string>

#include "exe/qorsa-cli/cmd/command.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::cmd {

// The folder the download goes into: the user's folder joined with the remote path's last
// name, which must be a plain name. Asks before replacing a file, creating a missing folder or
// writing into an existing one (merge asks neither of the first and last).
Result<std::string> resolveLocalPath(fsenv::Env& env, const std::string& local, const std::string& remote,
                                     bool merge, std::istream& in, std::ostream& out);

// {"Actions":{"<action>":{"Bytes":..,"Rate":..,"Start":"..","TimeSpentNS":..}}} on one line.
std::string TransferStats(const std::string& action, concurrent::Time start, int64_t bytes, concurrent::Duration spent);
// bytes × 10^9 ÷ nanoseconds; 0 when no time passed.
int64_t BytesPerSecond(int64_t bytes, concurrent::Duration spent);

// Where archive puts local: the public share when shareID is given, else remote inside the
// archive ("Archive/" added unless it starts there), else Archive/<device>/<local's name>.
std::string deriveRemotePath(const std::string& local, const std::string& device, const std::string& remote,
                             const std::string& shareID, const std::string& sharePassword);

// A path of a transfer line: at most its first and last 8 terminal columns around "...", cut
// only between characters.
std::string ShortenForList(const std::string& p);

// The run's transfer hooks on its connection, with the run's clock.
void UseTransferHooks(Run& r);

}  // namespace qorsa::cmd
