// Everything a run of the client takes from outside: streams, the daemon connection's settings,
// the machine, the clock and the file system. Tests replace any of it.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "exe/qorsa-cli/cmd/status.h"
#include "exe/qorsa-cli/cmd/ui/drawer.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::cmd {

// Addresses of the service that the commands print or open.
struct Sites {
  ReportSites report;
  std::string docs = "https://support.qorsa.example";
  // The update repository, whose "/freebsd/[ARCH]/" folder holds the builds.
  std::string updates = "https://download.qorsa.example/archives";
  // The service's web domain, as the sync set-up names the remote sync folder's home.
  std::string domain = "qorsa.example";
};

// The host of a web address without a leading "www.": "https://www.a.example/x" gives "a.example".
std::string DomainOf(std::string_view url);

// The sites of the configured endpoints.
Sites SitesOf(const endpoints::Endpoints& e);

struct Environment {
  std::istream* in = &std::cin;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  std::string version = "0.0.0";
  // Everything of the connection but the address: certificate, API token, deadlines. Asked
  // once, by the start-up hook of the commands that connect.
  std::function<Result<qorsadclient::DialOptions>()> dialOptions;
  // The daemon's API token; a failure is reported only when the daemon refuses the call.
  std::function<Result<std::string>()> apiToken;
  // Where apiToken reads from ("QORSA_API_TOKEN" or the file's path), for a refused token.
  std::function<std::string()> apiTokenSource;
  std::function<Result<std::string>()> hostname;
  // Starts the browser on url; an error when none could be started.
  std::function<Error(const std::string& url)> openBrowser;
  // Whether standard input is a terminal (a person who can answer a question); unset: isatty.
  std::function<bool()> inputIsTerminal;
  // Whether standard output is a terminal that progress may be drawn on; unset: isatty.
  std::function<bool()> outputIsTerminal;
  Sites sites;
  // The status report measures a pause against its Now. Required: a run refuses to start without.
  concurrent::Clock* clock = nullptr;
  // Every file a command reads or writes itself. Required as the clock is.
  fsenv::Env* fs = nullptr;
  // When set, the run leaves its connection to the daemon here instead of closing it: a process
  // that exits next need not wait for the RPC layer to wind down.
  std::unique_ptr<qorsadclient::Cli>* keepConnection = nullptr;
  // Transfer starts: the interrupt, the process end, "Aborted..." output; the clock is the one
  // above. Unset parts are the process's own.
  qorsadclient::TransferHooks transferHooks;
  // The terminal a progress gauge takes over; unset: the process's own.
  std::function<std::unique_ptr<ui::Screen>()> screen;
  // Puts text on the system clipboard; unset: the desktop's clipboard tool.
  std::function<Error(const std::string& text)> clipboard;

  // hostname, else the machine's.
  Result<std::string> Hostname() const;
  // openBrowser, else the desktop's opener.
  Error OpenBrowser(const std::string& url) const;
  // inputIsTerminal, else whether the process's standard input is one.
  bool InputIsTerminal() const;
  // outputIsTerminal, else whether the process's standard output is one.
  bool OutputIsTerminal() const;
  // clipboard, else DesktopClipboard.
  Error CopyToClipboard(const std::string& text) const;
};

// The machine's host name.
Result<std::string> MachineHostname();
// Runs the desktop's opener with url as its only argument (no shell); an error when it cannot
// be started or reports a failure.
Error DesktopOpen(const std::string& url);
// Hands text to the desktop's clipboard tool (wl-copy under Wayland, else xclip).
Error DesktopClipboard(const std::string& text);

}  // namespace qorsa::cmd
