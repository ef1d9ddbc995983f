/*
 * Carries out the webhook calls of the local API and posts the daemon's start and status through
 * the same hook manager. Each API call asks the guard first and returns its refusal. Adding and
 * removing change the manager's list and then save it to the hooks file, which Load reads back.
 */
#include "exe/qorsad/daemon/hookops.h"

#include "exe/qorsad/daemon/statushooks.h"
#include "pkg/log/log.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::daemon {

void HookOps::Load() {
  if (Error err = d_.Hooks->Load(*d_.Env, d_.File); err && !errors::Is(err, errors::ErrNotExist())) {
    log::Printf("Error loading hooks {}", err.Message());
  }
}

Result<api::WebhookAddResponse> HookOps::WebhookAdd(const api::WebhookAddRequest& r) {
  if (Error err = guard_->Check(true)) return errors::Fail(err);
  if (Error err = hook::ValidateHook(r.url(), r.method())) return errors::Fail(err);
  // Nothing has changed up to here, so a refused call or an invalid hook leaves both list and file
  // as they were.
  d_.Hooks->Add(r.url(), r.method());
  if (Error err = d_.Hooks->Save(*d_.Env, d_.File)) return errors::Fail(err);
  // Comes after the save, so no greeting claims that a hook works when it could not be stored.
  d_.Hooks->Post(fmt::format("Hello from qorsad on {}!\nYour webhook is working!", d_.Hostname));
  return api::WebhookAddResponse();
}

Result<api::WebhookRemoveResponse> HookOps::WebhookRemove(const api::WebhookRemoveRequest& r) {
  if (Error err = guard_->Check(true)) return errors::Fail(err);
  if (Error err = d_.Hooks->Remove(r.url())) return errors::Fail(err);
  if (Error err = d_.Hooks->Save(*d_.Env, d_.File)) return errors::Fail(err);
  return api::WebhookRemoveResponse();
}

Result<api::WebhookListResponse> HookOps::WebhookList(const api::WebhookListRequest&) {
  // false because listing changes nothing; adding and removing pass true.
  if (Error err = guard_->Check(false)) return errors::Fail(err);
  std::vector<std::string> urls = d_.Hooks->List();
  api::WebhookListResponse out;
  if (urls.empty()) {
    out.set_result("No webhooks :(");
    return out;
  }
  std::string text = fmt::format("Listing {} webhooks:\n", urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    // The break goes between addresses, so the text does not end in an empty line.
    if (i > 0) text += '\n';
    text += urls[i];
  }
  out.set_result(std::move(text));
  return out;
}

void HookOps::StartGreeting(const std::string& user, const Error& deviceDeleted) {
  if (!deviceDeleted) {
    d_.Hooks->Post(fmt::format("qorsad started for {} on {}", user, d_.Hostname));
    return;
  }
  d_.Hooks->Post(fmt::format("WARNING: qorsad started for {} on {} with error: {}", user, d_.Hostname,
                             coded::MessageOf(deviceDeleted)));
}

void HookOps::PostStatus(const status::Status& st) { d_.Hooks->PostMessage(renderStatusForHooks(st)); }

}  // namespace qorsa::daemon
