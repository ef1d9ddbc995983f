// The built qorsa-cli and qorsad against the fake cloud, for the commands a user reaches beside
// the transfers themselves: version with and without a daemon, the completion script without
// one, the help pages, web hooks, revisions, the daemon's look at local paths, the debug
// settings and dumps, the settings, ignore rules, listings, a newer release, login and logout,
// the clearing of finished transfers, a greeting too late, web, and pause and resume.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/clitest.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace smallcommands_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;

using SmallCommandsE2eTest = e2e::CliTest;

// Each test drives the built command through Cli and checks exit code, standard output and
// standard error separately, so the stream a message goes to is part of what is tested. A test
// chooses its starting point with Up: no call for no daemon, Up(false) for a daemon without a
// login, Up(true) for one with alice logged in. Up is wrapped in ASSERT_NO_FATAL_FAILURE because a
// fatal failure inside a helper ends only the helper, not the test. Within a test the commands
// share one daemon, so later checks build on the state that earlier commands left, and their order
// matters. Local files go below work_, and cloud files are added through world_.
TEST_F(SmallCommandsE2eTest, VersionNeedsTheDaemonAndCompletionDoesNot) {
  const std::string rule(43, '-');
  const std::string address = "127.0.0.1:" + std::to_string(world_->Port());

  // Up has not been called yet, so nothing listens on the port. The command still prints its own
  // version, on standard error, before it reports the failed connection.
  e2e::Outcome o = Cli({"version"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_TRUE(o.Err.starts_with("qorsa-cli version ")) << Show(o);
  EXPECT_NE(o.Err.find("\nError: Could not connect to qorsad. Is it running on " + address + " ?\n"), std::string::npos)
      << Show(o);
  EXPECT_EQ(o.Out, "") << Show(o);

  o = Cli({"completion", "bash"});
  EXPECT_EQ(o.Code, 0) << Show(o);
  EXPECT_TRUE(o.Out.starts_with("# bash completion V2 for qorsa-cli")) << o.Out.substr(0, 200);
  EXPECT_NE(o.Out.find("__start_qorsa-cli"), std::string::npos);
  EXPECT_NE(o.Out.find("-F __start_qorsa-cli qorsa-cli"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(Up(false));
  o = Cli({"version"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_TRUE(o.Out.starts_with(rule + "\nqorsad executable : ")) << Show(o);
  EXPECT_TRUE(o.Out.ends_with("/articles/1461561\n" + rule + "\n")) << Show(o);
  for (const char* label : {"\nqorsad appdata    : ", "\nqorsad logfile    : ", "\nqorsad version    : ",
                            "\nqorsa-cli version : ", "\nrelease notes     : "}) {
    EXPECT_NE(o.Out.find(label), std::string::npos) << label << Show(o);
  }
  // The loop above only looks for the labels; this also checks a value, the data directory that
  // the harness gave the daemon.
  EXPECT_NE(o.Out.find("qorsad appdata    : " + world_->DataDir()), std::string::npos) << Show(o);

  // The address named is the one dialled: host and port as given.
  o = Cli({"--host", "127.0.0.2", "status"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_TRUE(o.Err.starts_with("Error: Could not connect to qorsad. Is it running on 127.0.0.2:" +
                                std::to_string(world_->Port()) + " ?\n"))
      << Show(o);
  o = Cli({"bogus"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_TRUE(o.Err.starts_with("Error: ")) << Show(o);
  EXPECT_NE(o.Err.find("bogus"), std::string::npos) << Show(o);
}

TEST_F(SmallCommandsE2eTest, WebhooksAreAddedListedAndRemoved) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  // The query and the escaped space are there on purpose: the address must come back character for
  // character from add, list and rem, so no step may decode or re-encode it.
  const std::string hook = "http://127.0.0.1:9/hook?a=%20b";

  e2e::Outcome o = Cli({"webhook", "list"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "No webhooks :(\n");

  for (const std::vector<std::string>& args : {std::vector<std::string>{"webhook", "add"},
                                              {"webhook", "add", hook, hook}}) {
    // The first two words are the command itself, so the count in the message is the size less
    // two: 0 for the bare command and 2 for the doubled hook.
    o = Cli(args);
    EXPECT_EQ(o.Code, 1) << Show(o);
    EXPECT_NE(o.Err.find("accepts 1 arg(s), received " + std::to_string(args.size() - 2)), std::string::npos)
        << Show(o);
  }

  o = Cli({"webhook", "add", hook});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "Added hook to " + hook + " successfully\n");
  // Adding the same hook again succeeds but stores nothing new: the listing below still counts
  // one, and a single removal empties it.
  o = Cli({"webhook", "add", hook});
  ASSERT_EQ(o.Code, 0) << Show(o);
  o = Cli({"webhook", "list"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "Listing 1 webhooks:\n" + hook + "\n");

  o = Cli({"webhook", "add", "ftp.example"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_EQ(o.Err, "ERROR  Invalid hook\n") << Show(o);
  // A well-formed address that was never added: it gets "Not found", where the malformed one above
  // gets "Invalid hook".
  o = Cli({"webhook", "rem", "http://127.0.0.1:9/other"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_EQ(o.Err, "ERROR  Not found\n") << Show(o);

  o = Cli({"webhook", "rem", hook});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "Removed hook to " + hook + " successfully\n");
  EXPECT_EQ(Cli({"webhook", "list"}).Out, "No webhooks :(\n");
}

TEST_F(SmallCommandsE2eTest, RevisionsStatAndTheHelpPages) {
  world_->Cloud().files().AddFile("alice", "/sync/notes/a.txt", "first", 1700000000000);
  // A second file at the same path becomes a further revision. Its content, "second one", is 10
  // bytes long, and that is the size looked for in the table and in the JSON below.
  world_->Cloud().files().AddFile("alice", "/sync/notes/a.txt", "second one", 1700000100000);
  ASSERT_NO_FATAL_FAILURE(Up(true));

  e2e::Outcome o = Cli({"revisions", "Sync/notes/a.txt"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_TRUE(o.Out.starts_with("Id")) << Show(o);
  for (const char* column : {"Size", "Checksum", "Last Modified", "URL"}) {
    // Only the first line is searched, so a column name must stand in the header and not merely
    // somewhere in the rows.
    EXPECT_NE(o.Out.substr(0, o.Out.find('\n')).find(column), std::string::npos) << column << Show(o);
  }
  EXPECT_NE(o.Out.find(" 10 "), std::string::npos) << Show(o);
  o = Cli({"revisions", "--json", "Sync/notes/a.txt"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_NE(o.Out.find("\"revisions\""), std::string::npos) << Show(o);
  // The JSON gives the size as a string, in quotes, and not as a number.
  EXPECT_NE(o.Out.find("\"size\":\"10\",\"checksum\""), std::string::npos) << Show(o);
  // A folder is not an error: the command succeeds with a hint. A path that does not exist, tried
  // next, fails with exit code 1.
  o = Cli({"revisions", "Sync/notes"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "nothing found. maybe its a folder?\n");
  o = Cli({"revisions", "Sync/notes/missing.txt"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_TRUE(o.Err.starts_with("ERROR  ")) << Show(o);

  const std::string there = work_ + "/there";
  fs::create_directories(there);
  o = Cli({"stat", there});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_NE(o.Out.find(there), std::string::npos) << Show(o);
  EXPECT_TRUE(o.Out.ends_with("\n")) << Show(o);

  const std::string pages = work_ + "/pages";
  fs::create_directories(pages);
  // One page is written for each command, named after its words joined by underscores, so "webhook
  // add" becomes qorsa-cli_webhook_add.md. The markdown command leaves itself out.
  o = Cli({"markdown", pages});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_TRUE(fs::exists(pages + "/qorsa-cli_status.md")) << Show(o);
  EXPECT_TRUE(fs::exists(pages + "/qorsa-cli_webhook_add.md")) << Show(o);
  EXPECT_FALSE(fs::exists(pages + "/qorsa-cli_markdown.md"));
}

TEST_F(SmallCommandsE2eTest, DebugSettingsSwitchAndDelays) {
  ASSERT_NO_FATAL_FAILURE(Up(false));
  e2e::Outcome o = Cli({"debugsettings", "profiling", "On"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  // No --delay is given here, so the default applies; it shows up as 100ms in the settings printed
  // below.
  o = Cli({"debugsettings", "grpcdelay", "--method", "/api.Qorsa/Status"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  // The delay is printed back in another form than it was typed: 90s becomes 1m30s.
  o = Cli({"debugsettings", "grpcdelay", "--method", "/api.Qorsa/Ping", "--delay", "90s"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  o = Cli({"debugsettings", "grpcdelay", "--delay", "x"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  o = Cli({"debugsettings"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  // The settings are printed on standard error, so that is the stream searched throughout this
  // test.
  EXPECT_NE(o.Err.find("\"Profiling\": true"), std::string::npos) << Show(o);
  EXPECT_NE(o.Err.find("\"DelayDuration\": \"100ms\""), std::string::npos) << Show(o);
  EXPECT_NE(o.Err.find("\"DelayDuration\": \"1m30s\""), std::string::npos) << Show(o);
  o = Cli({"debugsettings", "grpcdelay", "--method", "/api.Qorsa/Status", "--delete"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  o = Cli({"debugsettings"});
  // The deletion takes out the named method alone: the entry for Status is gone, while the one for
  // Ping stays.
  EXPECT_EQ(o.Err.find("/api.Qorsa/Status"), std::string::npos) << Show(o);
  EXPECT_NE(o.Err.find("\"MethodName\": \"/api.Qorsa/Ping\""), std::string::npos) << Show(o);

  o = Cli({"debugsettings", "profiling", "off"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  // Once switched off, the setting is absent from the output altogether instead of being shown as
  // false.
  EXPECT_EQ(Cli({"debugsettings"}).Err.find("Profiling"), std::string::npos);
}

TEST_F(SmallCommandsE2eTest, SettingsAreReadChangedAndRefusedAsTyped) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  // One command with its expected exit code and the exact text of both streams; an empty string
  // means that the stream must stay silent.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The rows run in order against one daemon, and a row without a value reads what an earlier row
  // set. The refused rates 5q, x and -5 follow the accepted 5mb, and the full listing further down
  // still expects 5MB/s, so a refusal must not disturb the stored value. Limits are treated in two
  // ways: 13 for maxdownloads lies outside 1 to 12 and is refused, while 80 for slowmomode is
  // lowered to 50 with a notice and succeeds.
  const std::vector<Case> cases = {
      {{"config", "downloadrate", "5mb"}, 0, "", "download rate set to 5MB/s\n"},
      {{"config", "downloadrate"}, 0, "downloadrate:  5MB/s\n", ""},
      {{"config", "uploadrate", "256k"}, 0, "", "upload rate set to 256kB/s\n"},
      {{"config", "checksumreadrate", "0"}, 0, "", "checksum read rate set to unlimited\n"},
      {{"config", "downloadrate", "5q"}, 1, "", "ERROR  invalid suffix: 'q'\n"},
      {{"config", "downloadrate", "x"}, 1, "", "ERROR  invalid size: 'x'\n"},
      {{"config", "downloadrate", "-5"}, 1, "", "ERROR  invalid size: '-5'\n"},
      {{"config", "maxdownloads", "13"}, 1, "", "ERROR  maxdownloads must be between 1 and 12 (inclusive)\n"},
      {{"config", "maxuploads", "0"}, 1, "", "ERROR  maxuploads must be between 1 and 12 (inclusive)\n"},
      {{"config", "maxdownloads", "12"}, 0, "", "max downloads set to 12\n"},
      {{"config", "maxdownloads"}, 0, "maxdownloads:  12\n", ""},
      {{"config", "backuppaused", "maybe"}, 1, "",
       "ERROR  argument not truthy: {maybe}. please use true/false/yes/no/y/n\n"},
      {{"config", "logtransfers", "y"}, 0, "", "logtransfers set to true\n"},
      {{"config", "slowmomode", "80"}, 0, "", "max slowmomode is 50. setting to 50\nslowmomode set to 50\n"},
      {{"config", "slowmomode"}, 0, "slowmode:  50\n", ""},
      {{"config", "scaninterval", "1m"}, 1, "",
       "ERROR  Scan interval cannot be negative or below 2m. Set to 0 to use file system events instead of regular "
       "scan intervals\n"},
      {{"config", "scaninterval", "2h"}, 0, "", "scaninterval set to 2h\n"},
      {{"config", "webhookstatusinterval", "6h"}, 0, "", "webhookstatusinterval set to 6h\n"},
      // The daemon keeps intervals in its canonical form.
      {{"config", "webhookstatusinterval"}, 0, "webhookstatusinterval 6h0m0s\n", ""},
      {{"config", "proxy", "bob:s3cret@proxy.example:3128"}, 0, "", "proxy set to bob@proxy.example:3128\n"},
      {{"config", "proxy", "yes"}, 1, "", "ERROR  invalid format, use [credentials]@addr:port\n"},
      {{"config", "timeformat", "RFC3339"}, 0, "", ""},
      {{"config", "timeformat"}, 0, "timeformat:  RFC3339 | 2006-01-02T15:04:05Z07:00\n", ""},
  };
  for (const Case& c : cases) {
    e2e::Outcome o = Cli(c.args);
    std::string line;
    // Joins the arguments into one line, so that a failure names the row it came from.
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(o.Code, c.code) << line << Show(o);
    EXPECT_EQ(o.Out, c.out) << line << Show(o);
    EXPECT_EQ(o.Err, c.err) << line << Show(o);
  }
  // A name that is not one of the formats changes nothing, and says so in its exit code.
  e2e::Outcome o = Cli({"config", "timeformat", "rfc3339"});
  // The name differs from the accepted RFC3339 only in its case, so the names are compared
  // case-sensitively.
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_TRUE(o.Err.starts_with("ERROR  Unrecognized time format: rfc3339; choose one of ")) << Show(o);
  o = Cli({"config", "proxy"});
  EXPECT_EQ(o.Code, 0) << Show(o);
  // The setting reads back with the user name visible and something after the colon, but the
  // password itself must not appear.
  EXPECT_TRUE(o.Out.starts_with("proxy:  bob:")) << Show(o);
  EXPECT_EQ(o.Out.find("s3cret"), std::string::npos) << Show(o);

  // The listing holds what the daemon now keeps, its first line for backuppaused.
  o = Cli({"config"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_TRUE(o.Out.starts_with("backuppaused             : false\n")) << Show(o);
  // Each expected text starts and ends with a newline, so it matches a whole line, value included.
  // The scan interval typed as 2h is listed as 2h0m0s.
  for (const char* line : {"\ndownloadrate             : 5MB/s\n", "\nmaxdownloads             : 12\n",
                           "\nlogtransfers             : true\n", "\nscaninterval             : 2h0m0s\n",
                           "\nuploadrate               : 256kB/s\n"}) {
    EXPECT_NE(o.Out.find(line), std::string::npos) << line << Show(o);
  }
  // Some settings are kept out of the listing: slowmomode was set and read by its name above, yet
  // it does not appear here.
  EXPECT_EQ(o.Out.find("slowmo"), std::string::npos) << Show(o);
  EXPECT_EQ(o.Out.find("photosmonthastext"), std::string::npos) << Show(o);
  EXPECT_EQ(o.Out.find("s3cret"), std::string::npos) << Show(o);
}

TEST_F(SmallCommandsE2eTest, IgnoreRulesForAllBackupsAndThePatternTest) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  const std::string one = work_ + "/one", two = work_ + "/two";
  fs::create_directories(one);
  fs::create_directories(two);
  // Two backups are needed to tell a rule for all of them from a rule for one.
  for (const std::string& dir : {one, two}) {
    e2e::Outcome o = Cli({"add", dir});
    ASSERT_EQ(o.Code, 0) << Show(o);
  }
  e2e::Outcome o = Cli({"ignores", "add", "--backup", one});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_EQ(o.Err, "ERROR  specify a pattern with --pattern flag\n") << Show(o);

  // Without --backup the pattern goes to every backup, and the answer lists both of them.
  o = Cli({"ignores", "add", "-p", "**.tmp"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  for (const std::string& dir : {one, two}) {
    EXPECT_NE(o.Out.find("Listing patterns for backup: " + dir + "\n > **.tmp\n"), std::string::npos) << Show(o);
  }
  o = Cli({"ignores", "add", "-p", "cache/*", "-b", two});
  ASSERT_EQ(o.Code, 0) << Show(o);
  // The exact comparison shows two things: only the named backup is listed, and the new pattern
  // comes after the one it already had.
  EXPECT_EQ(o.Out, "Listing patterns for backup: " + two + "\n > **.tmp\n > cache/*\n") << Show(o);
  // Removes the pattern from one backup only; the plain listing below checks that the other still
  // has it.
  o = Cli({"ignores", "rem", "-p", "**.tmp", "-b", two});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "Listing patterns for backup: " + two + "\n > cache/*\n") << Show(o);
  // A backup that is not known is no error here: the command succeeds and prints nothing.
  o = Cli({"ignores", "list", "-b", work_ + "/none"});
  EXPECT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "") << Show(o);
  o = Cli({"ignores", "list"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_NE(o.Out.find("Listing patterns for backup: " + one + "\n > **.tmp\n"), std::string::npos) << Show(o);

  struct Case {
    std::string pattern, path, out;
  };
  // A single * stays within one level, so *.png matches /a.png but not /x/a.png, while ** reaches
  // across folders and matches both depths. The output also shows how the path is normalized
  // before the match: a slash is put in front, and the one at the end is dropped, so b/ becomes
  // /b.
  for (const Case& c : std::vector<Case>{{"*.png", "a.png", "Pattern [*.png] matched path[/a.png]\n"},
                                         {"*.png", "x/a.png", "Pattern [*.png] did not match path[/x/a.png]\n"},
                                         {"**.png", "x/a.png", "Pattern [**.png] matched path[/x/a.png]\n"},
                                         {"*.txt", "b/", "Pattern [*.txt] did not match path[/b]\n"}}) {
    o = Cli({"ignores", "test", "--pattern", c.pattern, "--path", c.path});
    EXPECT_EQ(o.Code, 0) << c.pattern << " " << c.path << Show(o);
    EXPECT_EQ(o.Out, c.out) << Show(o);
  }
  // A pattern of nothing but stars is refused before any matching, since it would exclude the
  // whole backup.
  o = Cli({"ignores", "test", "--pattern", "*", "--path", "a"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_EQ(o.Err, "ERROR  ** or * are invalid patterns. They both would ignore everything\n") << Show(o);
}

TEST_F(SmallCommandsE2eTest, ListingsSortTabulateAndAddressTheTrash) {
  auto& files = world_->Cloud().files();
  // Sizes and times run in opposite directions: small.txt is the newest with 1 byte, mid.txt has
  // 300, and big.txt is the oldest with 5000. The order of a listing therefore tells whether it
  // was sorted by size or by time.
  files.AddFile("alice", "/sync/lst/small.txt", "s", 1700000300000);
  files.AddFile("alice", "/sync/lst/big.txt", std::string(5000, 'b'), 1700000100000);
  files.AddFile("alice", "/sync/lst/mid.txt", std::string(300, 'm'), 1700000200000);
  files.AddFolder("alice", "/sync/lst/sub");
  files.AddFolder("alice", "/sync/empty");
  fakecloud::Entry gone;
  gone.Path = "/sync/x.txt";
  gone.Content = "x";
  gone.DeletedMs = 1700000000000;
  files.Put("alice", gone);
  ASSERT_NO_FATAL_FAILURE(Up(true));

  e2e::Outcome o = Cli({"ls", "Sync/lst"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "sub big.txt mid.txt small.txt \n") << Show(o);
  // With both flags given, the size decides and -t has no effect.
  o = Cli({"ls", "-S", "-t", "Sync/lst"});
  EXPECT_EQ(o.Out, "sub big.txt mid.txt small.txt \n") << Show(o);
  // By time the newest comes first, which turns the three files around. The folder stays in front
  // whatever the sorting.
  o = Cli({"ls", "-t", "Sync/lst"});
  EXPECT_EQ(o.Out, "sub small.txt mid.txt big.txt \n") << Show(o);
  // Without -l there is no table, so the flags for details and for leaving out the header change
  // nothing.
  o = Cli({"ls", "-a", "-H", "Sync/lst"});
  EXPECT_EQ(o.Out, "sub big.txt mid.txt small.txt \n") << Show(o);

  o = Cli({"ls", "-l", "Sync/lst"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  std::string header = o.Out.substr(0, o.Out.find('\n'));
  EXPECT_TRUE(header.starts_with("Name")) << Show(o);
  EXPECT_NE(header.find("Size"), std::string::npos) << Show(o);
  EXPECT_NE(header.find("Last Modified"), std::string::npos) << Show(o);
  // The plain table has no checksums; they come only with -a, as the next listing shows.
  EXPECT_EQ(header.find("Checksum"), std::string::npos) << Show(o);
  o = Cli({"ls", "-l", "-a", "-H", "Sync/lst"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  // With -H the header is gone, so the very first line is already a row, the one for the folder.
  EXPECT_TRUE(o.Out.starts_with("sub")) << Show(o);
  EXPECT_EQ(o.Out.find("Name"), std::string::npos) << Show(o);
  // The detailed table adds each file's checksum.
  EXPECT_NE(o.Out.find(md5::Checksum(std::string(5000, 'b'))), std::string::npos) << Show(o);

  o = Cli({"ls", "Sync/empty"});
  EXPECT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "nothing found. maybe its a file?\n") << Show(o);
  // Even when JSON is asked for, an empty folder gets the same plain sentence.
  o = Cli({"ls", "-j", "Sync/empty"});
  EXPECT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "nothing found. maybe its a file?\n") << Show(o);

  // The trash's table has the deletion time as its fifth column.
  o = Cli({"ls", "-l", "-a", "trash"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  header = o.Out.substr(0, o.Out.find('\n'));
  EXPECT_NE(header.find("Last Modified        Deleted"), std::string::npos) << Show(o);
  EXPECT_NE(o.Out.find("x.txt"), std::string::npos) << Show(o);
  // This is the DeletedMs given above, 1700000000000 milliseconds after the epoch, written out in
  // UTC.
  EXPECT_NE(o.Out.find("2023-11-14 22:13:20"), std::string::npos) << Show(o);
}

TEST_F(SmallCommandsE2eTest, ANewerReleaseIsAnnouncedBeforeTheCommandsThatAskForIt) {
  // The released version is an option of the world's start, so the world made by the fixture can't
  // be used. It is let go before its successor starts, and Up must come after the exchange, since
  // it works on world_.
  world_.reset();
  e2e::Options opts;
  opts.CliLimit = 20s;
  opts.ReleasedVersion = "0.18.2";
  auto w = e2e::World::Start(opts);
  ASSERT_TRUE(w) << w.error().Message();
  world_ = std::move(*w);
  ASSERT_NO_FATAL_FAILURE(Up(true));
  // The daemon asks the update repository off its loop, soon after it starts.
  ASSERT_TRUE(e2e::Eventually([&] { return Cli({"version"}).Out.find("remote version    : 0.18.2\n") != std::string::npos; },
                              30s))
      << Show(Cli({"version"}));

  const std::string rule(43, '-');
  e2e::Outcome o = Cli({"ls", "Sync"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  // The announcement goes to standard error, so the listing on standard output stays as it is for
  // whoever reads it.
  EXPECT_TRUE(o.Err.starts_with(rule + "\n A new version of Qorsa Cli is available.\n Please update from ")) << Show(o);
  EXPECT_NE(o.Err.find(" to version 0.18.2\n"), std::string::npos) << Show(o);
  EXPECT_NE(o.Err.find("/archives/freebsd/[ARCH]/\n"), std::string::npos) << Show(o);
  EXPECT_TRUE(o.Err.ends_with(rule + "\n")) << Show(o);

  o = Cli({"status"});
  EXPECT_NE(o.Err.find(" A new version of Qorsa Cli is available.\n"), std::string::npos) << Show(o);
  // The closing rule is left out only when "status" is the very first word; here "--port" is.
  EXPECT_TRUE(o.Err.ends_with(rule + "\n")) << Show(o);
  // Neither machine-readable status nor stat may carry the announcement, though both run while the
  // newer release is known.
  for (const std::vector<std::string>& quiet : {std::vector<std::string>{"status", "--json"},
                                               {"stat", work_}}) {
    o = Cli(quiet);
    EXPECT_EQ(o.Err.find("A new version"), std::string::npos) << quiet[0] << Show(o);
  }
}

TEST_F(SmallCommandsE2eTest, LoginAndLogoutAnswersAsANewUserMeetsThem) {
  ASSERT_NO_FATAL_FAILURE(Up(false));
  // A no to the terms ends quietly and successfully, with nothing sent.
  e2e::Outcome o = world_->Cli({"login"}, "no\n");
  EXPECT_EQ(o.Code, 0) << Show(o);
  EXPECT_NE(o.Out.find("By logging in with this app you accept the terms and conditions of Qorsacloud\n"),
            std::string::npos)
      << Show(o);
  EXPECT_NE(o.Out.find("/en/terms.html\n"), std::string::npos) << Show(o);
  EXPECT_NE(o.Out.find("accept license (yes/no): "), std::string::npos) << Show(o);
  // The token is asked for only after the terms are accepted, so its prompt must not appear after
  // a no.
  EXPECT_EQ(o.Out.find("Personal login token"), std::string::npos) << Show(o);

  // An empty answer asks again; a token that does not read is refused without echoing it.
  o = world_->Cli({"login"}, "yes\n\nnot-a-token-zz9\n");
  EXPECT_EQ(o.Code, 1) << Show(o);
  // The empty line answers the first prompt, so the second one follows it directly; the third line
  // of the input is then read as the token.
  EXPECT_NE(o.Out.find("Personal login token: Personal login token: "), std::string::npos) << Show(o);
  EXPECT_NE(o.Out.find("/web/secure\n"), std::string::npos) << Show(o);
  // Both streams are joined before the search, because the token must not show up in either.
  EXPECT_EQ((o.Out + o.Err).find("not-a-token-zz9"), std::string::npos) << Show(o);
  EXPECT_TRUE(o.Err.starts_with("ERROR  ")) << Show(o);

  // The refused attempts above must have left the daemon logged out and still able to take a
  // proper login.
  ASSERT_FALSE(world_->Login("alice", "alice-laptop"));
  // The exact comparison allows nothing on standard error but the refusal, which names the account
  // in use.
  o = Cli({"login"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_EQ(o.Err, "ERROR  Already logged in as alice@qorsa.example\n") << Show(o);

  o = world_->Cli({"logout"}, "n\n");
  // Unlike the no to the terms of the login, which counts as success, a no to the logout is
  // reported as an error with exit code 1.
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_NE(o.Out.find("This will reset qorsa-cli backups and config locally. Backup will stop. Continue?(y/n)"),
            std::string::npos)
      << Show(o);
  EXPECT_EQ(o.Err, "ERROR  Cancelled\n") << Show(o);
  // The status is asked once more to show that the cancelled logout really changed nothing: alice
  // must still be there.
  o = Cli({"status", "--json"});
  EXPECT_NE(o.Out.find("alice"), std::string::npos) << "a no logged out: " << Show(o);
}

TEST_F(SmallCommandsE2eTest, FinishedTransfersAreClearedFromTheHistoryOneOrAll) {
  world_->Cloud().files().AddFile("alice", "/sync/h/a.txt", "aaa", 1700000000000);
  world_->Cloud().files().AddFile("alice", "/sync/h/b.txt", "bbb", 1700000000000);
  ASSERT_NO_FATAL_FAILURE(Up(true));
  const std::string dest = work_ + "/dl";
  fs::create_directories(dest);
  std::vector<std::string> ids;
  for (const char* name : {"a.txt", "b.txt"}) {
    e2e::Outcome o = Cli({"download", std::string("Sync/h/") + name, dest});
    ASSERT_EQ(o.Code, 0) << Show(o);
    // The id is taken from the command's own output; the later steps use it to find the transfer's
    // row and to clear it.
    ids.push_back(e2e::StartedId(o.Out));
    ASSERT_FALSE(ids.back().empty()) << Show(o);
  }
  // Polls the list until the transfer with this id is reported as finished. The space after the id
  // keeps a longer id that starts the same from matching, and the second search begins at the id,
  // so the rows above it don't count.
  auto finished = [&](const std::string& id) {
    return e2e::Eventually(
        [&] {
          const std::string out = Cli({"list", "downloads"}).Out;
          const size_t at = out.find(id + " ");
          return at != std::string::npos && out.find(": Finished at ", at) != std::string::npos;
        },
        30s);
  };
  // Both downloads must be finished before anything is cleared, because the test is about finished
  // transfers and expects the second one to stay in the list after the first is cleared.
  for (const std::string& id : ids) ASSERT_TRUE(finished(id)) << Show(Cli({"list", "downloads"}));

  e2e::Outcome o = Cli({"download", "--clear=" + ids[0]});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "") << Show(o);
  o = Cli({"list", "downloads"});
  // The search uses the id with its trailing space, as finished does, so that one id can't be
  // mistaken for part of another.
  EXPECT_EQ(o.Out.find(ids[0] + " "), std::string::npos) << Show(o);
  EXPECT_NE(o.Out.find(ids[1] + " "), std::string::npos) << Show(o);
  // Clearing the history leaves the downloaded files.
  EXPECT_TRUE(fs::exists(dest + "/a.txt"));

  o = Cli({"download", "--clear=all"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  o = Cli({"list", "downloads"});
  EXPECT_EQ(o.Out, "no downloads\n") << Show(o);
  EXPECT_TRUE(fs::exists(dest + "/b.txt"));

  const std::string folder = work_ + "/up";
  e2e::Spit(folder + "/c.txt", "ccc");
  o = Cli({"archive", folder});
  ASSERT_EQ(o.Code, 0) << Show(o);
  const std::string up = e2e::StartedId(o.Out);
  // An empty id would make the check below look for a row that starts with a space, so the test
  // stops here with the command's output instead.
  ASSERT_FALSE(up.empty()) << Show(o);
  // An upload shows its local folder before the arrow, shortened as every long path is.
  ASSERT_TRUE(e2e::Eventually([&] { return Cli({"list", "uploads"}).Out.starts_with(up + " /var/tmp..."); }, 10s))
      << Show(Cli({"list", "uploads"}));
  // Waits for the end of the upload, since a clear that came too early would find nothing finished
  // to remove.
  ASSERT_TRUE(e2e::Eventually([&] { return Cli({"list", "uploads"}).Out.find(": Finished at ") != std::string::npos; },
                              30s))
      << Show(Cli({"list", "uploads"}));
  // The clear belongs to the command it is given to: download clears the downloads, archive the
  // uploads.
  o = Cli({"archive", "--clear=all"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(Cli({"list", "uploads"}).Out, "no uploads\n");
}

TEST_F(SmallCommandsE2eTest, ADaemonThatGreetsTooLateIsNamedAndTheDebugSettingsStillReachIt) {
  ASSERT_NO_FATAL_FAILURE(Up(false));
  // Holds back the daemon's answer to the greeting for 3 seconds, which is longer than the command
  // is willing to wait for it.
  e2e::Outcome o = Cli({"debugsettings", "grpcdelay", "--method", "/api.Qorsa/Hello", "--delay", "3s"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  // (The harness tries a command three times when the greeting misses its deadline.)
  o = Cli({"status"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  // This is a different message from the one for a daemon that isn't running: the connection was
  // made, only the answer did not come in time.
  EXPECT_TRUE(o.Err.starts_with("Error: Connected but qorsad did not respond to query within deadline\n")) << Show(o);
  EXPECT_EQ(o.Out, "") << Show(o);
  // The debug settings connect without the greeting, so they undo the delay.
  o = Cli({"debugsettings", "grpcdelay", "--method", "/api.Qorsa/Hello", "--delete"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  // An ordinary command greets the daemon first, so its success shows that the delay is really
  // gone.
  o = Cli({"version"});
  EXPECT_EQ(o.Code, 0) << Show(o);
}

TEST_F(SmallCommandsE2eTest, WebNamesTheLoginPageWithoutTheToken) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  e2e::Outcome o = Cli({"web"});
  ASSERT_TRUE(o.Err.starts_with("opening https://")) << Show(o);
  // Takes the first line with its newline. If there were none, find would return npos, adding 1
  // would wrap to 0, and the empty line would fail the checks below.
  const std::string line = o.Err.substr(0, o.Err.find('\n') + 1);
  EXPECT_NE(line.find("/login?username=alice"), std::string::npos) << Show(o);
  // The token parameter is there but empty, and the line must end right after it, so no token can
  // be read from the terminal.
  EXPECT_TRUE(line.ends_with("&token=\n")) << Show(o);
  // Without a browser to start, the command says where to log in instead of claiming it opened.
  if (o.Code != 0) {
    // Whether a browser can be started depends on the machine, so both outcomes are accepted, but
    // a failure must have exit code 1 and tell the user which address to open.
    EXPECT_EQ(o.Code, 1) << Show(o);
    EXPECT_NE(o.Err.find("open https://"), std::string::npos) << Show(o);
    EXPECT_NE(o.Err.find(" in a browser and log in there\n"), std::string::npos) << Show(o);
  }
}

TEST_F(SmallCommandsE2eTest, TheDaemonsBusyPathsAndAMemoryProfile) {
  ASSERT_NO_FATAL_FAILURE(Up(false));
  e2e::Outcome o = Cli({"debug", "ww"});
  EXPECT_EQ(o.Code, 0) << Show(o);
  // The answer is a JSON object on standard error, and it is available without a login.
  EXPECT_TRUE(o.Err.starts_with("{")) << Show(o);
  const std::string dir = work_ + "/profile";
  fs::create_directories(dir);
  o = Cli({"debug", "memory-dump", "--path", dir});
  // The path of the profile is announced first: the given folder with a fixed file name added. The
  // last check of the test looks for the file under that same name.
  EXPECT_TRUE(o.Err.starts_with("Creating memory profile @ " + dir + "/qorsad-memory-dump.pb.gz\n")) << Show(o);
  EXPECT_EQ(o.Code, 0) << Show(o);
  EXPECT_NE(o.Err.find("\"message\": "), std::string::npos) << Show(o);
  EXPECT_TRUE(fs::exists(dir + "/qorsad-memory-dump.pb.gz"));
}

TEST_F(SmallCommandsE2eTest, ThePauseShowsInTheStatusUntilTheResume) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  e2e::Outcome o = Cli({"status"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  // Alice is logged in but has no backups, which the status says in words. The absence of PAUSED
  // is checked here as the starting point for the steps below.
  EXPECT_NE(o.Out.find(" No folders added to backup yet\n"), std::string::npos) << Show(o);
  EXPECT_EQ(o.Out.find("PAUSED"), std::string::npos) << Show(o);

  o = Cli({"pause"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_NE(o.Err.find("You need to provide one or more additional arguments"), std::string::npos) << Show(o);
  o = Cli({"pause", "soon"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  // The error repeats the word that could not be read as a duration, in quotes.
  EXPECT_NE(o.Err.find("\"soon\""), std::string::npos) << Show(o);

  o = Cli({"pause", "1h"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  o = Cli({"status"});
  EXPECT_NE(o.Out.find(" ###### PAUSED UNTIL "), std::string::npos) << Show(o);
  EXPECT_NE(o.Out.find(") ###### \n"), std::string::npos) << Show(o);
  // A pause in force is neither extended nor replaced by a second one. The resume further down is
  // therefore needed before the next pause can be set.
  o = Cli({"pause", "2h"});
  EXPECT_EQ(o.Code, 1) << Show(o);
  EXPECT_EQ(o.Err, "ERROR  already paused\n") << Show(o);
  ASSERT_EQ(Cli({"resume"}).Code, 0);
  // A duration of 0 is not an empty pause but one without an end, and the status words it
  // differently from one with a time.
  o = Cli({"pause", "0"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  o = Cli({"status"});
  EXPECT_NE(o.Out.find(" ###### PAUSED INDEFINITELY ###### \n"), std::string::npos) << Show(o);
  o = Cli({"resume"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  EXPECT_EQ(o.Out, "") << Show(o);
  // After the resume no form of the pause line may remain, so the search is for the word that both
  // forms share.
  EXPECT_EQ(Cli({"status"}).Out.find("PAUSED"), std::string::npos);
}

}  // namespace smallcommands_e2e_test
}  // namespace
}  // namespace qorsa
