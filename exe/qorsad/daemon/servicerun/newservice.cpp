#include "exe/qorsad/daemon/servicerun/newservice.h"

#include "exe/qorsad/daemon/config/sysconfig.h"
#include "exe/qorsad/daemon/daemon.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "exe/qorsad/daemon/servicerun/core.h"
#include "exe/qorsad/daemon/servicerun/servicerun.h"
#include "pkg/log/log.h"
#include "pkg/system/debug/debug.h"
#include "pkg/term/args/args.h"

namespace qorsa::servicerun {
namespace {

class LoggerFollower : public apiserver::LogFollower {
 public:
  explicit LoggerFollower(std::shared_ptr<daemonlog::Follower> f) : f_(std::move(f)) {}
  Next Receive(std::string* chunk, std::chrono::milliseconds wait) override {
    switch (f_->Next(*chunk, wait)) {
      case daemonlog::Follower::Status::kLine:
        return Next::kChunk;
      case daemonlog::Follower::Status::kTimeout:
        return Next::kTimeout;
      case daemonlog::Follower::Status::kClosed:
        break;
    }
    return Next::kClosed;
  }
  std::shared_ptr<daemonlog::Follower> f_;
};

class LoggerLiveLog : public apiserver::LiveLog {
 public:
  explicit LoggerLiveLog(std::shared_ptr<daemonlog::Logger> l) : l_(std::move(l)) {}
  std::shared_ptr<apiserver::LogFollower> Join() override { return std::make_shared<LoggerFollower>(l_->Join()); }
  void Leave(const std::shared_ptr<apiserver::LogFollower>& f) override {
    l_->Leave(static_cast<LoggerFollower&>(*f).f_);
  }
  void Write(std::string_view bytes) override { (void)l_->Write(bytes); }

 private:
  std::shared_ptr<daemonlog::Logger> l_;
};

class HubReporter : public apiserver::CrashReporter {
 public:
  explicit HubReporter(std::shared_ptr<crash::Hub> h) : h_(std::move(h)) {}
  void Capture(const std::string& failure) override { h_->CaptureCrash(failure, debug::Stack()); }
  bool Flush(std::chrono::milliseconds limit) override { return h_->Flush(limit); }

 private:
  std::shared_ptr<crash::Hub> h_;
};

// The daemon's own copy of the process's crash hub, tagged as the daemon's.
class DaemonHubReporter : public daemon::CrashReporter {
 public:
  explicit DaemonHubReporter(std::shared_ptr<crash::Hub> h) : h_(std::move(h)) { h_->SetTag("component", "daemon"); }
  void Breadcrumb(std::string_view category, std::string_view message, std::string_view level) override {
    h_->AddBreadcrumb(crash::Breadcrumb{std::string(category), std::string(message), std::string(level)});
  }
  void Capture(std::string_view failure, std::string_view stack) override {
    h_->CaptureCrash(std::string(failure), std::string(stack));
  }
  bool Flush(std::chrono::nanoseconds timeout) override {
    return h_->Flush(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  }

 private:
  std::shared_ptr<crash::Hub> h_;
};

class EntryService : public servicerunner::Service {
 public:
  explicit EntryService(qorsad::ServiceContext ctx) : ctx_(std::move(ctx)) {
    if (ctx_.logger) live_ = std::make_unique<LoggerLiveLog>(ctx_.logger);
    if (ctx_.hub) crash_ = std::make_unique<HubReporter>(ctx_.hub);
  }

  Error Init() override { return {}; }

  Error Start() override {
    Options o;
    o.dataDir = ctx_.cfg.AppdataPath.String();
    o.desktopEdition = ctx_.cfg.IsDesktopApp;
    if (!o.desktopEdition) {
      if (auto addr = config::GetOverriddenListeningAddr(); addr && !addr->empty()) o.listenAddr = *addr;
      if (auto port = args::GetIfContains({"--port", "-port", "port", "-p"})) o.port = *port;
    }
    auto cert = config::GetOverriddenTLSCertFile();
    if (!cert) return cert.error();
    auto key = config::GetOverriddenTLSKeyFile();
    if (!key) return key.error();
    o.certFile = cert->String();
    o.keyFile = key->String();
    o.releaseChannel = qorsad::kReleaseChannel;
    o.version = ctx_.cfg.Version;
    o.log = live_.get();
    o.crash = crash_.get();
    o.args = [] { return args::Args(); };
    o.newDaemon = [this]() -> Result<std::unique_ptr<Daemon>> {
      daemon::Services services;
      if (ctx_.hub) services.Sentry = std::make_shared<DaemonHubReporter>(ctx_.hub->Clone());
      auto d = daemon::NewDaemon(ctx_.cfg, std::move(services));
      if (!d) return errors::Fail(d.error());
      return NewCore(std::move(*d), ctx_.logger ? ctx_.logger->FilePath().String() : std::string());
    };
    service_ = std::make_unique<servicerun::Service>(std::move(o));
    if (ctx_.profile) {
      debugstate::Process().SetProfiling(true);
      service_->Profiling().Setup();
    }
    return service_->Start();
  }

  Error Stop() override { return service_ ? service_->Stop() : Error{}; }

 private:
  qorsad::ServiceContext ctx_;
  std::unique_ptr<LoggerLiveLog> live_;
  std::unique_ptr<HubReporter> crash_;
  std::unique_ptr<servicerun::Service> service_;
};

}  // namespace

std::unique_ptr<servicerunner::Service> NewService(qorsad::ServiceContext ctx) {
  return std::make_unique<EntryService>(std::move(ctx));
}

}  // namespace qorsa::servicerun
