// webhook: the daemon's list of addresses it notifies; the daemon checks the addresses.
#include "exe/qorsa-cli/cmd/command.h"

namespace qorsa::cmd {

namespace {

const char* const kWebhookHelp =
    "\nYou can use webhooks to let qorsad notify you for important events or \nerror as they happen. \n\nWe will try "
    "to keep this list up to date in terms of what notifications\nare sent when:\n\nevent notifications are sent:\n- "
    "on qorsad start\n- on qorsad stop\n- on critical qorsad errors\n\nthere is also a setting for posting a full "
    "status to the\nwebhook on a configurable interval\n\n qorsa-cli config set webhookstatusinterval 6h\n\n\t\t";

}  // namespace

// Builds the command with its three subcommands. Each action makes one daemon call and returns its
// error before printing anything, so a success line means that the daemon accepted the request.
Command WebhookCommand() {
  Command c{.name = "webhook", .shortHelp = "Manage webhooks", .longHelp = kWebhookHelp};
  Command add{.name = "add", .shortHelp = "Add a webhook",
              .longHelp = "\nqorsa-cli webhook add http://127.0.0.1:8080/hook\n\t\t"};
  add.takesWords = true;
  add.wordsUsage = "URL";
  // The action reads words()[0] without checking the count, so it relies on this being enforced
  // before it runs.
  add.exactWords = 1;
  add.action = [](Run& r) -> Error {
    const std::string url = r.words()[0];
    if (Error err = r.daemonClient->WebhookAdd(url)) return err;
    r.out() << "Added hook to " << url << " successfully\n";
    return Error();
  };
  Command rem{.name = "rem", .shortHelp = "Remove a webhook",
              .longHelp = "\nqorsa-cli webhook rem http://127.0.0.1:8080/hook\n\t\t"};
  rem.takesWords = true;
  rem.wordsUsage = "URL";
  // Needed for the same reason as in add: the action indexes the first word unchecked.
  rem.exactWords = 1;
  rem.action = [](Run& r) -> Error {
    const std::string url = r.words()[0];
    if (Error err = r.daemonClient->WebhookRemove(url)) return err;
    r.out() << "Removed hook to " << url << " successfully\n";
    return Error();
  };
  Command list{.name = "list", .shortHelp = "List webhooks", .longHelp = "\nqorsa-cli webhook list\n\t\t"};
  list.takesWords = true;
  // The daemon delivers the list as finished text, printed as it is; an empty one gives a blank
  // line.
  list.action = [](Run& r) -> Error {
    auto text = r.daemonClient->WebhookList();
    if (!text) return text.error();
    r.out() << *text << "\n";
    return Error();
  };
  // The braces copy the three commands, so they must be fully set up by here; a later change to
  // add, rem or list would not reach c.
  c.children = {add, rem, list};
  return c;
}

}  // namespace qorsa::cmd
