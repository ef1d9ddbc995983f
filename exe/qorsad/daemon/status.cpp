/*
 * Builds the status records by reading the services in StatusSources and copying what they report
 * into protobuf messages. The handlers check the gate first and return its error before touching a
 * service; past it they call the builders, and the full status joins the user, backup, sync and
 * daemon parts. No state is kept between calls. A forced account refresh has to come before the
 * account snapshot is read, or the record would show the old account.
 */
#include "exe/qorsad/daemon/status.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/backup/device/port.h"
#include "exe/qorsad/daemon/fixederrors.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/auth/port.h"
#include "pkg/network/transfer/port.h"
#include "pkg/report/workingtree/port.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::daemon {
namespace {

namespace customer = net::qorsa::openapi::customer::v2;

bool isUnlimited(customer::SubscriptionType t) { return t == customer::UNLIMITED || t == customer::UUNLIMITED; }

status::AccountInfo::SubscriptionType subscriptionOf(customer::SubscriptionType t) {
  switch (t) {
    case customer::LIMITED:
      return status::AccountInfo::Limited;
    case customer::UNLIMITED:
      return status::AccountInfo::Unlimited;
    case customer::UUNLIMITED:
      return status::AccountInfo::UUnlimited;
    default:
      return status::AccountInfo::Free;
  }
}

}  // namespace

// A quota of -1 means no limit, and zero usage is never full, so an unused account with quota 0 is
// not full. At 100 of 100 bytes a limited plan is full, at 99 it is not.
bool AccountFull(const account::Account& acc) {
  const customer::Customer& c = acc.Info;
  return c.quota_bytes() != -1 && c.usage_bytes() != 0 && !isUnlimited(c.subscription_type()) &&
         c.usage_bytes() >= c.quota_bytes();
}

namespace {

void fillAccountInfo(const account::Account& acc, status::AccountInfo* out) {
  const customer::Customer& c = acc.Info;
  const Error lock = acc.IsLocked();
  const bool unlimited = isUnlimited(c.subscription_type());
  out->set_locked(static_cast<bool>(lock));
  out->set_full(AccountFull(acc));
  out->set_capacity(c.quota_bytes());
  out->set_usage(c.usage_bytes());
  out->set_lockerror(coded::MessageOf(lock));
  out->set_subscription(subscriptionOf(c.subscription_type()));
  // Quota 0 still counts as a known quota here, so such an account can upgrade unless its plan is
  // unlimited.
  out->set_canupgrade(!unlimited && c.quota_bytes() >= 0);
  out->set_upgradehint(c.promote_upgrade());
  out->set_soonfull(c.quota() == customer::SOON_FULL);
  // Without payment details both names stay unset and read as empty strings.
  if (acc.Payment) {
    out->set_productnamelocalized(acc.Payment->ProductNameLocalized);
    out->set_subscriptionnamelocalized(acc.Payment->SubscriptionNameLocalized);
  }
}

// A settings file may hold any resume time; one past the range must not overflow.
int64_t secondsToMillis(int64_t s) {
  // Division truncates toward zero, so kMax * 1000 still fits: 9223372036854775 s gives
  // 9223372036854775000 ms, and one second more is clamped to the int64 limit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1000;
  if (s > kMax) return std::numeric_limits<int64_t>::max();
  if (s < kMin) return std::numeric_limits<int64_t>::min();
  return s * 1000;
}

// Drops one slash at most: "/a//" becomes "/a/", and "/" becomes empty. The result is a view into
// the storage behind p and must not outlive it.
std::string_view withoutTrailingSlash(std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

status::DeviceType DeviceTypeFromText(std::string_view text) {
  static constexpr std::pair<std::string_view, status::DeviceType> kTypes[] = {
      {"WORKSTATION", status::Workstation},      {"LAPTOP", status::Laptop},
      {"MACBOOK", status::Macbook},              {"IMAC", status::IMac},
      {"MACPRO", status::MacPro},                {"QORSA", status::QorsaDev},
      {"IPHONE", status::IPhone},                {"IPAD", status::IPad},
      {"ANDROID", status::Android},              {"WINDOWS_PHONE", status::WindowsPhone},
      {"WINDOWS_TABLET", status::WindowsTablet}, {"CLI", status::CLI},
  };
  for (const auto& [name, type] : kTypes) {
    if (name == text) return type;
  }
  return status::Unknown;
}

status::User getUserStatus(const StatusSources& s, bool forceRefresh) {
  // The refreshed snapshot reaches the daemon through its account subscriber before this returns.
  if (forceRefresh) s.AccountManager->UpdateAndWait();
  // Taken after the refresh and held for the whole build, so a newer snapshot published meanwhile
  // cannot free or mix with the one being read.
  const std::shared_ptr<const account::Account> snapshot = s.Account->Get();
  const account::Account& acc = *snapshot;
  const customer::Customer& c = acc.Info;
  const device::DeviceConfigData dev = s.Device->Get();

  status::User u;
  u.set_username(c.username());
  u.set_email(c.email());
  u.set_fullname(c.full_name());
  u.set_brand(c.branding_info().brand_name());
  status::Avatar* avatar = u.mutable_avatar();
  avatar->set_photourl(c.avatar().profile_photo_url());
  avatar->set_initials(c.avatar().initials());
  common::Color* bg = avatar->mutable_background();
  bg->set_r(c.avatar().background_color().r());
  bg->set_g(c.avatar().background_color().g());
  bg->set_b(c.avatar().background_color().b());
  u.set_hostname(s.Hostname);
  fillAccountInfo(acc, u.mutable_accountinfo());
  status::LocalDevice* ld = u.mutable_device();
  ld->set_name(dev.DeviceName);
  ld->set_id(dev.DeviceID);
  ld->set_type(DeviceTypeFromText(s.DeviceType));
  for (const auto& m : acc.Messages) *u.add_messages() = m;
  return u;
}

status::State getDaemonStatus(const StatusSources& s) {
  const std::shared_ptr<const config::UserConfig> cfg = s.Settings->Get();
  const config::UserConfig& settings = *cfg;

  status::State st;
  const auto refreshed = s.Auth->GetLastRefresh().time_since_epoch();
  // Floor cuts to the whole second, also before the epoch, where a plain cast would round up
  // toward zero.
  st.set_lasttokenrefresh(std::chrono::floor<std::chrono::seconds>(refreshed).count());
  st.set_paused(settings.user().paused());
  st.set_resumeatms(secondsToMillis(settings.user().resumeatunix()));

  // Setting zeros through mutable_uploading makes the message present, so a client sees an upload
  // count of zero instead of a missing field.
  st.mutable_uploading()->set_files(0);
  st.mutable_uploading()->set_bytes(0);
  common::Count* down = st.mutable_downloading();
  down->set_files(0);
  down->set_bytes(0);
  bool restoring = false;
  for (const transfer::Remaining& r : s.Transfers->CurrentDownloads()) {
    down->set_files(down->files() + r.Files);
    down->set_bytes(down->bytes() + r.Bytes);
    // Files decide this, not bytes: an entry with no files left, idle or finished, does not count
    // as a restore.
    if (r.Files > 0) restoring = true;
  }
  st.set_restoreworking(restoring);

  const std::vector<std::string> roots = s.Work->WorkingRoots();
  if (roots.empty()) return st;
  std::string syncRoot;
  bool haveSyncRoot = false;
  // With sync off or its root unavailable, haveSyncRoot stays false and every non-empty root
  // counts as backup work.
  if (settings.sync().enabled()) {
    if (auto r = s.Sync->SyncRoot()) {
      // A root of "/" is stripped to an empty string here, so emptiness has to be asked of the
      // path r and not of syncRoot.
      syncRoot = std::string(withoutTrailingSlash(r->String()));
      // An unset root would otherwise match the tree at "/".
      haveSyncRoot = !r->IsEmpty();
    }
  }
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    if (haveSyncRoot && withoutTrailingSlash(root) == syncRoot) {
      st.set_syncworking(true);
    } else {
      st.set_backupworking(true);
    }
  }
  return st;
}

status::Status getStatus(const StatusSources& s, bool verbose) {
  status::Status out;
  *out.mutable_user() = getUserStatus(s, verbose);
  *out.mutable_backup() = s.Backup->Status(verbose);
  *out.mutable_sync() = s.Sync->Status();
  *out.mutable_state() = getDaemonStatus(s);
  return out;
}

namespace {

// Login is checked first, so an authentication error kept from earlier is not shown to a user who
// is logged out.
Error loginRefusal(const StatusGate& gate) {
  if (!gate.LoggedIn) return ErrNotLoggedIn();
  return gate.AuthError;
}

}  // namespace

Result<status::Status> handleStatusRequest(const StatusSources& s, const StatusGate& gate, bool verbose) {
  if (Error err = loginRefusal(gate)) return errors::Fail(err);
  if (gate.DeviceDeleted) return errors::Fail(gate.DeviceDeleted);
  return getStatus(s, verbose);
}

Result<status::User> handleUserStatusRequest(const StatusSources& s, const StatusGate& gate, bool forceRefresh) {
  if (Error err = loginRefusal(gate)) return errors::Fail(err);
  return getUserStatus(s, forceRefresh);
}

Result<status::State> handleDaemonStatusRequest(const StatusSources& s, const StatusGate& gate) {
  if (Error err = loginRefusal(gate)) return errors::Fail(err);
  return getDaemonStatus(s);
}

}  // namespace qorsa::daemon
