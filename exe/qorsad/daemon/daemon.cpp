#include "exe/qorsad/daemon/daemon.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <future>

#include "exe/qorsad/daemon/session/session.h"

#include "exe/qorsad/daemon/accountstate.h"
#include "exe/qorsad/daemon/appdata.h"
#include "exe/qorsad/daemon/appstate.h"
#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/autherrors.h"
#include "exe/qorsad/daemon/hookops.h"
#include "exe/qorsad/daemon/modules.h"
#include "exe/qorsad/daemon/notifications.h"
#include "exe/qorsad/daemon/pause.h"
#include "exe/qorsad/daemon/supportcalls.h"
#include "exe/qorsad/daemon/syncapp/calls/synccalls.h"
#include "pkg/system/ostype/ostype.h"
#include "exe/qorsad/daemon/screenshots.h"
#include "exe/qorsad/daemon/settingsimport.h"
#include "exe/qorsad/daemon/settingsstore.h"
#include "exe/qorsad/daemon/observecalls/observecalls.h"
#include "exe/qorsad/daemon/status.h"
#include "pkg/datetime/datetime.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/transport.h"
#include "pkg/system/debug/debug.h"

namespace qorsa::daemon {

namespace {

using namespace std::chrono_literals;
constexpr concurrent::Duration kMinuteTick = 60s;
// The wait between two probes of ReachService in startLoggedInOnceOnline, measured on the
// runtime's clock so that a fake clock can drive it.
constexpr concurrent::Duration kReachPause = 5s;

// Takes the table by reference so that N is deduced, and walks it in order: for {true, "A"},
// {false, "B"}, {false, "C"} it returns "B", and C shows up once B is fixed. Null means nothing is
// missing.
template <size_t N>
const char* FirstUnset(const std::pair<bool, const char*> (&parts)[N]) {
  for (const auto& [set, name] : parts) {
    if (!set) return name;
  }
  return nullptr;
}

// The first module the Daemon drives that is left out, by its name; none when all are set.
const char* MissingModule(const Modules& m) {
  // A module the Daemon dereferences needs a row here; without one, NewDaemon would let a null
  // pointer through to the constructor.
  const std::pair<bool, const char*> parts[] = {
      {bool(m.Photos), "Photos"},
      {bool(m.Debug), "Debug"},
      {bool(m.LocalTree), "LocalTree"},
      {bool(m.Thumbnails), "Thumbnails"},
      {bool(m.FileBrowser), "FileBrowser"},
      {bool(m.Gate), "Gate"},
      {bool(m.CloudAreas), "CloudAreas"},
      {bool(m.Screenshots), "Screenshots"},
      {bool(m.SettingsStore), "SettingsStore"},
      {bool(m.Pause), "Pause"},
      {bool(m.SyncAreas), "SyncAreas"},
      {bool(m.ImportOutcome), "ImportOutcome"},
      {bool(m.HookOps), "HookOps"},
      {bool(m.Events), "Events"},
      {bool(m.AuthErrors), "AuthErrors"},
      {bool(m.LoginSession), "LoginSession"},
      {bool(m.Observe), "Observe"},
      {bool(m.AccountState), "AccountState"},
      {bool(m.Importer), "Importer"},
      {bool(m.AppState), "AppState"},
  };
  return FirstUnset(parts);
}

}  // namespace

const char* MissingService(const Services& s) {
  const session::Ports& p = s.Session;
  const DaemonInbox& in = s.Inbox;
  const std::pair<bool, const char*> parts[] = {
      {bool(s.Settings), "Settings"},
      {bool(s.Auth), "Auth"},
      {bool(s.Backup), "Backup"},
      {bool(s.Sync), "Sync"},
      {bool(s.Transfers), "Transfers"},
      {bool(s.Uploader), "Uploader"},
      {bool(s.Downloader), "Downloader"},
      {bool(s.DownloadThrottler), "DownloadThrottler"},
      {bool(s.UploadThrottler), "UploadThrottler"},
      {bool(s.ChecksumThrottler), "ChecksumThrottler"},
      {bool(s.LocalFiles), "LocalFiles"},
      {bool(s.Database), "Database"},
      {bool(s.Cache), "Cache"},
      {bool(s.Hooks), "Hooks"},
      {bool(s.Proxies), "Proxies"},
      {bool(s.AccountManager), "AccountManager"},
      {bool(s.Device), "Device"},
      {bool(s.Work), "Work"},
      {bool(s.Connection), "Connection"},
      {bool(s.Cloud), "Cloud"},
      {bool(s.Sentry), "Sentry"},
      {bool(p.Devices), "Session.Devices"},
      {bool(p.Cache), "Session.Cache"},
      {bool(p.Connections), "Session.Connections"},
      {bool(p.Log), "Session.Log"},
      {bool(p.Activity), "Session.Activity"},
      {bool(p.LoggedIn), "Session.LoggedIn"},
      {bool(p.Account), "Session.Account"},
      {bool(s.Identity), "Identity"},
      {bool(s.TransferLoops), "TransferLoops"},
      {bool(s.Shares), "Shares"},
      {bool(s.RemotePathEvents), "RemotePathEvents"},
      {bool(s.UserNotifications), "UserNotifications"},
      {bool(s.Translator), "Translator"},
      {in.StateWatchers && in.SettingsEdits && in.BackupRoots && in.DeviceChecks, "Inbox"},
      {bool(s.SyncRemoteTop), "SyncRemoteTop"},
  };
  return FirstUnset(parts);
}

Error ErrCouldNotFind() {
  // Built at the first call, which the language makes thread-safe, and so independent of the order
  // in which other files' statics are initialised.
  static const Error e = errors::NewSentinel("Could not find");
  return e;
}

// The first gap found decides the error, in the order runtime, PasswordKey, ReachService,
// services, modules: a set without a clock and without modules is refused for the clock. Nothing
// is dereferenced until all checks have passed. The loop does not run yet; Start does that.
Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig startup, Services s, Modules m, Options o) {
  // The session's network work runs on the executor; there is no real one to fall back on.
  for (auto [missing, name] : {std::pair{!s.rt.env, "file system"}, std::pair{!s.rt.clock, "clock"},
                               std::pair{!s.rt.executor, "executor"}}) {
    // The flags are inverted against the tables above: here true means the piece is null.
    if (missing) return errors::Fail(errors::Errorf("qorsad.init: the runtime has no {}", name));
  }
  // Without it a saved manual proxy would lose its password at every restart.
  if (!s.PasswordKey) return errors::Fail(errors::New("qorsad.init: no PasswordKey"));
  if (!s.ReachService) return errors::Fail(errors::New("qorsad.init: no ReachService"));
  if (const char* missing = MissingService(s)) return errors::Fail(errors::Errorf("qorsad.init: no {}", missing));
  if (const char* missing = MissingModule(m)) return errors::Fail(errors::Errorf("qorsad.init: no {}", missing));
  s.Identity->SetDeviceName(s.Device->Get().DeviceName);
  {
    // Holding the record by shared pointer keeps the reference u valid through the block, even if
    // the settings are replaced meanwhile.
    const std::shared_ptr<const config::UserConfig> found = s.Settings->Get();
    const settings::UserSettings& u = found->user();
    if (u.paused()) {
      log::Printf("qorsad.init paused: resuming at {}",
                  datetime::LocalTimeString(std::chrono::system_clock::time_point(std::chrono::seconds(u.resumeatunix()))));
    }
    log::Printf("qorsad.init.cfg.downloadrate => {}", RateText(u.downloadrate()));
    log::Printf("qorsad.init.cfg.uploadrate => {}", RateText(u.uploadrate()));
    if (s.Auth->LoggedIn()) {
      const config::DeviceConfigData device = s.Device->Get();
      log::Printf("qorsad.init.user => [{}] on [{}] @ [{}]", s.Auth->Username(), device.DeviceName, device.DeviceID);
    }
  }
  // The constructor is private and NewDaemon is its friend, so make_unique could not call it. The
  // arguments are moved from here on; the lines below read through d instead.
  std::unique_ptr<Daemon> d(new Daemon(std::move(startup), std::move(s), std::move(m), std::move(o)));
  log::Printf("qorsad.init.cfg.backupmode => {}",
              settings::ScheduleMode_Name(d->Settings()->user().backupschedulemode()));
  log::Print("qorsad.init.done => ok");
  d->breadcrumb("NewDaemon ok");
  return d;
}

// loop_, settings_ and session_ point into objects that m_ holds, so m_ must be initialised before
// them. That follows the order of declaration in the class, not the order of this list.
Daemon::Daemon(config::RunTimeConfig startup, Services s, Modules m, Options o)
    : startup_(std::move(startup)),
      s_(std::move(s)),
      m_(std::move(m)),
      opt_(std::move(o)),
      loop_(m_.Gate->Loop()),
      settings_(*m_.SettingsStore),
      session_(m_.LoginSession.get()) {
  backupManagerFace_ = makeBackupManagerFace();

  // Sync set up and started before a restart runs again with the next login, or at once.
  m_.Events->LoggedIn.Do([this] {
    // A refusal ends in the log, so the login work registered below does not depend on sync having
    // started.
    if (Error err = s_.Sync->Start()) log::Printf("Error starting sync {}", err.Message());
  });
  m_.Events->LoggedIn.Do([this] { s_.Connection->OnLoggedIn(); });
  m_.Events->LoggedIn.Do([this] {
    s_.Session.Connections->StartPushEvents();
    // The service learns this session's device and version at every login; the call waits on
    // the network.
    tasks_.Go([this] {
      const device::DeviceConfigData dev = s_.Device->Get();
      (void)s_.Session.Devices->PushVersionUpdate(dev.DeviceName, dev.DeviceRemoteID, startup_.Version);
    });
  });
  m_.Events->LoggedIn.Do([this] { m_.HookOps->StartGreeting(s_.Auth->Username(), session_->DeviceDeleted()); });
  // The setting is read once, while the Daemon is built. The callback holds the screenshots module
  // itself rather than this.
  if (Settings()->user().capturescreenshots()) {
    m_.Events->LoggedIn.Do([shots = m_.Screenshots] { shots->Follow(true); });
  }

  // A front end in use before this start counts as a use once the loop runs.
  if (s_.Auth->LoggedIn()) onReady_.Do([gate = m_.Gate] { gate->Used(); });

  // The settings are the loop's: the check runs as its first task.
  loop_.Post([areas = m_.SyncAreas] { areas->ops->EnsureDesktopSyncIsRunning(); });

  // What the services built before the Daemon send it.
  s_.Inbox.SettingsEdits->Attach(loop_, [this](std::function<bool(config::UserConfig*)> edit) {
    // The mailbox delivers on loop_, where settings_ may be changed. The callback returns nothing,
    // so a refused edit shows up in the log alone.
    if (Error err = settings_.Update(edit)) log::Printf("qorsad.settings.edit => {}", err.Message());
  });
  s_.Inbox.BackupRoots->Attach(loop_, [this](BackupRoot root) {
    m_.FileBrowser->AddBackupRootToWatchers(root.first, std::move(root.second));
  });
  // The check waits on the network: the loop hands it to a task of its own.
  s_.Inbox.DeviceChecks->Attach(loop_, [this](concurrent::Unit) { tasks_.Go([this] { OnDeviceDeleted(""); }); });
  // The backups start with every login after this one; a start while logged in starts them too.
  m_.Events->LoggedIn.Do([this] {
    // Three outcomes: a deleted device starts no backups and logs a warning; a failed start is
    // logged; ErrNotImplemented, the answer of a manager that is not there, passes without a line.
    if (Error deleted = session_->DeviceDeleted()) {
      log::Printf("WARNING : cannot start backups due to error: {}", deleted.Message());
    } else if (Error err = s_.Backup->Start(); err && !errors::Is(err, errors::ErrNotImplemented())) {
      log::Printf("backup start => {}", err.Message());
    }
    // Runs after each of the outcomes above, also when no backup was started.
    s_.Backup->EnsureSupportedBackupFolderCountState();
  });
}

// The inboxes are detached first, so that no mail calls into an object that is going away. The
// tasks in tasks_ are told to end, by closing stopWatch_ and cancelling the application state,
// before tasks_.Stop() is called on them.
Daemon::~Daemon() {
  s_.Inbox.DeviceChecks->Detach();
  s_.Inbox.SettingsEdits->Detach();
  s_.Inbox.BackupRoots->Detach();
  // A Daemon that was built but not started skips this: Stop would take it for an emergency and
  // call EmergencyStop on the authentication.
  if (loop_.Serving()) (void)Stop();
  // Its root checks call into the sync service, which must not end on their thread.
  s_.Work->Stop();
  stopWatch_.Close();
  if (stopAppState_) stopAppState_();
  m_.AppState->Shutdown();
  tasks_.Stop();
  // loop() ends the loop itself on its way out; this covers a Daemon whose loop did not run.
  loop_.End();
}

// The pointers are borrowed from this object and its modules, so the returned set must not be used
// after the Daemon is destroyed. The system, settings, status and backup areas are answered by the
// Daemon itself.
localapi::Backends Daemon::Faces() {
  localapi::Backends b;
  b.system = this;
  b.settings = this;
  b.status = this;
  b.account = session_;
  b.login = session_;
  b.backup = this;
  b.backupManager = s_.Backup ? backupManagerFace_.get() : nullptr;
  b.hooks = m_.HookOps.get();
  b.settingsImport = m_.Importer.get();
  b.photos = m_.Photos.get();
  b.support = m_.SyncAreas->support.get();
  b.debug = m_.Debug.get();
  b.remote = m_.CloudAreas->remote.get();
  b.transfers = m_.CloudAreas->transfers.get();
  b.completion = m_.CloudAreas->completion.get();
  b.thumbnails = m_.Thumbnails.get();
  b.sharing = m_.CloudAreas->sharing.get();
  b.observe = m_.Observe.get();
  b.trash = m_.CloudAreas->trash.get();
  b.localFiles = m_.LocalTree.get();
  b.fileBrowser = m_.FileBrowser.get();
  b.sync = m_.SyncAreas->calls.get();
  return b;
}

void Daemon::breadcrumb(std::string_view message) { s_.Sentry->Breadcrumb("daemon", message, "info"); }

std::shared_ptr<const config::UserConfig> Daemon::Settings() const { return settings_.Get(); }

void Daemon::SetDeviceDeleted(Error err) {
  // The change goes through the gate instead of touching the session here, so it takes effect when
  // the posted task runs.
  report([this, err] { session_->SetDeviceDeleted(err); });
}

Error Daemon::Start() {
  (void)m_.Importer->checkSettingsImports();
  log::Print("qorsad.startup");
  // A failed load is logged and the start goes on, without the backups that could not be read.
  if (Error err = s_.Backup->Load()) log::Printf("qorsad.startup.backups.load => {}", err.Message());

  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  // Kept for the destructor, which cancels the state poll with it.
  stopAppState_ = cancel;
  tasks_.Go([state = m_.AppState,
             events = NewAppStateEvents(*m_.Events, *s_.Backup, *s_.AccountManager, *s_.Work, *s_.Transfers),
             clock = s_.rt.clock, ctx = ctx] {
    state->Run(events, *clock, ctx);
  });
  log::Print("qorsad.startup => ok");

  // The promise lives in this stack frame while the loop's thread holds a reference to it; the
  // wait below keeps the frame alive until the loop calls serving(). It may be called once, since
  // a second set_value would throw.
  std::promise<void> serving;
  std::future<void> served = serving.get_future();
  loopTask_ = std::jthread([this, &serving] { loop([&serving] { serving.set_value(); }); });
  served.wait();
  tasks_.Go([this] {
    // A free space that cannot be read is passed on as -1, not as an error.
    watchAppData(
        [env = s_.rt.env, dir = startup_.AppdataPath] { return fsutil::GetFreeSpaceForPath(*env, dir).value_or(-1); },
        *s_.Hooks, *s_.rt.clock, stopWatch_);
  });
  // A task of its own, so that Start returns even while there is no network.
  if (session_->LoggedIn()) tasks_.Go([this] { startLoggedInOnceOnline(); });
  breadcrumb("start ok ");
  return {};
}

void Daemon::startLoggedInOnceOnline() {
  // Without the network every step of the logged-in work would only fail.
  while (Error err = s_.ReachService()) {
    log::Printf("waiting for internet connection. current error => {}", err.Message());
    concurrent::Timer pause = s_.rt.clock->NewTimer(kReachPause);
    bool stop = false;
    // Listening to stopWatch_ as well lets the destructor end this wait at once, where a plain
    // sleep would hold it for up to five seconds.
    concurrent::Select().Recv(pause.C()).Recv(stopWatch_, [&] { stop = true; }).Wait();
    pause.Stop();
    if (stop) return;
  }
  // The probe may succeed after a stop; starting then would bring up services that
  // handleStopRequest has already shut down.
  if (loop_.Ended()) return;
  session_->StartLoggedIn();
}

void Daemon::loop(const std::function<void()>& serving) {
  loop_.Bind();
  tasks_.Go([this] { onReady_.SetReady(); });
  breadcrumb("loopstarting");
  // One hour back, so the first handleUpdateTick passes its 30 minute test and checks at once.
  lastUpdateCheck_ = s_.rt.clock->Now() - 1h;
  if (session_->LoggedIn()) {
    if (Error err = s_.Transfers->Start(Settings()->user().paused())) {
      log::Printf("Error loading existing batch transfers from appdata: {}", err.Message());
    }
  }
  concurrent::Ticker minute = s_.rt.clock->NewTicker(kMinuteTick);
  concurrent::Timer updateTimer = s_.rt.clock->NewTimer(opt_.UpdateTickPeriod);
  // A member, unlike the other two timers, because a settings commit re-arms it from outside this
  // function.
  webhookTimer_ = s_.rt.clock->NewTimer(config::WebhookPostIntervalDuration(*Settings()));
  // The first update check at once, then one per period.
  loop_.Post([this] { handleUpdateTick(); });
  serving();
  try {
    while (!quit_) {
      // Wait returns the position of the ready channel in the order of the Recv calls: 0 posted
      // task, 1 update, 2 minute, 3 web hook. A channel added in the middle shifts the cases
      // below.
      int input = concurrent::Select()
                      .Recv(loop_.Pending())
                      .Recv(updateTimer.C())
                      .Recv(minute.C())
                      .Recv(webhookTimer_.C())
                      .Wait();
      // Inside the try, so a hook that throws takes the same path as a crash of the loop.
      if (opt_.BeforeHandle) opt_.BeforeHandle();
      switch (input) {
        case 0:
          // One task a turn: the timers get their chance between tasks, and quit_ is read right
          // after the stop task has set it.
          loop_.RunOne();
          break;
        case 1:
          handleUpdateTick();
          // Re-armed after the handling, so the next period counts from here.
          updateTimer.Reset(opt_.UpdateTickPeriod);
          break;
        case 2:
          handleMinuteTick();
          break;
        case 3:
          if (opt_.PostStatus) {
            opt_.PostStatus();
          } else {
            m_.HookOps->PostStatus(getStatus(statusSources(), true));
          }
          webhookTimer_.Reset(config::WebhookPostIntervalDuration(*Settings()));
          break;
      }
    }
  } catch (const std::exception& e) {
    // crashed does not return, so the lines after the catch blocks belong to an ordinary stop.
    crashed(e.what());
  } catch (...) {
    crashed("unknown failure");
  }
  minute.Stop();
  updateTimer.Stop();
  webhookTimer_.Stop();
  loop_.End();
}

void Daemon::handleUpdateTick() {
  // The time is compared with <, so with a 10 minute period the ticks 10 and 20 minutes after a
  // check are skipped and the one at 30 runs. A failed check leaves lastUpdateCheck_ alone and is
  // tried again at the next tick.
  if (startup_.IsDesktopApp || updateChecking_ || s_.rt.clock->Now() - lastUpdateCheck_ < 30min) return;
  // The check waits on the network, so it runs off the loop (which would hold every call and
  // the stop behind it); the loop only records its outcome.
  UpdateOptions options = opt_.Update;
  if (options.UserAgent.empty()) options.UserAgent = s_.Identity->UserAgent();
  // Takes the result of Go, so the flag is set when the task was accepted and a refused one does
  // not block later checks.
  updateChecking_ = tasks_.Go([this, running = startup_.Version, options = std::move(options), proxies = s_.Proxies] {
    auto check = CheckForUpdate(running, options, *proxies);
    (void)loop_.Post([this, check = std::move(check)] {
      // Cleared before the error is looked at; otherwise one failure would block all later checks.
      updateChecking_ = false;
      if (!check) {
        log::Printf("Error checking for new versions {}", check.error().Message());
        return;
      }
      if (check->Newer) log::Printf("New update available! {}", check->Remote.String());
      // Stored also when it is not newer, because Hello reports the remote version either way.
      newVersion_ = check->Remote;
      lastUpdateCheck_ = s_.rt.clock->Now();
    });
  });
}

void Daemon::handleMinuteTick() {
  // A timed pause is looked at once a minute and can end late: one with 90 seconds left ends at
  // the tick after 120.
  m_.Pause->Tick();
  (void)s_.LocalFiles->ForceFlush();
}

Error Daemon::handleStopRequest() {
  log::Print("---------------");
  log::Print("Daemon stopping");
  onReady_.Wait();
  if (Error err = s_.Sync->Stop()) {
    log::Printf("error stopping sync: {}", err.Message());
  } else if (Settings()->sync().enabled()) {
    log::Print("sync stopped");
  }
  s_.Hooks->Post(fmt::format("qorsad is stopping on {}", startup_.Hostname));
  if (Error err = s_.Backup->Stop()) log::Printf("Error stopping scheduler {}", err.Message());
  else log::Print("backup stopped");
  if (Error err = s_.Database->Close()) log::Printf("Error stopping database {}", err.Message());
  else log::Print("Database stopped");
  if (Error err = s_.Cache->Close()) log::Printf("Error stopping cache {}", err.Message());
  else log::Print("Cache stopped");
  log::Print("Stopping batch transfers");
  if (Error err = s_.Transfers->Shutdown()) log::Printf("Error stopping batch transfer manager {}", err.Message());
  else log::Print("Batch transfer manager stopped");
  // Nothing uploads or downloads any more: their tasks end before the index they use closes.
  s_.TransferLoops->StopLoops();
  if (Error err = s_.LocalFiles->Close()) log::Printf("Error stopping local files database {}", err.Message());
  else log::Print("Local files database stopped");
  dumpAppdataInfo(*s_.rt.env, startup_.AppdataPath);
  // Hooks post off the loop; give the stop message its time limit, no more.
  s_.Hooks->Flush(std::chrono::duration_cast<std::chrono::milliseconds>(opt_.HookFlush));
  log::Print("Daemon stopped");
  return {};
}

Error Daemon::Stop() {
  breadcrumb("stopping");
  // Three states: not started yet, handled here; serving, where the steps run on the loop; ended,
  // where Run answers ErrStopped and the call succeeds without doing anything twice.
  if (!loop_.Serving() && !loop_.Ended()) {
    s_.Auth->EmergencyStop();
    return {};
  }
  // handleStopRequest waits for onReady_; setting it here keeps a stop right after the start from
  // hanging on it.
  onReady_.SetReady();
  Error err = loop_.Run([this] {
    // Set in a task on the loop, so the loop sees it after this task and no lock is needed.
    quit_ = true;
    return handleStopRequest();
  });
  if (errors::Is(err, loop::ErrStopped())) {
    log::Print("Already stopped");
    return {};
  }
  breadcrumb("stopped");
  // A thread cannot join itself, so a stop called from the loop's own thread leaves the join to
  // the destructor of loopTask_.
  if (loopTask_.joinable() && loopTask_.get_id() != std::this_thread::get_id()) loopTask_.join();
  return err;
}

// The report is captured and flushed before the stop steps, so it gets out even if one of those
// hangs.
void Daemon::crashed(const std::string& failure) {
  std::string stack = debug::Stack();
  log::Printf("Detected panic: {}\n{}", failure, stack);
  s_.Sentry->Capture(failure, stack);
  s_.Sentry->Flush(opt_.CrashFlush);
  std::this_thread::sleep_for(opt_.CrashPause);
  (void)handleStopRequest();
  // _exit does not flush the C streams, so buffered output is written here.
  std::fflush(nullptr);
  // Other tasks still run: end here, without static destructors.
  _exit(opt_.CrashExitCode);
}

Error Daemon::guard(bool used) { return m_.Gate->Check(used); }

// The order decides the answer: an account both locked and paused gets ErrAccountLocked. An empty
// Error lets the request through.
Error Daemon::loopGuard() {
  if (!session_->LoggedIn()) return ErrNotLoggedIn();
  if (session_->Account()->IsLocked()) return ErrAccountLocked();
  if (Settings()->user().paused()) return errors::New("Cannot do that while qorsad is paused");
  return session_->DeviceDeleted();
}

void Daemon::report(std::function<void()> change) { m_.Gate->Report(std::move(change)); }

void Daemon::apiUsed() { m_.Gate->Used(); }

}  // namespace qorsa::daemon
