#include "pkg/file/fsutil/fsutil.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/file/fsutil/internal.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::fsutil {
namespace {
namespace fsutil_test {

namespace fs = std::filesystem;
using localpath::NewFromAbsolute;
using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, so a comparison with "" would not tell a
// missing file from an empty one.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites the file in place, so an existing file keeps its inode. The stream is a
// temporary that closes at the end of the statement, so the bytes are in the file when the caller
// goes on. Errors are not reported.
void Spit(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Steps on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa". The needle must not be empty, as an empty one matches at every position.
int Count(const std::string& haystack, std::string_view needle) {
  int n = 0;
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

// Gives each test its own folder, a settings file path in it, captured log output and a clock that
// moves only when told.
class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fsutil_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    settings_ = NewFromAbsolute(dir_, "settings.dat");
    // The sink holds a pointer to this fixture, so TearDown must take it away before the object is
    // destroyed.
    log::SetOutput([this](std::string_view line) { logged_ += line; });
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    // ReadData tests install a reporter that refers to their local variables; clearing it here
    // keeps a later test from calling into a dead frame.
    SetErrorReporter(nullptr);
    fs::remove_all(dir_);
  }

  // Sets the clock and returns it, so the time can be given right in the argument list of the call
  // under test. The time is absolute and may go backwards from one call to the next.
  concurrent::Clock& At(long long seconds) {
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
    return clock_;
  }
  std::string Bak(long long secs) const { return settings_.String() + "." + std::to_string(secs) + ".bak"; }
  // The copies' base names in the order ListBackups gives them. A failed listing becomes a single
  // element holding the error message, so the list comparison fails and shows the reason.
  std::vector<std::string> CopyNames() const {
    std::vector<std::string> out;
    auto listed = ListBackups(settings_, fsenv::Default());
    if (!listed) return {listed.error().Message()};
    for (auto& b : *listed) out.push_back(b.Path.Base());
    return out;
  }

  std::string dir_, logged_;
  localpath::LPath settings_;
  concurrent::FakeClock clock_;
};

TEST_F(FsutilTest, FirstWriteLeavesOneCopyAndNoTemporaryFile) {
  long long now = 1000;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and
  // throughout.
  ASSERT_FALSE(WriteData(settings_, "v1", fsenv::Default(), At(now)));
  EXPECT_EQ(Slurp(settings_.String()), "v1");
  EXPECT_THAT(CopyNames(), ::testing::ElementsAre("settings.dat.1000.bak"));
  EXPECT_EQ(Slurp(Bak(1000)), "v1");
  EXPECT_FALSE(fs::exists(settings_.String() + "..tmp"));
  struct stat st;
  ASSERT_EQ(stat(settings_.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the state file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FsutilTest, WritesKeepTheTwoNewestCopies) {
  long long now = 1000;
  ASSERT_FALSE(WriteData(settings_, "v1", fsenv::Default(), At(now)));
  now = 1001;
  ASSERT_FALSE(WriteData(settings_, "v2", fsenv::Default(), At(now)));
  // The old content under the earlier second, the new one under the later.
  EXPECT_THAT(CopyNames(), ::testing::ElementsAre("settings.dat.1000.bak", "settings.dat.1001.bak"));
  EXPECT_EQ(Slurp(Bak(1000)), "v1");
  EXPECT_EQ(Slurp(Bak(1001)), "v2");
  // Writes v3 at 1030 up to v7 at 1070. Each write drops all but the newest earlier copy, so only
  // 1060 with v6 and 1070 with v7 are left at the end.
  for (int i = 3; i <= 7; ++i) {
    now = 1000 + i * 10;
    ASSERT_FALSE(WriteData(settings_, "v" + std::to_string(i), fsenv::Default(), At(now)));
  }
  EXPECT_THAT(CopyNames(), ::testing::ElementsAre("settings.dat.1060.bak", "settings.dat.1070.bak"));
  EXPECT_EQ(Slurp(Bak(1060)), "v6");
  EXPECT_EQ(Slurp(Bak(1070)), "v7");
  EXPECT_EQ(Slurp(settings_.String()), "v7");
}

// The copy a failed write would restore from must survive the purge even when it sorts first.
TEST_F(FsutilTest, CopyTakenAfterTheClockWentBackIsKept) {
  Spit(settings_.String(), "old");
  Spit(Bak(2000), "older");
  Spit(Bak(2010), "old");
  // The new copy is dated 1000, before both existing ones. A purge that simply kept the last names
  // in order would delete it; instead it stays next to 2010, the newest of the older copies, and
  // 2000 goes.
  auto copy = BackupFile(settings_, fsenv::Default(), At(1000));
  ASSERT_TRUE(copy.has_value()) << copy.error().Message();
  EXPECT_EQ(copy->first.String(), Bak(1000));
  EXPECT_THAT(CopyNames(), ::testing::ElementsAre("settings.dat.1000.bak", "settings.dat.2010.bak"));
  EXPECT_EQ(Slurp(Bak(1000)), "old");
}

TEST_F(FsutilTest, BothCopiesInOneSecondLeaveTheNewContent) {
  Spit(settings_.String(), "old");
  long long now = 2000;
  // The copy of the old content and the copy of the new one both get the name for second 2000. The
  // later one has to win, or a restore would bring back "old".
  ASSERT_FALSE(WriteData(settings_, "new", fsenv::Default(), At(now)));
  EXPECT_THAT(CopyNames(), ::testing::ElementsAre("settings.dat.2000.bak"));
  EXPECT_EQ(Slurp(Bak(2000)), "new");
  // A verified copy onto an existing target sets that target aside under this name while it works,
  // so nothing may be left of it.
  EXPECT_FALSE(fs::exists(Bak(2000) + "..tmp"));
}

TEST_F(FsutilTest, FailedWriteLeavesThePreviousContent) {
  long long now = 1000;
  ASSERT_FALSE(WriteData(settings_, "good", fsenv::Default(), At(now)));
  // A folder under the temporary name makes opening it as a file fail, even for root, whom
  // permission bits would not stop.
  fs::create_directory(settings_.String() + "..tmp");  // the temporary file cannot be made
  now = 1001;
  Error err = WriteData(settings_, "lost", fsenv::Default(), At(now));
  ASSERT_TRUE(err);
  // The prefix tells that the failure came from writing the temporary file, before the rename that
  // would have touched the real one.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("writing tmp file: "));
  EXPECT_EQ(Slurp(settings_.String()), "good");
}

TEST_F(FsutilTest, ListBackupsTakesOnlyCopiesOfThisFile) {
  // Only a whole number between "settings.dat." and ".bak" makes a copy, and a sign is accepted.
  // An empty, non-numeric or two-part middle, another base name, or a further suffix after ".bak"
  // does not.
  for (const char* n : {"settings.dat.1000.bak", "settings.dat.bak", "settings.dat.x.bak", "settings.dat.1.2.bak",
                        "other.dat.1000.bak", "settings.datx.1000.bak", "settings.dat.-5.bak", "settings.dat.+7.bak",
                        "settings.dat.1000.bak..tmp", "settings.dat..bak"}) {
    Spit(dir_ + "/" + n, "x");
  }
  auto got = ListBackups(settings_, fsenv::Default());
  ASSERT_TRUE(got.has_value());
  std::vector<std::pair<std::string, long long>> seen;
  for (auto& b : *got) {
    // Turns the date back into seconds, to show that it is read from the name and not from the
    // file's own times, which are all about now.
    seen.emplace_back(b.Path.Base(), std::chrono::duration_cast<std::chrono::seconds>(b.Date.time_since_epoch()).count());
  }
  // The order is by number: -5, 7, 1000.
  EXPECT_THAT(seen, ::testing::ElementsAre(::testing::Pair("settings.dat.-5.bak", -5), ::testing::Pair("settings.dat.+7.bak", 7),
                                           ::testing::Pair("settings.dat.1000.bak", 1000)));

  // A bare file name that is not absolute is refused with an error instead of giving an empty
  // list.
  auto none = ListBackups(localpath::FromBytes("settings.dat"), fsenv::Default());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "Invalid appdata");
}

TEST_F(FsutilTest, PurgeLeavesCopiesOfOtherFilesAlone) {
  // These names begin with "settings.dat" as well, so a purge that matched by prefix alone would
  // take them for old copies.
  Spit(dir_ + "/settings.datx.1.bak", "keep");
  Spit(dir_ + "/settings.datx.2.bak", "keep");
  long long now = 1000;
  // Four writes at 1000 to 1003 make the purge run with copies to delete, so the foreign files are
  // really put at risk.
  for (int i = 0; i < 4; ++i, ++now) ASSERT_FALSE(WriteData(settings_, "v", fsenv::Default(), At(now)));
  EXPECT_TRUE(fs::exists(dir_ + "/settings.datx.1.bak"));
  EXPECT_TRUE(fs::exists(dir_ + "/settings.datx.2.bak"));
  EXPECT_EQ(CopyNames().size(), 2u);
}

// What ReadData hands to parse after each kind of damage, with "bad" not parsing.
TEST_F(FsutilTest, ReadDataFallsBackToTheNewestGoodCopy) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: missing
    std::vector<std::pair<long long, std::string>> copies;
    bool stale_tmp;
    std::optional<std::string> parsed;  // nothing: ReadData fails
    // One log line for each version that was read but did not parse. A missing file is not corrupt
    // and adds none.
    int corrupt_lines;
    // Whether a copy had to stand in for the file; true for a missing file as well as for a
    // corrupt one.
    bool rolled_back;
  };
  // In the third case the file and copy 2 both hold "bad", which gives two corrupt lines, and copy
  // 1 then parses as "v1" and gives the rollback line. With everything corrupt, the file and two
  // copies make three lines and no rollback.
  const std::vector<Case> cases = {
      {"good file", "v3", {{1, "v1"}, {2, "v2"}}, false, "v3", 0, false},
      {"corrupt file, two good copies", "bad", {{1, "v1"}, {2, "v2"}}, false, "v2", 1, true},
      {"corrupt file and newest copy", "bad", {{1, "v1"}, {2, "bad"}}, false, "v1", 2, true},
      {"crash before rename: stale temporary file", "v3", {{1, "v2"}, {2, "v3"}}, true, "v3", 0, false},
      {"missing file, good copies", std::nullopt, {{1, "v1"}, {2, "v2"}}, true, "v2", 0, true},
      {"everything corrupt", "bad", {{1, "bad"}, {2, "bad"}}, false, std::nullopt, 3, false},
      {"missing file, no copies", std::nullopt, {}, false, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case, so that copies left by the one before cannot serve as a
    // fallback.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    logged_.clear();
    if (c.file) Spit(settings_.String(), *c.file);
    for (auto& [secs, bytes] : c.copies) Spit(Bak(secs), bytes);
    // A temporary file from an interrupted write must never be offered to parse, whether or not
    // the real file is there.
    if (c.stale_tmp) Spit(settings_.String() + "..tmp", "half writ");
    int reported = 0;
    SetErrorReporter([&](const Error&) { ++reported; });

    std::vector<std::string> given;
    // Keeps everything handed to parse, in order. On success the last entry is the version that
    // was accepted, since no further one is tried after it.
    Error err = ReadData(settings_, [&](std::string_view bytes) -> Error {
      given.emplace_back(bytes);
      return bytes == "bad" ? errors::New("unparsable") : Error();
    }, fsenv::Default());
    if (c.parsed) {
      EXPECT_FALSE(err) << err.Message();
      ASSERT_FALSE(given.empty());
      EXPECT_EQ(given.back(), *c.parsed);
    } else {
      ASSERT_TRUE(err);
      // The error that comes back tells what befell the file: "does not exist" when it was
      // missing, the parse error when it was there but unreadable to the caller.
      if (!c.file) {
        EXPECT_TRUE(files::IsNotExist(err)) << err.Message();
      } else {
        EXPECT_EQ(err.Message(), "unparsable");
      }
    }
    // Bad copies are logged under the name of the main file too, so one search string counts them
    // all.
    EXPECT_EQ(Count(logged_, "Corrupt version of " + settings_.String() + " detected"), c.corrupt_lines) << logged_;
    EXPECT_EQ(reported, c.corrupt_lines);
    EXPECT_EQ(Count(logged_, "Rolled back file " + settings_.String() + " to "), c.rolled_back ? 1 : 0) << logged_;
    // The file itself is left as it was.
    EXPECT_EQ(fs::exists(settings_.String()), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(Slurp(settings_.String()), *c.file);
    }
  }
}

TEST_F(FsutilTest, WriteAfterACrashReplacesTheStaleTemporaryFile) {
  Spit(settings_.String() + "..tmp", "half writ");
  long long now = 5;
  ASSERT_FALSE(WriteData(settings_, "fresh", fsenv::Default(), At(now)));
  EXPECT_EQ(Slurp(settings_.String()), "fresh");
  EXPECT_FALSE(fs::exists(settings_.String() + "..tmp"));
}

TEST_F(FsutilTest, SafeReplaceFile) {
  const auto list = NewFromAbsolute(dir_, "list");
  // A leftover temporary file must be overwritten, not taken for a conflict.
  Spit(dir_ + "/list.tmp", "stale");
  ASSERT_FALSE(SafeReplaceFile(list, "one", fsenv::Default()));
  ASSERT_FALSE(SafeReplaceFile(list, "two", fsenv::Default()));
  EXPECT_EQ(Slurp(list.String()), "two");
  EXPECT_FALSE(fs::exists(dir_ + "/list.tmp"));
  EXPECT_TRUE(fs::is_empty(dir_) == false);
  // Exactly one entry, the list itself, shows that neither a ".bak" copy nor a temporary file
  // stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no ".bak" copies
  struct stat st;
  ASSERT_EQ(stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The parent folder is not created for the caller; a missing one is an error.
  EXPECT_TRUE(SafeReplaceFile(NewFromAbsolute(dir_, "missing", "list"), "x", fsenv::Default()));
}

// However the content is cut, the file ends as SafeReplaceFile leaves it.
TEST_F(FsutilTest, PiecesMakeTheSameFileAsOneWrite) {
  std::string big;
  // Varied digits rather than one repeated byte, so that pieces written in the wrong order or
  // twice would change the content.
  for (int i = 0; big.size() < 700'000; ++i) big += std::to_string(i) + ",";
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
  };
  // With no piece at all the result must still be an empty file in place of the old one, not the
  // old one left alone.
  const std::vector<Case> cases = {
      {"no piece", {}},
      {"one empty piece", {""}},
      {"one piece", {"whole"}},
      {"empty pieces between", {"a", "", "bc", "", "d"}},
      {"pieces bigger than a copy buffer", {std::string_view(big).substr(0, 300'000), std::string_view(big).substr(300'000)}},
  };
  const auto one = NewFromAbsolute(dir_, "one");
  const auto cut = NewFromAbsolute(dir_, "cut");
  const auto copy = NewFromAbsolute(dir_, "copy");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    for (auto p : c.pieces) whole += p;
    // Old content longer than most of the new ones would show as a tail if a file were overwritten
    // without being cut.
    Spit(one.String(), "older and longer than any new content but the big one");
    Spit(cut.String(), "older and longer than any new content but the big one");
    // The stale temporary file has to be emptied before the first piece goes in, or "stale" would
    // end up in the new content.
    Spit(cut.String() + ".tmp", "stale");
    ASSERT_FALSE(SafeReplaceFile(one, whole, fsenv::Default()));
    ASSERT_FALSE(SafeReplaceFileInPieces(cut, fsenv::Default(), [&](const PieceSink& sink) -> Error {
      for (auto p : c.pieces) {
        if (Error e = sink(p)) return e;
      }
      return {};
    }));
    EXPECT_EQ(Slurp(cut.String()), whole);
    EXPECT_EQ(Slurp(cut.String()), Slurp(one.String()));
    ASSERT_FALSE(SafeReplaceFileWithCopy(copy, cut, fsenv::Default()));
    EXPECT_EQ(Slurp(copy.String()), whole);
    for (const auto& f : {cut, copy}) {
      EXPECT_FALSE(fs::exists(f.String() + ".tmp")) << f.String();
      struct stat st;
      ASSERT_EQ(stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f.String();
    }
  }
}

// A failure part way keeps the old content and takes the temporary file away, whether the
// producer, the disk or the source of a copy fails.
TEST(FsutilInMemory, AFailedPieceWiseReplaceKeepsTheOldContent) {
  // The in-memory disk stays reachable without the faults, so the checks can look at it whatever
  // was injected.
  memenv::MemEnv mem;
  ASSERT_FALSE(fsenv::MakeDirAll(mem, NewFromAbsolute("/d")));
  const auto path = NewFromAbsolute("/d/f");
  const auto source = NewFromAbsolute("/d/source");
  // Big enough that the copy takes more than one read, which the fault on the second read needs in
  // order to strike part way.
  ASSERT_FALSE(fsenv::WriteFile(mem, source, std::string(600'000, 's')));
  auto threePieces = [](const PieceSink& sink) -> Error {
    for (const char* p : {"one", "two", "three"}) {
      if (Error e = sink(p)) return e;
    }
    return {};
  };
  // Confines a fault to the temporary file, so operations on other paths neither trigger it nor
  // count towards it.
  auto onTmp = [](const localpath::LPath& p) { return p.Base() == "f.tmp"; };
  struct Case {
    const char* name;
    std::optional<faultenv::Fault> fault;
    bool copy;
    std::function<Error(const PieceSink&)> write;
    std::string err;
  };
  // The faults follow the steps of a replacement in order: producing, appending, flushing,
  // renaming. The last two cases fail on the side of the source being copied.
  const std::vector<Case> cases = {
      {"the producer fails after a piece", std::nullopt, false,
       [](const PieceSink& sink) -> Error {
         if (Error e = sink("half")) return e;
         return errors::New("no more");
       },
       "no more"},
      {"the second piece is not written", faultenv::Fault{.op = faultenv::Op::Append, .where = onTmp, .nth = 2},
       false, threePieces, ""},
      {"the flush fails", faultenv::Fault{.op = faultenv::Op::Sync, .where = onTmp}, false, threePieces, ""},
      {"the rename fails", faultenv::Fault{.op = faultenv::Op::Rename}, false, threePieces, ""},
      {"the source fails part way", faultenv::Fault{.op = faultenv::Op::Read, .nth = 2}, true, nullptr, ""},
      {"the source is missing", std::nullopt, true, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written straight to the memory disk, so this preparation cannot trip the fault meant for the
    // replacement.
    ASSERT_FALSE(fsenv::WriteFile(mem, path, "old"));
    // A new wrapper for each case starts without the faults of the previous one.
    faultenv::FaultEnv env(mem);
    if (c.fault) env.Inject(*c.fault);
    Error err;
    if (c.copy) {
      // A copy case without a fault is the missing source; the others read the real one.
      err = SafeReplaceFileWithCopy(path, c.fault ? source : NewFromAbsolute("/d/none"), env);
    } else {
      err = SafeReplaceFileInPieces(path, env, c.write);
    }
    ASSERT_TRUE(err);
    // Only the producer's own error has a text this test fixes; for disk faults it is enough that
    // some error comes back.
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err);
    }
    EXPECT_EQ(fsenv::ReadFile(mem, path).value_or("<missing>"), "old");
    // A failed existence check counts as "still there", so it cannot pass for a removed temporary
    // file.
    EXPECT_FALSE(fsenv::Exists(mem, NewFromAbsolute("/d/f.tmp")).value_or(true));
  }
}

// A replacement is a new file (a new inode); a file left alone keeps its inode.
TEST_F(FsutilTest, ChangedContentWriterWritesOnlyWhatChanged) {
  const auto path = NewFromAbsolute(dir_, "dump");
  const auto source = NewFromAbsolute(dir_, "source");
  auto inode = [&] {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto text = [](std::vector<std::string> pieces) {
    return [pieces](const PieceSink& sink) -> Error {
      for (const auto& p : pieces) {
        if (Error e = sink(p)) return e;
      }
      return {};
    };
  };
  ChangedContentWriter w;
  auto wrote = w.Replace(path, fsenv::Default(), text({"one ", "two"}));
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(Slurp(path.String()), "one two");
  const ino_t first = inode();

  // The same bytes in other pieces: nothing is written.
  wrote = w.Replace(path, fsenv::Default(), text({"one", " two"}));
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(inode(), first);

  wrote = w.Replace(path, fsenv::Default(), text({"one three"}));
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(Slurp(path.String()), "one three");

  // What another hand did to the file is not what this writer wrote: the content goes back.
  struct Case {
    const char* name;
    std::function<void()> meddle;
  };
  const std::vector<Case> cases = {
      {"removed", [&] { fs::remove(path.String()); }},
      // Stamped a second later, as a write a tick of the file system's clock later is: within
      // one tick, only the bytes would tell.
      {"rewritten in place with other bytes of the same size", [&] {
         const auto before = fs::last_write_time(path.String());
         Spit(path.String(), "one THREE");
         fs::last_write_time(path.String(), before + std::chrono::seconds(1));
       }},
      {"replaced by another file of the same size", [&] {
         Spit(path.String() + ".other", "ONE three");
         fs::rename(path.String() + ".other", path.String());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.meddle();
    wrote = w.Replace(path, fsenv::Default(), text({"one three"}));
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(Slurp(path.String()), "one three");
  }

  // A file of an earlier run (another writer) with the same bytes is left alone; one of the same
  // size with other bytes is not.
  ChangedContentWriter next;
  const ino_t kept = inode();
  wrote = next.Replace(path, fsenv::Default(), text({"one three"}));
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(inode(), kept);
  wrote = ChangedContentWriter().Replace(path, fsenv::Default(), text({"one 3hree"}));
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(Slurp(path.String()), "one 3hree");
  wrote = w.Replace(path, fsenv::Default(), text({"one three"}));
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);

  // A copy compares the same way; a failed producer leaves the file and what is known of it.
  Spit(source.String(), "one three");
  wrote = w.ReplaceWithCopy(path, source, fsenv::Default());
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  auto failed = w.Replace(path, fsenv::Default(), [](const PieceSink& sink) -> Error {
    if (Error e = sink("half")) return e;
    return errors::New("no more");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(Slurp(path.String()), "one three");
  wrote = w.Replace(path, fsenv::Default(), text({"one three"}));
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(w.ReplaceWithCopy(path, NewFromAbsolute(dir_, "missing"), fsenv::Default()));
  EXPECT_EQ(Slurp(path.String()), "one three");
}

// Content named by a version is not even made again while the file is the one written for it;
// another version, or a file another hand changed, makes and compares it as Replace does.
TEST_F(FsutilTest, ChangedContentWriterSkipsTheContentOfAVersionItWroteLast) {
  const auto path = NewFromAbsolute(dir_, "dump");
  // Counts how often a producer is run; the running totals below tell apart a skip (0), a
  // comparison (1) and a write (2).
  int made = 0;
  auto text = [&made](std::string bytes) {
    return [&made, bytes](const PieceSink& sink) -> Error {
      ++made;
      return sink(bytes);
    };
  };
  ChangedContentWriter w;
  auto wrote = w.ReplaceVersion(path, fsenv::Default(), "v1", text("first"));
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(made, 2) << "a write makes the content to compare and again to write it";
  wrote = w.ReplaceVersion(path, fsenv::Default(), "v1", text("first"));
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(made, 2) << "the same version was made again";

  // No version: made every time, as Replace.
  wrote = w.ReplaceVersion(path, fsenv::Default(), "", text("first"));
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  // One more run, to compare; the content is the same, so there is no second one for writing.
  EXPECT_EQ(made, 3);
  // The version it names is still the one the file was written for.
  wrote = w.ReplaceVersion(path, fsenv::Default(), "v1", text("first"));
  ASSERT_TRUE(wrote);
  // The call without a version did not erase "v1" from the record, so the content is not made at
  // all here.
  EXPECT_EQ(made, 3);

  wrote = w.ReplaceVersion(path, fsenv::Default(), "v2", text("second"));
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  // Three runs so far, plus one to compare and one to write "second".
  EXPECT_EQ(made, 5);
  EXPECT_EQ(Slurp(path.String()), "second");

  // The file another hand replaced or removed is written again, whatever the version says.
  Spit(path.String() + ".other", "SECOND");
  // The rename puts a different inode under the name, so unlike a rewrite in place this change
  // needs no wait for the file system's clock. The length is the same as that of "second".
  fs::rename(path.String() + ".other", path.String());
  wrote = w.ReplaceVersion(path, fsenv::Default(), "v2", text("second"));
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(Slurp(path.String()), "second");
  fs::remove(path.String());
  wrote = w.ReplaceVersion(path, fsenv::Default(), "v2", text("second"));
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(Slurp(path.String()), "second");

  // A failed producer leaves no version behind: the next call makes the content.
  made = 0;
  auto failed = w.ReplaceVersion(path, fsenv::Default(), "v3", [&](const PieceSink&) -> Error {
    // Counted before failing, so this attempt adds one to the total checked at the end.
    ++made;
    return errors::New("no content");
  });
  EXPECT_FALSE(failed);
  wrote = w.ReplaceVersion(path, fsenv::Default(), "v3", text("third"));
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  // One run for the failed attempt and two for the write. A total of one would mean that "v3" had
  // been recorded although its content was never written.
  EXPECT_EQ(made, 3);
  EXPECT_EQ(Slurp(path.String()), "third");

  // A copy whose source is another file since the last copy takes the new bytes.
  const auto source = NewFromAbsolute(dir_, "source");
  Spit(source.String(), "copied");
  wrote = w.ReplaceWithCopy(path, source, fsenv::Default());
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  wrote = w.ReplaceWithCopy(path, source, fsenv::Default());
  ASSERT_TRUE(wrote);
  // Neither the source nor the target has changed since the last copy, so nothing is written.
  EXPECT_FALSE(*wrote);
  Spit(source.String() + ".new", "COPIED");
  // The new source has the same length as the old, so its replacement must be noticed by something
  // other than size.
  fs::rename(source.String() + ".new", source.String());
  wrote = w.ReplaceWithCopy(path, source, fsenv::Default());
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(Slurp(path.String()), "COPIED");
}

TEST_F(FsutilTest, CopyFileKeepsModeAndTime) {
  const auto src = NewFromAbsolute(dir_, "src");
  const auto dst = NewFromAbsolute(dir_, "dst");
  Spit(src.String(), std::string(300 * 1024, 'c'));  // more than one buffer
  chmod(src.c_str(), 0640);
  // The first entry is the access time, the second the modification time. They differ on purpose,
  // to show which of them the copy takes.
  struct timespec times[2] = {{1000, 0}, {1234567890, 500}};
  utimensat(AT_FDCWD, src.c_str(), times, 0);
  ASSERT_FALSE(CopyFile(src, dst, fsenv::Default()));
  struct stat st;  // before reading the copy, which moves its access time
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  // The access time of the copy is the source's modification time, not its access time of 1000.
  EXPECT_EQ(st.st_atim.tv_sec, 1234567890);
  EXPECT_EQ(Slurp(dst.String()), Slurp(src.String()));

  Error err = CopyFile(NewFromAbsolute(dir_, "nope"), dst, fsenv::Default());
  // The prefixes tell the two failing sides apart: "Open: " for the source, "Create: " for the
  // target.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("Open: "));
  err = CopyFile(src, NewFromAbsolute(dir_, "nope", "dst"), fsenv::Default());
  EXPECT_THAT(err.Message(), ::testing::StartsWith("Create: "));
}

// The copy fails half-way in a child limited to a 10-byte file size: the old target must
// come back under its own name.
TEST_F(FsutilTest, FailedVerifiedCopyPutsTheOldTargetBack) {
  const auto src = NewFromAbsolute(dir_, "src");
  const auto dst = NewFromAbsolute(dir_, "dst");
  Spit(src.String(), std::string(1000, 'n'));
  Spit(dst.String(), "old");
  // The size limit holds for a whole process, so it is set in a child to spare the tests that
  // follow.
  pid_t pid = fork();
  if (pid == 0) {
    // By default, going past the limit kills the process with this signal. Ignored, the write
    // fails with an error instead, and the code under test gets the chance to clean up.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {10, 10};
    setrlimit(RLIMIT_FSIZE, &lim);
    Error err = CopyFileVerifyChecksum(src, dst, fsenv::Default());
    // _exit leaves the child at once, without running TearDown, which would delete the folder the
    // parent is still using. Status 0 means that the copy failed at the expected step.
    _exit(err && err.Message().starts_with("Copy: ") ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status to read, so this comes before the check of its
  // value.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(dst.String()), "old");
  EXPECT_FALSE(fs::exists(dst.String() + "..tmp"));

  // And a good copy replaces the target and drops the set-aside file.
  ASSERT_FALSE(CopyFileVerifyChecksum(src, dst, fsenv::Default()));
  EXPECT_EQ(Slurp(dst.String()), std::string(1000, 'n'));
  EXPECT_FALSE(fs::exists(dst.String() + "..tmp"));
}

TEST_F(FsutilTest, CreateTargetFiles) {
  fs::create_directory(dir_ + "/a");
  // Only "a" exists; "b" and "c" have to be made before the file.
  auto f = CreateTargetFileAndPath(fsenv::Default(), concurrent::RealClock(), NewFromAbsolute(dir_, "a", "b", "c", "f"));
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE((*f)->Write("data").has_value());
  EXPECT_FALSE(Sync(**f));
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(Slurp(dir_ + "/a/b/c/f"), "data");

  const auto orphan = NewFromAbsolute(dir_, "x", "f");
  auto g = CreateTargetFile(fsenv::Default(), orphan);
  ASSERT_FALSE(g.has_value());
  // The plain variant makes no folder and names the missing parent in its message.
  EXPECT_EQ(g.error().Message(), "unable to create localfile: " + orphan.String() + " - parent does not exist");

  // Folders cannot be made in /proc: both attempts fail.
  auto t0 = std::chrono::steady_clock::now();
  auto h = CreateTargetFileAndPath(fsenv::Default(), concurrent::RealClock(), NewFromAbsolute("/proc/self/qorsa-missing/f"));
  ASSERT_FALSE(h.has_value());
  EXPECT_THAT(h.error().Message(), ::testing::StartsWith("unable to make folder...: "));
  // The real clock is used, so the pause between the two tries shows as elapsed time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

// The pause between the two tries is the injected clock's: a folder that fails once is made on
// the second try once 100 ms of that clock have passed, and not before.
TEST(FsutilInMemory, TheSecondTryAtTheFolderWaitsOnTheClock) {
  memenv::MemEnv mem;
  faultenv::FaultEnv fault(mem);
  concurrent::FakeClock clock;
  const auto target = NewFromAbsolute("/dl/a/f");
  // Only the first attempt to make a folder fails, so the second try can succeed.
  fault.Inject({.op = faultenv::Op::MakeDir, .nth = 1, .err = EIO});
  std::promise<Result<std::unique_ptr<SyncWriterCloser>>> done;
  auto got = done.get_future();
  // The call blocks on the fake clock until this thread moves it, so it needs a thread of its own.
  std::thread t([&] { done.set_value(CreateTargetFileAndPath(fault, clock, target)); });
  // Waits until the other thread is really sleeping on the clock. Advancing earlier would let
  // those 99 ms pass before the pause began, and the remaining 1 ms would not end it.
  clock.BlockUntil(1);
  clock.Advance(std::chrono::milliseconds(99));
  // Real time, to give the other thread a chance to finish too soon if it were going to.
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "made before the pause";
  clock.Advance(std::chrono::milliseconds(1));
  auto f = got.get();
  // Joined before the next ASSERT, because a failed one returns from the test and destroying a
  // thread that is still joinable ends the process.
  t.join();
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_FALSE((*f)->Close());
  EXPECT_TRUE(fsenv::Exists(mem, target).value_or(false));
}

TEST(FsutilInMemory, WalkOrderSkipsAndErrors) {
  memenv::MemEnv mem;
  const LPath root = NewFromAbsolute("/w");
  for (const char* d : {"/w/a/sub", "/w/b"}) ASSERT_FALSE(fsenv::MakeDirAll(mem, NewFromAbsolute(d)));
  for (const char* f : {"/w/a/x", "/w/a/y", "/w/a-b", "/w/b/z", "/w/a/sub/deep"}) {
    ASSERT_FALSE(fsenv::WriteFile(mem, NewFromAbsolute(f), "x"));
  }
  // Walks the tree with the given callback and returns the visited names, folders marked by a
  // trailing slash, together with the final error.
  auto walk = [&](std::function<Error(const std::string&)> f) {
    std::vector<std::string> seen;
    Error err = internal::Walk(mem, root, [&](const LPath& p, const files::DirEntry* d, const Error& e) -> Error {
      // Has to come before the entry is used, since the entry can be null when an error is passed
      // in.
      if (e) return e;
      std::string rel = p.Equal(root) ? "." : p.RelativeTo(root)->String();
      // Recorded before the callback decides, so an entry that is skipped or stops the walk still
      // shows up in the list.
      seen.push_back(rel + (d->IsDir() ? "/" : ""));
      return f(rel);
    });
    return std::make_pair(seen, err);
  };
  auto [all, err] = walk([](const std::string&) { return Error(); });
  EXPECT_FALSE(err);
  // Siblings go by name and a folder's content follows it directly. Sorting whole paths would
  // differ: '-' comes before '/', so "/a-b" would land ahead of "/a/sub".
  EXPECT_EQ(all, (std::vector<std::string>{"./", "/a/", "/a/sub/", "/a/sub/deep", "/a/x", "/a/y", "/a-b", "/b/",
                                           "/b/z"}));
  auto [skipped, err2] = walk([](const std::string& rel) { return rel == "/a" ? files::SkipDir() : Error(); });
  EXPECT_FALSE(err2);
  // "/a/" itself is listed, but nothing below it; the walk goes on with its sibling "/a-b".
  EXPECT_EQ(skipped, (std::vector<std::string>{"./", "/a/", "/a-b", "/b/", "/b/z"}));
  // SkipDir on a file skips the rest of its folder.
  auto [rest, err3] = walk([](const std::string& rel) {
    return rel == "/a/sub/deep" || rel == "/a/x" ? files::SkipDir() : Error();
  });
  EXPECT_FALSE(err3);
  // At "/a/sub/deep" there is nothing left in the folder to skip; at "/a/x" the skip costs "/a/y".
  EXPECT_EQ(rest, (std::vector<std::string>{"./", "/a/", "/a/sub/", "/a/sub/deep", "/a/x", "/a-b", "/b/", "/b/z"}));
  auto [stopped, err4] = walk([](const std::string& rel) { return rel == "/a/sub" ? files::SkipAll() : Error(); });
  // SkipAll ends the walk early but is not handed to the caller as an error.
  EXPECT_FALSE(err4);
  EXPECT_EQ(stopped.back(), "/a/sub/");
  Error boom = errors::New("boom");
  auto [failed, err5] = walk([&](const std::string& rel) { return rel == "/a/x" ? boom : Error(); });
  // The callback's own error comes back as it is, and nothing is visited after it.
  EXPECT_TRUE(err5.SameAs(boom));
  EXPECT_EQ(failed.back(), "/a/x");

  // A missing root is told through the callback, once, with a null entry. What the callback
  // returns then becomes the result of the walk.
  int calls = 0;
  Error missing = internal::Walk(mem, NewFromAbsolute("/none"), [&](const LPath&, const files::DirEntry* d, const Error& e) {
    ++calls;
    EXPECT_EQ(d, nullptr);
    return e;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(files::IsNotExist(missing));
}

TEST(FsutilInMemory, WriteAccessIsTheEnvsAnswer) {
  memenv::MemEnv mem;
  faultenv::FaultEnv fault(mem);
  ASSERT_FALSE(fsenv::MakeDirAll(mem, NewFromAbsolute("/media/usb")));
  // "new" does not exist, so the folder that gets tested is "/media/usb".
  const auto target = NewFromAbsolute("/media/usb/new/file");
  EXPECT_FALSE(CanWriteToPath(fault, target));
  // A read-only mount: the nearest existing folder is not writable.
  fault.Inject({.op = faultenv::Op::Access, .where = [](const LPath& p) { return p.String() == "/media/usb"; },
                .err = EROFS});
  auto rec = coded::ToQerror(CanWriteToPath(fault, target));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->code(), 412);
  EXPECT_FALSE(PathIsWritable(fault, NewFromAbsolute("/media/usb")));
  // The parent is outside the fault's condition and still answers as writable.
  EXPECT_TRUE(PathIsWritable(fault, NewFromAbsolute("/media")));
}

// The target file is made in the Env it is given, and a failing flush of it is told.
TEST(FsutilInMemory, TargetFilesAreMadeThroughTheEnvAndAFailedSyncIsTold) {
  memenv::MemEnv mem;
  ASSERT_FALSE(fsenv::MakeDirAll(mem, NewFromAbsolute("/dl")));
  const auto target = NewFromAbsolute("/dl/a/b/f");
  auto f = CreateTargetFileAndPath(mem, concurrent::RealClock(), target);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // Write gives back the number of bytes taken; a failure would turn into 0 here.
  ASSERT_EQ((*f)->Write("data").value_or(0), 4u);
  EXPECT_FALSE(Sync(**f));
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(fsenv::ReadFile(mem, target).value_or("<missing>"), "data");

  faultenv::FaultEnv fault(mem);
  fault.Inject({.op = faultenv::Op::Sync, .err = EIO});
  auto g = CreateTargetFile(fault, NewFromAbsolute("/dl/a/g"));
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  ASSERT_TRUE((*g)->Write("x").has_value());
  // The errno of the failed flush can still be read from the error that Sync returns.
  EXPECT_EQ(errors::ErrnoOf(Sync(**g)), EIO);
}

TEST_F(FsutilTest, ExistenceAndEmptiness) {
  fs::create_directories(dir_ + "/empty");
  fs::create_directories(dir_ + "/withdir/sub");
  fs::create_directories(dir_ + "/withfile");
  Spit(dir_ + "/withfile/f", "");
  fs::create_directories(dir_ + "/withlink");
  // The link points nowhere, but it is an entry all the same, so the folder is not empty.
  fs::create_symlink("/nonexistent", dir_ + "/withlink/l");
  struct Case {
    const char* folder;
    bool error;
    bool empty;
  };
  // A missing folder is an error, not an empty folder.
  for (const Case& c : {Case{"empty", false, true}, Case{"withdir", false, false}, Case{"withfile", false, false},
                        Case{"withlink", false, false}, Case{"missing", true, false}}) {
    auto got = IsEmpty(NewFromAbsolute(dir_, c.folder), fsenv::Default());
    EXPECT_EQ(!got.has_value(), c.error) << c.folder;
    if (got) {
      EXPECT_EQ(*got, c.empty) << c.folder;
    }
  }
  EXPECT_TRUE(PathExists(NewFromAbsolute(dir_, "withfile", "f"), fsenv::Default()));
  EXPECT_FALSE(PathExists(NewFromAbsolute(dir_, "missing"), fsenv::Default()));

  const auto deep = NewFromAbsolute(dir_, "state", "a", "b");
  ASSERT_FALSE(EnsureExists(deep, fsenv::Default()));
  EXPECT_TRUE(fs::is_directory(deep.String()));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Calling it for a folder that already exists is no failure.
  EXPECT_FALSE(EnsureExists(deep, fsenv::Default()));

  // "f" is a regular file, so the lookups below it fail although part of the path exists. Those
  // failures must count as "not there", and "f" itself must be passed over, as only a folder will
  // do.
  auto [parent, err] = FirstExistingParent(NewFromAbsolute(dir_, "withfile", "f", "x", "y"), fsenv::Default());
  EXPECT_FALSE(err);
  EXPECT_EQ(parent.String(), dir_ + "/withfile");
}

TEST_F(FsutilTest, FreeSpace) {
  // The reserve depends on whole path components: "/mnt" and what lies below it get none, while
  // "/mntx" in the next loop only shares the letters and gets the full one.
  for (const char* p : {"/mnt", "/mnt/", "/mnt/usb/x"}) {
    EXPECT_EQ(GetFreeSpaceForPathWithBuffer(fsenv::Default(), NewFromAbsolute(p)).reserve, 0) << p;
  }
  for (const char* p : {"/mntx", "/home/u"}) {
    EXPECT_EQ(GetFreeSpaceForPathWithBuffer(fsenv::Default(), NewFromAbsolute(p)).reserve, 209'715'200) << p;
  }
  EXPECT_GT(GetFreeSpaceForPathWithBuffer(fsenv::Default(), NewFromAbsolute(dir_)).free, 0);
  // An unreadable free space shows as -1, so a caller can tell it from a full disk.
  EXPECT_EQ(GetFreeSpaceForPathWithBuffer(fsenv::Default(), NewFromAbsolute(dir_, "missing")).free, -1);

  Error err = NewNotEnoughSpaceError(2, 1000, 500);
  auto rec = coded::ToQerror(err);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->code(), 401);
  // The required space includes the reserve: 1000 + 209715200 = 209716200. The free space is
  // printed as given.
  EXPECT_EQ(rec->message(), "Cannot download 2 files. Required space 209716200 < free space 500");
}

// Root passes every access test, so the checks run in a child as an unprivileged user.
TEST_F(FsutilTest, WriteAccessOfAnUnprivilegedUser) {
  // mkdtemp makes the folder for its owner only; without this the child could not even reach the
  // folders below.
  chmod(dir_.c_str(), 0755);
  fs::create_directories(dir_ + "/readonly");
  chmod((dir_ + "/readonly").c_str(), 0755);
  fs::create_directories(dir_ + "/locked/inner");
  // Without the right to pass through "locked", the child cannot look at "inner", whatever the
  // mode of "inner" itself is.
  chmod((dir_ + "/locked").c_str(), 0700);
  fs::create_directories(dir_ + "/open");
  chmod((dir_ + "/open").c_str(), 0777);

  // Each check sets one bit of the exit status when it fails.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, since after giving up the root user the process may no longer change
    // it. When the test is not run as root this fails with 100, a status the five checks cannot
    // produce, as their bits add up to 31 at most.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
    if (geteuid() == 0) _exit(101);
    int bad = 0;
    // Besides the code, the message has to be empty.
    auto is412 = [](const Error& e) {
      auto rec = coded::ToQerror(e);
      return rec && rec->code() == 412 && rec->message().empty();
    };
    if (!is412(CanWriteToPath(fsenv::Default(), NewFromAbsolute(dir_, "readonly", "new", "file")))) bad |= 1;
    // Here the stat itself is refused, so the 412 comes from a failed lookup and not from an
    // access test on an existing folder.
    if (!is412(CanWriteToPath(fsenv::Default(), NewFromAbsolute(dir_, "locked", "inner", "file")))) bad |= 2;
    if (CanWriteToPath(fsenv::Default(), NewFromAbsolute(dir_, "open", "new", "file"))) bad |= 4;
    auto free = GetFreeSpaceForPath(fsenv::Default(), NewFromAbsolute(dir_, "locked", "inner"));
    // The value is tested first, because the error may only be read when there is none.
    if (free || !is412(free.error())) bad |= 8;
    if (PathIsWritable(fsenv::Default(), NewFromAbsolute(dir_, "readonly"))) bad |= 16;
    // Leaves without TearDown, so the folder survives for the parent's last check.
    _exit(bad);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The same paths are writable for root: the child's answers came from its missing rights.
  EXPECT_FALSE(CanWriteToPath(fsenv::Default(), NewFromAbsolute(dir_, "readonly", "new", "file")));
}

}  // namespace fsutil_test
}  // namespace
}  // namespace qorsa::fsutil
