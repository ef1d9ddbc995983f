// What a command group declares and what its actions see of a run. Free of the parser, so that
// a group's file compiles without it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsa-cli/cmd/completion/completion.h"
#include "exe/qorsa-cli/cmd/environment.h"
#include "pkg/errors/errors.h"
#include "pkg/rpc/qorsad/qorsad.h"

namespace CLI {
class App;
}  // namespace CLI

namespace qorsa::cmd {

// The command tree as the help and markdown commands read it.
class Tree {
 public:
  struct Page {
    std::string path;  // "qorsa-cli status"
    std::string description;
    std::string usage;
  };
  virtual ~Tree() = default;
  // The usage of the command reached by the words under the root (hidden ones too); nullopt
  // when a word names no command.
  virtual std::optional<std::string> Usage(const std::vector<std::string>& words) const = 0;
  // What help shows for it: the usage, led by the long help where the command fixes its usage.
  virtual std::optional<std::string> Help(const std::vector<std::string>& words) const { return Usage(words); }
  // The root and every shown command beneath it, each before its children.
  virtual std::vector<Page> Pages() const = 0;
};

// The state of one run, filled by the start-up hook before the action runs.
struct Run {
  const Environment& env;
  const Tree& tree;
  std::vector<std::string> args;  // the whole command line
  std::string host = "127.0.0.1";
  std::string port = "14443";
  std::unique_ptr<qorsadclient::Cli> daemonClient;
  api::HelloResponse helloResponse;
  settings::Settings daemonSettings;
  std::string daemonExecutable;
  CLI::App* cmd = nullptr;  // the command being run

  std::ostream& out() const { return *env.out; }
  std::istream& in() const { return *env.in; }
  std::string qorsadHostname() const { return host + ":" + port; }
  // True when the flag (by any of its names, "--json") was given.
  bool flag(std::string_view name) const;
  // The words after the command that are not flags.
  std::vector<std::string> words() const;
  // The value of a text option (by any of its names, "--backup"), else its default.
  std::string option(std::string_view name) const;
};

// Offers the candidates for the word under the cursor, given the command's positional words so
// far. The run has a connection but no greeting: a daemon that does not answer means no
// candidates from it.
using Completer = std::function<completion::Result(Run& r, const std::vector<std::string>& args,
                                                   const std::string& toComplete)>;

// A boolean flag; a hidden one is accepted but left out of the usage.
struct Flag {
  std::string names;  // "-v,--verbose"
  std::string description;
  bool hidden = false;
};

// An option that takes a text.
struct Option {
  std::string names;  // "-b,--backup"
  std::string description;
  std::string defaultValue;
  bool hidden = false;
  Completer complete;
};

// A command and the commands beneath it. An action's error is reported once, by the root,
// after the action returns.
struct Command {
  std::string name;
  std::string shortHelp;
  std::string longHelp;
  bool hidden = false;
  std::vector<Flag> flags;
  std::vector<Option> options;
  // Accepts words after the command (Run::words).
  bool takesWords = false;
  // How the usage line names the words: "FOLDER", "[PATH]"; none for words the command ignores.
  std::string wordsUsage;
  // With takesWords: exactly this many words, or the run ends with "accepts N arg(s), ...".
  int exactWords = -1;
  // Checks the words and flags before the daemon is reached; its error is reported like a parse
  // error, with the usage.
  std::function<Error(Run&)> checkWords;
  // Replaces the generated usage text of the command.
  std::string usage;
  // The action's error is reported like a parse error: "Error: ...", then the usage.
  bool errorWithUsage = false;
  // Runs even when a daemon that answered refused the greeting: the diagnostic commands still work.
  // The greeting's error is reported after it unless the action fails itself.
  bool actsAfterFailedGreeting = false;
  // Of the words; none: the shell's own completion.
  Completer complete;
  // Without one the command shows its usage.
  std::function<Error(Run&)> action;
  std::vector<Command> children;
};

// The shell completers the commands share.
completion::Result completeBackupNames(Run& r, const std::vector<std::string>& args, const std::string& toComplete);
completion::Result completeDownloadIDs(Run& r, const std::vector<std::string>& args, const std::string& toComplete);
completion::Result completeUploadIDs(Run& r, const std::vector<std::string>& args, const std::string& toComplete);
completion::Result completeRemotePath(Run& r, const std::vector<std::string>& args, const std::string& toComplete);
completion::Result completeTrashPath(Run& r, const std::vector<std::string>& args, const std::string& toComplete);
// The listing command's argument: path, trash folder name and trash switch as it derived them.
completion::Result completeListingPath(Run& r, const std::string& path, const std::string& component, bool isTrash);
// A backslash before every blank, "(" and ")".
std::vector<std::string> escapeCompletionPathsWithSpaces(std::vector<std::string> paths);
// list while no positional word is given, never files.
Completer Offer(std::vector<std::string> list);
// c for the first word only; nothing after it.
Completer FirstWordOnly(Completer c);

// An error the action has worded itself: the root writes text to the error stream as it is,
// without the "ERROR" prefix, and ends with code.
Error ExitWith(std::string text, int code = 1);

}  // namespace qorsa::cmd
