// add, rem, scan, pause, resume and backuphistory: one call each, the change made by the daemon.
#include "exe/qorsa-cli/cmd/backup.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/command.h"
#include "exe/qorsa-cli/cmd/config.h"
#include "exe/qorsa-cli/cmd/input/input.h"
#include "exe/qorsa-cli/cmd/texts.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"

namespace qorsa::cmd {

// Works in two passes so that a path match always beats a name match, wherever the two stand in
// the list: with a backup named Docs at /a/Docs and another whose path is just "Docs", the text
// Docs selects the second. Within a pass the first entry in list order wins, so two backups that
// share a name resolve to the earlier one. The rem, scan, pause and resume actions come through
// here, and they send the daemon the path found, not the text typed.
Result<BackupMatcher> matchBackup(const std::vector<status::Backup>& backups, const std::string& t) {
  std::string want = t;
  // Only one slash goes: /home/u/Docs/ becomes /home/u/Docs, but /home/u/Docs// keeps a slash and
  // matches no path stored without one. Photos/ becomes Photos and may then match by name, while /
  // becomes empty and is kept out of the name pass below.
  if (!want.empty() && want.back() == '/') want.pop_back();
  auto matcher = [](const status::Backup& b) {
    return BackupMatcher{b.path(), b.name(), "/backup/" + b.deviceid() + "/" + b.name()};
  };
  for (const auto& b : backups) {
    if (b.path() == want) return matcher(b);
  }
  if (!want.empty() && want.find('/') == std::string::npos) {
    for (const auto& b : backups) {
      if (b.name() == want) return matcher(b);
    }
  }
  // The message quotes t, not the shortened want, so the user sees the text exactly as typed.
  return errors::Fail(errors::Errorf("Could not match [{}] to any backup", t));
}

// Fetches the list anew on each call, so a command with several words asks the daemon once per
// word. A failed fetch is returned with its own error, apart from the no-match error of
// matchBackup.
Result<BackupMatcher> matchPathOrPatternToBackup(qorsadclient::Cli& cli, const std::string& t) {
  auto backups = cli.GetBackupStatus(false);
  if (!backups) return errors::Fail(backups.error());
  return matchBackup(*backups, t);
}

std::string formatHistory(const std::string& path, const backuphistory::BackupHistory& history, bool si) {
  std::string out = "Backup history for: " + path + "\n";
  const auto& runs = history.histories();
  // The runs are stored oldest first, so the walk goes backwards. The index is signed because the
  // loop ends at -1; an empty history starts there and leaves just the heading line.
  for (int i = runs.size() - 1; i >= 0; --i) {
    const backuphistory::History& h = runs[i];
    time_t started = static_cast<time_t>(h.started());
    struct tm tm {};
    // Times are shown in the time zone of the process, so the same history prints differently
    // under another TZ. The result goes into the local tm, not into the static buffer that
    // localtime shares.
    localtime_r(&started, &tm);
    char when[32];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
    // Both stamps are whole seconds: a run that ends 3723 seconds after it started prints as
    // 1h2m3s.
    std::string took = datetime::DurationString(std::chrono::seconds(h.ended() - h.started()));
    // ChangesFound is read from the upload's started counters and Uploaded from its completed
    // ones. Protobuf returns zeros for a message that was not set, so a run without an upload
    // still prints 0 (0bytes) here and needs no special case.
    out += fmt::format(" Started: {} Duration: {} Total:{} ({}) ChangesFound: {} ({}) Uploaded: {} ({})\n", when, took,
                       h.total().files(), SizeCalcCustom(h.total().bytes(), si), h.upload().started().files(),
                       SizeCalcCustom(h.upload().started().bytes(), si), h.upload().completed().files(),
                       SizeCalcCustom(h.upload().completed().bytes(), si));
  }
  return out;
}

namespace {

const char* const kMountWarning =
    "\nWarning: The path you are attempting to add is located on a possibly remote mounted filesystem,\n"
    "         overlay filesystem or untested filesystem. If the file system becomes unmounted \n"
    "         or unavailable, qorsa-cli might interpret that as the files and folders have been\n"
    "         deleted, and thus the backed up files will be moved to the trash can on Qorsacloud.\n\n"
    "Tips: If you do want to add a folder from a filesystem that may become unmounted it is advisable \n"
    "      to add a subfolder of the mounted folder. \n"
    "      This is because the subfolder is less likely to exist if the filesystem becomes unmounted\n"
    "      and if the folder does not exist nothing bad can happen, a part from backup not being run.\n"
    "      But if the filesystem becomes unmounted AND there are files/folders there qorsad might consider \n"
    "      that to be the contents of the folder changing and reflect those changes to the server which\n"
    "      is presumably not what you want.\n"
    "      \n";

// Takes up to two requests. The first accepts no warning, which lets the daemon object to the
// filesystem; after a yes, the same request is sent again naming that warning as accepted. Reading
// words()[0] relies on exactWords being 1 in AddCommand.
Error Add(Run& r) {
  const std::string folder = r.words()[0];
  qorsadclient::AddRequest req{folder, r.option("--name"), false, api::NoWarning};
  auto first = r.daemonClient->AddBackup(req);
  // The error is held until the warning has been looked at, because a confirmed second call
  // replaces it. The check after the block therefore covers whichever request came last.
  Error err = first.err;
  if (first.warning == api::MountableFilesystemWarning) {
    r.out() << kMountWarning;
    auto yes = input::GetBoolResponse("Do you still want to add the path to backup? (yes/no)", r.in(), r.out());
    // There are two ways out here: no answer could be read, or the answer was no. Both return
    // before the second request is sent.
    if (!yes) return yes.error();
    if (!*yes) return errors::New("Aborted");
    req.IgnoreWarning = api::MountableFilesystemWarning;
    err = r.daemonClient->AddBackup(req).err;
  }
  if (err) return err;
  // Logs the folder as the user typed it, which can differ from what the daemon receives:
  // /home/u/Docs/ is logged with its slash but sent without it.
  log::Printf(" Added {}", folder);
  return Error();
}

// The text is resolved before anything is asked, so the question shows the full path even when
// only a name was typed, and RemoveBackup gets the path exactly as the daemon lists it.
Error Rem(Run& r) {
  auto m = matchPathOrPatternToBackup(*r.daemonClient, r.words()[0]);
  if (!m) return m.error();
  // A person at a terminal confirms; a script that calls rem has decided already.
  if (r.env.InputIsTerminal()) {
    auto yes = input::GetBoolResponse(
        fmt::format("Stop backing up {}? Its copy on the server is moved to Trash, where it can be restored. (yes/no)", m->Path),
        r.in(), r.out());
    if (!yes) return yes.error();
    if (!*yes) return errors::New("Cancelled");
  }
  if (Error err = r.daemonClient->RemoveBackup(m->Path)) return err;
  // The list is read again after the removal, just to choose the closing message. A failure here
  // is not returned as an error, since the removal itself has already succeeded; it gets the
  // cautious wording, as does a list that still holds other backups.
  auto left = r.daemonClient->GetBackupStatus(false);
  if (!left || !left->empty()) {
    r.out() << " The server copy of the backup is being moved to Trash.\n"
            << " run 'qorsa-cli status' to confirm it has been deleted\n";
  } else {
    log::Printf(" Backup {} has been moved to Trash on the server", m->Path);
  }
  return Error();
}

// Words that match nothing are dropped as long as at least one matches. The order typed and any
// repeats are kept, so c /b c sends /c, /b, /c.
Error ScanOrRepair(Run& r) {
  const std::vector<std::string> args = r.words();
  std::vector<std::string> paths;
  for (const std::string& a : args) {
    auto m = matchPathOrPatternToBackup(*r.daemonClient, a);
    if (m) paths.push_back(m->Path);
  }
  // An empty path list is what a plain scan sends, and that means every backup folder. Without
  // this check, a single mistyped name would turn into a scan or repair of everything.
  if (!args.empty() && paths.empty()) return errors::New("Could not match arguments to any backup");
  return r.flag("--repair") ? r.daemonClient->Repair(paths) : r.daemonClient->Scan(paths);
}

// With --backup the pause applies to one backup and has no end time, so a duration given beside it
// is not read. Without it, the first word is the duration for the whole daemon and later words are
// ignored.
Error Pause(Run& r) {
  if (std::string backup = r.option("--backup"); !backup.empty()) {
    auto m = matchPathOrPatternToBackup(*r.daemonClient, backup);
    if (!m) return m.error();
    return r.daemonClient->PauseBackup(m->Path);
  }
  const std::vector<std::string> args = r.words();
  if (args.empty()) return errors::New("You need to provide one or more additional arguments");
  // The parsed value serves only as a check, which stops text such as soon or -5m before any pause
  // request is made. PauseAll is given the original text.
  auto d = ParseSpan("pause duration", args[0], "30m, 1h or 6h30m", "to pause until resumed");
  if (!d) return d.error();
  return r.daemonClient->PauseAll(args[0]);
}

// Mirrors Pause: a named backup is matched and resumed alone, and otherwise the whole daemon is
// resumed. Words are accepted but not read.
Error Resume(Run& r) {
  if (std::string backup = r.option("--backup"); !backup.empty()) {
    auto m = matchPathOrPatternToBackup(*r.daemonClient, backup);
    if (!m) return m.error();
    return r.daemonClient->ResumeBackup(m->Path);
  }
  return r.daemonClient->ResumeAll();
}

// Unlike the other actions, this one passes --backup to the daemon as typed, without matchBackup.
// The count is checked first, so a bad -n fails before the history is requested.
Error History(Run& r) {
  const std::string nText = r.option("-n");
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(nText.data(), nText.data() + nText.size(), n);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer must be compared too: 5x would otherwise pass as 5. A number too large for int64_t is
  // caught through ec.
  if (nText.empty() || ec != std::errc() || ptr != nText.data() + nText.size()) {
    return errors::Errorf("invalid argument \"{}\" for \"-n\" flag: strconv.ParseInt: parsing \"{}\": invalid syntax",
                          nText, nText);
  }
  auto answer = r.daemonClient->BackupHistory(r.option("--backup"));
  if (!answer) return answer.error();
  std::vector<std::string> paths;
  // A protobuf map has no defined iteration order, so the paths are collected and sorted to give
  // the same output on each run.
  for (const auto& [path, _] : answer->history()) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    // Works on a copy, because trimming deletes entries. The oldest runs stand at the front: with
    // 3 runs and -n 2, DeleteSubrange(0, 1) removes the first. The size test also means n is
    // smaller than an int count by then, so the cast to int loses nothing.
    backuphistory::BackupHistory h = answer->history().at(path);
    // -n keeps the newest runs; 0 or less shows them all.
    if (n > 0 && h.histories_size() > n) h.mutable_histories()->DeleteSubrange(0, h.histories_size() - int(n));
    r.out() << formatHistory(path, h, r.daemonSettings.user().usesiunits());
  }
  return Error();
}

const char* const kAddHelp =
    "\nAdd a folder to backup:\n\n qorsa-cli add /home/username/Desktop\n\nQorsad will periodically scan added folders\n"
    "and upload any files it finds. Deleted files will\nbe deleted remotely as well. \n\nSet scan interval:\n\n"
    " qorsa-cli config scaninterval 2h \n\nThis will make qorsad scan every backup folder every\n2 hours. The default "
    "scan interval is every 1 hour.\n\nRemove a folder from backup:\n \n qorsa-cli rem /path/to/folder\n\nThis will "
    "cause qorsad to stop backing up the folder and move\nthe remote backup to Trash on the server, from where it\ncan be "
    "restored.\n\n\t";
const char* const kRemHelp =
    "\nStop backing up a folder:\n\n qorsa-cli rem /path/to/folderName\n\nor\n\n qorsa-cli rem folderName \n\nThis "
    "will cause qorsad to stop backing up the folder and move the remote backup\nto Trash on the server, from where it can be "
    "restored. When run at a terminal,\nrem asks before it removes anything.\n\n\t";
const char* const kScanHelp =
    "\nqorsad scans each backup folder every scaninterval (see qorsa-cli config get scaninterval)\nbut you can trigger "
    "scans manually by running\n\n \tqorsa-cli scan \n\nwhich will queue a scan of every backup folder\nor\n\n "
    "\tqorsa-cli scan NameOfFolder\n\nwhich would do a best effort match against the names of the \nbackup folders "
    "and scan that/those\n\t";
const char* const kPauseHelp =
    "\nPause qorsad for an amount of time:\n\n qorsa-cli pause 1h         pauses for 1 hour\n qorsa-cli pause 6h30m "
    "     pauses for 6 hours 30 min\n\nPause an individual backup indefinitely:\n\n qorsa-cli pause --backup "
    "path/to/backup\n\nResume qorsad immediately if paused:\n\n qorsa-cli resume\n";
const char* const kResumeHelp =
    "\n\tResume qorsad if paused:\n\t\n\t qorsa-cli resume\n\t\n\tResume a paused backup:\n\t\n\t qorsa-cli resume "
    "--backup path/to/backup\n\t";

}  // namespace

Command AddCommand() {
  Command c{.name = "add", .shortHelp = "Adds a folder to continuous backup", .longHelp = kAddHelp};
  c.wordsUsage = "FOLDER";
  c.options = {{"--name", "override the remote name for the folder"}};
  c.takesWords = true;
  c.exactWords = 1;
  // Offers no candidates of its own and asks for directories instead, since a folder to add is not
  // yet in the daemon's list. The rem and scan commands complete from backup names.
  c.complete = [](Run&, const std::vector<std::string>&, const std::string&) {
    return completion::Result{{}, completion::FilterDirs};
  };
  c.action = Add;
  return c;
}

Command RemCommand() {
  Command c{.name = "rem", .shortHelp = "Stop backing up a current backup folder", .longHelp = kRemHelp};
  c.wordsUsage = "BACKUP";
  c.takesWords = true;
  c.exactWords = 1;
  c.complete = completeBackupNames;
  c.action = Rem;
  return c;
}

Command ScanCommand() {
  Command c{.name = "scan", .shortHelp = "Trigger a scan of one or more backupfolders", .longHelp = kScanHelp};
  c.wordsUsage = "[BACKUP...]";
  c.flags = {{"--repair", "qorsa-cli scan --repair /path/to/backup", true}};
  c.takesWords = true;
  c.complete = completeBackupNames;
  c.action = ScanOrRepair;
  return c;
}

// No exact word count is set, because the duration is needed only when --backup is absent. Pause
// makes that check itself.
Command PauseCommand() {
  Command c{.name = "pause", .shortHelp = "Pause qorsad or an individual backup", .longHelp = kPauseHelp};
  c.wordsUsage = "[DURATION]";
  c.options = {{"--backup", "pause an individual backup indefinitely", "", false, completeBackupNames}};
  c.takesWords = true;
  c.action = Pause;
  return c;
}

Command ResumeCommand() {
  Command c{.name = "resume", .shortHelp = "Resume qorsad or an individual backup if paused", .longHelp = kResumeHelp};
  c.options = {{"--backup", "resume a backup that has been individually paused", "", false, completeBackupNames}};
  c.takesWords = true;
  c.action = Resume;
  return c;
}

Command BackupHistoryCommand() {
  Command c{.name = "backuphistory", .shortHelp = "Dump the local backupdatabase", .hidden = true};
  // The default for -n is text and goes through the same parsing in History as a typed value, so a
  // plain call shows up to 10 runs for each backup.
  c.options = {{"-b,--backup", "only return history for this backup"}, {"-n", "the number of events to get", "10"}};
  c.takesWords = true;
  c.action = History;
  return c;
}

}  // namespace qorsa::cmd
