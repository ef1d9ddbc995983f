// ls and revisions against a fake daemon with a small remote tree and a trash.
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/clitest.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::cmd {
namespace {
namespace listing_test {

using Folder = api::ListRemoteResponse::Folder;
using File = api::ListRemoteResponse::File;

Folder F(const std::string& name, int64_t deleted = 0) {
  Folder f;
  f.set_name(name);
  f.set_deleted(deleted);
  return f;
}

// Times are milliseconds since the epoch, so a modified value of 60000 is printed as 1970-01-01
// 00:01.
File Fi(const std::string& name, int64_t size, int64_t modified, const std::string& sum = "", int64_t deleted = 0) {
  File f;
  f.set_name(name);
  f.set_size(size);
  f.set_modified(modified);
  f.set_checksum(sum);
  f.set_deleted(deleted);
  return f;
}

// A remote tree by listed path; every request is kept.
struct RemoteTree {
  // Keys are compared exactly, so a test's key also fixes the path the client must send, down to
  // the leading slash and the case of letters.
  std::map<std::string, api::ListRemoteResponse> folders;
  std::mutex mu;
  std::vector<api::ListRemoteRequest> requests;

  // The handler keeps a pointer to this tree, so the tree must outlive the daemon that runs the
  // script. The tests declare it first, which makes it the last to be destroyed.
  fakedaemon::Script Script(const settings::Settings& s) {
    fakedaemon::Script script = clitest::Greeting(s);
    script.ListRemote = [this](const api::ListRemoteRequest& req, api::ListRemoteResponse* r) {
      // Covers both the request list and the lookup. The tests read requests without the lock,
      // after the command has returned.
      std::lock_guard lock(mu);
      requests.push_back(req);
      auto it = folders.find(req.path());
      // A path that is not in the map is an error, which is how a wrongly converted path makes a
      // test fail.
      if (it == folders.end()) return rpcerror::Newf(1, "{} does not exist", req.path());
      *r = it->second;
      return grpc::Status::OK;
    };
    return script;
  }
};

// Besides building the settings this changes the time zone of the whole process, so that printed
// times do not depend on the machine. The time format is written as a Go reference date.
settings::Settings UTC(bool si = false, bool months = false) {
  setenv("TZ", "UTC0", 1);
  tzset();
  settings::Settings s;
  s.mutable_user()->set_timeformat("2006-01-02 15:04");
  s.mutable_user()->set_usesiunits(si);
  s.mutable_user()->set_photosmonthastext(months);
  return s;
}

// The files are deliberately out of order: by name they are a, b, c, by size b, c, a and by time
// a, b, c. Any order seen in the output therefore comes from the client, not from this reply.
api::ListRemoteResponse Docs() {
  api::ListRemoteResponse r;
  *r.add_folders() = F("sub");
  *r.add_files() = Fi("b.txt", 2000, 60000, "bbbb");
  *r.add_files() = Fi("a.txt", 10, 120000, "aaaa");
  *r.add_files() = Fi("c.txt", 500, 0, "cccc");
  return r;
}

// The shell's separate words must reach the daemon as one path with blanks. The plain line ends in
// a blank before the line end, since each name is followed by one.
TEST(LsTest, WordsJoinIntoOnePathAndThePlainLine) {
  RemoteTree t;
  t.folders["Backup My Folder"] = Docs();
  fakedaemon::FakeDaemon d(t.Script(UTC()));
  auto o = clitest::Run(d, {"ls", "Backup", "My", "Folder"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "sub a.txt b.txt c.txt \n");
  // An ordinary path costs exactly one request, with no look into the trash first.
  ASSERT_EQ(t.requests.size(), 1u);
  EXPECT_FALSE(t.requests[0].listtrash());
}

TEST(LsTest, SortingAndTables) {
  RemoteTree t;
  t.folders["Backup/pc/docs"] = Docs();
  // SI units are on, which is what makes the two table forms differ for b.txt: 2000 bytes is
  // 1.95KiB under -l and 2.00KB under -l -a.
  fakedaemon::FakeDaemon d(t.Script(UTC(true)));
  struct {
    std::vector<std::string> flags;
    const char* out;
  } cases[] = {
      {{"-S"}, "sub b.txt c.txt a.txt \n"},
      {{"-t"}, "sub a.txt b.txt c.txt \n"},
      {{"-S", "-t"}, "sub b.txt c.txt a.txt \n"},
      {{"-a"}, "sub a.txt b.txt c.txt \n"},  // -a alone: the plain line
      {{"-H"}, "sub a.txt b.txt c.txt \n"},
      // -l writes sizes in units of 1024 whatever the setting, -l -a follows it.
      {{"-l"},
       "Name   Size      Last Modified     \n"
       "-----  --------  ----------------  \n"
       "sub                                \n"
       "a.txt  10bytes   1970-01-01 00:02  \n"
       "b.txt  1.95KiB   1970-01-01 00:01  \n"
       "c.txt  500bytes  1970-01-01 00:00  \n"},
      {{"-l", "-a", "-H", "-S"},
       "sub                                      \n"
       "b.txt  2.00KB    bbbb  1970-01-01 00:01  \n"
       "c.txt  500bytes  cccc  1970-01-01 00:00  \n"
       "a.txt  10bytes   aaaa  1970-01-01 00:02  \n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ls", "Backup/pc/docs"};
    // The flags follow the path, so this also covers flags given after the words.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto o = clitest::Run(d, args);
    EXPECT_EQ(o.code, 0) << c.flags[0] << o.err;
    EXPECT_EQ(o.out, c.out) << c.flags[0];
  }
}

// Covers the JSON form, its escaping and the fields it leaves out, then the answers for an empty
// and an unknown folder.
TEST(LsTest, JSONAndNothingFound) {
  RemoteTree t;
  t.folders["Archive/x"] = Docs();
  (*t.folders["Archive/x"].mutable_files())[0].set_name("<b> & c");
  t.folders["Archive/empty"] = {};
  api::ListRemoteResponse filesOnly;
  *filesOnly.add_files() = Fi("only", 1, 0);
  // A folder with files and no folders, to see that an empty list is left out of the JSON
  // altogether.
  t.folders["Archive/files"] = filesOnly;
  fakedaemon::FakeDaemon d(t.Script(UTC()));
  auto o = clitest::Run(d, {"ls", "-j", "Archive/x"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("{\n  \"Folders\": [\n    {\n      \"Name\": \"sub\"\n    }\n  ],\n")) << o.out;
  // Checked on the raw text, because parsing turns the escapes back into the plain characters.
  EXPECT_NE(o.out.find("\\u003cb\\u003e \\u0026 c"), std::string::npos) << o.out;
  // The renamed file was b.txt and now sorts first, so a.txt with its 10 bytes is at index 1 and
  // c.txt, modified at 0, at index 2.
  auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["Files"].size(), 3u);
  // Names ignoring case: "<" before the letters.
  EXPECT_EQ(j["Files"][0]["Name"], "<b> & c");
  EXPECT_EQ(j["Files"][1]["Size"], 10);
  EXPECT_EQ(j["Files"][1]["Checksum"], "aaaa");
  EXPECT_FALSE(j["Files"][2].contains("Modified"));  // zero values left out

  auto files = clitest::Run(d, {"ls", "--json", "Archive/files"});
  EXPECT_FALSE(nlohmann::json::parse(files.out).contains("Folders"));

  // The sentence replaces every output form, JSON included, and the exit code stays 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"ls", "Archive/empty"},
                                        std::vector<std::string>{"ls", "-j", "Archive/empty"},
                                        std::vector<std::string>{"ls", "-l", "-a", "Archive/empty"}}) {
    auto e = clitest::Run(d, args);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.out, "nothing found. maybe its a file?\n") << args[1];
  }

  auto missing = clitest::Run(d, {"ls", "Archive/gone"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("ERROR  Archive/gone does not exist"), std::string::npos) << missing.err;
}

// Follows a trash path from the typed words to the path and flag the daemon receives, then checks
// which tables show the deletion time.
TEST(LsTest, TrashFoldersByTheirNames) {
  RemoteTree t;
  api::ListRemoteResponse trash;
  Folder foo = F("foo", 180000);
  foo.set_path("/archive/x/foo");
  *trash.add_folders() = foo;
  Folder bar = F("bar");
  bar.set_path("/");  // too short to name a place
  *trash.add_folders() = bar;
  // Two keys for one listing: the client looks up trash folders under "/trash", while a typed bare
  // "trash" is requested without the slash.
  t.folders["/trash"] = trash;
  t.folders["trash"] = trash;
  api::ListRemoteResponse inside;
  *inside.add_folders() = F("deep", 240000);
  *inside.add_files() = Fi("f.txt", 5, 60000, "ffff", 300000);
  // The former place /archive/x/foo comes back as Archive/x/foo, with a capital and no leading
  // slash, and the rest of the typed path follows it.
  t.folders["Archive/x/foo/sub"] = inside;
  // No trash folder is called nope, and the path of bar is too short, so both of these are
  // requested as typed but with the trash flag set.
  t.folders["trash/nope/sub"] = inside;
  t.folders["trash/bar"] = inside;
  fakedaemon::FakeDaemon d(t.Script(UTC()));

  struct {
    std::vector<std::string> args;
    const char* listed;
    bool trashFlag;
  } cases[] = {
      {{"ls", "/trash/foo/sub"}, "Archive/x/foo/sub", true},
      {{"ls", "trash/nope/sub"}, "trash/nope/sub", true},
      {{"ls", "trash/bar"}, "trash/bar", true},
      {{"ls", "trash"}, "trash", false},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty list, since a path inside the trash causes two requests: the
    // lookup of "/trash" and then the listing itself. The last one is the listing.
    t.requests.clear();
    auto o = clitest::Run(d, c.args);
    EXPECT_EQ(o.code, 0) << c.args[1] << o.err;
    ASSERT_FALSE(t.requests.empty()) << c.args[1];
    EXPECT_EQ(t.requests.back().path(), c.listed) << c.args[1];
    EXPECT_EQ(t.requests.back().listtrash(), c.trashFlag) << c.args[1];
  }

  // In the trash the detailed table has the deletion time, even for the bare trash.
  auto o = clitest::Run(d, {"ls", "-l", "-a", "/trash/foo/sub"});
  EXPECT_EQ(o.out,
            "Name   Size    Checksum  Last Modified     Deleted           \n"
            "-----  ------  --------  ----------------  ----------------  \n"
            "deep                                       1970-01-01 00:04  \n"
            "f.txt  5bytes  ffff      1970-01-01 00:01  1970-01-01 00:05  \n");
  // The request for the bare trash carries no trash flag, yet the column appears, because it
  // depends on the typed words. Without -a, below, it does not.
  auto bare = clitest::Run(d, {"ls", "-l", "-a", "trash"});
  EXPECT_NE(bare.out.find("Deleted"), std::string::npos) << bare.out;
  auto plain = clitest::Run(d, {"ls", "-l", "/trash/foo/sub"});
  EXPECT_EQ(plain.out.find("Deleted"), std::string::npos) << plain.out;
}

// Month words are on in the settings of the first daemon and off in those of the second, so the
// same folder is seen both ways.
TEST(LsTest, MonthWordsInATimelineYear) {
  RemoteTree t;
  api::ListRemoteResponse year;
  *year.add_folders() = F("3");
  *year.add_folders() = F("12");
  *year.add_files() = Fi("x.jpg", 1, 0);
  t.folders["Photos/Timeline/2023"] = year;
  // By name the folders are 12, 13, 3. Conversion stops at 13, so December is printed, March is
  // never reached and the file name still follows.
  api::ListRemoteResponse odd = year;
  *odd.add_folders() = F("13");  // between "12" and "3" by name
  t.folders["Photos/Timeline/2024"] = odd;
  api::ListRemoteResponse month;
  *month.add_files() = Fi("y.jpg", 1, 0);
  // The key shows the form a path has after its month word was converted: a leading slash, a
  // lower-case photos and 3 for March.
  t.folders["/photos/Timeline/2023/3"] = month;
  fakedaemon::FakeDaemon d(t.Script(UTC(false, true)));

  // December comes before March because the order was set on the names "12" and "3", before they
  // became words.
  EXPECT_EQ(clitest::Run(d, {"ls", "Photos/Timeline/2023"}).out, "December March x.jpg \n");
  auto table = clitest::Run(d, {"ls", "-l", "-H", "Photos/Timeline/2023"});
  EXPECT_NE(table.out.find("March"), std::string::npos) << table.out;
  // JSON keeps the numbers even with the setting on; "3" is at index 1 because "12" sorts before
  // it.
  auto json = clitest::Run(d, {"ls", "-j", "Photos/Timeline/2023"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["Folders"][1]["Name"], "3");
  // A month word typed in the path becomes its number.
  EXPECT_EQ(clitest::Run(d, {"ls", "Photos/Timeline/2023/March"}).out, "y.jpg \n");

  // A folder that is no month: the plain line stops at it, the tables print nothing.
  auto bad = clitest::Run(d, {"ls", "Photos/Timeline/2024"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "December x.jpg \n");
  EXPECT_NE(bad.err.find("ERROR  month 13 outside range"), std::string::npos) << bad.err;
  // Unlike the plain line, the table is given up before its header is written, so the output is
  // empty.
  auto badTable = clitest::Run(d, {"ls", "-l", "Photos/Timeline/2024"});
  EXPECT_EQ(badTable.code, 1);
  EXPECT_EQ(badTable.out, "");

  // Without the setting the numbers stay.
  RemoteTree plain;
  plain.folders["Photos/Timeline/2023"] = year;
  fakedaemon::FakeDaemon d2(plain.Script(UTC()));
  EXPECT_EQ(clitest::Run(d2, {"ls", "Photos/Timeline/2023"}).out, "12 3 x.jpg \n");
}

// Covers the hint for a path without revisions, the table with sizes as plain numbers and the
// one-line JSON.
TEST(RevisionsTest, TableJSONAndNone) {
  UTC();
  fakedaemon::Script script = clitest::Greeting(UTC());
  script.ListRevisions = [](const api::ListRevisionsRequest& req, api::ListRevisionsResponse* r) {
    // Any other path succeeds with an empty list, which is what leads to the hint about folders
    // and exit code 0.
    if (req.path() != "Archive/f.txt") return grpc::Status::OK;
    auto* rev = r->add_revisions();
    rev->set_id("r1");
    rev->set_size(12345);
    rev->set_checksum("abc");
    rev->set_modified_at_millis(60000);
    rev->set_url("https://x.qorsa.example/r1");
    return grpc::Status::OK;
  };
  fakedaemon::FakeDaemon d(script);
  auto none = clitest::Run(d, {"revisions", "Archive/folder"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "nothing found. maybe its a folder?\n");
  auto table = clitest::Run(d, {"revisions", "Archive/f.txt"});
  EXPECT_EQ(table.out,
            "Id  Size   Checksum  Last Modified     URL                         \n"
            "--  -----  --------  ----------------  --------------------------  \n"
            "r1  12345  abc       1970-01-01 00:01  https://x.qorsa.example/r1  \n");
  // The size and the time are 64-bit fields, so protobuf's JSON form writes them as strings.
  auto json = clitest::Run(d, {"revisions", "-j", "Archive/f.txt"});
  EXPECT_EQ(json.out,
            "{\"revisions\":[{\"id\":\"r1\",\"url\":\"https://x.qorsa.example/r1\",\"size\":\"12345\","
            "\"checksum\":\"abc\",\"modifiedAtMillis\":\"60000\"}]}\n");
}

}  // namespace listing_test
}  // namespace
}  // namespace qorsa::cmd
