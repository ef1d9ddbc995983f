/*
 * Carries the debugging calls, feedback, Stat and the settings import of Cli to the daemon. Apart
 * from the import these are single exchanges through Call, which return the response, a part of it
 * or just an error. ImportSettings reads a stream instead and draws its progress on the given
 * output while messages arrive.
 */
#include <fmt/core.h>

#include "pkg/rpc/qorsad/unary.h"

namespace qorsa::qorsadclient {

using internal::Call;

Result<api::DebugSettings> Cli::GetDebugSettings() {
  api::DebugSettingsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::GetDebugSettings, api::DebugSettingsRequest(), &resp, true)) {
    return errors::Fail(err);
  }
  return resp.settings();
}

Error Cli::SetDebugSettings(const api::DebugSettings& settings) {
  api::DebugSettingsRequest req;
  *req.mutable_settings() = settings;
  api::DebugSettingsResponse resp;
  return Call(*this, &api::Qorsa::Stub::SetDebugSettings, req, &resp, true);
}

Result<api::NetworkDebugResponse> Cli::StartNetworkDebug() {
  api::NetworkDebugResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::StartNetworkDebug, api::NetworkDebugRequest(), &resp, true)) {
    return errors::Fail(err);
  }
  return resp;
}

Result<api::WorkWatcherDebugDumpResponse> Cli::WorkWatcherDebugDump() {
  api::WorkWatcherDebugDumpResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::WorkWatcherDebugDump, api::WorkWatcherDebugDumpRequest(), &resp, true)) {
    return errors::Fail(err);
  }
  return resp;
}

Result<api::MemoryDumpResponse> Cli::MemoryDump(const std::string& path) {
  api::MemoryDumpRequest req;
  req.set_path(path);
  api::MemoryDumpResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::MemoryDump, req, &resp, true)) return errors::Fail(err);
  return resp;
}

Error Cli::SendFeedback(const api::SendFeedbackRequest& request) {
  api::SendFeedbackResponse resp;
  return Call(*this, &api::Qorsa::Stub::SendFeedback, request, &resp, true);
}

Result<std::string> Cli::Stat(const std::vector<std::string>& paths) {
  api::StatRequest req;
  // The daemon may run in another working directory, so relative paths are resolved before they
  // are sent.
  for (const auto& p : paths) req.add_paths(toQorsadLocalpath(p));
  api::StatResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::Stat, req, &resp)) return errors::Fail(err);
  return resp.result();
}

Error Cli::ImportSettings(std::ostream& out) {
  api::StartSettingsImportRequest req;
  // Set without asking, so consent has to be obtained before this method is called.
  req.set_consentaccepted(true);
  bool opened = false;
  grpc::Status s = internal::ReadStream(*this, &api::Qorsa::Stub::StartSettingsImport, req,
                                        [&](const api::StartSettingsImportResponse& m) {
                                          if (!opened) out << "\n";
                                          opened = true;
                                          // A zero progress draws nothing. Otherwise the carriage
                                          // return lets the new figure overwrite the last one;
                                          // 0.256 shows as 25.60%.
                                          if (m.progress() != 0) {
                                            out << fmt::format("\r Importing {:.2f}%\t\t\t\t", m.progress() * 100)
                                                << std::flush;
                                          }
                                        });
  // An unreachable daemon never opened the stream: nothing to draw.
  if (!opened && s.error_code() == grpc::StatusCode::UNAVAILABLE) return internal::Raw(s);
  // A stream that ended without a message still needs the line break that the first message would
  // have written.
  if (!opened) out << "\n";
  // An error starts a new line, so that what the caller prints next does not land on the progress
  // figure.
  if (!s.ok()) {
    out << "\n" << std::flush;
    return internal::Raw(s);
  }
  out << "\r\n Completed!\t\t\t\t\n" << std::flush;
  return Error();
}

}  // namespace qorsa::qorsadclient
