/*
 * Turns the service run's Daemon calls into calls on the daemon::Daemon it owns, and turns
 * returned results into an Error plus out parameters. An empty Error means success. Plain calls
 * are passed straight through, Hello and the settings import convert between types, and
 * GetUserNotifications runs its own loop on the calling thread. Device creation and linking stop
 * after the daemon's guard.
 */
#include "exe/qorsad/daemon/servicerun/core.h"

#include <thread>

#include "exe/qorsad/daemon/settingsimport.h"
#include "pkg/proto/qorsad/qorsad.pb.h"

namespace qorsa::servicerun {
namespace {

using namespace std::chrono_literals;

// Writes *out only on success; on failure the caller's object keeps its old value and the error is
// returned. out is dereferenced without a check, so it must not be null.
template <class T>
Error Into(Result<T> r, T* out) {
  if (!r) return r.error();
  *out = std::move(*r);
  return {};
}

// Holds no lock and no state that changes after construction, so calls from several threads meet
// inside the daemon::Daemon, not here.
class Core final : public Daemon {
 public:
  Core(std::unique_ptr<daemon::Daemon> d, std::string logfile) : d_(std::move(d)), logfile_(std::move(logfile)) {}

  Error Start() override { return d_->Start(); }
  Error Stop() override { return d_->Stop(); }

  // If the startup info cannot be had, out is left untouched. Otherwise the response is filled
  // completely, whatever the state of the login.
  Error Hello(api::HelloResponse* out) override {
    auto info = d_->GetStartupInfo();
    if (!info) return info.error();
    out->set_settingsimportconsenttype(info->ConsentType);
    auto* di = out->mutable_daemoninfo();
    di->set_datadir(info->DataDir);
    di->set_hostname(info->HostName);
    di->set_pid(info->Pid);
    di->set_loggedin(info->LoggedIn);
    di->set_hasconnectedtointernet(info->HasConnectedToInternet);
    di->mutable_versioninfo()->set_version(info->Version);
    di->mutable_versioninfo()->set_remoteversion(info->RemoteVersion);
    di->mutable_versioninfo()->set_channel(info->Channel);
    *out->mutable_userinfo() = info->UserInfo;
    *out->mutable_settings() = info->Settings;
    // Returned last on purpose of order: the response is already full, so a caller that gets an
    // authentication error can still read the version, settings and user info. Returning it
    // earlier would lose them.
    return info->AuthError;
  }
  std::string LogfilePath() override { return logfile_; }
  Error GetConfig(settings::Settings* out) override {
    *out = d_->GetUserConfig();
    return {};
  }
  Error SetConfig(const settings::Settings& cfg) override { return d_->UpdateUserConfig(cfg); }

  Error GetAuthInfo(auth::AuthInfo* out) override { return d_->GetAuthInfo(out); }
  // The daemon's pair holds the user name first and the token second. Both outputs are written
  // together, or neither when the call fails.
  Error GetToken(std::string* username, std::string* token) override {
    auto t = d_->GetToken();
    if (!t) return t.error();
    *username = t->first;
    *token = t->second;
    return {};
  }
  Error GetAccessToken(std::string* token) override { return Into(d_->GetAccessToken(), token); }

  Error Status(bool verbose, status::Status* out) override { return Into(d_->Status(verbose), out); }
  Error UserStatus(bool force, status::User* out) override { return Into(d_->UserStatus(force), out); }
  Error BackupStatus(bool verbose, status::BackupStatus* out) override { return Into(d_->BackupStatus(verbose), out); }
  Error SyncStatus(status::Sync* out) override { return Into(d_->SyncStatus(), out); }
  Error DaemonStatus(status::State* out) override { return Into(d_->DaemonStatus(), out); }

  // The count is passed on unchanged and without a range check: 1500000000 becomes a pause of 1.5
  // seconds, and zero or a negative count reaches the daemon as it is.
  Error PauseFor(int64_t nanoseconds) override { return d_->PauseFor(std::chrono::nanoseconds(nanoseconds)); }
  Error Resume() override { return d_->Resume(); }
  Error PauseBackup(const localpath::LPath& path) override { return d_->PauseBackup(path); }
  Error ResumeBackup(const localpath::LPath& path) override { return d_->ResumeBackup(path); }

  Error AddBackup(const localpath::LPath& path, const std::string& override, bool confirm, bool ignoreMountable) override {
    // The request is filled by position. confirm and ignoreMountable are both bool, so swapping
    // them, or reordering those fields in the struct, would still compile and change the meaning.
    return d_->AddBackup(backupapp::AddBackupPathRequest{path, override, confirm, ignoreMountable});
  }
  Error RemoveBackup(const localpath::LPath& path) override { return d_->RemoveBackup(path); }
  Error Scan(const std::vector<localpath::LPath>& paths) override { return d_->Scan(paths); }
  Error Repair(const std::vector<localpath::LPath>& paths) override { return d_->Repair(paths); }

  Error GetRemoteDeviceNames(bool matching, std::vector<std::string>* names) override {
    return Into(d_->GetRemoteDeviceNames(matching), names);
  }
  Error CreateDevice(grpc::ServerContext*, const api::CreateDeviceRequest&, api::CreateDeviceResponse*) override {
    // Creating and linking devices belong to the account subsystem; they still pass the guard.
    if (Error err = d_->hasAPIBlockingError()) return err;
    return errors::ErrNotImplemented();
  }
  Error LinkDevice(grpc::ServerContext*, const api::LinkDeviceRequest&, api::LinkDeviceResponse*) override {
    // The guard comes first, so a blocked daemon answers with its blocking error and only an
    // unblocked one with "not implemented". The request and the response are not touched in either
    // case.
    if (Error err = d_->hasAPIBlockingError()) return err;
    return errors::ErrNotImplemented();
  }
  Error ResetLocalDevice() override { return d_->ResetLocalDevice(); }
  Error RestoreLocalDevice() override { return d_->RestoreLocalDevice(); }

  Error AddHook(const std::string& url, const std::string& method) override { return d_->AddHook(url, method); }
  Error RemoveHook(const std::string& url) override { return d_->RemoveHook(url); }
  Error ListHooks(std::vector<std::string>* urls) override { return Into(d_->ListHooks(), urls); }

  Error StartAutoInstallerImport(const std::string& code, bool dev) override {
    return d_->settingsImporter().StartAutoInstallerImport(code, dev);
  }
  // The importer reports folders as paths while the caller's callback takes text, so the callback
  // is wrapped and each report converted.
  Error StartSettingsImport(
      const api::StartSettingsImportRequest& req,
      const std::function<void(double, const settings::UserSettings&, const std::vector<std::string>&)>& progress)
      override {
    // The wrapper borrows progress by reference, so it may run only while this call is in
    // progress. An importer that kept it for later would need a copy of progress instead.
    return d_->settingsImporter().StartSettingsImport(
        req, [&](double p, const settings::UserSettings& s, const std::vector<localpath::LPath>& folders) {
          std::vector<std::string> texts;
          texts.reserve(folders.size());
          for (const auto& f : folders) texts.push_back(f.String());
          progress(p, s, texts);
        });
  }
  void FinishSettingsImport() override { d_->settingsImporter().FinishSettingsImport(); }

  Error StreamAppState(const std::function<Error(const api::StreamAppStateResponse&)>& send) override {
    return d_->StreamAppState(send);
  }
  Error StreamBackupState(const std::function<Error(const api::StreamBackupStateResponse&)>& send) override {
    return d_->StreamBackupState(send);
  }
  Error StreamSyncState(const std::function<Error(const api::StreamSyncStateResponse&)>& send) override {
    return d_->StreamSyncState(send);
  }
  // Registers a queue of its own for this call and blocks until cancelled() turns true or send
  // fails. Cancellation ends with an empty Error, a failed send with that error. Notifications
  // still queued at that moment are not sent by this call.
  Error GetUserNotifications(const std::function<Error(const api::Notification&)>& send,
                             const std::function<bool()>& cancelled) override {
    daemon::NotificationQueue q = d_->AddNotificationChannel();
    Error err;
    while (!cancelled()) {
      std::optional<api::Notification> n;
      bool got = false;
      // Waits for a notification or for 200 ms, whichever comes first. The timeout exists because
      // cancelled() can only be polled: if it turns true 50 ms into a quiet wait, the loop notices
      // about 150 ms later. Without it, a quiet queue would hold the call forever.
      concurrent::Select()
          .Recv(q, [&](api::Notification v) {
            n = std::move(v);
            got = true;
          })
          .Recv(concurrent::RealClock().After(200ms))
          .Wait();
      // The timer fired, so n is empty and must not be dereferenced; go back and ask cancelled()
      // again.
      if (!got) continue;
      // The assignment keeps the error for the return below, while break still lets the queue be
      // removed.
      if ((err = send(*n))) break;
    }
    // Both ways out of the loop come through here. A return from inside the loop would leave the
    // daemon with a queue that this call no longer reads.
    d_->RemoveNotificationChannel(q);
    return err;
  }

 private:
  // Sole owner: destroying the Core destroys the daemon. Methods use it without a null check.
  std::unique_ptr<daemon::Daemon> d_;
  std::string logfile_;
};

}  // namespace

// d must not be null. The daemon is not started here; that is left to Start.
std::unique_ptr<Daemon> NewCore(std::unique_ptr<daemon::Daemon> d, std::string logfilePath) {
  return std::make_unique<Core>(std::move(d), std::move(logfilePath));
}

}  // namespace qorsa::servicerun
