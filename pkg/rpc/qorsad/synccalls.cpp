// Sync calls of the client wrapper.
#include <algorithm>
#include <chrono>

#include "pkg/changelist/changelist.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/rpc/qorsad/unary.h"

namespace qorsa::qorsadclient {

using internal::Call;

// Reads and writes of the selective list share the syncSettings limit with the debug flags, so
// changing that one deadline moves all three calls.
Result<std::vector<std::string>> Cli::GetSyncSelective() {
  api::GetSyncSelectiveRequest req;
  api::GetSyncSelectiveResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::GetSyncSelective, req, &resp, false, deadlines().syncSettings))
    return errors::Fail(err);
  return std::vector<std::string>(resp.selective().begin(), resp.selective().end());
}

Error Cli::SetSyncSelective(const std::vector<std::string>& selective) {
  api::SetSyncSelectiveRequest req;
  // Entries go out in the caller's order and with any duplicates; an empty vector sends a request
  // without entries.
  for (const auto& s : selective) req.add_selective(s);
  api::SetSyncSelectiveResponse resp;
  return Call(*this, &api::Qorsa::Stub::SetSyncSelective, req, &resp, false, deadlines().syncSettings);
}

// The field for the ignored paths differs in name from the selective list's, and the stub method
// is SyncSetup, not SetupSync. The call has its own limit, separate from syncSettings.
Error Cli::SetupSync(const std::string& root, const std::vector<std::string>& ignored) {
  api::SetupSyncRequest req;
  req.set_root(root);
  for (const auto& s : ignored) req.add_selectivelyignoredpaths(s);
  api::SetupSyncResponse resp;
  return Call(*this, &api::Qorsa::Stub::SyncSetup, req, &resp, false, deadlines().syncSetup);
}

Error Cli::SetSyncDebugUploadFlags(settings::DebugUploadFlags flags) {
  api::SetSyncDebugUploadFlagsRequest req;
  req.set_flags(flags);
  api::SetSyncDebugUploadFlagsResponse resp;
  return Call(*this, &api::Qorsa::Stub::SetSyncDebugUploadFlags, req, &resp, false, deadlines().syncSettings);
}

Error Cli::SyncStart(bool force) {
  api::StartSyncRequest req;
  req.set_force(force);
  api::StartSyncResponse resp;
  return Call(*this, &api::Qorsa::Stub::SyncStart, req, &resp, false, deadlines().syncStart);
}

Error Cli::SyncStop() {
  api::StopSyncResponse resp;
  return Call(*this, &api::Qorsa::Stub::SyncStop, api::StopSyncRequest(), &resp, false, deadlines().syncStop);
}

Error Cli::SyncReset() {
  api::ResetSyncResponse resp;
  return Call(*this, &api::Qorsa::Stub::SyncReset, api::ResetSyncRequest(), &resp, false, deadlines().syncReset);
}

Error Cli::SyncMove(const std::string& newRoot) {
  api::MoveSyncRequest req;
  req.set_newroot(newRoot);
  api::MoveSyncResponse resp;
  return Call(*this, &api::Qorsa::Stub::SyncMove, req, &resp, false, deadlines().syncMove);
}

Error Cli::SendLogs() {
  api::UploadLogsResponse resp;
  return Call(*this, &api::Qorsa::Stub::UploadLogs, api::UploadLogsRequest(), &resp, false, deadlines().sendLogs);
}

// Hands each message's value to line while the stream is still running, so a failure can follow
// lines already delivered. line must hold a callable, as it is invoked without a test. The error
// stays raw so that a caller can still read the gRPC status, for instance to see that the daemon
// is unavailable.
Error Cli::SyncTrigger(const std::function<void(const std::string&)>& line) {
  grpc::Status s = internal::ReadStream(*this, &api::Qorsa::Stub::SyncTrigger, api::TriggerSyncRequest(),
                                        [&](const api::TriggerSyncResponse& m) { line(m.value()); });
  return s.ok() ? Error() : internal::Raw(s);
}

// Builds the two lists and the total from a stream in which each message carries one item of one
// kind. Local and remote items may be interleaved; each list keeps its own arrival order.
Result<Cli::SyncMetadata> Cli::GetSyncMetadata(bool includeByteCounts) {
  api::SyncSelectiveMetadataRequest req;
  req.set_includebytecounts(includeByteCounts);
  SyncMetadata m;
  grpc::Status s = internal::ReadStream(*this, &api::Qorsa::Stub::SyncSelectiveMetadata, req,
                                        [&](const api::SyncSelectiveMetadataResponse& msg) {
                                          switch (msg.Item_case()) {
                                            case api::SyncSelectiveMetadataResponse::kLocal:
                                              m.local.push_back(msg.local());
                                              break;
                                            case api::SyncSelectiveMetadataResponse::kRemote:
                                              m.remote.push_back(msg.remote());
                                              break;
                                            case api::SyncSelectiveMetadataResponse::kTotalRemoteSize:
                                              // Assigned, not added: when several totals arrive,
                                              // the last one stands.
                                              m.totalRemoteSize = msg.totalremotesize();
                                              break;
                                            default:
                                              // A message with no known item sets the total back
                                              // to zero, so 500 followed by such a message ends as
                                              // 0. The tests rely on this.
                                              m.totalRemoteSize = 0;
                                          }
                                        });
  // Nothing gathered so far is returned when the stream fails. The error is mapped, so unlike in
  // SyncTrigger the gRPC status is no longer attached.
  if (!s.ok()) return errors::Fail(internal::Mapped(s));
  return m;
}

Result<std::vector<std::string>> Cli::SyncLog(int64_t count) {
  api::SyncChangeListRequest req;
  req.set_count(count);
  api::SyncChangeListResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::SyncChangeList, req, &resp, false, deadlines().syncLog))
    return errors::Fail(err);
  std::vector<std::string> lines;
  lines.reserve(resp.items_size());
  // Walks the reply backwards: items a, b, c become the lines c, b, a.
  for (auto it = resp.items().rbegin(); it != resp.items().rend(); ++it) lines.push_back(changelist::ItemToString(*it));
  return lines;
}

// Runs one watch stream to its end and returns an error in every case, so the caller's loop
// decides whether to try again. reconnecting is read and written: the caller sets it to true
// before a retry, and it turns false here once the stream has proved to be alive.
Error Cli::SyncWatchOnce(bool* reconnecting, std::ostream& out,
                         const std::function<std::string(std::string_view)>& clean,
                         const std::function<std::string()>& now) {
  // Kept for the stream's life; the retry after a failure dials at once on a connection of its own.
  std::shared_ptr<grpc::Channel> channel = *reconnecting ? Redialed() : this->channel();
  grpc::Status s = internal::ReadStream(*this, &api::Qorsa::Stub::SyncWatch, api::WatchSyncRequest(),
                                        [&](const api::WatchSyncResponse& m) {
                                          // A message with an empty line is a sign of life, not
                                          // output. The first one after a reconnect prints the
                                          // notice and clears the flag; later ones print nothing.
                                          // A message with text leaves the flag as it is.
                                          if (!m.line().empty()) {
                                            out << clean(m.line()) << "\n";
                                          } else if (*reconnecting) {
                                            // The carriage return puts the notice over whatever
                                            // unfinished text stands on the terminal's current
                                            // line.
                                            out << "\r* Reconnected to qorsad @ " << now() << "\n";
                                            *reconnecting = false;
                                          }
                                          // Flushed for each message, since a watch can stay quiet
                                          // for long and buffered lines would show up late.
                                          out.flush();
                                        },
                                        channel);
  // Left raw so the caller can look at the status code before it retries.
  if (!s.ok()) return internal::Raw(s);
  // Even an orderly end counts as an error, because a watch is meant to go on until it is
  // interrupted.
  return errors::New("qorsad ended the sync watch");
}

}  // namespace qorsa::qorsadclient
