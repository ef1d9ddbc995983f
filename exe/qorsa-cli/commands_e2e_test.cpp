// The built qorsa-cli and qorsad against the fake cloud, as a new user meets the commands: a
// logged-out archive, words that leave a flag without its path, the hints of started and
// retried transfers, the error listings without an id, the long help of the settings, a purge
// of a path that is not in the trash, the debug settings without a daemon, and the commit of
// every setting the command line changes, the data folder listing of every start and stop, and
// the hidden support commands.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/clitest.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/files.h"
#include "tools/testsupport/whilemoving.h"

namespace qorsa {
namespace {
namespace commands_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;

std::string Line(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + " ";
  return out;
}

class CommandsE2eTest : public e2e::CliTest {
 protected:
  // Waits until the job's line in "list <kind>" holds want; false once it stood still a minute.
  bool JobReaches(const std::string& kind, const std::string& id, const std::string& want) {
    return testsupport::WhileMoving<std::string>(
        [&] {
          std::istringstream in(Cli({"list", kind}).Out);
          for (std::string line; std::getline(in, line);) {
            if (line.starts_with(id + " ")) return line;
          }
          return std::string();
        },
        [&](const std::string& line) { return line.find(want) != std::string::npos; }, 1s);
  }
};

// The hints of a transfer that started (started) or whose failed files were taken up again:
// verb "download" or "upload", by the command that manages it.
std::string Hints(const std::string& command, const std::string& verb, const std::string& id, bool started) {
  std::string out = started ? "started " + verb + " " + id + "\n" : "";
  out += "  run 'qorsa-cli " + command + " --abort=" + id + "' to cancel\n  run 'qorsa-cli observe --" + verb + "id=" + id +
         "' to view progress\n";
  if (started) {
    out += "  or see 'qorsa-cli list " + verb + "s' for information about \n  all current, queued or failed " + verb + "s\n";
  }
  return out;
}

TEST_F(CommandsE2eTest, ArchiveWhileLoggedOutEndsAtOnceWithTheError) {
  ASSERT_NO_FATAL_FAILURE(Up(false));
  const std::string file = work_ + "/one.txt";
  e2e::Spit(file, "one");
  e2e::Spit(work_ + "/folder/two.txt", "two");
  // Standard output is a pipe here, so a file gets the silent drawer in every form.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"archive", file, "--json"},
                                              {"archive", file, "--nogui"},
                                              {"archive", file},
                                              {"archive", work_ + "/folder"}}) {
    const auto start = std::chrono::steady_clock::now();
    e2e::Outcome o = Cli(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(o.TimedOut) << Line(args) << Show(o);
    EXPECT_EQ(o.Code, 1) << Line(args) << Show(o);
    EXPECT_NE(o.Err.find("ERROR  Not logged in\n"), std::string::npos) << Line(args) << Show(o);
    // A client start costs up to a second under the sanitizers; a hang runs to the limit.
    EXPECT_LT(took, 10s) << Line(args);
  }
}

TEST_F(CommandsE2eTest, DownloadToStandardOutputWithARetryAndNoPathFailsClearly) {
  ASSERT_NO_FATAL_FAILURE(Up(false));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"download", "--retry=1", "-O"},
                                              {"download", "-O", "--retry=1"},
                                              {"download", "--stdout", "--retry=dl1"}}) {
    e2e::Outcome o = Cli(args);
    // -1 is a death by signal.
    EXPECT_EQ(o.Code, 1) << Line(args) << Show(o);
    EXPECT_EQ(o.Err, "ERROR  You need to provide a file path to download\n") << Line(args) << Show(o);
    EXPECT_EQ(o.Out, "") << Line(args);
  }
}

TEST_F(CommandsE2eTest, StartedAndRetriedTransfersNameObserveAndList) {
  for (int i = 0; i < 3; ++i) {
    world_->Cloud().files().AddFile("alice", "/sync/part/g" + std::to_string(i) + ".bin",
                                    "content " + std::to_string(i), 1700000000000);
  }
  fakecloud::Fault gone;
  gone.FailNext = 1000;
  gone.Status = 404;
  gone.Body = R"({"code":404,"message":"no such file"})";
  world_->Cloud().faults().Set("GET /dl/" + md5::Checksum("content 1"), gone);
  ASSERT_NO_FATAL_FAILURE(Up(true));

  const std::string dest = work_ + "/dl";
  fs::create_directories(dest);
  e2e::Outcome o = Cli({"download", "Sync/part", dest});
  ASSERT_EQ(o.Code, 0) << Show(o);
  const std::string down = e2e::StartedId(o.Out);
  ASSERT_FALSE(down.empty()) << Show(o);
  EXPECT_TRUE(o.Out.ends_with(Hints("download", "download", down, true))) << Show(o);
  ASSERT_TRUE(JobReaches("downloads", down, "could not be downloaded")) << Show(Cli({"list", "downloads"}));
  o = Cli({"download", "--retry=" + down});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_TRUE(o.Out.starts_with("started retry of downloadid " + down + "\n")) << Show(o);
  EXPECT_TRUE(o.Out.ends_with(Hints("download", "download", down, false))) << Show(o);

  // Every upload refused: the folder's job ends with its files failed, to be retried.
  fakecloud::Fault refused;
  refused.FailNext = 1000;
  refused.Status = 400;
  refused.Body = R"({"code":400,"message":"refused"})";
  world_->Cloud().faults().Set("POST /upload/*", refused);
  e2e::Spit(work_ + "/up/a.txt", "alpha");
  o = Cli({"archive", work_ + "/up"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  const std::string up = e2e::StartedId(o.Out);
  ASSERT_FALSE(up.empty()) << Show(o);
  EXPECT_TRUE(o.Out.ends_with(Hints("archive", "upload", up, true))) << Show(o);
  ASSERT_TRUE(JobReaches("uploads", up, "could not be uploaded")) << Show(Cli({"list", "uploads"}))
                                                                  << world_->DaemonLog();
  world_->Cloud().faults().Clear();
  o = Cli({"archive", "--retry=" + up});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_TRUE(o.Out.starts_with("started retry of upload " + up + "\n")) << Show(o);
  EXPECT_TRUE(o.Out.ends_with(Hints("archive", "upload", up, false))) << Show(o);
}

TEST_F(CommandsE2eTest, ErrorListingsWithoutAnIdShowTheUsageAndEndSuccessfully) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  for (const auto& [cmd, flag] : {std::pair{"downloaderrors", "--downloadid"}, std::pair{"uploaderrors", "--uploadid"}}) {
    e2e::Outcome o = Cli({"list", cmd});
    EXPECT_EQ(o.Code, 0) << cmd << Show(o);
    EXPECT_TRUE(o.Err.starts_with(std::string("Error: you need to specify a ") + flag + "\n\n")) << Show(o);
    EXPECT_NE(o.Err.find(std::string("Usage: qorsa-cli list ") + cmd + " [OPTIONS]"), std::string::npos) << Show(o);
    EXPECT_EQ(o.Out, "") << cmd;

    // An id of no job is the daemon's error, reported once, without the usage.
    o = Cli({"list", cmd, std::string(flag) + "=nosuchjob"});
    EXPECT_EQ(o.Code, 1) << cmd << Show(o);
    EXPECT_EQ(o.Err, "ERROR  Could not find\n") << cmd << Show(o);
  }
}

TEST_F(CommandsE2eTest, SettingsHelpLeadsWithTheirLongHelp) {
  ASSERT_NO_FATAL_FAILURE(Up(false));
  const std::string usage = "Usage: \nRead current value:\n  qorsa-cli config setting\n";
  struct Case {
    std::vector<std::string> args;
    std::string lead;
  };
  const Case cases[] = {
      {{"config", "proxy", "--help"}, "uses the operating system's proxy settings"},
      {{"help", "config", "proxy"}, "uses the operating system's proxy settings"},
      {{"help", "config", "timeformat"}, "Select from any of the following formats: \n"},
      {{"config", "usesiunits", "-h"}, "True: qorsa-cli uses the SI standard for file sizes"},
      {{"config", "slowmomode", "--help"}, "Slowmomode limits qorsad's resource usage"},
  };
  for (const Case& c : cases) {
    e2e::Outcome o = Cli(c.args);
    EXPECT_EQ(o.Code, 0) << Line(c.args) << Show(o);
    const size_t lead = o.Out.find(c.lead), at = o.Out.find(usage);
    EXPECT_NE(lead, std::string::npos) << Line(c.args) << Show(o);
    EXPECT_NE(at, std::string::npos) << Line(c.args) << Show(o);
    EXPECT_LT(lead, at) << Line(c.args) << Show(o);
  }
}

TEST_F(CommandsE2eTest, APurgeOfALivePathIsRefusedAndOneOfTheTrashGoesThrough) {
  world_->Cloud().files().AddFile("alice", "/sync/docs/a.txt", "live");
  fakecloud::Entry trashed;
  trashed.Path = "/sync/old.txt";
  trashed.Content = "old";
  trashed.DeletedMs = 1700000000000;
  world_->Cloud().files().Put("alice", trashed);
  ASSERT_NO_FATAL_FAILURE(Up(true));

  e2e::Outcome o = Cli({"trash", "purge", "--force", "/Sync/docs/a.txt"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_NE(o.Err.find("/Sync/docs/a.txt is not in the trash"), std::string::npos) << Show(o);
  auto live = world_->Cloud().files().Get("alice", "/sync/docs/a.txt");
  ASSERT_TRUE(live.has_value()) << "the live file was deleted";
  EXPECT_EQ(live->DeletedMs, 0);

  o = Cli({"trash", "purge", "--force", "/Sync/old.txt"});
  EXPECT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "") << Show(o);
  EXPECT_FALSE(world_->Cloud().files().Get("alice", "/sync/old.txt").has_value());
}

TEST_F(CommandsE2eTest, DebugSettingsWithoutADaemonSayTheyCannotConnect) {
  // No daemon listens on the world's port.
  const std::string ops =
      "Ops Could not connect to qorsad. Is it running on 127.0.0.1:" + std::to_string(world_->Port()) + " ?\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"debugsettings"}, ops},
      {{"debugsettings", "profiling", "on"}, ops},
      {{"debugsettings", "grpclogging", "off"}, ops},
      {{"debugsettings", "shellext-tracing", "on"}, ops},
      {{"debugsettings", "grpcdelay", "--method", "/api.Qorsa/Status"}, "ERROR  Could not connect to qorsad\n"},
  };
  for (const Case& c : cases) {
    e2e::Outcome o = Cli(c.args);
    EXPECT_EQ(o.Code, 1) << Line(c.args) << Show(o);
    EXPECT_EQ(o.Err, c.err) << Line(c.args) << Show(o);
  }
}

// Every setting the command line changes is committed by the daemon: one line per change
// naming the old and the new value (a password never), the value kept in the settings file
// through a restart, and a setting given its old value again changes nothing.
TEST_F(CommandsE2eTest, EachSettingChangeIsCommittedOnceAndOutlivesARestart) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the daemon's line for the change
  };
  const Case cases[] = {
      {{"slowmomode", "5"}, "cfg.update.slowmomode 0 => 5"},
      {{"scaninterval", "30m"}, "cfg.update.scaninterval 1h0m0s => 30m0s"},
      {{"logscanignores", "true"}, "cfg.update.logscanignores false => true"},
      {{"webhookstatusinterval", "12h"}, "cfg.update.webhookpostinterval 6h0m0s => 12h0m0s"},
      {{"downloadrate", "20kb"}, "cfg.update.downloadrate 0B/s => 20kB/s"},
      {{"uploadrate", "2mb"}, "cfg.update.uploadrate 0B/s => 2MB/s"},
      {{"maxdownloads", "3"}, "cfg.update.maxdownloads 6 => 3"},
      {{"maxuploads", "4"}, "cfg.update.maxuploads 6 => 4"},
      {{"logtransfers", "true"}, "cfg.update.logtransfers false => true"},
      {{"checksumreadrate", "10mb"}, "cfg.update.checksumrate 52.43MB/s => 10MB/s"},
      {{"backuppaused", "true"}, "cfg.update.backuppaused false => true"},
      {{"ignorehiddenfiles", "true"}, "cfg.update.ignore-hidden-files true"},
      {{"proxy", "bob:s3cr3t@127.0.0.1:3128"}, "cfg.update.manual-proxy: bob:xxxxxx@127.0.0.1:3128"},
      {{"proxy", "none"}, "cfg.update.manual-proxy: disable"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Outcome o = Cli(args);
    ASSERT_EQ(o.Code, 0) << Line(args) << Show(o);
    EXPECT_TRUE(e2e::Eventually([&] { return world_->DaemonLog().find(c.line) != std::string::npos; }, 10s))
        << Line(args) << "\n" << world_->DaemonLog();
  }
  const std::string log = world_->DaemonLog();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  // The same value again is stored, but nothing changed.
  ASSERT_EQ(Cli({"config", "maxuploads", "4"}).Code, 0);
  ASSERT_EQ(Cli({"config", "slowmomode", "5"}).Code, 0);
  const std::string again = world_->DaemonLog();
  for (const char* line : {"cfg.update.maxuploads", "cfg.update.slowmomode"}) {
    size_t first = again.find(line);
    ASSERT_NE(first, std::string::npos) << line;
    EXPECT_EQ(again.find(line, first + 1), std::string::npos) << line << "\n" << again;
  }

  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  const size_t before = world_->DaemonLog().size();
  ASSERT_FALSE(world_->StartDaemon());
  e2e::Outcome shown = Cli({"config", "--json"});
  ASSERT_EQ(shown.Code, 0) << Show(shown);
  for (const char* kept : {"\"maxuploads\": 4", "\"maxdownloads\": 3", "\"scaninterval\": \"30m0s\"",
                           "\"logscanignores\": true", "\"backuppaused\": true", "\"ignorehiddenfiles\": true"}) {
    EXPECT_NE(shown.Out.find(kept), std::string::npos) << kept << "\n" << shown.Out;
  }
  // A start with nothing changed commits nothing.
  const std::string restarted = world_->DaemonLog().substr(before);
  EXPECT_EQ(restarted.find("cfg.update."), std::string::npos) << restarted;
}

// The daemon lists its data folder at every start and once more at its stop: folders by
// path, files with time and size, store files with their checksum as well; a set
// QORSAD_SKIP_APPDATA_DUMP leaves the listing out.
TEST_F(CommandsE2eTest, StartAndStopListTheDataFolderUnlessTheListingIsSkipped) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  const std::string log = world_->DaemonLog();
  const std::string dir = world_->DataDir();
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // Once when the daemon was built, once when it stopped.
  EXPECT_EQ(count(log, "qorsad.appdata\t" + dir + "\n"), 2u) << log;
  // The stop's steps, in their order, the listing the last but one.
  size_t at = log.find("---------------\n");
  ASSERT_NE(at, std::string::npos) << log;
  const std::vector<std::string> steps = {"Daemon stopping\n", "backup stopped\n", "Database stopped\n",
                                          "Cache stopped\n", "Stopping batch transfers\n",
                                          "Batch transfer manager stopped\n", "Local files database stopped\n",
                                          "qorsad.appdata\t" + dir + "\n", "Daemon stopped\n"};
  for (const std::string& line : steps) {
    const size_t next = log.find(line, at);
    EXPECT_NE(next, std::string::npos) << line << log.substr(at);
    if (next != std::string::npos) at = next;
  }
  // The logged-out start looked for settings to import; this build has no source of them.
  EXPECT_EQ(count(log, "No settings imports found\n"), 1u) << log;
  // The start lists the folder as it found it, before anything in it is opened: the transfer
  // history's folder, made by this first run, is in the stop's listing only.
  EXPECT_EQ(count(log, "qorsad.appdata\t" + dir + "/uploads\n"), 1u) << log;
  EXPECT_GT(log.find("qorsad.appdata\t" + dir + "/uploads\n"), log.find("Daemon stopping\n")) << log;
  // The stop's listing saw the files as they are now.
  const std::string settings = dir + "/settings.dat";
  const std::string store = dir + "/nstore";
  EXPECT_NE(log.rfind("qorsad.appdata\t" + store + " - (" + md5::Checksum(e2e::Slurp(store)) + "|"), std::string::npos)
      << log;
  const size_t line = log.rfind("qorsad.appdata\t" + settings + " (");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.substr(line, log.find('\n', line) - line).substr(log.find('|', line) - line),
            "|" + std::to_string(fs::file_size(settings)) + ")")
      << log;

  for (const char* skip : {"1", ""}) {
    SCOPED_TRACE(skip);
    const size_t before = world_->DaemonLog().size();
    setenv("QORSAD_SKIP_APPDATA_DUMP", skip, 1);
    Error err = world_->StartDaemon();
    auto again = world_->StopDaemon();
    unsetenv("QORSAD_SKIP_APPDATA_DUMP");
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(again) << again.error().Message();
    const std::string run = world_->DaemonLog().substr(before);
    EXPECT_EQ(count(run, "qorsad.appdata\t" + dir + "\n"), *skip ? 0u : 2u) << run;
    // A logged-in start does not look for settings to import.
    EXPECT_EQ(count(run, "No settings imports found"), 0u) << run;
  }
}

// The hidden support commands reach the daemon: call logging on and off, a memory profile
// written where asked, and whether paths can be backed up.
TEST_F(CommandsE2eTest, TheSupportCommandsReachTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  auto logged = [&](const std::string& part) { return world_->DaemonLog().find(part) != std::string::npos; };
  ASSERT_EQ(Cli({"status"}).Code, 0);
  EXPECT_FALSE(logged("grpc.req: /api.Qorsa/Status in ")) << world_->DaemonLog();
  e2e::Outcome on = Cli({"debugsettings", "grpclogging", "on"});
  ASSERT_EQ(on.Code, 0) << Show(on);
  ASSERT_EQ(Cli({"status"}).Code, 0);
  EXPECT_TRUE(e2e::Eventually([&] { return logged("grpc.req: /api.Qorsa/Status in "); }, 10s)) << world_->DaemonLog();
  ASSERT_EQ(Cli({"debugsettings", "grpclogging", "off"}).Code, 0);
  const size_t before = world_->DaemonLog().size();
  ASSERT_EQ(Cli({"status"}).Code, 0);
  EXPECT_EQ(world_->DaemonLog().substr(before).find("grpc.req: /api.Qorsa/Status in "), std::string::npos);

  e2e::Outcome dump = Cli({"debug", "memory-dump", "--path", work_});
  EXPECT_EQ(dump.Code, 0) << Show(dump);
  EXPECT_TRUE(fs::exists(work_ + "/qorsad-memory-dump.pb.gz")) << Show(dump) << world_->DaemonLog();
  EXPECT_NE((dump.Out + dump.Err).find("Wrote memory heap pprof to: " + work_ + "/qorsad-memory-dump.pb.gz"),
            std::string::npos)
      << Show(dump);

  fs::create_directories(work_ + "/docs");
  e2e::Outcome stat = Cli({"stat", work_ + "/docs", work_ + "/absent"});
  EXPECT_EQ(stat.Code, 0) << Show(stat);
  EXPECT_NE(stat.Out.find("Statting 2 paths...\n"), std::string::npos) << Show(stat);
  EXPECT_NE(stat.Out.find("Stat ok. " + work_ + "/docs can be added to backup\n"), std::string::npos) << Show(stat);
  EXPECT_NE(stat.Out.find("Stat failed : [" + work_ + "/absent] Qorsad cannot backup this path: Does not exist\n"),
            std::string::npos)
      << Show(stat);
}

// A full logout puts the settings back to their defaults, on disk too; a logout that keeps the
// local configuration keeps them.
TEST_F(CommandsE2eTest, OnlyAFullLogoutPutsTheSettingsBackToTheirDefaults) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  ASSERT_EQ(Cli({"config", "maxuploads", "4"}).Code, 0);
  ASSERT_EQ(Cli({"config", "checksumreadrate", "10mb"}).Code, 0);
  e2e::Outcome full = world_->Cli({"logout"}, "y\n");
  ASSERT_EQ(full.Code, 0) << Show(full);
  e2e::Outcome shown = Cli({"config", "--json"});
  EXPECT_NE(shown.Out.find("\"maxuploads\": 6"), std::string::npos) << Show(shown);
  EXPECT_NE(shown.Out.find("\"checksumreadrate\": \"52.43MB/s\""), std::string::npos) << Show(shown);
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_FALSE(world_->StartDaemon());
  shown = Cli({"config", "--json"});
  EXPECT_NE(shown.Out.find("\"maxuploads\": 6"), std::string::npos) << Show(shown);

  Error err = world_->Login("alice", "alice-desktop");
  ASSERT_FALSE(err) << err.Message() << world_->DaemonLog();
  ASSERT_EQ(Cli({"config", "maxuploads", "4"}).Code, 0);
  e2e::Outcome kept = world_->Cli({"logout", "--keeplocalconfig"}, "y\n");
  ASSERT_EQ(kept.Code, 0) << Show(kept);
  shown = Cli({"config", "--json"});
  EXPECT_NE(shown.Out.find("\"maxuploads\": 4"), std::string::npos) << Show(shown);
}

}  // namespace commands_e2e_test
}  // namespace
}  // namespace qorsa
