// The daemon's operations for the local API: the API-side guard, and the requests that go
// through the loop or straight to the service that owns the data.
#include <algorithm>
#include <type_traits>

#include "exe/qorsad/daemon/daemon.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

using namespace std::chrono_literals;

// Returns a copy made under the lock, so the caller can inspect it while setAuthError replaces the
// stored one.
Error Daemon::authError() {
  std::lock_guard lock(autherrorMu_);
  return autherror_;
}

void Daemon::setAuthError(Error err) {
  std::lock_guard lock(autherrorMu_);
  autherror_ = std::move(err);
}

// A copy under the lock: the caller keeps one consistent snapshot even if UpdateAccount stores a
// newer one meanwhile.
account::Account Daemon::currentAccount() {
  std::lock_guard lock(accountMu_);
  return account_;
}

void Daemon::UpdateAccount(const account::Account& acc) {
  std::lock_guard lock(accountMu_);
  account_ = acc;
}

// The guard that most operations below run first; an empty Error lets the call go on. A stored
// authentication error wins over the test for a started loop. If its text holds a failed name
// lookup, whatever precedes that is cut: "login: dial tcp: lookup host" is reported from "dial
// tcp" on, with a hint about the connection. Other errors pass unchanged.
Error Daemon::hasAPIBlockingError() {
  if (Error err = authError()) {
    std::string text = err.Message();
    size_t at = text.find("dial tcp: lookup");
    if (at == std::string::npos) return err;
    return errors::Errorf("\t{}\n\tMake sure {} is connected to the Internet, see logs for more info.",
                          text.substr(at), runtimeConfig_.Hostname);
  }
  if (loopstarted_) return {};
  return errors::Errorf(
      "\tqorsad event loop has not started. It is probably waiting for internet access. \n\tMake sure {} is "
      "connected to the Internet, see logs for more info.",
      runtimeConfig_.Hostname);
}

namespace {

// Lets Ask serve both reply shapes: a plain Error is its own failure, while a Result needs the
// error wrapped by Fail. The choice is made at compile time, so the branch that does not fit Reply
// is never instantiated.
template <class Reply>
Reply Failed(Error err) {
  if constexpr (std::is_same_v<Reply, Error>) {
    return err;
  } else {
    return errors::Fail(std::move(err));
  }
}

// Hands req to the loop and waits for its one reply; a loop that has ended answers an error.
template <class Request, class Reply>
Reply Ask(const concurrent::Chan<Request>& queue, Request req, const concurrent::Chan<Reply>& ret,
          const concurrent::Chan<concurrent::Unit>& quit) {
  // The select either hands over the request or sees quit, so a caller does not hang on a loop
  // that no longer takes requests. Once the request is handed over, only ret is watched: the
  // handler in the loop has to reply on it or close it, or the caller stays blocked.
  bool ended = false;
  concurrent::Select().Send(queue, std::move(req)).Recv(quit, [&] { ended = true; }).Wait();
  if (ended) return Failed<Reply>(errors::New("qorsad is stopping"));
  auto r = ret.Recv();
  // An empty receive means the channel was closed without a reply.
  if (!r) return Failed<Reply>(errors::New("request loop ended"));
  return std::move(*r);
}

}  // namespace

// Skips the guard, so it can be asked while an authentication error stands or before the loop has
// started; in the latter case it waits until the loop takes the request or quit ends the wait.
Result<StartupInfo> Daemon::GetStartupInfo() {
  auto ret = concurrent::Chan<Result<StartupInfo>>::Make(0);
  return Ask(startupInfo_, StartupInfoRequest{ret}, ret, quit_);
}

// The pattern of the loop requests: guard, note the use, make a reply channel for this call alone,
// then Ask. Since the channel is private to the call, replies of concurrent callers cannot be
// mixed up.
Result<status::Status> Daemon::Status(bool verbose) {
  if (Error err = hasAPIBlockingError()) return errors::Fail(err);
  api_used();
  auto ret = concurrent::Chan<Result<status::Status>>::Make(0);
  return Ask(status_, StatusRequest{verbose, ret}, ret, quit_);
}

Result<status::User> Daemon::UserStatus(bool forceRefresh) {
  if (Error err = hasAPIBlockingError()) return errors::Fail(err);
  api_used();
  auto ret = concurrent::Chan<Result<status::User>>::Make(0);
  return Ask(userStatus_, UserStatusRequest{forceRefresh, ret}, ret, quit_);
}

// Goes straight to the backup service on the caller's thread, so it does not wait for a turn of
// the loop.
Result<status::BackupStatus> Daemon::BackupStatus(bool verbose) {
  if (Error err = hasAPIBlockingError()) return errors::Fail(err);
  api_used();
  return s_.Backup->Status(verbose);
}

Result<status::Sync> Daemon::SyncStatus() {
  if (Error err = hasAPIBlockingError()) return errors::Fail(err);
  api_used();
  auto ret = concurrent::Chan<Result<status::Sync>>::Make(0);
  return Ask(syncStatus_, SyncStatusRequest{ret}, ret, quit_);
}

Result<status::State> Daemon::DaemonStatus() {
  if (Error err = hasAPIBlockingError()) return errors::Fail(err);
  api_used();
  auto ret = concurrent::Chan<Result<status::State>>::Make(0);
  return Ask(daemonStatus_, DaemonStatusRequest{ret}, ret, quit_);
}

// Does not call api_used, so changing settings triggers no account refresh; the pause and resume
// calls below behave the same way.
Error Daemon::UpdateUserConfig(config::UserConfig cfg) {
  if (Error err = hasAPIBlockingError()) return err;
  auto ret = concurrent::Chan<Error>::Make(0);
  return Ask(userConfigUpdate_, ConfigUpdateRequest{std::move(cfg), ret}, ret, quit_);
}

Error Daemon::PauseFor(std::chrono::nanoseconds duration) {
  if (Error err = hasAPIBlockingError()) return err;
  auto ret = concurrent::Chan<Error>::Make(0);
  return Ask(pause_, PauseRequest{duration, false, ret}, ret, quit_);
}

// Shares the queue with PauseFor. The flag marks the request as a resume, and the duration is then
// just a zero filler.
Error Daemon::Resume() {
  if (Error err = hasAPIBlockingError()) return err;
  auto ret = concurrent::Chan<Error>::Make(0);
  return Ask(pause_, PauseRequest{std::chrono::nanoseconds(0), true, ret}, ret, quit_);
}

Error Daemon::PauseBackup(localpath::LPath path) {
  if (Error err = hasAPIBlockingError()) return err;
  auto ret = concurrent::Chan<Error>::Make(0);
  return Ask(pauseBackup_, PauseBackupRequest{std::move(path), false, ret}, ret, quit_);
}

// The same queue as PauseBackup with the flag reversed, so both requests for a path pass through
// one channel.
Error Daemon::ResumeBackup(localpath::LPath path) {
  if (Error err = hasAPIBlockingError()) return err;
  auto ret = concurrent::Chan<Error>::Make(0);
  return Ask(pauseBackup_, PauseBackupRequest{std::move(path), true, ret}, ret, quit_);
}

Error Daemon::AddBackup(backupapp::AddBackupPathRequest req) {
  if (Error err = hasAPIBlockingError()) return err;
  // Tested after the guard and before api_used: a locked account is refused without reaching the
  // loop and without counting as a use. Scan and Repair do the same, while RemoveBackup stays
  // possible under a lock.
  if (Error locked = currentAccount().IsLocked()) return locked;
  api_used();
  auto ret = concurrent::Chan<Error>::Make(0);
  return Ask(addBackupPath_, AddBackupRequest{std::move(req), ret}, ret, quit_);
}

Error Daemon::RemoveBackup(localpath::LPath path) {
  if (Error err = hasAPIBlockingError()) return err;
  api_used();
  auto ret = concurrent::Chan<Error>::Make(0);
  return Ask(removeBackupPath_, RemoveBackupPathRequest{std::move(path), ret}, ret, quit_);
}

Error Daemon::Scan(std::vector<localpath::LPath> paths) {
  if (Error err = hasAPIBlockingError()) return err;
  if (Error locked = currentAccount().IsLocked()) return locked;
  api_used();
  auto ret = concurrent::Chan<Error>::Make(0);
  return Ask(addScans_, ScanRequest{std::move(paths), ret}, ret, quit_);
}

Error Daemon::Repair(std::vector<localpath::LPath> paths) {
  if (Error err = hasAPIBlockingError()) return err;
  if (Error locked = currentAccount().IsLocked()) return locked;
  api_used();
  auto ret = concurrent::Chan<Error>::Make(0);
  // Reuses the request type of Scan; the queue alone tells the loop that a repair is wanted.
  return Ask(repairBackup_, ScanRequest{std::move(paths), ret}, ret, quit_);
}

Error Daemon::ResetLocalDevice() {
  if (Error err = hasAPIBlockingError()) return err;
  auto ret = concurrent::Chan<Error>::Make(0);
  return Ask(resetDevice_, SimpleRequest{ret}, ret, quit_);
}

Error Daemon::RestoreLocalDevice() {
  if (Error err = hasAPIBlockingError()) return err;
  auto ret = concurrent::Chan<Error>::Make(0);
  return Ask(restoreDevice_, SimpleRequest{ret}, ret, quit_);
}

Error Daemon::handleResetLocalDevice() {
  // The local device reset belongs to the backup manager, which this build does not have.
  return errors::ErrNotImplemented();
}

Error Daemon::handleRestoreLocalDevice() {
  if (!deviceDeletedError()) {
    log::Print("Device was not deleted?");
    return errors::New("cannot restore non-deleted-device");
  }
  // Creating the device again needs the account's device calls, which this build does not have.
  return errors::ErrNotImplemented();
}

// Asks the cloud client directly on the caller's thread. With matchingLocalDevice, only devices
// whose InstallationID equals the local DeviceID are kept; without a match the answer is an empty
// list, not an error.
Result<std::vector<std::string>> Daemon::GetRemoteDeviceNames(bool matchingLocalDevice) {
  if (Error err = hasAPIBlockingError()) return errors::Fail(err);
  auto devices = s_.Cloud->ListDevices();
  if (!devices) return errors::Fail(devices.error());
  device::DeviceConfigData local = s_.Device->Get();
  std::vector<std::string> names;
  for (const auto& d : *devices) {
    if (matchingLocalDevice && d.InstallationID != local.DeviceID) continue;
    names.push_back(d.DisplayName);
  }
  return names;
}

// Uses the login flag instead of the guard, so it does not need a started loop. The pair is the
// user name first, then the token.
Result<std::pair<std::string, std::string>> Daemon::GetToken() {
  if (!loggedin_) return errors::Fail(ErrNotLoggedIn());
  auto token = s_.Auth->CreateToken();
  if (!token) return errors::Fail(token.error());
  return std::pair{currentAccount().Info.username(), *token};
}

// The seed is shared with StreamSyncState, so ids do not repeat across the two kinds of stream:
// with the seed at 4, this stream gets 5 and the next one, of either kind, 6.
Error Daemon::StreamBackupState(const backupapp::BackupStateSender& send) {
  return s_.Backup->StreamBackupState(++streamIDSeed_, send);
}

Error Daemon::StreamSyncState(const syncapp::SyncStateSender& send) {
  return s_.Sync->StreamSyncState(++streamIDSeed_, send);
}

// The list and the caller hold the same queue. Pass that queue to RemoveNotificationChannel when
// the reader is done, since SendNotification goes on sending to whatever is listed.
NotificationQueue Daemon::AddNotificationChannel() {
  auto q = NotificationQueue::Make(0);
  std::lock_guard lock(notifyMu_);
  userNotifications_.push_back(q);
  return q;
}

// A queue that is not listed is ignored, so a second removal does no harm.
void Daemon::RemoveNotificationChannel(const NotificationQueue& queue) {
  std::lock_guard lock(notifyMu_);
  auto it = std::find(userNotifications_.begin(), userNotifications_.end(), queue);
  if (it != userNotifications_.end()) userNotifications_.erase(it);
}

void Daemon::SendNotification(const api::Notification& n) {
  if (!runtimeConfig_.IsDesktopApp) return;
  std::vector<NotificationQueue> queues;
  {
    // Only the copy is made under the lock. Sending happens after its release, so a send that
    // waits for its reader does not block adding or removing queues.
    std::lock_guard lock(notifyMu_);
    queues = userNotifications_;
  }
  for (auto& q : queues) q.Send(n);
}

// Limits account refreshes caused by API use to one in an hour. After a refresh at 10:00, a call
// at 11:00 exactly is still skipped (<= 1h) and one a second later goes through. Without a login
// it returns before touching the time, so such calls do not use up the hour.
void Daemon::api_used() {
  if (!s_.Auth->LoggedIn()) return;
  {
    std::lock_guard lock(accountUpdateMu_);
    auto now = clock_->Now();
    if (accountUpdateTime_ && now - *accountUpdateTime_ <= 1h) return;
    // Stamped before the refresh and under the lock, so of several simultaneous callers just one
    // goes on; the slow calls then run unlocked.
    accountUpdateTime_ = now;
  }
  s_.AccountManager->Update(account::DontForceUpdate);
  s_.PushIntercomAccountUpdate();
}

void Daemon::screenshotdetected(const localpath::LPath& path) {
  log::Printf("screenshot detected @ {}", path.String());
  // Only the file name is kept: a screenshot at /tmp/a/shot.png goes to "Screenshots", "shot.png"
  // in the archive, wherever it was taken.
  remotepath::RPath remote = remotepath::NewFromModulePath(remotepath::Archive, "Screenshots", path.Base());
  // The plain archive upload is the fallback for a failed priority upload. Sharing needs the file
  // at remote, so the method gives up only if both fail.
  if (Error err = s_.UploadScreenshot(path, remote)) {
    log::Printf("unable to priority upload screenshot {}", err.Message());
    if (Error again = s_.UploadFileToArchive(path, remote)) {
      log::Printf("unable to upload screenshot {}", again.Message());
      return;
    }
  }
  // Read after the upload, so the setting as it stands then decides about the link. A failed
  // clipboard copy leaves the link in place and logs it, since the user has no other sight of it
  // here.
  if (!settings()->user().sharecapturedscreenshots()) return;
  auto link = s_.SharePath(remote, false, "");
  if (!link) {
    log::Printf("unable to share file {}: {}", path.String(), link.error().Message());
    return;
  }
  if (Error err = s_.CopyToClipboard(*link)) {
    log::Printf("Shared file [{}] to {}. Unable to copy to clipboard: {}", path.String(), *link, err.Message());
    return;
  }
  log::Printf("File {} shared. Url copied to clipboard", path.String());
}

}  // namespace qorsa::daemon
