// The sync commands: set-up with its dialogue, start, stop, trigger, move, reset, diagnostics,
// the error-reporting mode and the selectively ignored top-level folders.
#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/input/input.h"
#include "exe/qorsa-cli/cmd/termtext.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/log/log.h"
#include "pkg/path/files/cmdline.h"

namespace qorsa::cmd {

// Stays outside the unnamed namespace below, because a declaration inside it would name a
// different function, local to this source. SyncCommand puts its result last among the children of
// "sync".
Command SyncLogCommand();

namespace {

// Doubles as message and marker: SetupDialogue compares the error text with it to tell a declined
// selection from a real failure, while SelectiveSet lets it reach the user as the error.
const char* const kNothingSelected = "nothing selected";

// Shared by the set-up question and the long help of "configure reporting". It is a plain pointer,
// so each use needs a std::string on one side of the first "+".
const char* const kReportingOptions =
    "  full          send most local metadata ( default )\n"
    "  stackonly     send only the stacktrace and the error\n"
    "  off           dont send any report\n";

// Strips slashes at both ends and keeps inner ones. For "/Photos/" b is 1 and e is 6, so six
// characters from index 1 give "Photos". Empty input and input of slashes alone give "", which the
// early return handles before e is used.
std::string TrimSlashes(std::string_view s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of('/');
  return std::string(s.substr(b, e - b + 1));
}

// Against the working folder, cleaned, without a trailing "/".
Result<std::string> Absolute(const std::string& given) {
  auto abs = files::FromCommandLine(given);
  // The message names the path as the user typed it, since there is no resolved one to show.
  if (!abs) return errors::Fail(errors::Errorf("{}: {}", given, SystemText(abs.error())));
  return abs->String();
}

// The top-level folders of both sides. names is their union, sorted by the set, whereas local and
// remote count the entries of each side before merging. With Photos and Docs locally and Photos,
// Music and Work remotely, names holds 4 and the counts are 2 and 3.
struct SyncFolders {
  std::set<std::string> names;
  size_t local = 0, remote = 0;
};

Result<SyncFolders> GetSyncFolders(Run& r) {
  auto m = r.daemonClient->GetSyncMetadata(false);
  if (!m) return errors::Fail(m.error());
  SyncFolders f;
  for (const auto& e : m->local) f.names.insert(e.name());
  for (const auto& e : m->remote) f.names.insert(e.name());
  f.local = m->local.size();
  f.remote = m->remote.size();
  return f;
}

// The names the user chooses from the top-level folders; kNothingSelected when they decline.
Result<std::vector<std::string>> SelectiveSyncSetup(Run& r) {
  // Success with an empty list has two sources: no folders exist on either side, in which case no
  // question is asked, or the user agreed and then entered a blank line at once. Callers treat
  // both as "ignore nothing"; declining is reported as an error so that they can tell it apart.
  auto folders = GetSyncFolders(r);
  if (!folders) return errors::Fail(folders.error());
  // Folder names go through TerminalText for display only. The comparison and the returned list
  // use the raw names, which the daemon needs unchanged.
  const bool terminal = r.env.OutputIsTerminal();
  std::vector<std::string> chosen;
  if (!folders->names.empty()) {
    std::ostream& out = r.out();
    out << "\n\n";
    if (folders->remote > 0) {
      out << "The existing sync folder on " << r.env.sites.domain << " contains " << folders->remote << " folders\n";
    }
    if (folders->local > 0) out << "The existing sync folder locally contains " << folders->local << " folders\n";
    out << "qorsa-cli can selectively ignore one or more of these folders if you do not wish to sync the data to "
           "this device\n";
    auto yes = input::GetBoolResponse("Do you want to setup selective sync? (y/n)", r.in(), out);
    if (!yes) return errors::Fail(yes.error());
    // An error rather than an empty list, because for SelectiveSet an empty list means clearing
    // the stored selection.
    if (!*yes) return errors::Fail(errors::New(kNothingSelected));
    out << "\n";
    for (const std::string& n : folders->names) out << TerminalText(n, terminal) << "\n";
    out << "Please enter the names of the folders you want to ignore.\n";
    // Reads names until a blank line. A name must match exactly, case included, and no slashes are
    // trimmed here, unlike in SelectiveAdd. A repeated name is kept twice. If the input fails, the
    // names gathered so far are dropped with the error.
    while (true) {
      auto answer = input::GetString("", r.in(), out);
      if (!answer) return errors::Fail(answer.error());
      if (answer->empty()) break;
      if (folders->names.contains(*answer)) {
        chosen.push_back(*answer);
      } else {
        out << "That is not a top-level folder in sync. Enter a blank string if you are done.\n";
      }
    }
    out << "\n";
  }
  // Goes to the log and not to r.out(), and is printed even when nothing was chosen.
  log::Print("selectively chosen folders => ");
  for (const std::string& n : chosen) log::Print("\t " + TerminalText(n, terminal));
  return chosen;
}

// An empty answer is full; any other word than the three asks again.
Result<std::string> AskReportingMode(Run& r) {
  // The first round shows the whole explanation; after a wrong word the question shrinks to the
  // short form. Words compare with case, so "Full" is asked again while "full" is taken.
  std::string question = std::string("\nIf sync encounters an error it can report it to Qorsa automatically.\n\n") +
                         "Chose the error reporting mode for sync:\n\n" + kReportingOptions +
                         "\n( See qorsa-cli sync configure reporting -h for more information )\n\n" +
                         "Choose error reporting mode[full]";
  while (true) {
    auto answer = input::GetString(question, r.in(), r.out());
    // Failing input has to leave the loop here, otherwise the question would repeat without end.
    if (!answer) return errors::Fail(answer.error());
    if (answer->empty()) return std::string("full");
    if (*answer == "full" || *answer == "stackonly" || *answer == "off") return *answer;
    question = "Choose one of (full/stackonly/off)";
  }
}

// Extra advice on the normal output. Setup still returns the error itself, so the command fails as
// well.
void PrintPermissionHelp(Run& r, const std::string& root) {
  r.out() << "\n"
          << "  sync setup encountered an error:\n"
          << "  permissions are not setup correctly for " << root << "\n"
          << "\n"
          << "  the folder needs to be writeable and readable for qorsad. \n"
          << "  it also needs to have execute permission in order for qorsad\n"
          << "  to be able to list its contents.\n"
          << "\n"
          << "  please resolve the error(s) above and try again\n"
          << "\n";
}

// Asks everything before the first call that changes the daemon, so leaving at any question, or
// input that ends early, sets nothing up. The order is consent, reporting mode, the resolved root
// if it differs, then the folders; scripted answers depend on it.
Error SetupDialogue(Run& r, const std::string& given, const std::string& root) {
  auto go = input::GetBoolResponseEmptyDefault("Continue sync setup? [yes]", r.in(), r.out());
  if (!go) return go.error();
  // Declining is not a failure: an empty Error ends the command successfully.
  if (!*go) return Error();
  auto mode = AskReportingMode(r);
  if (!mode) return mode.error();
  // A plain text comparison, so a relative path is asked about, and so is an absolute one that
  // cleaning changed, for example by dropping its trailing slash.
  if (root != given) {
    auto ok = input::GetBoolResponse(
        fmt::format(" Interpreting input root [{}] as [{}]. continue sync-setup(y/n)", given, root), r.in(), r.out());
    if (!ok) return ok.error();
    if (!*ok) {
      r.out() << "perhaps try inputting the full absolute path?\n";
      return Error();
    }
  }
  auto chosen = SelectiveSyncSetup(r);
  // Stays empty when the user declines selective sync, so set-up goes on with every folder synced.
  // Any other error from the selection ends the dialogue before the daemon is told anything.
  std::vector<std::string> ignored;
  if (chosen) {
    ignored = std::move(*chosen);
  } else if (chosen.error().Message() != kNothingSelected) {
    return chosen.error();
  }
  // Comes before the reporting mode is sent, so a refused folder leaves the stored mode as it was.
  if (Error err = r.daemonClient->SetupSync(root, ignored)) return err;
  auto flags = qorsadclient::StringToSyncDebugUploadFlags(*mode);
  if (!flags) return flags.error();
  if (Error err = r.daemonClient->SetSyncDebugUploadFlags(*flags)) return err;
  r.out() << "\n"
          << "Sync is now setup!\n"
          << "Start automatically syncing by running:\n"
          << "  qorsa-cli sync start\n"
          << "Or manually trigger a sync operation with:\n"
          << "  qorsa-cli sync trigger\n"
          << "\n"
          << "To watch what is happening run:\n"
          << "  qorsa-cli sync log --watch\n"
          << "\n";
  return Error();
}

// Resolves the root, then either runs the dialogue or, with --default-everything, sends the root
// straight away with nothing ignored. That short way does not ask about a relative root, sends no
// reporting mode and prints neither the closing text nor the permission help.
Error Setup(Run& r) {
  const std::string given = r.option("--root");
  if (given.empty()) return errors::New("You need to provide the path to the sync folder using --root");
  auto root = Absolute(given);
  if (!root) return root.error();
  if (r.flag("--default-everything")) return r.daemonClient->SetupSync(*root, {});
  Error err = SetupDialogue(r, given, *root);
  // The daemon's refusal is recognised by its text alone. A message such as
  // "sync-location-permission-error-test: open: permission denied" matches through
  // "permission-error"; the words "permission denied" by themselves would not.
  if (err && err.Message().find("permission-error") != std::string::npos) PrintPermissionHelp(r, *root);
  return err;
}

Error Trigger(Run& r) {
  const bool terminal = r.env.OutputIsTerminal();
  // The stream's lines go to the log, which leaves the normal output empty. The terminal check is
  // made once and copied into the callback, so each line is treated alike.
  return r.daemonClient->SyncTrigger([terminal](const std::string& line) { log::Print(TerminalText(line, terminal)); });
}

// The word is present because the command is built with OneWord. The move is sent without asking
// first.
Error Move(Run& r) {
  auto root = Absolute(r.words().at(0));
  if (!root) return root.error();
  return r.daemonClient->SyncMove(*root);
}

Error Reset(Run& r) {
  const settings::SyncSettings& sync = r.daemonSettings.sync();
  // When sync is off, the daemon's own reason is more useful than a general message, so it is
  // passed on verbatim if there is one. No warning or question appears in that case.
  if (!sync.enabled()) return errors::New(sync.error().empty() ? "sync not enabled" : sync.error());
  r.out() << "\n"
          << "            **  WARNING **                \n"
          << " This will remove the local sync configuration.\n"
          << " Files in the syncroot will not be touched.\n"
          << "\n";
  auto yes = input::GetBoolResponse(" Continue sync reset? (y/n)", r.in(), r.out());
  if (!yes) return yes.error();
  // Answering no makes no call and counts as success.
  return *yes ? r.daemonClient->SyncReset() : Error();
}

// Runs as checkWords of the reporting command. The count is tested first, so words[0] exists
// below. The words must stay in step with those in AskReportingMode, kReportingOptions and the
// completion offered in SyncCommand.
Error CheckReportingWord(Run& r) {
  const std::vector<std::string> words = r.words();
  if (words.size() != 1) return errors::Errorf("accepts 1 arg(s), received {}", words.size());
  if (words[0] != "full" && words[0] != "stackonly" && words[0] != "off") {
    return errors::Errorf("invalid argument \"{}\": choose one of full, stackonly, off", words[0]);
  }
  return Error();
}

// Relies on CheckReportingWord having let exactly one word through; at(0) would throw without it.
Error Reporting(Run& r) {
  auto flags = qorsadclient::StringToSyncDebugUploadFlags(r.words().at(0));
  if (!flags) return flags.error();
  return r.daemonClient->SetSyncDebugUploadFlags(*flags);
}

// Replaces the stored list with the new choice. Unlike in set-up, declining is an error here and
// leaves the list untouched, while agreeing and choosing nothing clears it.
Error SelectiveSet(Run& r) {
  if (!r.daemonSettings.sync().enabled()) {
    return errors::New("sync is not enabled. you can setup selective sync when you do sync setup");
  }
  auto chosen = SelectiveSyncSetup(r);
  if (!chosen) return chosen.error();
  return r.daemonClient->SetSyncSelective(*chosen);
}

// Reads the stored list, appends one name and writes the whole list back. The name must be a
// current top-level folder, and every refusal returns before the write.
Error SelectiveAdd(Run& r) {
  auto list = r.daemonClient->GetSyncSelective();
  if (!list) return list.error();
  const std::string name = TrimSlashes(r.words().at(0));
  auto folders = GetSyncFolders(r);
  if (!folders) return folders.error();
  if (!folders->names.contains(name)) return errors::Errorf("{} is not a top-level folder in sync", name);
  // Stored entries may carry slashes, so both sides are trimmed: a stored "/Photos/" already
  // covers "Photos".
  if (std::ranges::any_of(*list, [&](const std::string& e) { return TrimSlashes(e) == name; })) {
    return errors::Errorf("{} is already ignored", name);
  }
  list->push_back(name);
  return r.daemonClient->SetSyncSelective(*list);
}

// Does not look at the current folders, so an entry can be removed even after its folder has gone.
// One match is erased per call: removing "/Docs" from A, Docs, B, /Docs/ leaves A, B, /Docs/.
Error SelectiveRem(Run& r) {
  auto list = r.daemonClient->GetSyncSelective();
  if (!list) return list.error();
  const std::string name = TrimSlashes(r.words().at(0));
  auto it = std::ranges::find_if(*list, [&](const std::string& e) { return TrimSlashes(e) == name; });
  if (it == list->end()) return errors::Errorf("cannot find {}", name);
  list->erase(it);
  return r.daemonClient->SetSyncSelective(*list);
}

// Shows entries as stored, slashes included, so that odd ones remain visible.
Error SelectiveList(Run& r) {
  auto list = r.daemonClient->GetSyncSelective();
  if (!list) return list.error();
  const bool terminal = r.env.OutputIsTerminal();
  for (const std::string& e : *list) r.out() << TerminalText(e, terminal) << "\n";
  return Error();
}

Command Leaf(std::string name, std::string shortHelp, std::function<Error(Run&)> action) {
  Command c{.name = std::move(name), .shortHelp = std::move(shortHelp)};
  c.action = std::move(action);
  return c;
}

// The exact count is what allows Move, SelectiveAdd and SelectiveRem to read words().at(0)
// unchecked.
Command OneWord(Command c, std::string usage) {
  c.takesWords = true;
  c.exactWords = 1;
  c.wordsUsage = std::move(usage);
  return c;
}

// Takes words without setting a count. The actions built with it, Setup, SelectiveSet and
// SelectiveList, do not read them.
Command IgnoresWords(Command c) {
  c.takesWords = true;
  return c;
}

}  // namespace

// Builds the command tree from the leaves up. Each command must be complete before it is moved
// into its parent's children, since the local is left moved-from afterwards.
Command SyncCommand() {
  Command setup = IgnoresWords(Leaf("setup", "Setup the sync folder", Setup));
  setup.options = {{"--root", "the local root of sync folder. must exist"}};
  setup.flags = {{"--default-everything", "", true}};
  Command start = Leaf("start", "start automatic syncing", [](Run& r) { return r.daemonClient->SyncStart(r.flag("--force")); });
  // One switch with two spellings; the action above asks for it by the long one, and "-f" sets it
  // too.
  start.flags = {{"-f,--force", "force a start of sync. this might be nessacary if sync has encountered a critical error"}};

  Command reporting = Leaf("reporting", "Change what metadata is reported when errors occur", Reporting);
  // Set by hand instead of through OneWord, because CheckReportingWord tests both the count and
  // the word itself.
  reporting.takesWords = true;
  reporting.wordsUsage = "[full,stackonly,off]";
  reporting.checkWords = CheckReportingWord;
  reporting.complete = Offer({"full", "stackonly", "off"});
  reporting.longHelp =
      "When sync encounters an error it uploads an error report to qorsa's servers.\n"
      "This setting controls what the report contains:\n\n" +
      std::string(kReportingOptions) +
      "\nWith stackonly the report can still hold file-system metadata such as file paths,\n"
      "for instance for a \"file-not-found\" error.\n"
      "With full the report also includes the local sync database, the complete log file(s)\n"
      "and snapshots of the 'trees' used to sync.\n";
  // A group without an action of its own; it exists to hold its children.
  Command configure{.name = "configure", .shortHelp = "change sync settings"};
  configure.children = {std::move(reporting)};

  Command set = IgnoresWords(Leaf("set", "Set folders to be selectively ignored (will overwrite current config)", SelectiveSet));
  set.longHelp =
      "Choose which top-level folders sync ignores, locally and remotely.\n"
      "Changes in them (creation and deletion included) are not synced between this device and qorsa.\n"
      "This replaces any existing selection.\n\n"
      "To add a folder use \"qorsa-cli sync selective add\", to remove one \"qorsa-cli sync selective rem\".\n";
  Command add = OneWord(Leaf("add", "Add a folder to be selectively ignored", SelectiveAdd), "FOLDER");
  add.longHelp =
      "Choose a top-level folder to be ignored by sync, locally and remotely, in addition to the\n"
      "existing selection.\n\nTo replace the selection use 'qorsa-cli sync selective set'.\n";
  Command rem = OneWord(Leaf("rem", "Start syncing a previously ignored folder", SelectiveRem), "FOLDER");
  rem.longHelp =
      "Choose a top-level folder to stop being ignored, so that it is synced again.\n\n"
      "To remove all, run \"qorsa-cli sync selective set\" and choose no folders.\n";
  Command list = IgnoresWords(Leaf("list", "See which folders are excluded from syncing", SelectiveList));
  Command selective{.name = "selective", .shortHelp = "add, remove, or list selective sync folders"};
  selective.children = {std::move(set), std::move(add), std::move(rem), std::move(list)};

  Command c{.name = "sync", .shortHelp = "Manage the sync folder"};
  c.longHelp =
      "Manage the synchronisation of one local folder with qorsa.\n\n"
      "Getting started:\n\n"
      "  qorsa-cli sync setup --root /path/to/where/sync/shouldbe\n"
      "  qorsa-cli sync start\n\n"
      "Sync is now working!\n\n"
      "Stop|Start sync:\n\n"
      "  qorsa-cli sync stop|start\n\n"
      "Reset sync:\n\n"
      "  qorsa-cli sync reset\n\n"
      "After a reset sync must be setup again.\n";
  c.children = {std::move(setup),
                std::move(start),
                Leaf("stop", "stop automatic syncing", [](Run& r) { return r.daemonClient->SyncStop(); }),
                Leaf("trigger", "trigger sync ( in triggered mode )", Trigger),
                OneWord(Leaf("move", "move sync folder", Move), "FOLDER"),
                Leaf("reset", "reset the sync folder", Reset),
                Leaf("diag", "report sync diagnostic metadata to qorsa", [](Run& r) { return r.daemonClient->SendLogs(); }),
                std::move(configure),
                std::move(selective),
                SyncLogCommand()};
  return c;
}

}  // namespace qorsa::cmd
