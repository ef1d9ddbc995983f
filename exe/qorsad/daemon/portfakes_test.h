// Fakes of the small interfaces that the daemon's modules take: what a test hands in where the
// service run hands in the platform's or the connection's object.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exe/qorsad/daemon/localapi/guard.h"
#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/proxyowner.h"
#include "exe/qorsad/daemon/screenshots.h"
#include "pkg/proto/settings/settings.pb.h"

namespace qorsa::daemon::testing {

// Records each change of the choice and each test; answers with the errors it was given.
class FakeProxy final : public ProxyOwner {
 public:
  explicit FakeProxy(Error manual = {}, Error test = {}) : manual_(std::move(manual)), test_(std::move(test)) {}
  Error SetManual(const settings::ProxySettings* p) override {
    calls.push_back(p ? fmt::format("manual {}:{}", p->host(), p->port()) : "manual none");
    return manual_;
  }
  void SetUseSystem(bool on) override { calls.push_back(on ? "system true" : "system false"); }
  Error Test(const settings::ProxySettings& s) override {
    tried.push_back(s);
    return test_;
  }

  std::vector<std::string> calls;
  std::vector<settings::ProxySettings> tried;

 private:
  Error manual_, test_;
};

// Answers every check with refusal, told of each one first when seen is set.
class FakeGuard final : public localapi::Guard {
 public:
  explicit FakeGuard(std::function<void(bool used)> seen = nullptr) : seen_(std::move(seen)) {}
  Error Check(bool used) override {
    if (seen_) seen_(used);
    return refusal;
  }

  Error refusal;

 private:
  std::function<void(bool)> seen_;
};

// No collector and no archive: both answer that they are not implemented.
class NoDiagnostics final : public DiagnosticReports {
 public:
  Error Upload(const Error&, const std::string&, const localpath::LPath&) override { return errors::ErrNotImplemented(); }
  Error Write(const localpath::LPath&, const localpath::LPath&, const Error&) override {
    return errors::ErrNotImplemented();
  }
};

// No download loop: every stream fails so.
class NoPipe final : public transfer::FilePipe {
 public:
  Error Pipe(const concurrent::Context&, const remotepath::RPath&, io::Writer&) override {
    return errors::New("download loop not available");
  }
};

// A capture hook that the test reports to, and a clipboard that keeps what it was given.
class FakeScreenPlatform final : public ScreenPlatform {
 public:
  explicit FakeScreenPlatform(Error clipboard = {}) : clipboard_(std::move(clipboard)) {}
  screencapture::ScreenShowCapture& Capture() override { return capture; }
  Error CopyToClipboard(const std::string& text) override {
    copied.push_back(text);
    return clipboard_;
  }

  screencapture::ScreenShowCapture capture;
  std::vector<std::string> copied;

 private:
  Error clipboard_;
};

}  // namespace qorsa::daemon::testing
