/*
 * Runs the command line inside the test process against a fake daemon and hands back its exit code
 * and both output streams. Run builds an Environment whose streams are strings and whose host
 * name, browser, terminal, clipboard and exit hooks are replaced by fixed answers, then calls
 * Execute with the daemon's port put before the arguments. The remaining helpers supply canned
 * daemon answers and a temporary folder.
 */
#include "exe/qorsa-cli/cmd/clitest.h"

#include <stdlib.h>

#include <sstream>

#include <gtest/gtest.h>

#include "assets/assets.h"

namespace qorsa::cmd::clitest {

Outcome Run(const fakedaemon::FakeDaemon& d, std::vector<std::string> args, const std::string& stdinText) {
  return Run(d, std::move(args), stdinText, {});
}

Outcome Run(const fakedaemon::FakeDaemon& d, std::vector<std::string> args, const std::string& stdinText,
            const std::function<void(Environment&)>& adjust) {
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  Environment env;
  env.clock = &concurrent::RealClock();
  env.fs = &fsenv::Default();
  env.in = &in;
  env.out = &out;
  env.err = &err;
  env.dialOptions = [] {
    qorsadclient::DialOptions o;
    o.rootPem = std::string(*assets::Asset(assets::kDaemonCert));
    o.deadlines.hello = std::chrono::seconds(10);  // busy CI machines
    return Result<qorsadclient::DialOptions>(o);
  };
  env.hostname = [] { return Result<std::string>("pc"); };
  env.openBrowser = [](const std::string&) { return Error(); };
  env.inputIsTerminal = [] { return false; };
  env.outputIsTerminal = [] { return false; };
  env.transferHooks.catchCtrlC = [](std::function<void()>) {};
  // Records a test failure and returns, where a real exit would take the whole test program down.
  env.transferHooks.exit = [](int code) { ADD_FAILURE() << "the run ended the process with " << code; };
  env.clipboard = [](const std::string&) { return errors::New("no clipboard in tests"); };
  // Applied after the defaults, so that a test can override any of them, and before Execute. The
  // shorter overload passes an empty function, which is skipped here.
  if (adjust) adjust(env);
  args.insert(args.begin(), {"--port", std::to_string(d.port())});
  int code = Execute(args, env);
  return {code, out.str(), err.str()};
}

fakedaemon::Script Greeting(const settings::Settings& s) {
  fakedaemon::Script script;
  // The settings are captured by copy, because the handler runs long after the caller's argument
  // may be gone.
  script.Hello = [s](const api::HelloRequest&, api::HelloResponse* r) {
    *r = fakedaemon::HelloAnswer(true, "u", "u@example.com", "pc");
    *r->mutable_settings() = s;
    return grpc::Status::OK;
  };
  return script;
}

api::BackupStatusResponse Backups(const std::vector<std::pair<std::string, std::string>>& backups) {
  api::BackupStatusResponse r;
  auto* enabled = r.mutable_backups()->mutable_enabled();
  enabled->set_devicename("pc");
  for (const auto& [path, name] : backups) {
    auto* b = enabled->add_backups();
    b->set_path(path);
    b->set_name(name);
    b->set_deviceid("dev1");
  }
  return r;
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer of its own,
  // and it creates the folder under a name not yet in use.
  std::string t = (std::filesystem::temp_directory_path() / "qorsa-clitest-XXXXXX").string();
  path = mkdtemp(t.data());
}

TempDir::~TempDir() { std::filesystem::remove_all(path); }

}  // namespace qorsa::cmd::clitest
