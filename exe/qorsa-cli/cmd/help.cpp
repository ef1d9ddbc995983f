/*
 * Provides the help command, which checks the given command path word by word before printing its
 * help.
 */
#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"

namespace qorsa::cmd {
namespace {

Error HelpAction(Run& r) {
  const std::vector<std::string> words = r.words();
  // Tries ever longer prefixes, so the first unknown word is the one named: for "ignores bogus",
  // "ignores" passes and "bogus" is reported. An unknown topic still ends without an error.
  for (size_t n = 1; n <= words.size(); ++n) {
    if (!r.tree.Usage({words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n)})) {
      r.out() << fmt::format("Unknown help topic [`{}`]\n", words[n - 1]) << r.tree.Usage({}).value_or("");
      return Error();
    }
  }
  r.out() << r.tree.Help(words).value_or("");
  return Error();
}

}  // namespace

Command HelpCommand() {
  Command c;
  c.name = "help";
  c.shortHelp = "Help about any command";
  c.longHelp =
      "Help provides help for any command in the application.\nSimply type qorsa-cli help [path to command] "
      "for full details.";
  c.takesWords = true;
  c.action = HelpAction;
  return c;
}

}  // namespace qorsa::cmd
