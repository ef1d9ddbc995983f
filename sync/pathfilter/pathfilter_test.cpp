/*
 * Checks the star patterns, the chain of path rules and the stored list of a user's selective
 * entries. A chain is built by New from a download folder, an error handler and selective entries;
 * Check then takes a path, a second path used for moves and a flag for the remote side, and
 * answers with two flags. More rules can join a chain through Add, also while other tasks check
 * it. The selective entries are parsed, saved and loaded on an in-memory disk.
 */
#include "sync/pathfilter/pathfilter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <string>

#include "pkg/file/fsenv/memenv/memenv.h"
#include "tools/testsupport/meanwhile.h"

namespace qorsa::pathfilter {
namespace {
namespace pathfilter_test {

using relativepath::FromText;

// Collects what a chain reports, as message and remote flag in the order of the reports. The
// handler keeps a pointer to this object, so it must be declared before the chain that uses it and
// stay where it is.
struct Reported {
  std::vector<std::pair<std::string, bool>> errors;
  ErrorHandler Handler() {
    return [this](const Error& err, bool remote) { errors.emplace_back(err.Message(), remote); };
  }
};

// The star is the one special character here: a?c matches the text a?c but not abc, and [ab] does
// not match a. A star may stand for nothing or run across slashes, and the pattern must cover the
// whole text, so *a*b matches xaxxb but not xaxxbc.
TEST(MatchPattern, Cases) {
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"*.tmp", "/a/b/c.tmp", true}, {"*.tmp", "/a.tmpx", false}, {"", "", true},      {"", "/a", false},
      {"/a", "/a", true},            {"/a", "/ab", false},        {"a?c", "abc", false}, {"a?c", "a?c", true},
      {"*", "", true},               {"*/~$*", "/Docs/~$x", true}, {"*a*b", "xaxxb", true}, {"*a*b", "xaxxbc", false},
      {"[ab]", "a", false},
      // A suffix, a text between two stars, and the same against texts shorter than the pattern.
      {"*.tmp", ".tmp", true},       {"*.tmp", "tmp", false},     {"*", "/a/b", true},   {"**", "", true},
      {"*/~$*", "/~$", true},        {"*/~$*", "/Docs/x~$", false}, {"*/__MACOSX/*", "/__MACOSX", false},
      {"*/__MACOSX/*", "/a/__MACOSX/b", true}, {"*a*", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
}

TEST(Chain, Table) {
  Reported rep;
  // One entry excludes by path and the other by pattern. The path entry takes the folder and what
  // lies below it, ending at a name boundary and minding case: /Photos/2019/a.jpg is filtered,
  // /Photos2 and /photos are not.
  auto chain = New(trace::NewDiscardTracer(), FromText("/.qorsaclouddownload"), rep.Handler(),
                   {{.PathValue = FromText("/Photos"), .Pattern = {}}, {.PathValue = {}, .Pattern = "*.tmp"}});
  struct Case {
    std::string path;
    Answer want;
  } cases[] = {
      {"/", {}},
      {"/.qorsaclouddownload", {true, false}},
      {"/.qorsaclouddownload/a/b", {true, false}},
      {"/.qorsaclouddownloads", {}},
      {"/.dropbox.cache/x", {true, false}},
      {"/.filen.trash.local", {true, false}},
      {"/a/thumbs.db", {true, false}},
      {"/a/Thumbs.db", {}},
      {"/x/__MACOSX", {true, false}},
      {"/x/__MACOSX/y", {true, false}},
      {"/Icon\r", {true, false}},
      {"/a/.DS_Store", {true, false}},
      {"/.qorsacloud", {true, false}},
      {"/Docs/~$letter.docx", {true, false}},
      {"/Docs/~$old/notes.txt", {true, false}},
      {"/Docs/letter.docx~", {}},
      {"/Docs/letter.~tmp", {true, false}},
      {"/a.db-wal", {true, false}},
      {"/Photos", {true, false}},
      {"/Photos/2019/a.jpg", {true, false}},
      {"/Photos2", {}},
      {"/photos", {}},
      {"/deep/down/x.tmp", {true, false}},
      {"/Photos/CON", {true, false}},
      {"/Docs/CON", {true, true}},
      {"/ok/name ", {true, true}},
  };
  // The rows run in table order, and the reports checked below rely on it: /Docs/CON comes before
  // the name with the trailing space. /Photos/CON is filtered by the selective entry and adds no
  // report.
  for (const auto& c : cases) {
    EXPECT_EQ(chain->Check(FromText(c.path), {}, false), c.want) << c.path;
  }
  // Only the names rule reported, once for each of its two paths.
  ASSERT_EQ(rep.errors.size(), 2u);
  EXPECT_EQ(rep.errors[0].first, "illegal path /Docs/CON. contains invalid name [name:CON]");
  EXPECT_FALSE(rep.errors[0].second);
}

TEST(Chain, RemoteMoveIsJudgedByItsTarget) {
  Reported rep;
  auto chain = New(trace::NewDiscardTracer(), FromText("/.qorsaclouddownload"), rep.Handler(), {});
  // The first path is a legal name, so the answer and the report can come only from the second
  // path. The remote flag given to Check reaches the handler unchanged.
  EXPECT_EQ(chain->Check(FromText("/ok"), FromText("/a|b"), true), (Answer{true, true}));
  ASSERT_EQ(rep.errors.size(), 1u);
  EXPECT_TRUE(rep.errors[0].second);
  EXPECT_NE(rep.errors[0].first.find("/a|b"), std::string::npos);
  // Every other member judges the first path alone.
  EXPECT_EQ(chain->Check(FromText("/ok"), FromText("/x/thumbs.db"), false), Answer{});
}

TEST(Chain, SelectiveRootExcludesEverythingAndGetSnapshots) {
  // A null handler is accepted, and an entry for the root covers each path below it.
  auto chain = New(trace::NewDiscardTracer(), FromText("/.qorsaclouddownload"), nullptr,
                   {{.PathValue = FromText("/"), .Pattern = {}}});
  EXPECT_TRUE(chain->Check(FromText("/anything/at/all"), {}, false).filtered);
  auto snapshot = chain->Get();
  auto names = std::make_shared<FileNameFilter>(std::set<std::string, std::less<>>{}, trace::NewDiscardTracer());
  names->Add("later");
  auto empty = New(trace::NewDiscardTracer(), {}, nullptr, {});
  // Taken before Add, so it must go on answering with the members of that moment: /x/later is
  // filtered by the chain and still passes in the copy taken earlier.
  auto before = empty->Get();
  empty->Add(names);
  EXPECT_TRUE(empty->Check(FromText("/x/later"), {}, false).filtered);
  EXPECT_FALSE(before->Check(FromText("/x/later"), {}, false).filtered);
  // Get on a null chain yields one that filters nothing, not even thumbs.db, which a chain made
  // with the download folder above filters.
  EXPECT_FALSE(Get(nullptr)->Check(FromText("/a/thumbs.db"), {}, false).filtered);
}

// The tree and event sources check from their own tasks while members are added: no member is
// lost or seen half added, and members are seen in the order added (checked from the last
// added down, a filtered path means every earlier member is there too).
TEST(Chain, ChecksFromSeveralTasksWhileMembersAreAdded) {
  auto chain = New(trace::NewDiscardTracer(), FromText("/.qorsaclouddownload"), nullptr, {});
  constexpr int kAdded = 1000;
  auto filtered = [&](const std::string& path) { return chain->Check(FromText(path), {}, false).filtered; };
  const int wrong = testsupport::FailedChecksMeanwhile(
      6,
      [&] {
        // These two answers do not depend on the members being added, so they must hold at any
        // moment of the run.
        if (!filtered("/a/thumbs.db") || filtered("/a/kept.txt")) return false;
        bool later = false;
        // Probes 999, 902, 805 and so on down to 29. Members join in rising order, so once a probe
        // is filtered each lower one asked afterwards must be too. Probing upwards would prove
        // nothing, since a member may join between two probes.
        for (int n = kAdded - 1; n >= 0; n -= 97) {
          const bool now = filtered("/x/added" + std::to_string(n));
          if (later && !now) return false;
          later = now;
        }
        return true;
      },
      [&] {
        for (int n = 0; n < kAdded; ++n) {
          chain->Add(std::make_shared<FileNameFilter>(std::set<std::string, std::less<>>{"added" + std::to_string(n)},
                                                      trace::NewDiscardTracer()));
        }
      });
  EXPECT_EQ(wrong, 0);
  // After the additions have ended, each member must be there, so two additions cannot have
  // overwritten one another.
  for (int n = 0; n < kAdded; ++n) EXPECT_TRUE(filtered("/x/added" + std::to_string(n))) << n;
}

TEST(Selective, ValidAndAddPath) {
  SyncSelectiveFilter f(trace::NewDiscardTracer());
  // An entry needs exactly one of path and pattern: both set and both empty are dropped without an
  // error, which leaves /b alone.
  f.AddPath({.PathValue = FromText("/a"), .Pattern = "*.x"});
  f.AddPath({.PathValue = {}, .Pattern = {}});
  f.AddPath({.PathValue = FromText("/b"), .Pattern = {}});
  ASSERT_EQ(f.Paths.size(), 1u);
  EXPECT_EQ(f.Paths[0].PathValue.String(), "/b");
}

TEST(SelectiveData, Parse) {
  // Empty text, null and an empty array are valid and mean no entries; they must not be confused
  // with a parse failure.
  EXPECT_TRUE(ParseSelectiveData("")->empty());
  EXPECT_TRUE(ParseSelectiveData("null")->empty());
  EXPECT_TRUE(ParseSelectiveData("[]")->empty());
  // The trailing slash of /a/ is dropped, while the root keeps its single slash.
  auto e = ParseSelectiveData(R"([{"path":"/a/","pattern":""},{"path":"/","pattern":""},{"path":"","pattern":"*.tmp"}])");
  ASSERT_TRUE(e) << e.error().Message();
  ASSERT_EQ(e->size(), 3u);
  EXPECT_EQ((*e)[0].PathValue.String(), "/a");
  EXPECT_EQ((*e)[1].PathValue.String(), "/");
  EXPECT_EQ((*e)[2].Pattern, "*.tmp");
  // Broken JSON, a wrong type at the top, an element that is no object and a field of the wrong
  // type each fail the whole parse.
  for (const char* bad : {"{", "{}", "[1]", R"([{"path":3}])", R"([{"pattern":[]}])", "\"x\""}) {
    EXPECT_FALSE(ParseSelectiveData(bad)) << bad;
  }
}

TEST(SelectiveData, SaveLoadAndRemove) {
  // With a umask of 0 the modes checked below are the ones the save asked for, not what a mask
  // left of them.
  memenv::MemEnv env(memenv::Options{.umask = 0});
  auto file = localpath::NewFromAbsolute("/data/sync/selective.dat");
  EXPECT_TRUE(LoadSelectiveData(env, file).empty());
  // Photos/ gains its leading slash and loses the trailing one; the e followed by a combining
  // accent (65 cc 81) is stored as the single composed letter (c3 a9).
  auto entries = SelectiveEntriesFromPaths({"Photos/", "/Caf\x65\xcc\x81"});
  ASSERT_FALSE(SaveSelectiveData(env, file, entries));
  auto bytes = fsenv::ReadFile(env, file);
  ASSERT_TRUE(bytes);
  // The exact bytes are fixed: one space of indent, path before pattern, and no newline at the
  // end.
  EXPECT_EQ(*bytes, "[\n {\n  \"path\": \"/Photos\",\n  \"pattern\": \"\"\n },\n {\n  \"path\": \"/Caf\xc3\xa9\",\n"
                    "  \"pattern\": \"\"\n }\n]");
  EXPECT_EQ(env.Stat(file)->mode & 07777, 0600u);
  EXPECT_EQ(env.Stat(file.MustDir())->mode & 07777, 0700u);
  EXPECT_EQ(LoadSelectiveData(env, file), entries);
  // Content that cannot be parsed loads as no entries, just as a missing file does.
  ASSERT_FALSE(fsenv::WriteFile(env, file, "not json"));
  EXPECT_TRUE(LoadSelectiveData(env, file).empty());
  // Saving an empty list removes the file, and doing so again when it is already gone still
  // succeeds.
  ASSERT_FALSE(SaveSelectiveData(env, file, {}));
  EXPECT_FALSE(env.Stat(file));
  EXPECT_FALSE(SaveSelectiveData(env, file, {}));
}

}  // namespace pathfilter_test
}  // namespace
}  // namespace qorsa::pathfilter
