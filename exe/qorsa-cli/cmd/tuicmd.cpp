/*
 * Builds the hidden tui command and its hidden testing child. The child calls UseTransferHooks on
 * the run first, then starts the custom terminal UI with the run's daemon client, settings and
 * file system, and its result becomes the command's.
 */
#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/transfer.h"
#include "exe/qorsa-cli/cmd/tui/custom_tui/app.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::cmd {

namespace {

const char* const kTuiLong = "\n Opens the qorsa-cli tui\n\n ";

}  // namespace

Command TuiCommand() {
  Command c;
  c.name = "tui";
  c.shortHelp = "Open the qorsa-cli tui";
  c.longHelp = kTuiLong;
  c.hidden = true;
  // The bare command only greets the daemon.
  c.action = [](Run&) { return Error(); };
  Command t;
  t.name = "testing";
  t.shortHelp = "Open the qorsa-cli testing tui";
  t.longHelp = kTuiLong;
  t.hidden = true;
  t.action = [](Run& r) {
    UseTransferHooks(r);
    return custom_tui::StartCustomTui(*r.daemonClient, r.daemonSettings, *r.env.fs);
  };
  // The child is moved from here, so it has to be complete by now.
  c.children.push_back(std::move(t));
  return c;
}

}  // namespace qorsa::cmd
