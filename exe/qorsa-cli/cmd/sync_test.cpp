// The sync commands and the sync log against a fake daemon that keeps what it is sent: the set-up
// dialogue with scripted answers, the selective list, the reporting words, reset, trigger, move,
// and the stat and importsettings commands.
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"
#include "pkg/concurrent/clock.h"

namespace qorsa::cmd {
namespace {
namespace sync_test {

// An empty part is found in any text, so an empty expected error in the case tables below checks
// nothing.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Settings for the greeting. The commands read the enabled switch and the error text from there
// instead of asking for them separately.
settings::Settings SyncSettings(bool enabled, const std::string& error = "") {
  settings::Settings s;
  s.mutable_sync()->set_enabled(enabled);
  s.mutable_sync()->set_error(error);
  return s;
}

// Scripted daemon that records what the sync calls send. Tests fill in the fields before a run and
// read them after it, holding mu because the handlers use it too. d is declared last on purpose:
// its handlers point into this object, so the other members must exist before it starts and
// outlive it on destruction.
struct SyncDaemon {
  std::mutex mu;
  std::vector<std::string> local, remote;  // top-level names
  std::vector<std::string> selective;
  std::vector<std::string> setupIgnored;
  std::string setupRoot, movedTo;
  int setups = 0, resets = 0, selectiveSets = 0;
  // Empty until the call arrives, which tells "never sent" from a value that was sent; the same
  // goes for force.
  std::optional<settings::DebugUploadFlags> flags;
  std::optional<bool> force;
  grpc::Status setupAnswer = grpc::Status::OK;
  fakedaemon::FakeDaemon d;

  // Script may use the other members here, since they are declared before d and so are already
  // constructed.
  explicit SyncDaemon(const settings::Settings& s = SyncSettings(true)) : d(Script(s)) {}

  // Starts from the greeting and adds the sync handlers. They capture this, so the object has to
  // stay where it was built.
  fakedaemon::Script Script(const settings::Settings& settings) {
    fakedaemon::Script s = clitest::Greeting(settings);
    s.SyncSelectiveMetadata = [this](const api::SyncSelectiveMetadataRequest&,
                                     std::vector<api::SyncSelectiveMetadataResponse>* out) {
      std::lock_guard lock(mu);
      // Each name becomes a response of its own, local ones first, with the side told by which
      // field is set.
      for (const auto& n : local) out->emplace_back().mutable_local()->set_name(n);
      for (const auto& n : remote) out->emplace_back().mutable_remote()->set_name(n);
      return grpc::Status::OK;
    };
    s.SyncSetup = [this](const api::SetupSyncRequest& req, api::SetupSyncResponse*) {
      std::lock_guard lock(mu);
      // Counted and recorded before the scripted answer is given, so a refused set-up shows in
      // setups as well.
      ++setups;
      setupRoot = req.root();
      setupIgnored.assign(req.selectivelyignoredpaths().begin(), req.selectivelyignoredpaths().end());
      return setupAnswer;
    };
    s.SetSyncDebugUploadFlags = [this](const api::SetSyncDebugUploadFlagsRequest& req,
                                       api::SetSyncDebugUploadFlagsResponse*) {
      std::lock_guard lock(mu);
      flags = req.flags();
      return grpc::Status::OK;
    };
    s.GetSyncSelective = [this](const api::GetSyncSelectiveRequest&, api::GetSyncSelectiveResponse* resp) {
      std::lock_guard lock(mu);
      for (const auto& e : selective) resp->add_selective(e);
      return grpc::Status::OK;
    };
    s.SetSyncSelective = [this](const api::SetSyncSelectiveRequest& req, api::SetSyncSelectiveResponse*) {
      std::lock_guard lock(mu);
      ++selectiveSets;
      // Overwrites the list as a whole, so a later read gives what the last write sent and a
      // sequence of runs can build on it.
      selective.assign(req.selective().begin(), req.selective().end());
      return grpc::Status::OK;
    };
    s.SyncReset = [this](const api::ResetSyncRequest&, api::ResetSyncResponse*) {
      std::lock_guard lock(mu);
      ++resets;
      return grpc::Status::OK;
    };
    s.SyncMove = [this](const api::MoveSyncRequest& req, api::MoveSyncResponse*) {
      std::lock_guard lock(mu);
      movedTo = req.newroot();
      return grpc::Status::OK;
    };
    s.SyncStart = [this](const api::StartSyncRequest& req, api::StartSyncResponse*) {
      std::lock_guard lock(mu);
      force = req.force();
      return grpc::Status::OK;
    };
    // This call and the next keep nothing; tests see them through SyncCalls.
    s.SyncStop = [](const api::StopSyncRequest&, api::StopSyncResponse*) { return grpc::Status::OK; };
    s.UploadLogs = [](const api::UploadLogsRequest&, api::UploadLogsResponse*) { return grpc::Status::OK; };
    return s;
  }

  // The calls of the sync service that reached the daemon, in order.
  std::vector<std::string> SyncCalls() const {
    // The greeting is dropped, as it precedes the commands' own calls and would only pad each
    // expected list.
    std::vector<std::string> out;
    for (const std::string& c : d.Calls()) {
      if (c != "Hello") out.push_back(c);
    }
    return out;
  }
};

// The commands run inside the test process, so relative paths resolve against this same folder.
std::string Cwd() { return std::filesystem::current_path().string(); }

// Runs the whole dialogue once per case with a fresh daemon, then checks what was sent as well as
// what was printed. The temporary folder gives an absolute root that needs no cleaning, so the
// question about the interpreted root appears only in the cases with a relative one.
TEST(SyncSetup, TheDialogueAsksChecksAndSetsUpWithTheChosenFolders) {
  clitest::TempDir dir;
  const std::string root = dir.path.string();
  // answers holds one line per question, in the order the dialogue asks them. root and ignored
  // matter only when setups is above zero, and an empty flags means that no reporting mode was
  // sent.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string answers;
    std::vector<std::string> local, remote;
    int code;
    int setups;
    std::string root;  // sent to SyncSetup
    std::vector<std::string> ignored;
    std::optional<settings::DebugUploadFlags> flags;
    std::vector<std::string> outHas, outLacks, errHas;
  };
  // In the case with chosen folders the blank line accepts the set-up, "off" is the mode and "y"
  // starts the selection. Photos is taken, photos is refused for its case, Docs and Photos follow
  // and the blank line ends the loop, which gives Photos, Docs, Photos. In the mode case the short
  // question is expected twice in a row, because Full and banana are both refused and scripted
  // answers are not echoed between the prompts.
  const std::vector<Case> cases = {
      {"empty answers take the defaults; no folders, no selective question",
       {"sync", "setup", "--root", root}, "\n\n", {}, {}, 0, 1, root, {}, settings::Full,
       {"Continue sync setup? [yes]", "Choose error reporting mode[full]", "  stackonly     send only the stacktrace",
        "\nSync is now setup!\n", "  qorsa-cli sync log --watch\n"},
       {"Do you want to setup selective sync?", "Interpreting input root"},
       {"selectively chosen folders => "}},
      {"a capitalised mode word is asked again", {"sync", "setup", "--root", root}, "\nFull\nbanana\nstackonly\n", {}, {},
       0, 1, root, {}, settings::StackOnly, {"Choose one of (full/stackonly/off): Choose one of (full/stackonly/off)"}, {}, {}},
      {"declining the set-up does nothing", {"sync", "setup", "--root", root}, "no\n", {}, {}, 0, 0, "", {},
       std::nullopt, {}, {"Choose error reporting mode", "Sync is now setup!"}, {}},
      {"chosen folders are ignored, a name typed twice twice, a wrong one refused",
       {"sync", "setup", "--root", root}, "\noff\ny\nPhotos\nphotos\nDocs\nPhotos\n\n", {"Photos", "Docs"},
       {"Photos", "Music", "Work"}, 0, 1, root, {"Photos", "Docs", "Photos"}, settings::Off,
       {"The existing sync folder on qorsa.example contains 3 folders\n",
        "The existing sync folder locally contains 2 folders\n", "\nDocs\nMusic\nPhotos\nWork\n",
        "Please enter the names of the folders you want to ignore.\n",
        "That is not a top-level folder in sync. Enter a blank string if you are done.\n", "Sync is now setup!"},
       {}, {"selectively chosen folders => \n\t Photos\n\t Docs\n\t Photos\n"}},
      {"declining selective sync goes on with nothing ignored", {"sync", "setup", "--root", root}, "\n\nn\n", {},
       {"Photos"}, 0, 1, root, {}, settings::Full, {"Sync is now setup!"}, {"locally contains"},
       {}},
      {"a relative root is asked about; no stops without an error", {"sync", "setup", "--root", "."}, "\n\nn\n", {}, {},
       0, 0, "", {}, std::nullopt,
       {" Interpreting input root [.] as [" + Cwd() + "]. continue sync-setup(y/n)",
        "perhaps try inputting the full absolute path?\n"},
       {"Sync is now setup!"}, {}},
      {"a relative root taken is sent absolute", {"sync", "setup", "--root", "sub/dir/"}, "\n\ny\n", {}, {}, 0, 1,
       Cwd() + "/sub/dir", {}, settings::Full, {"Sync is now setup!"}, {}, {}},
      {"the default switch asks nothing", {"sync", "setup", "--root", root, "--default-everything"}, "", {"Photos"}, {},
       0, 1, root, {}, std::nullopt, {}, {"Continue", "Sync is now setup!"}, {}},
      {"without a root", {"sync", "setup"}, "", {}, {}, 1, 0, "", {}, std::nullopt, {}, {},
       {"ERROR  You need to provide the path to the sync folder using --root"}},
      {"input ending mid-dialogue is an error", {"sync", "setup", "--root", root}, "\n", {}, {}, 1, 0, "", {},
       std::nullopt, {}, {"Sync is now setup!"}, {"ERROR  "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncDaemon sd;
    sd.local = c.local;
    sd.remote = c.remote;
    auto o = clitest::Run(sd.d, c.args, c.answers);
    // Both streams are attached, since a wrong code is usually explained by one of them.
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
    // Taken after the run, because the handlers need the same mutex while the command is working.
    std::lock_guard lock(sd.mu);
    EXPECT_EQ(sd.setups, c.setups);
    // A case without a set-up has nothing to compare; the recorded root would merely be empty.
    if (c.setups > 0) {
      EXPECT_EQ(sd.setupRoot, c.root);
      EXPECT_EQ(sd.setupIgnored, c.ignored);
    }
    // Checked in every case: a declined dialogue, failing input and the default switch must all
    // leave it unset.
    EXPECT_EQ(sd.flags, c.flags);
    for (const auto& s : c.outHas) EXPECT_TRUE(Has(o.out, s)) << s << "\n--- out:\n" << o.out;
    for (const auto& s : c.outLacks) EXPECT_FALSE(Has(o.out, s)) << s << "\n--- out:\n" << o.out;
    for (const auto& s : c.errHas) EXPECT_TRUE(Has(o.err, s)) << s << "\n--- err:\n" << o.err;
  }
}

// Two blank lines are enough here: the root needs no question and the fake has no folders, so the
// selection asks nothing.
TEST(SyncSetup, APermissionErrorPrintsTheHelpAndSkipsTheReportingMode) {
  clitest::TempDir dir;
  SyncDaemon sd;
  // "permission-error" inside the message is what Setup looks for; the rest stands in for a reason
  // given by the system.
  sd.setupAnswer = grpc::Status(grpc::StatusCode::INTERNAL, "sync-location-permission-error-test: open: permission denied");
  auto o = clitest::Run(sd.d, {"sync", "setup", "--root", dir.path.string()}, "\n\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.out, "  permissions are not setup correctly for " + dir.path.string() + "\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "  please resolve the error(s) above and try again\n")) << o.out;
  EXPECT_FALSE(Has(o.out, "Sync is now setup!"));
  EXPECT_TRUE(Has(o.err, "ERROR  sync-location-permission-error-test: open: permission denied")) << o.err;
  std::lock_guard lock(sd.mu);
  // The mode was answered in the dialogue but is sent after SetupSync, so the refusal must keep it
  // from the daemon.
  EXPECT_FALSE(sd.flags.has_value());

  // Another failure prints no permission help.
  SyncDaemon other;
  // Lacks the marker text, so the error has to arrive alone, without the advice.
  other.setupAnswer = grpc::Status(grpc::StatusCode::INTERNAL, "root is inside a backup");
  o = clitest::Run(other.d, {"sync", "setup", "--root", dir.path.string()}, "\n\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(Has(o.out, "permissions are not setup correctly")) << o.out;
  EXPECT_TRUE(Has(o.err, "ERROR  root is inside a backup")) << o.err;
}

// Checks that the text about remote folders uses the domain from the environment, and that
// DomainOf derives such a domain from a web address.
TEST(SyncSetup, TheWebDomainComesFromTheSettings) {
  clitest::TempDir dir;
  SyncDaemon sd;
  sd.remote = {"Photos"};
  // The third answer declines the selection, which is late enough, since the line with the domain
  // is printed before that question. The callback changes the environment for this run.
  auto o = clitest::Run(sd.d, {"sync", "setup", "--root", dir.path.string()}, "\n\nn\n",
                        [](Environment& env) { env.sites.domain = "files.other.example"; });
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Has(o.out, "The existing sync folder on files.other.example contains 1 folders\n")) << o.out;

  struct Case {
    std::string url, domain;
  } cases[] = {{"https://www.qorsa.example", "qorsa.example"},
               {"https://cloud.example:8443/login?x=1", "cloud.example"},
               {"http://user@www.a.example/", "a.example"},
               {"a.example", "a.example"}};
  for (const auto& c : cases) EXPECT_EQ(DomainOf(c.url), c.domain) << c.url;
}

// Each case starts from a stored list and compares the list afterwards, so order, duplicates and
// the spelling of untouched entries are covered too.
TEST(SyncSelective, AddRemAndListKeepTheDaemonsList) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> before, after;
    int code;
    std::string out, err;
  };
  // Adding "/Photos/" to Docs stores the trimmed "Photos" at the end, while a "/Photos/" that is
  // already stored blocks the same name. Removal works on the trimmed form as well, so the error
  // for "x/" speaks of x.
  const std::vector<Case> cases = {
      {"slashes are trimmed before adding", {"sync", "selective", "add", "/Photos/"}, {"Docs"}, {"Docs", "Photos"}, 0, "", ""},
      {"a stored entry with slashes counts as the name", {"sync", "selective", "add", "Photos"}, {"/Photos/"},
       {"/Photos/"}, 1, "", "ERROR  Photos is already ignored"},
      {"names compare with case", {"sync", "selective", "add", "photos"}, {}, {}, 1, "",
       "ERROR  photos is not a top-level folder in sync"},
      {"only the first match goes, the order stays", {"sync", "selective", "rem", "/Docs"}, {"A", "Docs", "B", "/Docs/"},
       {"A", "B", "/Docs/"}, 0, "", ""},
      {"an unlisted name", {"sync", "selective", "rem", "x/"}, {"A"}, {"A"}, 1, "", "ERROR  cannot find x"},
      {"list shows the entries as stored", {"sync", "selective", "list"}, {"/B/", "A"}, {"/B/", "A"}, 0, "/B/\nA\n", ""},
      {"an empty list prints nothing", {"sync", "selective", "list"}, {}, {}, 0, "", ""},
      {"add takes one folder", {"sync", "selective", "add"}, {"A"}, {"A"}, 1, "", "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncDaemon sd;
    // Together the two sides offer A, B, Docs and Photos. Photos exists only remotely, so adding
    // it shows that both sides count.
    sd.local = {"Docs", "A"};
    sd.remote = {"Photos", "B"};
    sd.selective = c.before;
    auto o = clitest::Run(sd.d, c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    // An exact comparison: add and rem must print nothing when they succeed.
    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(Has(o.err, c.err)) << o.err;
    std::lock_guard lock(sd.mu);
    EXPECT_EQ(sd.selective, c.after);
    // The list alone could not show this, because writing the same entries back would leave it
    // looking untouched.
    if (c.code != 0) {
      EXPECT_EQ(sd.selectiveSets, 0) << "a refusal changes nothing";
    }
  }
}

// Three runs share one daemon, each starting from the list the one before left: a new choice, an
// empty choice and a refusal.
TEST(SyncSelective, SetReplacesTheListAndNeedsSyncEnabled) {
  SyncDaemon sd;
  sd.local = {"Docs"};
  sd.remote = {"Photos"};
  sd.selective = {"Old"};
  // Agrees, names Docs and ends with a blank line. Old is not among the folders and has to vanish,
  // since set does not merge.
  auto o = clitest::Run(sd.d, {"sync", "selective", "set"}, "y\nDocs\n\n");
  EXPECT_EQ(o.code, 0) << o.err;
  {
    // Held in a block of its own so that it is released before the next run; otherwise the
    // handlers would wait for it and the run could not finish.
    std::lock_guard lock(sd.mu);
    EXPECT_EQ(sd.selective, std::vector<std::string>{"Docs"});
  }
  // Choosing nothing clears the list.
  o = clitest::Run(sd.d, {"sync", "selective", "set"}, "y\n\n");
  EXPECT_EQ(o.code, 0) << o.err;
  {
    std::lock_guard lock(sd.mu);
    EXPECT_TRUE(sd.selective.empty());
    // Puts an entry back, as the run before has emptied the list and a declined run could not be
    // seen to preserve anything.
    sd.selective = {"Keep"};
  }
  // Declining is an error here, and the list stays.
  o = clitest::Run(sd.d, {"sync", "selective", "set"}, "n\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.err, "ERROR  nothing selected")) << o.err;
  {
    std::lock_guard lock(sd.mu);
    EXPECT_EQ(sd.selective, std::vector<std::string>{"Keep"});
  }

  // With sync off the command must stop before its first question, so the scripted "y" is never
  // used.
  SyncDaemon off(SyncSettings(false));
  o = clitest::Run(off.d, {"sync", "selective", "set"}, "y\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.err, "ERROR  sync is not enabled. you can setup selective sync when you do sync setup")) << o.err;
  // Not even the folder names are asked for: the check uses the settings from the greeting.
  EXPECT_TRUE(off.SyncCalls().empty());
}

// Covers wrong case, a missing word and one word too many. All of them must fail in
// CheckReportingWord, before the daemon is called.
TEST(SyncConfigure, ReportingTakesOnlyTheThreeLowerCaseWords) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::optional<settings::DebugUploadFlags> flags;
  } cases[] = {
      {{"full"}, 0, settings::Full},   {{"stackonly"}, 0, settings::StackOnly}, {{"off"}, 0, settings::Off},
      {{"FULL"}, 1, std::nullopt},     {{"Off"}, 1, std::nullopt},              {{}, 1, std::nullopt},
      {{"off", "full"}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SyncDaemon sd;
    std::vector<std::string> args = {"sync", "configure", "reporting"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto o = clitest::Run(sd.d, args);
    EXPECT_EQ(o.code, c.code) << testing::PrintToString(c.words) << o.err;
    // Holds for the failing cases too, because the usage text belongs on the error stream.
    EXPECT_EQ(o.out, "");
    std::lock_guard lock(sd.mu);
    // For a refused word this compares with an empty optional, which proves that no mode was sent.
    EXPECT_EQ(sd.flags, c.flags) << testing::PrintToString(c.words);
    if (c.code != 0) {
      EXPECT_TRUE(Has(o.err, "Usage: qorsa-cli sync configure reporting")) << "the usage is shown\n" << o.err;
    }
  }
}

// Reset depends on the settings from the greeting: when enabled it warns and asks, when disabled
// it fails without reading the scripted answer.
TEST(SyncReset, WarnsAndAsksWhenEnabledElseGivesTheSyncError) {
  struct Case {
    std::string name;
    settings::Settings settings;
    std::string answers;
    int code, resets;
    std::string err;
  };
  // The two disabled cases answer "y" all the same, so a reset slipping past the enabled check
  // would show up in resets.
  const std::vector<Case> cases = {
      {"yes resets", SyncSettings(true), "y\n", 0, 1, ""},
      {"no keeps it", SyncSettings(true), "n\n", 0, 0, ""},
      {"the daemon's sync error verbatim", SyncSettings(false, "sync root /data/Sync is missing"), "y\n", 1, 0,
       "ERROR  sync root /data/Sync is missing\n"},
      {"no error text", SyncSettings(false), "y\n", 1, 0, "ERROR  sync not enabled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncDaemon sd(c.settings);
    auto o = clitest::Run(sd.d, {"sync", "reset"}, c.answers);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_TRUE(Has(o.err, c.err)) << o.err;
    // Matched as one unbroken text, so the question must follow the warning directly and nothing
    // may come between them.
    const bool warned = Has(o.out, "            **  WARNING **                \n"
                                   " This will remove the local sync configuration.\n"
                                   " Files in the syncroot will not be touched.\n\n"
                                   " Continue sync reset? (y/n): ");
    // The warning is expected exactly when sync is enabled, including the run that then answers
    // no.
    EXPECT_EQ(warned, c.settings.sync().enabled()) << o.out;
    std::lock_guard lock(sd.mu);
    EXPECT_EQ(sd.resets, c.resets);
  }
}

// One daemon serves all five runs, so the call list at the end shows the order and that each
// command makes a single sync call.
TEST(SyncCommands, StartStopDiagAndMoveCallTheDaemonAndPrintNothing) {
  SyncDaemon sd;
  // Uses the short spelling although the action asks for "--force", which checks that both names
  // reach the same switch.
  auto o = clitest::Run(sd.d, {"sync", "start", "-f"});
  EXPECT_EQ(o.code, 0) << o.err;
  {
    std::lock_guard lock(sd.mu);
    // Comparing the optional with true also fails when it is empty, so a call that never arrived
    // is noticed.
    EXPECT_EQ(sd.force, true);
  }
  o = clitest::Run(sd.d, {"sync", "start"});
  EXPECT_EQ(o.code, 0) << o.err;
  {
    std::lock_guard lock(sd.mu);
    // The value must have been sent again as false; a leftover from the first run would still be
    // true.
    EXPECT_EQ(sd.force, false);
  }
  EXPECT_EQ(clitest::Run(sd.d, {"sync", "stop"}).code, 0);
  EXPECT_EQ(clitest::Run(sd.d, {"sync", "diag"}).code, 0);
  // The path is relative, steps back out of a folder and ends in a slash. Neither folder is
  // created by the test, so the cleaning has to work on the text of the path.
  o = clitest::Run(sd.d, {"sync", "move", "elsewhere/../moved/"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "") << "move asks nothing";
  {
    std::lock_guard lock(sd.mu);
    EXPECT_EQ(sd.movedTo, Cwd() + "/moved");
  }
  // diag appears as UploadLogs, the call behind SendLogs.
  EXPECT_EQ(sd.SyncCalls(), (std::vector<std::string>{"SyncStart", "SyncStart", "SyncStop", "UploadLogs", "SyncMove"}));

  // The argument counts are checked before any call.
  for (std::vector<std::string> args : {std::vector<std::string>{"sync", "start", "now"},
                                         std::vector<std::string>{"sync", "move"},
                                         std::vector<std::string>{"sync", "move", "a", "b"}}) {
    // A new daemon per argument list, so the call list belongs to this run alone. The lists cover
    // a word for a command that takes none, then too few and too many for move.
    SyncDaemon fresh;
    EXPECT_EQ(clitest::Run(fresh.d, args).code, 1) << testing::PrintToString(args);
    EXPECT_TRUE(fresh.SyncCalls().empty()) << testing::PrintToString(args);
  }
}

// The same two lines are streamed with a good and a bad ending. The lines must appear either way;
// the error is added only for the bad one.
TEST(SyncTrigger, StreamsEachLineToTheLogAndReportsAFailedStream) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing stream" : "clean end");
    fakedaemon::Script s = clitest::Greeting(SyncSettings(true));
    // The responses are filled in before the status is returned, so a failing round still delivers
    // its lines.
    s.SyncTrigger = [fails](const api::TriggerSyncRequest&, std::vector<api::TriggerSyncResponse>* out) {
      out->emplace_back().set_value("Upload /a.txt");
      out->emplace_back().set_value("Download /b\x1b[2J.txt");
      return fails ? grpc::Status(grpc::StatusCode::INTERNAL, "round failed") : grpc::Status::OK;
    };
    fakedaemon::FakeDaemon d(s);
    // Claims a terminal, so the escape character in the second name has to come out as "?", giving
    // "/b?[2J.txt".
    auto o = clitest::Run(d, {"sync", "trigger"}, "", [](Environment& env) { env.outputIsTerminal = [] { return true; }; });
    EXPECT_EQ(o.code, fails ? 1 : 0) << o.err;
    // The lines belong to the log, which the harness collects with the error stream.
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(Has(o.err, "Upload /a.txt\nDownload /b?[2J.txt\n")) << o.err;
    // Compares two truth values, so it also fails if the error appears after a clean end.
    EXPECT_EQ(Has(o.err, "ERROR  round failed"), fails) << o.err;
  }
}

// One entry of the change list. The time is in Unix milliseconds, which lets the tests below order
// entries with small numbers.
changelist::Item Change(int64_t ms, changelist::Type type, const std::string& path) {
  changelist::Item i;
  i.set_timestampunixmillis(ms);
  i.set_changetype(type);
  i.set_path(path);
  return i;
}

// The fake answers with the newest change first, at 2000 before 1000, and the command has to turn
// them round. The second name holds control characters that may reach a pipe but not a terminal.
TEST(SyncLog, AsksForNChangesAndPrintsThemOldestFirstMadeSafeOnATerminal) {
  std::vector<int64_t> counts;
  fakedaemon::Script s = clitest::Greeting(SyncSettings(true));
  s.SyncChangeList = [&](const api::SyncChangeListRequest& req, api::SyncChangeListResponse* resp) {
    counts.push_back(req.count());
    *resp->add_items() = Change(2000, changelist::Download, "new\x1b]0;title\x07.txt");
    *resp->add_items() = Change(1000, changelist::Upload, "old.txt");
    return grpc::Status::OK;
  };
  fakedaemon::FakeDaemon d(s);
  for (bool terminal : {true, false}) {
    auto o = clitest::Run(d, {"sync", "log", "-n", "3"}, "",
                          [terminal](Environment& env) { env.outputIsTerminal = [terminal] { return terminal; }; });
    EXPECT_EQ(o.code, 0) << o.err;
    // On a terminal both control characters become "?", otherwise they are expected raw. The time
    // before "::" is left open, as it depends on the local time zone.
    std::regex lines(terminal ? ".* :: Upload old\\.txt\n.* :: Download new\\?\\]0;title\\?\\.txt\n"
                              : ".* :: Upload old\\.txt\n.* :: Download new\x1b\\]0;title\x07\\.txt\n");
    // regex_match must cover the whole output and "." does not match a line break, so a further
    // line would make this fail.
    EXPECT_TRUE(std::regex_match(o.out, lines)) << o.out;
  }
  EXPECT_EQ(clitest::Run(d, {"sync", "log"}).code, 0);
  // Two runs with "-n 3" and one without, which shows that the default is 10.
  EXPECT_EQ(counts, (std::vector<int64_t>{3, 3, 10}));
  auto o = clitest::Run(d, {"sync", "log", "-n", "many"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.err, "invalid value \"many\" for -n")) << o.err;
}

// The watch against a daemon that is away for its first two attempts; the fake clock stands in
// for the waits between them.
TEST(SyncLog, WatchStartsWithTheLastTenAndReconnectsWhenTheDaemonStopsOrIsAway) {
  // Guards counts and watches, which the handlers change while the command runs on another thread.
  std::mutex mu;
  std::vector<int64_t> counts;
  int watches = 0;
  fakedaemon::Script s = clitest::Greeting(SyncSettings(true));
  s.SyncChangeList = [&](const api::SyncChangeListRequest& req, api::SyncChangeListResponse* resp) {
    std::lock_guard lock(mu);
    counts.push_back(req.count());
    *resp->add_items() = Change(1000, changelist::Upload, "before.txt");
    return grpc::Status::OK;
  };
  // Plays three attempts: the first ends as cancelled, the second is unavailable, and the third
  // delivers a response without a line, then a line, and ends with another error. The first two
  // must lead to a retry and the last must end the command; without it the watch would have no
  // end.
  s.SyncWatch = [&](const api::WatchSyncRequest&, std::vector<api::WatchSyncResponse>* out) {
    std::lock_guard lock(mu);
    // A daemon that stops ends the stream as cancelled; then it cannot be reached for a while.
    if (++watches == 1) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "call ended: cancelled by the client or the server stops");
    }
    if (watches == 2) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "qorsad is restarting");
    // The response without a line must print nothing of its own; the expected output goes from the
    // reconnect message straight to the upload.
    out->emplace_back();
    out->emplace_back().set_line("Upload /x\x1b[1m.txt");
    return grpc::Status(grpc::StatusCode::INTERNAL, "watch broke");
  };
  fakedaemon::FakeDaemon d(s);
  // Time moves only when the test advances it, so the waits of 2 and 10 seconds cost no real time.
  concurrent::FakeClock clock;
  clitest::Outcome o{};
  std::function<void()> interrupt;
  std::vector<int> exits;
  // The command needs its own thread: it blocks in waits on the fake clock, and those end only
  // when this thread moves the clock on.
  std::thread run([&] {
    o = clitest::Run(d, {"sync", "log", "--watch", "-n", "3"}, "", [&](Environment& env) {
      env.clock = &clock;
      env.outputIsTerminal = [] { return true; };
      // Keeps the handler instead of installing it, so the test can play the interrupt itself at a
      // chosen moment.
      env.transferHooks.catchCtrlC = [&](std::function<void()> f) { interrupt = std::move(f); };
      // Records the code and returns. Ending the process here would take the whole test run with
      // it.
      env.transferHooks.exit = [&](int code) { exits.push_back(code); };
    });
  });
  // Returns once one waiter sits on the fake clock; the 30 seconds are a real limit against
  // hanging. Advancing earlier could miss a wait that has not begun yet. It also means that the
  // hook has been called by now, so interrupt can be read.
  ASSERT_TRUE(clock.BlockUntil(1, std::chrono::seconds(30))) << "the first wait never began";
  // An interrupt shows the cursor and ends the process; the stand-in end lets the watch go on.
  ASSERT_TRUE(interrupt);
  interrupt();
  EXPECT_EQ(exits, std::vector<int>{0});
  // Matches the announced "Reconnecting in 2s". The second attempt then fails, and the wait before
  // the third is the longer one of 10 seconds.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(clock.BlockUntil(1, std::chrono::seconds(30))) << "the retry wait never began";
  clock.Advance(std::chrono::seconds(10));
  // o is written by the other thread, so it may be read only after this.
  run.join();

  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.err, "ERROR  watch broke")) << o.err;
  // The cursor is hidden first and shown twice: in the middle by the interrupt played above, and
  // at the end when the command finishes. The status texts begin with a carriage return and
  // overwrite each other in one line; the 36 spaces blank out what is left of a longer text.
  std::regex shape(
      "\x1b\\[\\?25l"
      ".* :: Upload before\\.txt\n"
      "\\* WARNING: disconnected from qorsad @ \\d\\d:\\d\\d:\\d\\d\n"
      "\r\\* Reconnecting in 2s \\.\\.\\."
      "\x1b\\[\\?25h"
      "\r\\* Reconnecting\\.\\.\\. {36}"
      "\r\\* Reconnect failed\\. Retry every 10s \\.\\.\\."
      "\r\\* Reconnecting\\.\\.\\. {36}"
      "\r\\* Reconnected to qorsad @ \\d\\d:\\d\\d:\\d\\d\n"
      "Upload /x\\?\\[1m\\.txt\n"
      "\x1b\\[\\?25h");
  EXPECT_TRUE(std::regex_match(o.out, shape)) << testing::PrintToString(o.out);
  std::lock_guard lock(mu);
  // A single entry also shows that reconnecting does not fetch the earlier changes again.
  EXPECT_EQ(counts, std::vector<int64_t>{10}) << "-n does not count when watching";
  EXPECT_EQ(watches, 3);
}

// stat differs from other commands in its handling of a failed greeting, so the test goes through
// a good greeting, a failing one and an unreachable daemon, and at the end a refusal by Stat
// itself.
TEST(Stat, PrintsTheDaemonsTextUnchangedForAbsolutePaths) {
  std::vector<std::string> sent;
  // Captured by reference in the handler, so assigning to it further down changes what the running
  // daemon answers.
  grpc::Status answer = grpc::Status::OK;
  fakedaemon::Script s = clitest::Greeting();
  s.Stat = [&](const api::StatRequest& req, api::StatResponse* resp) {
    sent.assign(req.paths().begin(), req.paths().end());
    // The percent signs and "%s" would be mangled or dropped if the command used the text as a
    // format.
    resp->set_result("Statting 2 paths...\nStat ok. /a 100% can be added to backup\n%s\n");
    return answer;
  };
  fakedaemon::FakeDaemon d(s);
  auto o = clitest::Run(d, {"stat", "/a 100%/", "rel/"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Statting 2 paths...\nStat ok. /a 100% can be added to backup\n%s\n");
  // The trailing slashes are gone and the relative path is absolute, while the space and the
  // percent sign inside the first path survive.
  EXPECT_EQ(sent, (std::vector<std::string>{"/a 100%", Cwd() + "/rel"}));

  // s with a greeting that fails with answer.
  auto greetingFails = [&s](grpc::Status answer) {
    fakedaemon::Script failing = s;
    failing.Hello = [answer](const api::HelloRequest&, api::HelloResponse*) { return answer; };
    return failing;
  };
  // A failed greeting does not stop it; its error is reported after the daemon's text.
  fakedaemon::FakeDaemon away(greetingFails(grpc::Status(grpc::StatusCode::INTERNAL, "no user is logged in")));
  o = clitest::Run(away, {"stat", "/b"});
  EXPECT_EQ(o.code, 1);
  // The text is printed in spite of the failure, and the exit code of 1 comes from the greeting's
  // error.
  EXPECT_EQ(o.out, "Statting 2 paths...\nStat ok. /a 100% can be added to backup\n%s\n");
  EXPECT_TRUE(Has(o.err, "ERROR  no user is logged in")) << o.err;
  EXPECT_EQ(sent, std::vector<std::string>{"/b"});
  // Without a daemon it does not try.
  fakedaemon::FakeDaemon gone(greetingFails(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")));
  o = clitest::Run(gone, {"stat", "/b"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.err, "Could not connect to qorsad")) << o.err;
  // Unavailable means that nobody answers, so the greeting must be the only call.
  EXPECT_EQ(gone.Calls(), std::vector<std::string>{"Hello"});
  // The other diagnostic commands do nothing then.
  o = clitest::Run(away, {"importsettings"});
  EXPECT_EQ(o.code, 1);
  // The first two calls belong to the stat run above. The import adds just its greeting, which
  // shows that it stops there.
  EXPECT_EQ(away.Calls(), (std::vector<std::string>{"Hello", "Stat", "Hello"}));

  answer = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not a local path: x");
  o = clitest::Run(d, {"stat", "/x"});
  EXPECT_EQ(o.code, 1);
  // The handler fills in the text even when it fails, but a refused call delivers only its status,
  // so nothing may be printed.
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(Has(o.err, "ERROR  not a local path: x")) << o.err;
}

// Checks the exact bytes of the progress line and both forms in which a failure is reported.
TEST(ImportSettings, DrawsTheProgressAndReportsAFailureTwice) {
  std::vector<bool> consent;
  grpc::Status end = grpc::Status::OK;
  fakedaemon::Script s = clitest::Greeting();
  // Reads end by reference, so one daemon can serve the good run and the failing one.
  s.StartSettingsImport = [&](const api::StartSettingsImportRequest& req,
                              std::vector<api::StartSettingsImportResponse>* out) {
    consent.push_back(req.consentaccepted());
    // Out of order on purpose: the output must follow the values as they come, and 0.0 draws
    // nothing, so three responses give two updates. 0.255 is shown as 25.50%.
    for (double p : {1.0, 0.0, 0.255}) out->emplace_back().set_progress(p);
    return end;
  };
  fakedaemon::FakeDaemon d(s);
  auto o = clitest::Run(d, {"importsettings"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The tabs and carriage returns are part of the expectation, as each update is drawn over the
  // last. The closing text follows on a line of its own.
  EXPECT_EQ(o.out, "\n\r Importing 100.00%\t\t\t\t\r Importing 25.50%\t\t\t\t\r\n Completed!\t\t\t\t\n");

  end = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no other application found");
  o = clitest::Run(d, {"importsettings"});
  EXPECT_EQ(o.code, 1);
  // The progress received before the failure stays visible, and a line break replaces the closing
  // text.
  EXPECT_EQ(o.out, "\n\r Importing 100.00%\t\t\t\t\r Importing 25.50%\t\t\t\t\n");
  // The first report carries the status code and the second, below, the bare message in the usual
  // error form.
  EXPECT_TRUE(Has(o.err, "WAT rpc error: code = FailedPrecondition desc = no other application found\n")) << o.err;
  EXPECT_TRUE(Has(o.err, "ERROR  no other application found\n")) << o.err;
  // Consent is sent as accepted in both runs, although the command was given no answer to read.
  EXPECT_EQ(consent, (std::vector<bool>{true, true}));
}

}  // namespace sync_test
}  // namespace
}  // namespace qorsa::cmd
