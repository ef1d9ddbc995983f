// share and share-folder: public links of remote paths.
#include "exe/qorsa-cli/cmd/share.h"

#include <termios.h>
#include <unistd.h>

#include <sstream>

#include "exe/qorsa-cli/cmd/input/input.h"
#include "exe/qorsa-cli/cmd/listing.h"
#include "exe/qorsa-cli/cmd/parsepath/parsepath.h"
#include "exe/qorsa-cli/cmd/termtext.h"
#include "pkg/term/table/table.h"

namespace qorsa::cmd {

// The link is asked for with no password and as a file, not a folder.
Error ShareFile(Run& r, const std::string& path) {
  auto url = r.daemonClient->SharePath(path, "", false);
  if (!url) return url.error();
  r.out() << "\nFile was shared successfully\n";
  if (r.flag("--clipboard")) {
    // A failed copy is not returned as an error, because the file is already shared by then. The
    // link is printed in the message so that it is not lost. Neither message ends its line; the
    // newline after the branches does that.
    if (Error err = r.env.CopyToClipboard(*url)) {
      r.out() << "failed to write shared url [" << *url << "] to clipboard: " << err.Message();
    } else {
      r.out() << "copied shared url to clipboard";
    }
  } else {
    r.out() << "Access the file here:  " << *url << "\n";
  }
  r.out() << "\n";
  return Error();
}

namespace {

Error ListShared(Run& r) {
  auto items = r.daemonClient->ListShared();
  if (!items) return items.error();
  // Asked once for the whole table. Paths come from the service and may hold control characters,
  // which TerminalText replaces when the output is a terminal.
  const bool terminal = r.env.OutputIsTerminal();
  table::Table t;
  t.Headers = {"Path", "Share URL"};
  std::vector<table::Row> rows;
  for (const auto& item : *items) {
    std::string url = item.sharedpath().empty() ? "Collaborative folder"
                                                : r.env.sites.report.website + "/s/" + item.sharedpath();
    rows.push_back({TerminalText(item.path(), terminal), TerminalText(url, terminal)});
  }
  return writeTable(r.out(), t, rows);
}

Error Share(Run& r) {
  if (r.flag("--list")) return ListShared(r);
  std::vector<std::string> words = r.words();
  // Reading words[0] relies on ShowHelpWithoutPath, which runs this function only when there is at
  // least one word. ShareFolder relies on it too.
  std::string path = parsepath::ConvertPathMonths(words[0]);
  if (r.flag("--disable")) return r.daemonClient->DisableSharePath(path);
  return ShareFile(r, path);
}

// Echo stays off while the line is typed, and comes back however the read ends.
class EchoOff {
 public:
  EchoOff() {
    // When standard input is no terminal this fails, on_ stays false and the destructor leaves the
    // settings alone.
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH throws away what was typed before the switch, so earlier keystrokes do not end up
    // in the password.
    on_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (on_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }

 private:
  termios saved_{};
  bool on_ = false;
};

// The folder's password: the option's value, else with --password-stdin one line read from a
// prompt that does not echo, or from standard input when it is no terminal.
Result<std::string> FolderPassword(Run& r) {
  if (!r.flag("--password-stdin")) return r.option("--password");
  // Giving both is refused instead of letting one win silently. An empty --password counts as not
  // given.
  if (!r.option("--password").empty()) {
    return errors::Fail(errors::New("use either --password or --password-stdin, not both"));
  }
  std::string line;
  if (r.env.InputIsTerminal()) {
    r.out() << "Password: ";
    // The prompt has no newline, so it could stay in the buffer while the read is already waiting.
    r.out().flush();
    bool read = false;
    {
      std::optional<EchoOff> quiet;
      // EchoOff works on the process's own standard input. It is used only when the run reads from
      // std::cin, so a run over another stream does not touch the real terminal.
      if (r.env.in == &std::cin) quiet.emplace();
      read = input::ReadLine(r.in(), input::kMaxLine, &line);
    }
    // The Enter key was not echoed, so the cursor is still on the prompt's line.
    r.out() << "\n";
    if (!read) return errors::Fail(input::ErrEndOfInput());
  } else if (!input::ReadLine(r.in(), input::kMaxLine, &line)) {
    return errors::Fail(input::ErrEndOfInput());
  }
  // A line piped with Windows endings keeps its carriage return, which would otherwise become part
  // of the password: "pw two\r" has to be sent as "pw two".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Error ShareFolder(Run& r) {
  std::vector<std::string> words = r.words();
  std::string path = parsepath::ConvertPathMonths(words[0]);
  // The password is settled before the daemon is called, so a refused or missing one leaves
  // nothing shared. Without either option it is empty.
  auto password = FolderPassword(r);
  if (!password) return password.error();
  auto url = r.daemonClient->SharePath(path, *password, true);
  if (!url) return url.error();
  r.out() << "\nFile was shared successfully\nAccess the file here:  " << *url << "\n\n";
  return Error();
}

const char* const kShareHelp =
    "Generate a public url to access a file\n\n"
    "Examples:\n\n"
    " qorsa-cli share /Sync/file\n"
    " qorsa-cli share --clipboard /Backup/devicename/backupfolder/subfolder/file\n\n"
    "To disable the sharing of a file:\n\n"
    " qorsa-cli share --disable /Backup/devicename/backupfolder/subfolder/file\n\n"
    "To see all shared files:\n\n"
    " qorsa-cli share --list\n";

// Without a path (and without --list) the command shows its help.
Error ShowHelpWithoutPath(Run& r, const std::string& command, const std::function<Error(Run&)>& action) {
  // Showing the help returns no error, so a missing path ends with code 0.
  if (r.words().empty()) {
    r.out() << r.tree.Usage({command}).value_or("");
    return Error();
  }
  return action(r);
}

}  // namespace

Command ShareCommand() {
  Command c{.name = "share", .shortHelp = "Generate a public url for a single file", .longHelp = kShareHelp};
  c.flags = {{"-c,--clipboard", "copies the shared url to your clipboard"},
             {"-d,--disable", "disable sharing of a previously shared file"},
             {"-l,--list", "list all files that have been shared"}};
  c.takesWords = true;
  c.wordsUsage = "[PATH]";
  c.complete = FirstWordOnly(completeRemotePath);
  c.action = [](Run& r) -> Error {
    // The list needs no path, so it has to be handled before the check that shows the help for an
    // empty command line.
    if (r.flag("--list")) return ListShared(r);
    return ShowHelpWithoutPath(r, "share", Share);
  };
  return c;
}

Command ShareFolderCommand() {
  Command c{.name = "share-folder", .shortHelp = "Generate a public url for a folder"};
  c.hidden = true;
  c.options = {{"-p,--password", "password for the shared folder"}};
  c.flags = {{"--password-stdin", "read the password from a prompt that does not echo, or from standard input"}};
  c.takesWords = true;
  c.wordsUsage = "[PATH]";
  c.complete = FirstWordOnly(completeRemotePath);
  c.action = [](Run& r) -> Error { return ShowHelpWithoutPath(r, "share-folder", ShareFolder); };
  return c;
}

}  // namespace qorsa::cmd
