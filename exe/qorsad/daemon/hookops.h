// The web-hook operations of the local API, the hooks file they keep, and the posts that tell
// the hooks of the daemon's start and status.
#pragma once

#include <memory>
#include <string>

#include "exe/qorsad/daemon/localapi/guard.h"
#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::daemon {

struct HookOpsDeps {
  hook::Manager* Hooks = nullptr;
  localpath::LPath File;  // the hooks file
  std::string Hostname;
  fsenv::Env* Env = nullptr;  // the hooks file's disk
};

class HookOps final : public localapi::HookApi {
 public:
  // guard refuses the calls.
  HookOps(std::shared_ptr<localapi::Guard> guard, HookOpsDeps deps) : guard_(std::move(guard)), d_(std::move(deps)) {}

  // Reads the hooks file; a missing one is no error.
  void Load();

  // Validated, saved, then greeted with a test message.
  Result<api::WebhookAddResponse> WebhookAdd(const api::WebhookAddRequest& r) override;
  Result<api::WebhookRemoveResponse> WebhookRemove(const api::WebhookRemoveRequest& r) override;
  // "No webhooks :(" or "Listing <n> webhooks:" and one address per line.
  Result<api::WebhookListResponse> WebhookList(const api::WebhookListRequest& r) override;

  // The greeting once a user is logged in, with the deleted-device error when there is one.
  void StartGreeting(const std::string& user, const Error& deviceDeleted);
  // The status summary of every interval.
  void PostStatus(const status::Status& st);

 private:
  std::shared_ptr<localapi::Guard> guard_;
  HookOpsDeps d_;
};

}  // namespace qorsa::daemon
