// Test support: one run of the command line against a fake daemon, as the program runs it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/root.h"
#include "pkg/rpc/qorsad/fakedaemon/fakedaemon.h"

namespace qorsa::cmd::clitest {

struct Outcome {
  int code;
  std::string out;
  std::string err;  // the process log as well
};

// Runs args (after "--port <d's port>") with stdinText as the input. A transfer start catches
// no real interrupt.
Outcome Run(const fakedaemon::FakeDaemon& d, std::vector<std::string> args, const std::string& stdinText = "");
// The same with the environment changed by adjust first.
Outcome Run(const fakedaemon::FakeDaemon& d, std::vector<std::string> args, const std::string& stdinText,
            const std::function<void(Environment&)>& adjust);

// A script whose Hello greets a logged-in user on device "pc" with the given settings.
fakedaemon::Script Greeting(const settings::Settings& s = {});

// A BackupStatus answer: enabled on device "pc" with (path, name) backups, device identifier "dev1".
api::BackupStatusResponse Backups(const std::vector<std::pair<std::string, std::string>>& backups);

// A fresh folder under the temporary directory, removed with what it holds at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

}  // namespace qorsa::cmd::clitest
