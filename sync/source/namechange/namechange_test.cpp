/*
 * Runs the rule chain against real files in a temporary folder. A test writes files, Ask takes a
 * fresh listing and passes it to the chain, and the returned name, the error and what is left on
 * disk are then compared. Set-up writes go through the default environment even when a test has
 * put a fault environment under the chain, so faults hit only the code under test.
 */
#include "sync/source/namechange/namechange.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::namechange {
namespace {

const std::string kNFD = "Cafe\xcc\x81.txt";  // e and a combining acute accent
const std::string kNFC = "Caf\xc3\xa9.txt";

// A real temporary folder, reached through the sync file-system layer over env.
class NameChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/namechange-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = localpath::NewFromAbsolute(tmpl);
    Use(fsenv::Default());
  }
  void TearDown() override { EXPECT_FALSE(fsenv::RemoveAll(fsenv::Default(), dir_)); }
  // The chain keeps the file system it was built with, so both are replaced together. env is held
  // by pointer and must outlive their use.
  void Use(fsenv::Env& env) {
    auto fs = filesystem::NewFilesystem(
        filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &env});
    ASSERT_TRUE(fs);
    fs_ = *fs;
    chain_ = New(Deps{.fs = fs_, .log = trace::NewDiscardTracer()});
  }
  void File(const std::string& name, std::string_view content) {
    ASSERT_FALSE(fsenv::WriteFile(fsenv::Default(), dir_.Join(name), content));
  }
  void Folder(const std::string& name) { ASSERT_FALSE(fsenv::Default().MakeDir(dir_.Join(name), 0700)); }
  // Lists the folder anew on each call, because an earlier call may have renamed or deleted
  // entries.
  Change Ask(const std::string& name) {
    auto entries = fs_->ReadDir(dir_);
    EXPECT_TRUE(entries);
    return chain_->ChangeName(dir_, name, entries ? *entries : Entries{});
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto entries = fs_->ReadDir(dir_);
    EXPECT_TRUE(entries);
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  std::string Content(const std::string& name) { return fsenv::ReadFile(fsenv::Default(), dir_.Join(name)).value_or("<none>"); }

  LPath dir_;
  std::shared_ptr<filesystem::FileSystem> fs_;
  std::shared_ptr<NameChange> chain_;
};

TEST_F(NameChangeTest, TrailingBlank) {
  File("report.txt ", "mine");
  Change c = Ask("report.txt ");
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.name, "report.txt");
  EXPECT_EQ(Names(), (std::vector<std::string>{"report.txt"}));
  EXPECT_EQ(Content("report.txt"), "mine");
}

// The first call moves "report.txt " away, so the test can write that name again. By then both
// "report.txt" and the unnumbered conflict name are taken, which gives number 2.
TEST_F(NameChangeTest, DifferentTwinsGiveNumberedConflictNames) {
  File("report.txt", "theirs");
  File("report.txt ", "mine");
  Change c = Ask("report.txt ");
  EXPECT_FALSE(c.err) << c.err.Message();
  EXPECT_EQ(c.name, "report (Whitespace conflict).txt");
  EXPECT_EQ(Content("report (Whitespace conflict).txt"), "mine");
  File("report.txt ", "third");
  c = Ask("report.txt ");
  EXPECT_EQ(c.name, "report (Whitespace conflict 2).txt");
  EXPECT_EQ(Content("report (Whitespace conflict 2).txt"), "third");
  EXPECT_EQ(Content("report.txt"), "theirs");
}

// In the second half "mine" differs from the "same" in report.txt, so the match is found only in
// the search through conflict names. The expected order puts "report (" before "report." because a
// blank sorts before a dot.
TEST_F(NameChangeTest, IdenticalTwinIsDeleted) {
  File("report.txt", "same");
  File("report.txt ", "same");
  Change c = Ask("report.txt ");
  EXPECT_TRUE(errors::Is(c.err, ErrRedundantFileDeleted()));
  EXPECT_EQ(c.name, "");
  EXPECT_EQ(Names(), (std::vector<std::string>{"report.txt"}));

  // An identical copy under a conflict name counts as well.
  File("report (Whitespace conflict).txt", "mine");
  File("report.txt ", "mine");
  c = Ask("report.txt ");
  EXPECT_TRUE(errors::Is(c.err, ErrRedundantFileDeleted()));
  EXPECT_EQ(Names(), (std::vector<std::string>{"report (Whitespace conflict).txt", "report.txt"}));
}

// The link's content equals report.txt, but the listing shows it as a link, so no checksum is
// taken and it gets a conflict name. Lstat is needed to look at the link itself and not at its
// target.
TEST_F(NameChangeTest, LinkToAnIdenticalFileIsRenamedNotDeleted) {
  File("report.txt", "same");
  ASSERT_EQ(::symlink((dir_.String() + "/report.txt").c_str(), (dir_.String() + "/report.txt ").c_str()), 0);
  Change c = Ask("report.txt ");
  EXPECT_FALSE(c.err) << c.err.Message();
  EXPECT_EQ(c.name, "report (Whitespace conflict).txt");
  auto st = fsenv::Default().Lstat(dir_.Join(c.name));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsSymlink());
}

// Folders have no checksum to compare, and without a dot in the name the label goes at the very
// end.
TEST_F(NameChangeTest, FolderIsRenamedNeverDeleted) {
  Folder("Docs");
  Folder("Docs ");
  Change c = Ask("Docs ");
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.name, "Docs (Whitespace conflict)");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Docs", "Docs (Whitespace conflict)"}));
}

// The expression accepts only word characters after the dot, so it does not match ".v-1" with its
// dash. The existing conflict name is still seen through the plain set of names, and its content
// "b" must survive.
TEST_F(NameChangeTest, ExtensionTheExpressionCannotRead) {
  File("notes.v-1", "a");
  File("notes (Whitespace conflict).v-1", "b");
  File("notes.v-1 ", "c");
  Change c = Ask("notes.v-1 ");
  EXPECT_EQ(c.name, "notes (Whitespace conflict 2).v-1");
  EXPECT_EQ(Content("notes (Whitespace conflict).v-1"), "b");
}

// "Icon\r" holds a refused character but is exempt, so neither a name nor an error comes back.
// "x|y " breaks two rules and needs two calls, the blank going first.
TEST_F(NameChangeTest, RefusedCharactersAndOneRulePerCall) {
  File("a?b.txt", "x");
  EXPECT_EQ(Ask("a?b.txt").name, "ab.txt");
  File("Icon\r", "");
  Change icon = Ask("Icon\r");
  EXPECT_EQ(icon.name, "");
  EXPECT_FALSE(icon.err);
  File("x|y ", "z");
  EXPECT_EQ(Ask("x|y ").name, "x|y");
  EXPECT_EQ(Ask("x|y").name, "xy");
}

// The second PROGRA~1.TXT meets the PROGRA_1.TXT left by the first call and gets "(2)". In the
// last case the entry stays in place with the default error, although ABCDEF_1 has the same
// content.
TEST_F(NameChangeTest, Dos83Names) {
  File("PROGRA~1.TXT", "1");
  EXPECT_EQ(Ask("PROGRA~1.TXT").name, "PROGRA_1.TXT");
  File("PROGRA~1.TXT", "2");
  EXPECT_EQ(Ask("PROGRA~1.TXT").name, "PROGRA_1(2).TXT");
  File("ABCDEF_1", "a");
  File("ABCDEF~1", "a");
  Change c = Ask("ABCDEF~1");
  EXPECT_EQ(c.name, "");
  EXPECT_EQ(c.err.Message(), "Could not forcechange filename");
  EXPECT_EQ(Content("ABCDEF~1"), "a");
}

// Goes through the three outcomes in turn: a free NFC name, an identical NFC twin, and a twin with
// other content.
TEST_F(NameChangeTest, UnicodeForms) {
  File(kNFD, "n");
  EXPECT_EQ(Ask(kNFD).name, kNFC);
  EXPECT_EQ(Names(), (std::vector<std::string>{kNFC}));

  File(kNFD, "n");  // identical to its NFC twin
  EXPECT_TRUE(errors::Is(Ask(kNFD).err, ErrRedundantFileDeleted()));
  EXPECT_EQ(Names(), (std::vector<std::string>{kNFC}));

  File(kNFD, "different");
  Change c = Ask(kNFD);
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.name, "Caf\xc3\xa9 (Unicode conflict).txt");
  EXPECT_EQ(Content(c.name), "different");
}

// The fault makes both renames fail. The caller sees the error of the rule concerned and not
// EACCES: the Unicode rule has its own, the blank rule uses the default. TearDown does not go
// through fs_, so the local fault environment may be gone by then.
TEST_F(NameChangeTest, FailedRenameKeepsTheEntry) {
  faultenv::FaultEnv fault(fsenv::Default());
  Use(fault);
  fault.Inject(faultenv::Fault{.op = faultenv::Op::RenameNoReplace, .err = EACCES});
  File(kNFD, "n");
  Change c = Ask(kNFD);
  EXPECT_TRUE(errors::Is(c.err, ErrBothNFCAndNFD())) << c.err.Message();
  EXPECT_EQ(c.name, "");
  File("report.txt ", "r");
  c = Ask("report.txt ");
  EXPECT_EQ(c.err.Message(), "Could not forcechange filename");
  EXPECT_EQ(Names(), (std::vector<std::string>{kNFD, "report.txt "}));
  EXPECT_EQ(Content(kNFD), "n");
}

// Trimming "   " leaves nothing, and "..?" without its "?" becomes "..". Both are turned down
// before ChangeName touches the disk.
TEST_F(NameChangeTest, NoUsableNameTouchesNothing) {
  File("   ", "blank");
  Change c = Ask("   ");
  EXPECT_EQ(c.name, "");
  EXPECT_TRUE(c.err);
  EXPECT_EQ(Names(), (std::vector<std::string>{"   "}));
  File("..?", "dots");
  EXPECT_TRUE(Ask("..?").err);
  EXPECT_EQ(Content("..?"), "dots");
}

TEST(SplitExtension, Cases) {
  EXPECT_EQ(SplitExtension("archive.tar.gz"), (std::pair<std::string, std::string>{"archive.tar", ".gz"}));
  EXPECT_EQ(SplitExtension(".profile"), (std::pair<std::string, std::string>{"", ".profile"}));
  EXPECT_EQ(SplitExtension("plain"), (std::pair<std::string, std::string>{"plain", ""}));
}

}  // namespace
}  // namespace qorsa::namechange
