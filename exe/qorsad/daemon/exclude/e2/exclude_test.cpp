/*
 * Runs the exclude registry against an in-memory storage. The tests put records into MemDB, have
 * Load build a Root from them, and then compare ignore reasons, the lines written back and log
 * text. Because reload saves as well as reads, many checks look at the stored record and not just
 * at the excluder. Records meant for loading have to be in place before Load, which reads them
 * while it builds the registry.
 */
#include "exe/qorsad/daemon/exclude/e2/exclude.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/log/capturedlog.h"

namespace qorsa::exclude {
namespace {
namespace exclude_test {

using localpath::NewFromAbsolute;

class MemDB : public Database {
 public:
  Result<std::string> Get(std::string_view key) override {
    auto it = records.find(std::string(key));
    return it == records.end() ? std::string() : it->second;
  }
  Result<std::vector<std::string>> List() override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : records) keys.push_back(k);
    return keys;
  }
  Error Remove(std::string_view key) override {
    records.erase(std::string(key));
    return {};
  }
  Error Save(std::string_view key, std::string_view data) override {
    // Counts attempts, so a save refused by failSave is included.
    ++saves;
    if (failSave) return errors::New("disk full");
    records[std::string(key)] = std::string(data);
    return {};
  }
  std::map<std::string, std::string> records;
  int saves = 0;
  bool failSave = false;
};

// Goes through WriteModel, so the text has the stored format. Version 0 makes reload strip root
// prefixes; version 1 skips that step.
std::string Record(int version, std::string root, std::vector<std::string> lines) {
  ModelData m;
  m.Version = version;
  m.Root = std::move(root);
  for (auto& l : lines) m.Patterns.push_back({l, std::nullopt});
  return WriteModel(m);
}

// Reads the stored text and not the excluder's model, which shows what was really saved.
std::vector<std::string> Lines(MemDB& db, const std::string& key) {
  ModelData m;
  EXPECT_FALSE(ReadModel(db.records[key], m));
  std::vector<std::string> out;
  for (const auto& p : m.Patterns) out.push_back(p.line);
  return out;
}

fsenv::FileInfo Info(mode_t type) {
  fsenv::FileInfo i;
  i.mode = type | 0644;
  return i;
}

const std::string kDocs = "/home/user/Documents";

class ExcludeTest : public testing::Test {
 protected:
  void Load(bool hidden = false) {
    auto r = Root::New(db_, hidden);
    ASSERT_TRUE(r) << r.error().Message();
    root_ = std::move(*r);
  }
  // Needs a record for kDocs and a Load before it, since Get returns null for an unknown root. rel
  // starts with a slash because it is appended to the root's path.
  std::pair<bool, std::string> File(const std::string& rel, mode_t type = S_IFREG) {
    return root_->Get(NewFromAbsolute(kDocs))->IgnoreFile(NewFromAbsolute(kDocs + rel), Info(type));
  }
  std::shared_ptr<MemDB> db_ = std::make_shared<MemDB>();
  std::unique_ptr<Root> root_;
};

TEST_F(ExcludeTest, ReasonsInOrder) {
  // Names below can fit several rules, and the reason tells which came first: /x\x7f.tmp also ends
  // in .tmp, yet the control character at offset 2 decides.
  db_->records[kDocs] = Record(1, kDocs, {"*.tmp", "build/**", "a*"});
  Load(/*hidden=*/true);
  struct Case {
    std::string rel;
    mode_t type;
    std::string reason;
  } cases[] = {
      {"/.link.tmp", S_IFLNK, "islink"},  // before hidden and patterns
      {"/.pipe", S_IFIFO, "ispipe"},
      {"/.hidden.tmp", S_IFREG, "hidden"},
      {"/docs/a\tb.txt", S_IFREG, "invalidAscii in [/docs/a\tb.txt] @ 7"},
      {"/x\x7f.tmp", S_IFREG, "invalidAscii in [/x\x7f.tmp] @ 2"},
      {"/deep/.qorsaignore", S_IFREG, "hidden"},
      {"/x/~$budget.xlsx", S_IFREG, "**/~$*"},
      {"/dl/report.crdownload", S_IFREG, "**.crdownload"},
      {"/big.part", S_IFREG, "**.part"},
      {"/notes.tmp", S_IFREG, "*.tmp"},  // user patterns in stored order
      {"/build/out/x", S_IFREG, "build/**"},
      {"/apple", S_IFREG, "a*"},
      {"/line\nbreak.txt", S_IFREG, ""},  // a newline passes the character rule
      {"/caf\xE9.txt", S_IFREG, ""},      // so does a byte that is not UTF-8
      {"/keep.txt", S_IFREG, ""},
  };
  for (const auto& c : cases) {
    auto [ignored, reason] = File(c.rel, c.type);
    EXPECT_EQ(reason, c.reason) << c.rel;
    EXPECT_EQ(ignored, !c.reason.empty()) << c.rel;
  }
  auto ex = root_->Get(NewFromAbsolute(kDocs));
  // Folders skip the link and pipe rules.
  EXPECT_EQ(ex->IgnoreFolder(NewFromAbsolute(kDocs + "/.git"), Info(S_IFDIR)).second, "hidden");
  EXPECT_EQ(ex->IgnoreFolder(NewFromAbsolute(kDocs + "/build/x"), Info(S_IFDIR)).second, "build/**");
  // A path outside the root counts as ignored, with the error text as its reason.
  auto outside = ex->IgnoreFile(NewFromAbsolute("/etc/passwd"), Info(S_IFREG));
  EXPECT_TRUE(outside.first);
  EXPECT_EQ(outside.second, "Path[/etc/passwd] passed was incompatible with excluder root:[" + kDocs + "] ");
  EXPECT_TRUE(ex->Match("notes.tmp"));
  EXPECT_TRUE(ex->Match("/x/.qorsaignore/"));
  EXPECT_FALSE(ex->Match("keep.txt"));
}

TEST_F(ExcludeTest, AddAndRemovePatterns) {
  db_->records[kDocs] = Record(1, kDocs, {});
  Load();
  const auto docs = NewFromAbsolute(kDocs);
  EXPECT_TRUE(errors::Is(root_->AddPattern("**.part", docs), ErrAlwaysMatched()));
  // The pattern is refused when it is compiled, before the root is looked up.
  Error invalid = root_->AddPattern("*", docs);
  EXPECT_EQ(invalid.Message(), "invalid pattern: ** or * are invalid patterns. They both would ignore everything");
  EXPECT_EQ(root_->AddPattern("x", NewFromAbsolute("/nope")).Message(), "no such exclude root: /nope");

  // The prefix /home/user/Documents is cut, so the stored line is /tmp/.
  ASSERT_FALSE(root_->AddPattern(kDocs + "/tmp/", docs));
  ASSERT_FALSE(root_->AddPattern(kDocs + "/tmp/", docs));  // a duplicate is no error
  // The letter e followed by U+0301 is composed to one character, the bytes C3 A9.
  ASSERT_FALSE(root_->AddPattern("caf" "e\xCC\x81", docs));  // stored in NFC
  EXPECT_EQ(Lines(*db_, kDocs), (std::vector<std::string>{"/tmp/", "caf\xC3\xA9"}));
  EXPECT_EQ(File("/tmp").second, "/tmp/");  // compiled as 'tmp'
  EXPECT_EQ(File("/caf\xC3\xA9").second, "caf\xC3\xA9");

  // The count rises by two: saveCopy writes the copy with version 0, and reload writes it again as
  // version 1.
  int saves = db_->saves;
  ASSERT_FALSE(root_->RemovePattern("never-added", docs));
  EXPECT_GT(db_->saves, saves);  // rewritten all the same
  ASSERT_FALSE(root_->RemovePattern("/tmp/", docs));
  EXPECT_EQ(Lines(*db_, kDocs), std::vector<std::string>{"caf\xC3\xA9"});
  EXPECT_EQ(File("/tmp").second, "");

  // saveCopy fails before reload is reached, so the excluder keeps the model it had.
  db_->failSave = true;
  EXPECT_EQ(root_->AddPattern("new", docs).Message(), "save new root modeldata: disk full");
  EXPECT_EQ(File("/new").second, "");  // nothing changed in memory
}

TEST_F(ExcludeTest, LoadSanitisesAndCleansRecords) {
  // Version 0 has the root prefix cut from the first line; the blank line is dropped by Dirty.
  db_->records[kDocs] = Record(0, kDocs, {kDocs + "/tmp", "  ", "keep"});
  db_->records["/ab"] = Record(1, "/ab", {"a\\b", "a/b", ""});
  // This order keeps both lines: a\b is looked up before its backslash is turned, when it does not
  // yet equal the a/b already seen.
  db_->records["/ba"] = Record(1, "/ba", {"a/b", "a\\b"});
  db_->records["/bad"] = Record(1, "/bad", {"x//y", "ok"});
  // The capture has to exist before Load, which writes the messages looked for below.
  log::CapturedLog logs;
  Load();
  EXPECT_EQ(Lines(*db_, kDocs), (std::vector<std::string>{"/tmp", "keep"}));
  ModelData m;
  ASSERT_FALSE(ReadModel(db_->records[kDocs], m));
  EXPECT_EQ(m.Version, 1);
  EXPECT_TRUE(logs.Has("exclude.fix remove root prefix from " + kDocs + "/tmp => /tmp"));
  EXPECT_EQ(Lines(*db_, "/ab"), std::vector<std::string>{"a/b"});
  EXPECT_EQ(Lines(*db_, "/ba"), (std::vector<std::string>{"a/b", "a/b"}));

  // A pattern that no longer compiles is kept and matches nothing; the others still work.
  EXPECT_TRUE(logs.Has("WARNING: unable to unmarshal ignore pattern: // patterns are not valid"));
  EXPECT_EQ(Lines(*db_, "/bad"), (std::vector<std::string>{"x//y", "ok"}));
  auto bad = root_->Get(NewFromAbsolute("/bad"));
  EXPECT_TRUE(bad->Match("ok"));
  EXPECT_FALSE(bad->Match("x//y"));
  EXPECT_EQ(bad->String(), "Excluder: /bad \npatterns: 2\n\tx//y\n\tok\n");
  ignores::Root exported = bad->Export();
  EXPECT_EQ(exported.path(), "/bad");
  ASSERT_EQ(exported.patterns_size(), 2);
  EXPECT_EQ(exported.patterns(1).data(), "ok");
}

TEST_F(ExcludeTest, RootsAndHiddenSwitch) {
  Load();
  const auto a = NewFromAbsolute("/a");
  ASSERT_FALSE(root_->AddRoot(a));
  EXPECT_EQ(root_->AddRoot(a).Message(), "already exists");
  // Built-in patterns are not counted, so a new root prints as empty.
  EXPECT_EQ(root_->Get(a)->String(), "Empty excluder");
  EXPECT_EQ(root_->RemoveRoot(NewFromAbsolute("/b")).Message(), "no such root");
  {
    log::CapturedLog logs;
    EXPECT_EQ(root_->Get(NewFromAbsolute("/b")), nullptr);
    EXPECT_TRUE(logs.Has("No such key [/b] out of 1"));
  }
  // held stays with the object of this moment; the reload in IgnoreHiddenFiles puts a new Excluder
  // for /a into the registry and sets the new model there.
  auto held = root_->Get(a);
  EXPECT_FALSE(held->IgnoreFile(NewFromAbsolute("/a/.x"), Info(S_IFREG)).first);
  EXPECT_EQ(held->IgnoreFile(NewFromAbsolute("/a/deep/.qorsaignore"), Info(S_IFREG)).second, "**/.qorsaignore");
  ASSERT_FALSE(root_->IgnoreHiddenFiles(true));
  EXPECT_EQ(root_->Get(a)->IgnoreFile(NewFromAbsolute("/a/.x"), Info(S_IFREG)).second, "hidden");
  EXPECT_EQ(root_->Get(a)->IgnoreFile(NewFromAbsolute("/a/.l"), Info(S_IFLNK)).second, "islink");
  EXPECT_FALSE(held->IgnoreFile(NewFromAbsolute("/a/.x"), Info(S_IFREG)).first);  // a held excluder keeps its model
  ModelData m;
  ASSERT_FALSE(ReadModel(db_->records["/a"], m));
  EXPECT_TRUE(m.IgnoreHiddenFiles);

  // Both sides have to go: the record from the storage and the excluder from the registry.
  ASSERT_FALSE(root_->RemoveRoot(a));
  EXPECT_FALSE(root_->Contains(a));
  EXPECT_FALSE(db_->records.contains("/a"));
  EXPECT_TRUE(root_->All().empty());
}

TEST(PatchNFCData, RewritesLinesInNFC) {
  // Version, root and the line x pass through unchanged; the first line alone is composed.
  auto out = PatchNFCData(Record(1, "/r", {"e\xCC\x81", "x"}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Record(1, "/r", {"\xC3\xA9", "x"}));
  // Empty input is no error and yields a record of default values, whereas broken JSON fails.
  auto empty = PatchNFCData("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{\n \"version\": 0,\n \"root\": \"\",\n \"patterns\": [],\n \"ignoreHidden\": false\n}");
  EXPECT_FALSE(PatchNFCData("{broken"));
}

}  // namespace exclude_test
}  // namespace
}  // namespace qorsa::exclude
