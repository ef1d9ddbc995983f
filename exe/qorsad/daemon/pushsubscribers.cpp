#include "exe/qorsad/daemon/pushsubscribers.h"

#include <memory>

#include "pkg/log/log.h"

namespace qorsa::daemon {

namespace {

constexpr qnote::EventType kDeleteDevice = 6, kSubscriptionRenewal = 43, kChangePassword = 49,
                           kMissingChecksums = 51, kVerifyMissingChecksums = 52;

void OnMeta(const PushSubscriberDeps& d, const qnote::Event& e) {
  switch (e.Type_) {
    case kSubscriptionRenewal:
    case kChangePassword:
      // Named only to keep these types out of the log line below.
      return;
    case kMissingChecksums:
    case kVerifyMissingChecksums:
      (void)d.Handlers->LookForMissing(e.Checksums());
      return;
    default:
      log::Printf("unhandled meta event: {}", e.String());
  }
}

}  // namespace

std::vector<PushSubscriber> MakePushSubscribers(PushSubscriberDeps deps) {
  auto d = std::make_shared<const PushSubscriberDeps>(std::move(deps));
  std::vector<PushSubscriber> out;
  out.push_back({-1, [](const qnote::Event& e) { return e.Family == qnote::FamilyMeta || e.Family == qnote::FamilyMissed; },
                 [d](const qnote::Event& e) { OnMeta(*d, e); }});
  // Both only note the event and return: the account manager's task and the path offering do
  // the work.
  out.push_back({-1, [](const qnote::Event&) { return true; },
                 [d](const qnote::Event& e) {
                   d->Handlers->AccountEvent(e.Type_);
                   d->RemotePaths.Add(e);
                 },
                 true});
  out.push_back({-2, [](const qnote::Event& e) { return e.Type_ == kDeleteDevice; },
                 [d](const qnote::Event&) { d->Handlers->CheckDevice(); }});
  out.push_back({0, [](const qnote::Event& e) { return qnote::IsShareEvent(e); },
                 [d](const qnote::Event& e) {
                   d->Shares.OnEvent(e, [&devices = *d->Devices](std::string_view name) {
                     return devices.TranslateToID(name);
                   });
                 }});
  return out;
}

std::string PushUserAgent(const std::string& ua, const std::string& deviceName) {
  // Without a name there are no empty brackets; "ua" and "pc" give "ua (pc)".
  if (deviceName.empty()) return ua;
  return ua + " (" + deviceName + ")";
}

}  // namespace qorsa::daemon
