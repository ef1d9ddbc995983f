// completion: the scripts with which a shell asks qorsa-cli for its candidates. They need no
// daemon.
#include "exe/qorsa-cli/cmd/command.h"

namespace qorsa::cmd {

namespace {

// Belongs to the parent command; the texts below go with one shell each and hold the commands that
// load its script.
const char* const kCompletionHelp =
    "\nShell completion is supported on bash, zsh, fish and Powershell.\n\nFor more information for your desired "
    "shell, type:\n  qorsa-cli completion [shell] -h";
const char* const kBashHelp =
    "\nIn order to use bash completions you need install\nsome prerequisites:\n\nMacOS:\n  * install the Homebrew "
    "package manager (https://brew.sh)\n  * brew install bash-completion and follow its instructions to load "
    "completions in every session\n\nLinux ( example is for ubuntu 16.04 ):\n  * sudo apt-get update\n  * sudo "
    "apt-get install bash-completion \n\nOnce these prerequisites are met run\n  . <(qorsa-cli completion bash)\nto "
    "configure your bash shell to load completions \nfor a single session\n\nOr to automatically load it for every "
    "session add\nthe following to your ~/.bash_profile or ~/.bashrc\n  . <(qorsa-cli completion bash)\n";
// The file name "_qorsa-cli" has to equal the function's name in the script: zsh autoloads by file
// name, and the script's last lines check for that very name.
const char* const kZshHelp =
    "\nIf shell completion is not already enabled in your environment,\nyou will need to enable it.  You can execute "
    "the following once:\n\n  echo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\nTo load completions for each "
    "session, execute once:\n\n  qorsa-cli completion zsh > \"${fpath[1]}/_qorsa-cli\"\n\nYou will need to start a "
    "new shell for this setup to take effect.\n";
const char* const kFishHelp =
    "\nTo load completions for the current session, execute:\n\n  qorsa-cli completion fish | source\n\nTo load "
    "completions for each session, execute (once):\n\n  qorsa-cli completion fish > "
    "~/.config/fish/completions/qorsa-cli.fish\n";
// The "`n" in the Add-Content line starts a new line, so the entry does not run into a last
// profile line that lacks its line end.
const char* const kPowershellHelp =
    "\nMake sure the folder 'Documents\\WindowsPowerShell' exists, then write the script:\n\n  qorsa-cli completion "
    "powershell > $HOME\\Documents\\WindowsPowerShell\\qorsa-cli_completions.ps1\n\nand source it from your "
    "PowerShell profile:\n\n  Add-Content $PROFILE \"`n. "
    "$HOME\\Documents\\WindowsPowerShell\\qorsa-cli_completions.ps1\"\n\nOptionally choose the 'Complete' "
    "completion mode:\n\n  Set-PSReadLineKeyHandler -Key Tab -Function Complete\n\nThe completion modes are "
    "described in the PSReadLine documentation.\n";

// The four subcommands differ only in their texts and in the function that makes the script,
// passed as a plain function pointer.
Command Shell(const char* name, const char* shortHelp, const char* longHelp, std::string (*script)(std::string_view)) {
  Command c{.name = name, .shortHelp = shortHelp, .longHelp = longHelp};
  c.takesWords = true;
  c.complete = Offer({});
  // script is captured by value, so the action can run long after Shell has returned.
  c.action = [script](Run& r) -> Error {
    // The name is fixed and not taken from how the program was started: the scripts register for
    // the command "qorsa-cli" and build their function names from it, so a renamed program would
    // not be completed.
    r.out() << script("qorsa-cli");
    return Error();
  };
  return c;
}

}  // namespace

Command CompletionCommand() {
  Command c{.name = "completion", .shortHelp = "Shell completion for qorsa-cli", .longHelp = kCompletionHelp};
  // A further shell needs a script function of this signature, its help text and one more entry
  // here.
  c.children = {
      Shell("bash", "Bash completion for qorsa-cli", kBashHelp, completion::BashScript),
      Shell("zsh", "Zsh completion for qorsa-cli", kZshHelp, completion::ZshScript),
      Shell("fish", "Fish completion for qorsa-cli", kFishHelp, completion::FishScript),
      Shell("powershell", "Powershell completion for qorsa-cli", kPowershellHelp, completion::PowershellScript),
  };
  return c;
}

}  // namespace qorsa::cmd
