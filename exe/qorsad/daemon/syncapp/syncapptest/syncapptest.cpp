#include "exe/qorsad/daemon/syncapp/syncapptest/syncapptest.h"

#include <condition_variable>
#include <mutex>

#include "pkg/report/crash/crash.h"
#include "sync/app/filter.h"
#include "sync/pathfilter/pathfilter.h"

namespace qorsa::syncapptest {

namespace {

class WorldChecksums final : public sync::app::Checksummer {
 public:
  explicit WorldChecksums(std::shared_ptr<synctest::FakeContext> c) : c_(std::move(c)) {}
  Result<sync::Checksummed> ChecksumFilepathWithReporter(const localpath::LPath& path,
                                                         const std::function<void(std::int64_t, std::int64_t)>&) override {
    return c_->Checksum(path);
  }

 private:
  std::shared_ptr<synctest::FakeContext> c_;
};

}  // namespace

// There is no stop token here to end a wait, so this fails at once instead of blocking.
Error QuietRemote::Wait(sync::app::RemoteCallback) { return errors::New("no push connection"); }

// Blocks until stop is requested. The predicate is never true, so a spurious wakeup does not end
// the wait, and the stop token wakes the condition variable by itself, which is why both it and
// the mutex can be local.
Error QuietRemote::WaitOrStop(sync::app::RemoteCallback, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  return errors::New("stopped");
}

// Copying, changing and publishing happen under one lock, so two concurrent calls cannot start
// from the same record and lose a change. The callback runs with the lock held and must not call
// Change again.
void SettingsFeed::Change(const std::function<void(config::UserConfig*)>& change) {
  std::lock_guard lock(mu_);
  config::UserConfig next = *published_.Get();
  change(&next);
  published_.Set(std::move(next));
}

std::shared_ptr<loop::Feed<account::Account>> AccountNamed(const std::string& fullName) {
  account::Account a;
  a.Info.set_full_name(fullName);
  return std::make_shared<loop::Feed<account::Account>>(std::move(a));
}

syncapp::AppFactory HarnessApps(synctest::Harness& h, std::function<void(const sync::app::Config&)> seen,
                                fsenv::Env* env) {
  return [&h, seen, env](sync::app::Config c) -> Result<std::unique_ptr<sync::app::App>> {
    if (seen) seen(c);
    const auto excluded = pathfilter::SelectiveEntriesFromPaths(c.SelectivelyIgnoredPaths);
    if (!excluded.empty()) {
      if (Error e = pathfilter::SaveSelectiveData(h.env, c.Appdata.Join("selective.dat"), excluded))
        return errors::Fail(e);
    }
    sync::app::Dependencies d;
    d.rt = runtime::Runtime{.env = env ? env : &h.env, .clock = &h.clock, .executor = &h.executor};
    d.localRoot = c.LocalRoot;
    d.appdata = c.Appdata;
    d.userFullName = c.UserFullName;
    d.database = h.database;
    d.sources = h.sources;
    d.performer = h.performer;
    d.errorStore = h.store;
    d.workingTree = h.workingTree;
    d.filter = std::make_shared<sync::app::Filter>(
        sync::app::FilterConfig{.tracer = trace::NewDiscardTracer(),
                                .downloadroot = relativepath::FromText("/.qorsaclouddownload"),
                                .errHandler = [](const Error&, bool) {},
                                .selectiveSyncPath = c.Appdata.Join("selective.dat"),
                                .localRoot = c.LocalRoot,
                                .env = &h.env},
        excluded);
    d.localEvents = c.LocalEventProvider ? c.LocalEventProvider : std::make_shared<NoLocalEvents>();
    d.remoteEvents = c.RemoteEventProvider ? c.RemoteEventProvider : std::make_shared<QuietRemote>();
    d.username = [] { return std::string("alice"); };
    d.checksummer = std::make_shared<WorldChecksums>(h.context);
    d.observer = h.observer.get();
    d.newEngine = sync::app::EngineOf;
    d.log = h.log;
    d.engineLog = h.log;
    // Without a collector's client: nothing is sent.
    d.reports = std::make_shared<sync::app::Reports>(sync::app::ReportsDeps{.rt = d.rt, .log = h.log});
    // A hub over a client without an address: faults are logged and sent nowhere.
    d.crash = std::make_shared<crash::HubReporter>(std::make_shared<crash::Hub>(crash::Client::New({}).value()));
    return sync::app::App::New(std::move(d));
  };
}

}  // namespace qorsa::syncapptest
