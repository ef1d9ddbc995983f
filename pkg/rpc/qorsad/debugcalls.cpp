#include "pkg/rpc/qorsad/unary.h"

namespace qorsa::qorsadclient {

using internal::Call;

Result<api::DebugSettings> Cli::GetDebugSettings() {
  api::DebugSettingsResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::GetDebugSettings, api::DebugSettingsRequest(), &resp)) {
    return errors::Fail(err);
  }
  return resp.settings();
}

Error Cli::SetDebugSettings(const api::DebugSettings& settings) {
  api::DebugSettingsRequest req;
  *req.mutable_settings() = settings;
  api::DebugSettingsResponse resp;
  return Call(*this, &api::Qorsa::Stub::SetDebugSettings, req, &resp);
}

Error Cli::RawSetDebugSettings(const api::DebugSettings& settings) {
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

}  // namespace qorsa::qorsadclient
