/*
 * Prints the daemon's paths and version next to the client's own, taken from a hello response that
 * the run already holds, so the action makes no call itself.
 */
#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"

namespace qorsa::cmd {
namespace {

Error VersionAction(Run& r) {
  const std::string rule(43, '-');
  const auto& info = r.helloResponse.daemoninfo();
  std::string o = rule + "\n";
  o += fmt::format("qorsad executable : {}\n", r.daemonExecutable);
  o += fmt::format("qorsad appdata    : {}\n", info.datadir());
  o += fmt::format("qorsad logfile    : {}\n", info.logfilepath());
  o += fmt::format("qorsad version    : {}\n", info.versioninfo().version());
  // Three cases: empty prints "not checked", a value equal to the daemon's version prints no line,
  // and a different one is shown. With daemon 1.0 and remote 1.1, the line reads 1.1.
  const std::string& remote = info.versioninfo().remoteversion();
  if (remote.empty()) {
    o += "remote version    : not checked\n";
  } else if (remote != info.versioninfo().version()) {
    o += fmt::format("remote version    : {}\n", remote);
  }
  o += fmt::format("qorsa-cli version : {}\n", r.env.version);
  o += "release notes     : " + r.env.sites.docs + "/articles/1461561\n";
  o += rule + "\n";
  r.out() << o;
  return Error();
}

}  // namespace

Command VersionCommand() {
  Command c;
  c.name = "version";
  c.shortHelp = "Show version information";
  c.action = VersionAction;
  return c;
}

}  // namespace qorsa::cmd
