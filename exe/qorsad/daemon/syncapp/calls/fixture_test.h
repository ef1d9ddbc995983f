// The sync service and the settings as the daemon's sync operations see them, for the tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/backup/device/port.h"
#include "exe/qorsad/daemon/syncapp/calls/synccalls.h"
#include "pkg/concurrent/clock.h"
#include "pkg/proto/usersettings/usersettings.h"

namespace qorsa::synccalls::testing {

// Answers what fail holds for an operation (by name), and records the calls.
struct FakeSync final : syncapp::Unavailable {
  // One entry per call in order: the operation's name, followed by a blank and its arguments if it
  // has any, such as "GetLog 20".
  std::vector<std::string> calls;
  // Keyed by the bare operation name without arguments; an operation that is not in the map
  // succeeds.
  std::map<std::string, Error> fail;
  std::vector<std::string> lines;  // of the log, the watch and a triggered round
  std::vector<::changelist::Item> items;
  std::vector<std::string> selective;
  struct Entry {
    std::string name;
    bool folder;
    int64_t bytes;
  };
  std::vector<Entry> local;
  // Runs inside Trigger with the round's context, before the lines; may fail the round.
  std::function<Error(const concurrent::Context&)> onTrigger;

  // Records first and then looks up the answer, so failing calls show up in calls too.
  Error Call(const std::string& op, const std::string& args = "") {
    calls.push_back(args.empty() ? op : op + " " + args);
    auto it = fail.find(op);
    return it == fail.end() ? Error() : it->second;
  }
  Error Start() override { return Call("Start"); }
  std::function<void()> onStop;  // runs inside Stop
  // The hook runs before the call is recorded, so while it runs "Stop" is not yet in calls.
  Error Stop() override {
    if (onStop) onStop();
    return Call("Stop");
  }
  Error StartIfNotDisabled() override { return Call("StartIfNotDisabled"); }
  Error Deactivate() override { return Call("Deactivate"); }
  Error Suspend() override { return Call("Suspend"); }
  // There is no way to return an error here, so one set for this operation is dropped.
  void ConfirmMassDeletion() override { (void)Call("ConfirmMassDeletion"); }
  // A failure set for Trigger ends the round before the hook and the lines; a failure from the
  // hook ends it before the lines. An error from the line callback stops the rest and becomes the
  // result.
  Error Trigger(const concurrent::Context& ctx, const syncapp::LineCallback& line) override {
    if (Error err = Call("Trigger")) return err;
    if (onTrigger) {
      if (Error err = onTrigger(ctx)) return err;
    }
    for (const auto& l : lines) {
      if (Error err = line(l)) return err;
    }
    return {};
  }
  // Excluded folders follow the root, each with a leading dash: root /r without a and b is
  // recorded as "Setup /r -a -b".
  Error Setup(const localpath::LPath& root, const std::vector<std::string>& excluded) override {
    std::string args = root.String();
    for (const auto& e : excluded) args += " -" + e;
    return Call("Setup", args);
  }
  Error SetupWithNonExistingRoot(const localpath::LPath& root) override {
    return Call("SetupWithNonExistingRoot", root.String());
  }
  Error Move(const localpath::LPath& root) override { return Call("Move", root.String()); }
  // The count is only recorded; all lines come back however small it is.
  Result<std::vector<std::string>> GetLog(int count) override {
    if (Error err = Call("GetLog", std::to_string(count))) return errors::Fail(err);
    return lines;
  }
  Error WatchLog(const concurrent::Context&, const syncapp::LineCallback& line) override {
    if (Error err = Call("WatchLog")) return err;
    for (const auto& l : lines) {
      if (Error err = line(l)) return err;
    }
    return {};
  }
  // Items are delivered before the call is recorded and its answer looked up. A failure set for it
  // thus arrives after all items, and if the callback fails, the call is missing from calls.
  Error GetChangeListSync(int count, int64_t startUnixMs, const syncapp::ChangeItemCallback& item) override {
    for (const auto& i : items) {
      if (Error err = item(i)) return err;
    }
    return Call("GetChangeListSync", std::to_string(count) + " " + std::to_string(startUnixMs));
  }
  // The order is the reverse of GetChangeListSync: a failure set here comes before the first item.
  Error StreamSyncChangeList(const concurrent::Context&, const syncapp::ChangeItemCallback& item) override {
    if (Error err = Call("StreamSyncChangeList")) return err;
    for (const auto& i : items) {
      if (Error err = item(i)) return err;
    }
    return {};
  }
  Error SyncDumpTrees(const localpath::LPath& folder) override { return Call("SyncDumpTrees", folder.String()); }
  // Names are joined by blanks; an empty list leaves just the operation name in calls.
  Error SetSyncSelective(const std::vector<std::string>& excluded) override {
    std::string args;
    for (const auto& e : excluded) args += (args.empty() ? "" : " ") + e;
    return Call("SetSyncSelective", args);
  }
  Result<std::vector<std::string>> GetSyncSelective() override {
    if (Error err = Call("GetSyncSelective")) return errors::Fail(err);
    return selective;
  }
  // Entries go out before the call is recorded, as in GetChangeListSync. Without sizes each entry
  // reports 0 bytes, whatever the test stored.
  Error SyncLocalSelectiveMetadata(bool includeSizes, const syncapp::SelectiveEntryCallback& entry) override {
    for (const auto& e : local) {
      if (Error err = entry(e.name, e.folder, includeSizes ? e.bytes : 0)) return err;
    }
    return Call("SyncLocalSelectiveMetadata", includeSizes ? "sizes" : "");
  }
  Error SetSyncDebugUploadFlags(settings::DebugUploadFlags flags) override {
    return Call("SetSyncDebugUploadFlags", settings::DebugUploadFlags_Name(flags));
  }
  Result<api::ResolveSyncErrorResponse> ResolveSyncError(const concurrent::Context&,
                                                         const api::ResolveSyncErrorRequest& r) override {
    if (Error err = Call("ResolveSyncError", r.nonblockingerror().path())) return errors::Fail(err);
    return api::ResolveSyncErrorResponse();
  }
};

// Records the crash-report messages.
struct FakeCrash final : crash::CrashReporter {
  // Refers to a vector owned by the creator, which must outlive this object.
  std::vector<std::string>& reported;
  explicit FakeCrash(std::vector<std::string>& r) : reported(r) {}
  void Breadcrumb(std::string_view, std::string_view, std::string_view) override {}
  void Capture(std::string_view failure, std::string_view) override { reported.emplace_back(failure); }
  // Only the failure text is kept, so tagged and plain reports look the same in the list.
  void CaptureTagged(std::string_view, std::string_view, std::string_view failure, std::string_view) override {
    reported.emplace_back(failure);
  }
  bool Flush(std::chrono::milliseconds) override { return true; }
};

struct FakeAuth final : auth::Unavailable {
  std::string Username() override { return "ann@example.com"; }
};

struct FakeDevice final : device::Unavailable {
  device::DeviceConfigData Get() override {
    device::DeviceConfigData d;
    d.DeviceID = "dev-42";
    return d;
  }
};

// The settings record with a save that can be made to fail; every save is counted.
struct Fixture final : Settings, ImportState, RemoteTop {
  FakeSync sync;
  config::UserConfig settings;
  // Returned by each save while set; Edit and Update treat the settings differently when it is.
  Error saveFails;
  int saves = 0;
  bool desktop = false;
  std::vector<std::string> reported;  // crash-report messages
  struct Upload {
    std::string reason, user, dir;
  };
  std::vector<Upload> uploads;
  struct Archive {
    std::string path, dir, reason;
  };
  std::vector<Archive> archives;
  // What Pending answers; empty means that no import error is waiting.
  Error importError;
  Error uploadError;
  // The diagnostics, recording what the log calls ask of them.
  struct Reports final : DiagnosticReports {
    // Keeps a reference to the fixture around it, so the fixture has to stay where it was built; a
    // copy would still record into the first one.
    explicit Reports(Fixture& f) : f(f) {}
    Error Upload(const Error& reason, const std::string& user, const localpath::LPath& dir) override {
      f.uploads.push_back({reason.Message(), user, dir.String()});
      return f.uploadError;
    }
    Error Write(const localpath::LPath& path, const localpath::LPath& dir, const Error& reason) override {
      f.archives.push_back({path.String(), dir.String(), reason.Message()});
      return Error();
    }
    Fixture& f;
  } reports{*this};
  Result<localpath::LPath> executable = localpath::NewFromAbsolute("/opt/Qorsa.app/Contents/MacOS/qorsad");
  concurrent::FakeClock clock;
  std::vector<FakeSync::Entry> remote;
  // Set by the test on its own; it is not summed up from the entries in remote.
  int64_t remoteTotal = 0;
  Error remoteFails;
  // Binds to reported, which is declared further up and so is already constructed.
  FakeCrash crash{reported};
  FakeAuth auth;
  FakeDevice device;

  // Makes the user part present from the start, even if the test sets nothing in it.
  Fixture() { settings.mutable_user(); }

  // Hands out a copy, so a snapshot taken earlier does not change with later edits.
  std::shared_ptr<const config::UserConfig> Get() override {
    return std::make_shared<const config::UserConfig>(settings);
  }
  // Changes the settings in place before saving, so the change stays even when the save fails.
  // Without save nothing is counted and saveFails is ignored.
  Error Edit(const std::function<void(config::UserConfig*)>& change, bool save) override {
    change(&settings);
    if (!save) return {};
    ++saves;
    return saveFails;
  }
  // Works on a copy and takes it over only after a successful save, so a failure leaves the
  // settings as they were. A mutate that returns false ends the update without counting a save; a
  // failed save is counted.
  Error Update(const std::function<bool(config::UserConfig*)>& mutate) override {
    config::UserConfig copy = settings;
    if (!mutate(&copy)) return {};
    ++saves;
    if (saveFails) return saveFails;
    settings = copy;
    return {};
  }
  Error Pending() override { return importError; }
  // With sizes, an entry with an empty name and 0 bytes comes before the real ones. remoteFails
  // strikes only after all entries have been delivered, so the caller sees a full list followed by
  // an error. The total is 0 on failure or when sizes were not asked for.
  std::pair<int64_t, Error> SelectiveMetadata(bool sizes, const RemoteEntry& entry) override {
    if (sizes) {
      if (Error err = entry("", false, 0)) return {0, err};
    }
    for (const auto& e : remote) {
      if (Error err = entry(e.name, e.folder, sizes ? e.bytes : 0)) return {0, err};
    }
    if (remoteFails) return {0, remoteFails};
    return {sizes ? remoteTotal : 0, Error()};
  }

  // The fixture itself serves as the settings, the import state and the remote listing, so tests
  // steer all three through its fields. The result refers back to the fixture and must not outlive
  // it.
  Deps MakeDeps() {
    return Deps{
        .Sync = sync,
        .IsDesktopApp = desktop,
        .Settings = *this,
        .Crash = crash,
        .Clock = clock,
        .Appdata = localpath::NewFromAbsolute("/var/lib/qorsad"),
        .Auth = auth,
        .Device = device,
        .Import = *this,
        .Reports = reports,
        .Executable = executable,
        .Remote = *this,
    };
  }
};

}  // namespace qorsa::synccalls::testing
