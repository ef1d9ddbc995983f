// The backup commands against a fake daemon that keeps a list of backups and records each call.
#include "exe/qorsa-cli/cmd/backup.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"

namespace qorsa::cmd {
namespace {
namespace backup_test {

// Builds the list with the same helper that fills the fake daemon's status replies. The entries
// are copied out because the reply is a local that ends with this function.
std::vector<status::Backup> List(const std::vector<std::pair<std::string, std::string>>& backups) {
  auto r = clitest::Backups(backups);
  const auto& l = r.backups().enabled().backups();
  return {l.begin(), l.end()};
}

// The list is made to tell the two passes apart. Docs is both the name of /a/Docs and the whole
// path of a later entry, and /home/u/Docs has a name that differs from its last component, so a
// match on the wrong field gives a visibly wrong path.
TEST(BackupMatchTest, EqualPathOrBareName) {
  const auto backups = List({{"/a/Docs", "Docs"}, {"/home/u/Docs", "Docs (2)"}, {"/home/u/Photos", "Photos"},
                             {"Docs", "odd"}, {"/m/Media", "x/y"}});
  struct {
    const char* typed;
    const char* path;  // "" for no match
  } cases[] = {
      {"/home/u/Docs", "/home/u/Docs"},
      {"/home/u/Docs/", "/home/u/Docs"},
      {"/home/u/Docs//", ""},  // one trailing slash only
      {"Docs", "Docs"},        // a path equal to the text wins over a name
      {"Docs (2)", "/home/u/Docs"},
      {"Photos", "/home/u/Photos"},
      {"Photos/", "/home/u/Photos"},
      // A path that ends in a backup's name is not that backup.
      {"/x/Photos", ""},
      {"./Photos", ""},
      {"/home/u/Photos/sub", ""},
      {"x/y", ""},  // a name holding "/" reads as a path
      {"photos", ""},
      {"", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    auto m = matchBackup(backups, c.typed);
    if (*c.path == '\0') {
      // The streamed m->Path is evaluated only when the assertion fails, which is just the case
      // where m holds a value.
      ASSERT_FALSE(m.has_value()) << c.typed << " matched " << m->Path;
      EXPECT_EQ(m.error().Message(), std::string("Could not match [") + c.typed + "] to any backup");
    } else {
      ASSERT_TRUE(m.has_value()) << c.typed;
      EXPECT_EQ(m->Path, c.path) << c.typed;
    }
  }
  // Both entries have the same name, so the bare name must give the first in list order. The
  // Remote check covers how the device id and the name are joined.
  auto first = matchBackup(List({{"/b/Same", "Same"}, {"/c/Same", "Same"}}), "Same");
  EXPECT_EQ(first->Path, "/b/Same");
  EXPECT_EQ(first->Remote, "/backup/dev1/Same");
}

// The zone is fixed to UTC because formatHistory prints local time; otherwise the expected text
// would depend on the machine. The first run has no upload and the second no total, which covers
// the zeros printed for unset messages.
TEST(BackupMatchTest, HistoryNewestFirst) {
  setenv("TZ", "UTC0", 1);
  tzset();
  backuphistory::BackupHistory h;
  auto* r1 = h.add_histories();
  r1->set_started(1709647629);  // 2024-03-05 14:07:09
  // 3723 is 3600 + 120 + 3, expected as 1h2m3s.
  r1->set_ended(1709647629 + 3723);
  r1->mutable_total()->set_files(3);
  // 1536 bytes tells the units apart: with si true it must print as 1.54KB, counted in thousands,
  // where units of 1024 would give 1.5.
  r1->mutable_total()->set_bytes(1536);
  auto* r2 = h.add_histories();
  r2->set_started(1709650000);
  r2->set_ended(1709650045);
  r2->mutable_upload()->mutable_started()->set_files(2);
  r2->mutable_upload()->mutable_started()->set_bytes(2000);
  r2->mutable_upload()->mutable_completed()->set_files(1);
  r2->mutable_upload()->mutable_completed()->set_bytes(1000);
  EXPECT_EQ(formatHistory("/home/u/Docs", h, true),
            "Backup history for: /home/u/Docs\n"
            " Started: 2024-03-05 14:46:40 Duration: 45s Total:0 (0bytes) ChangesFound: 2 (2.00KB) Uploaded: 1 (1.00KB)\n"
            " Started: 2024-03-05 14:07:09 Duration: 1h2m3s Total:3 (1.54KB) ChangesFound: 0 (0bytes) Uploaded: 0 (0bytes)\n");
  // A history without runs still prints its heading.
  EXPECT_EQ(formatHistory("/e", {}, false), "Backup history for: /e\n");
}

// Answers like the daemon: a sorted-or-not list of backups that RemoveBackup shrinks, and every
// request kept.
struct BackupDaemon {
  // Guards backups and log, because gRPC handlers can run on another thread than the test. Tests
  // fill backups directly, before the first command runs.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> backups;
  std::vector<std::string> log;  // "Call arg,arg"
  api::AddBackupWarning warning = api::NoWarning;
  // Must stay the last member. Script() captures this, and members are built in declaration order,
  // so the mutex, lists and warning exist before the daemon can call a handler; destruction runs
  // in reverse and ends the daemon first.
  fakedaemon::FakeDaemon d{Script()};

  // Takes the lock itself, and the mutex is not recursive, so a handler must call it before
  // locking mu on its own.
  void Note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  // An empty list gives an empty string, which is why a scan of everything is recorded as "Scan "
  // with a trailing space.
  static std::string Join(const google::protobuf::RepeatedPtrField<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }

  fakedaemon::Script Script() {
    fakedaemon::Script s = clitest::Greeting();
    s.BackupStatus = [this](const api::BackupStatusRequest& req, api::BackupStatusResponse* resp) {
      std::lock_guard lock(mu);
      // Fails the call if a command asks for the verbose list. Status requests are not noted in
      // the log, so the expected logs below hold only the calls that act on something.
      if (req.verbose()) return grpc::Status(grpc::StatusCode::UNKNOWN, "verbose not expected");
      *resp = clitest::Backups(backups);
      return grpc::Status::OK;
    };
    // The note holds path, name override and accepted warning, and adds ",confirm" only if that
    // field is set. The expected strings lack it, so they also check that add leaves the field
    // false.
    s.AddBackup = [this](const api::AddBackupRequest& req, api::AddBackupResponse* resp) {
      Note("AddBackup " + req.path() + "," + req.override() + "," + std::to_string(req.ignore_warning()) +
           (req.confirmexistingfilesystemid() ? ",confirm" : ""));
      // Warns until the request accepts this very warning. With MountableFilesystemWarning, the
      // first request carries 0 and is warned, and the second carries 1 and passes. With the
      // default NoWarning the two are equal from the start, so no warning is set.
      if (req.ignore_warning() != warning) resp->set_warning(warning);
      return grpc::Status::OK;
    };
    s.RemoveBackup = [this](const api::RemoveBackupRequest& req, api::RemoveBackupResponse*) {
      // Noted before the lock below is taken, since Note locks the same mutex and the reverse
      // order would deadlock. It also means that an attempt to remove an unknown path is recorded.
      Note("RemoveBackup " + req.path());
      std::lock_guard lock(mu);
      // Compares whole paths, so a command that sent the typed name in place of the matched path
      // would get an error here.
      auto it = std::find_if(backups.begin(), backups.end(), [&](const auto& b) { return b.first == req.path(); });
      if (it == backups.end()) return grpc::Status(grpc::StatusCode::UNKNOWN, "no such backup: " + req.path());
      backups.erase(it);
      return grpc::Status::OK;
    };
    s.Scan = [this](const api::ScanRequest& req, api::ScanResponse*) {
      Note("Scan " + Join(req.paths()));
      return grpc::Status::OK;
    };
    s.Repair = [this](const api::RepairRequest& req, api::RepairResponse*) {
      Note("Repair " + Join(req.paths()));
      return grpc::Status::OK;
    };
    s.PauseAll = [this](const api::PauseAllRequest& req, api::PauseAllResponse*) {
      Note("PauseAll " + std::to_string(req.durationseconds()));
      return grpc::Status::OK;
    };
    s.ResumeAll = [this](const api::ResumeAllRequest&, api::ResumeAllResponse*) {
      Note("ResumeAll");
      return grpc::Status::OK;
    };
    s.PauseBackup = [this](const api::PauseBackupRequest& req, api::PauseBackupResponse*) {
      Note("PauseBackup " + req.path());
      return grpc::Status::OK;
    };
    s.ResumeBackup = [this](const api::ResumeBackupRequest& req, api::ResumeBackupResponse*) {
      Note("ResumeBackup " + req.path());
      return grpc::Status::OK;
    };
    return s;
  }

  // Returns a copy made under the lock, so a test can compare it while the daemon is still
  // running.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
};

// Each part uses its own BackupDaemon, so each log starts empty. The first shows the difference
// between the two texts: the daemon gets the path without its slash, while the message keeps what
// was typed.
TEST(BackupCommandTest, AddSendsTheAbsolutePathAndAsksAboutMountableFilesystems) {
  BackupDaemon bd;
  clitest::Outcome o = clitest::Run(bd.d, {"add", "/home/u/Docs/", "--name", "Work"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, " Added /home/u/Docs/\n");
  EXPECT_EQ(bd.Log(), std::vector<std::string>{"AddBackup /home/u/Docs,Work,0"});

  // A relative path is sent made absolute, and the log says so.
  const std::string cwd = std::filesystem::current_path().string();
  BackupDaemon rel;
  o = clitest::Run(rel.d, {"add", "sub/./dir"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "Interpreting [sub/./dir] as [" + cwd + "/sub/dir]\n Added sub/./dir\n");
  EXPECT_EQ(rel.Log(), std::vector<std::string>{"AddBackup " + cwd + "/sub/dir,,0"});

  BackupDaemon yes;
  yes.warning = api::MountableFilesystemWarning;
  // The answer maybe is neither yes nor no and must lead to another read, so the yes on the next
  // line is the one that counts.
  o = clitest::Run(yes.d, {"add", "/mnt/nfs"}, "maybe\nyes\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\nWarning: The path you are attempting to add is located on a possibly remote mounted"),
            std::string::npos);
  EXPECT_NE(o.out.find("Do you still want to add the path to backup? (yes/no): "), std::string::npos);
  EXPECT_EQ(yes.Log(), (std::vector<std::string>{"AddBackup /mnt/nfs,,0", "AddBackup /mnt/nfs,,1"}));
  EXPECT_EQ(o.err, " Added /mnt/nfs\n");

  BackupDaemon no;
  no.warning = api::MountableFilesystemWarning;
  // After a no, the log must hold the first request alone, without a second one that accepts the
  // warning.
  o = clitest::Run(no.d, {"add", "/mnt/nfs"}, "no\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "ERROR  Aborted\n");
  EXPECT_EQ(no.Log(), std::vector<std::string>{"AddBackup /mnt/nfs,,0"});
}

// The root spellings are refused after the daemon has been greeted but before an AddBackup
// request, while a wrong word count is refused before any contact.
TEST(BackupCommandTest, AddRefusesTheRootAndWrongArgumentCounts) {
  BackupDaemon bd;
  for (const char* root : {"/", "", "//"}) {
    clitest::Outcome o = clitest::Run(bd.d, {"add", root});
    EXPECT_EQ(o.code, 1) << root;
    EXPECT_EQ(o.err, "ERROR  You cannot add '/' to backup\n") << root;
  }
  clitest::Outcome none = clitest::Run(bd.d, {"add"});
  EXPECT_EQ(none.code, 1);
  // rfind with position 0 looks only at the start of the text, so this is a prefix test and
  // whatever follows the error line is left open.
  EXPECT_EQ(none.err.rfind("Error: accepts 1 arg(s), received 0\n", 0), 0u) << none.err;
  clitest::Outcome two = clitest::Run(bd.d, {"rem", "a", "b"});
  EXPECT_EQ(two.err.rfind("Error: accepts 1 arg(s), received 2\n", 0), 0u) << two.err;
  EXPECT_TRUE(bd.Log().empty());
  // Calls() includes the greeting, which Log() does not record. Five commands ran, and only the
  // three with a root argument should have said Hello.
  const std::vector<std::string> calls = bd.d.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Hello"), 3);  // the counts fail before it
}

// The two removals cover both closing messages. Removing Photos leaves Docs in the list, so the
// first says the copy is being moved; removing Docs empties the list, so the second says it has
// been moved. No question appears in the output, as input is not a terminal here.
TEST(BackupCommandTest, RemoveMatchesOnlyTheNamedBackup) {
  BackupDaemon bd;
  bd.backups = {{"/home/u/Photos", "Photos"}, {"/home/u/Docs", "Docs"}};
  // Another folder called Photos is not the backup of /home/u/Photos.
  clitest::Outcome o = clitest::Run(bd.d, {"rem", "/x/Photos"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "ERROR  Could not match [/x/Photos] to any backup\n");
  EXPECT_TRUE(bd.Log().empty());

  o = clitest::Run(bd.d, {"rem", "Photos"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(bd.Log(), std::vector<std::string>{"RemoveBackup /home/u/Photos"});
  EXPECT_EQ(o.out, " The server copy of the backup is being moved to Trash.\n run 'qorsa-cli status' to confirm it has been deleted\n");

  o = clitest::Run(bd.d, {"rem", "/home/u/Docs/"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, " Backup /home/u/Docs has been moved to Trash on the server\n");
}

TEST(BackupCommandTest, RemoveAsksAtATerminalAndTheHelpSaysWhatHappens) {
  // Replaces the terminal check in the environment, so that rem asks its question although the
  // answers come from a string.
  auto atTerminal = [](Environment& env) { env.inputIsTerminal = [] { return true; }; };
  BackupDaemon no;
  no.backups = {{"/home/u/Photos", "Photos"}};
  clitest::Outcome o = clitest::Run(no.d, {"rem", "Photos"}, "n\n", atTerminal);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("Stop backing up /home/u/Photos? Its copy on the server is moved to Trash, where it can be restored."),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.err, "ERROR  Cancelled\n");
  // The question comes before the request, so after a no the daemon must not have seen a
  // RemoveBackup at all.
  EXPECT_TRUE(no.Log().empty());

  BackupDaemon yes;
  yes.backups = {{"/home/u/Photos", "Photos"}};
  o = clitest::Run(yes.d, {"rem", "Photos"}, "y\n", atTerminal);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(yes.Log(), std::vector<std::string>{"RemoveBackup /home/u/Photos"});

  for (const char* cmd : {"rem", "add"}) {
    // The help texts are checked with the behaviour: they must say that the server copy goes to
    // Trash, and must not claim that it stays.
    clitest::Outcome help = clitest::Run(yes.d, {cmd, "--help"});
    EXPECT_EQ(help.out.find("NOT remove"), std::string::npos) << cmd;
    EXPECT_NE(help.out.find("Trash on the server, from where it"), std::string::npos) << cmd << help.out;
  }
}

// The rows separate three cases that are easily mixed up: no words sends an empty list, some
// unmatched words are dropped in silence, and words that all fail to match give an error and no
// call. One row repeats c to show that duplicates are sent on.
TEST(BackupCommandTest, ScanAndRepair) {
  BackupDaemon bd;
  bd.backups = {{"/b", "b"}, {"/c", "c"}};
  struct {
    std::vector<std::string> args;
    int code;
    const char* call;  // "" for none
    const char* err;
  } cases[] = {
      {{"scan"}, 0, "Scan ", ""},
      {{"scan", "a", "b"}, 0, "Scan /b", ""},
      {{"scan", "c", "/b", "c"}, 0, "Scan /c,/b,/c", ""},
      {{"scan", "a"}, 1, "", "ERROR  Could not match arguments to any backup\n"},
      {{"scan", "--repair", "/c"}, 0, "Repair /c", ""},
      {{"scan", "--repair"}, 0, "Repair ", ""},
  };
  for (const auto& c : cases) {
    // A new daemon for each row keeps the log to that row's call, so the comparison can be exact.
    BackupDaemon fresh;
    fresh.backups = bd.backups;
    clitest::Outcome o = clitest::Run(fresh.d, c.args);
    EXPECT_EQ(o.code, c.code) << c.args.size() << o.err;
    EXPECT_EQ(o.err, c.err);
    auto log = fresh.Log();
    if (*c.call == '\0') {
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_EQ(log, std::vector<std::string>{c.call});
    }
  }
}

// The durations show what reaches the daemon: 90m becomes 5400 seconds, 1.5s is cut to 1, and 0 is
// sent as it is. The row with Docs and 1h expects PauseBackup alone, so the duration beside
// --backup has no effect.
TEST(BackupCommandTest, PauseAndResume) {
  struct {
    std::vector<std::string> args;
    const char* call;
    const char* err;
  } cases[] = {
      {{"pause", "90m"}, "PauseAll 5400", ""},
      {{"pause", "1.5s", "ignored"}, "PauseAll 1", ""},
      {{"pause", "0"}, "PauseAll 0", ""},
      {{"pause", "soon"}, "", "ERROR  invalid pause duration \"soon\": give a time span in hours, minutes and seconds such as 30m, 1h or 6h30m, or 0 to pause until resumed\n"},
      {{"pause", "-5m"}, "", "ERROR  invalid pause duration \"-5m\": give a time span in hours, minutes and seconds such as 30m, 1h or 6h30m, or 0 to pause until resumed\n"},
      {{"pause"}, "", "ERROR  You need to provide one or more additional arguments\n"},
      {{"pause", "--backup", "Docs", "1h"}, "PauseBackup /home/u/Docs", ""},
      {{"pause", "--backup", "/nope"}, "", "ERROR  Could not match [/nope] to any backup\n"},
      {{"resume"}, "ResumeAll", ""},
      {{"resume", "--backup", "/home/u/Docs/"}, "ResumeBackup /home/u/Docs", ""},
      {{"resume", "--backup", "/x/Docs"}, "", "ERROR  Could not match [/x/Docs] to any backup\n"},
  };
  for (const auto& c : cases) {
    BackupDaemon bd;
    bd.backups = {{"/home/u/Docs", "Docs"}};
    clitest::Outcome o = clitest::Run(bd.d, c.args);
    // The exit code is derived from the row: an expected error text means 1, otherwise 0. The
    // label picks the second word, or the first when there is only one, since 1 % 1 is 0.
    EXPECT_EQ(o.code, *c.err == '\0' ? 0 : 1) << c.args[1 % c.args.size()];
    EXPECT_EQ(o.err, c.err);
    auto log = bd.Log();
    EXPECT_EQ(log, *c.call == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

TEST(BackupCommandTest, BackupHistory) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // Declared before the daemon because the handler writes to it by reference; it must outlive the
  // daemon that can call the handler.
  std::string asked;
  fakedaemon::Script s = clitest::Greeting();
  s.BackupHistory = [&asked](const api::BackupHistoryRequest& req, api::BackupHistoryResponse* resp) {
    asked = req.backup();
    // Entries are added with /home/u/Docs first and /a second, yet /a is expected first in the
    // output, which checks the sorting. /a has no runs and prints a heading only.
    auto& h = (*resp->mutable_history())["/home/u/Docs"];
    for (int i = 1; i <= 3; ++i) {
      auto* r = h.add_histories();
      // The base time is 12:00:00 UTC, so run i starts i minutes later and lasts i seconds. The
      // third run is thus 12:03:00 with a duration of 3s, and each expected line can be traced to
      // its run.
      r->set_started(1709640000 + i * 60);
      r->set_ended(1709640000 + i * 60 + i);
      r->mutable_total()->set_files(i);
    }
    (*resp->mutable_history())["/a"];
    return grpc::Status::OK;
  };
  fakedaemon::FakeDaemon d(s);
  clitest::Outcome o = clitest::Run(d, {"backuphistory", "-b", "Docs"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(asked, "Docs");
  const std::string r3 = " Started: 2024-03-05 12:03:00 Duration: 3s Total:3 (0bytes) ChangesFound: 0 (0bytes) Uploaded: 0 (0bytes)\n";
  const std::string r2 = " Started: 2024-03-05 12:02:00 Duration: 2s Total:2 (0bytes) ChangesFound: 0 (0bytes) Uploaded: 0 (0bytes)\n";
  const std::string r1 = " Started: 2024-03-05 12:01:00 Duration: 1s Total:1 (0bytes) ChangesFound: 0 (0bytes) Uploaded: 0 (0bytes)\n";
  EXPECT_EQ(o.out, "Backup history for: /a\nBackup history for: /home/u/Docs\n" + r3 + r2 + r1);

  // With three runs and -n 2, the oldest is dropped and the other two stay newest first. The limit
  // applies to each backup, so /a keeps its heading.
  clitest::Outcome two = clitest::Run(d, {"backuphistory", "-n", "2"});
  EXPECT_EQ(two.code, 0) << two.err;
  EXPECT_EQ(asked, "");
  EXPECT_EQ(two.out, "Backup history for: /a\nBackup history for: /home/u/Docs\n" + r3 + r2);

  clitest::Outcome bad = clitest::Run(d, {"backuphistory", "-n", "x"});
  EXPECT_EQ(bad.code, 1);

  // A failure from the daemon must reach the user with the daemon's own message and exit code 1,
  // and not look like an empty history.
  fakedaemon::Script failing = clitest::Greeting();
  failing.BackupHistory = [](const api::BackupHistoryRequest&, api::BackupHistoryResponse*) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "history is gone");
  };
  fakedaemon::FakeDaemon f(failing);
  clitest::Outcome gone = clitest::Run(f, {"backuphistory"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "ERROR  history is gone\n");
}

}  // namespace backup_test
}  // namespace
}  // namespace qorsa::cmd
