/*
 * Logs the daemon out once the user has confirmed, passing on whether the local config is to be
 * kept; the question is worded to match that choice.
 */
#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/input/input.h"

namespace qorsa::cmd {
namespace {

Error LogoutAction(Run& r) {
  const bool keep = r.flag("--keeplocalconfig");
  auto yes = input::GetBoolResponse(
      keep ? "This will logout qorsa-cli and keep local config. Backup will stop. Continue?(y/n)"
           : "This will reset qorsa-cli backups and config locally. Backup will stop. Continue?(y/n)",
      r.in(), r.out());
  if (!yes) return yes.error();
  // Answering no counts as an error, unlike declining the licence at login, so the command does
  // not report success.
  if (!*yes) return errors::New("Cancelled");
  return r.daemonClient->Logout(keep);
}

}  // namespace

Command LogoutCommand() {
  Command c;
  c.name = "logout";
  c.shortHelp = "Logout. Resets credentials and stop backups";
  c.longHelp =
      "\nqorsa-cli logout will reset qorsad to its initial state,\n"
      "unless the --keeplocalconfig flag is used.\n\n"
      "Otherwise after login you will have to add backups again.";
  c.flags = {{"--keeplocalconfig", "retain the local config ", true}};
  c.action = LogoutAction;
  return c;
}

}  // namespace qorsa::cmd
