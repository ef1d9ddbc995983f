/*
 * Checks the error predicates against hand-built errors and the file operations against a real
 * temporary directory. The predicate tests feed the same system number through different
 * wrappings, to pin down which layers each predicate can see through. The directory tests use the
 * FilesDir fixture, which creates a fresh folder per test and removes it afterwards. Some tests
 * change state of the whole process, such as the umask or HOME, and put it back before they end.
 */
#include "pkg/path/files/files.h"
#include "pkg/path/files/cmdline.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qorsa::files {
namespace {
namespace files_test {

using localpath::NewFromAbsolute;

// Each test gets its own folder, so names such as "a" or "b" can be reused between tests without
// clashing.
class FilesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files-test-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and is read again on the next line.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = NewFromAbsolute(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_.String()); }

  LPath Make(std::string_view rel, std::string_view content = "x") {
    LPath p = dir_.Join(rel);
    std::filesystem::create_directories(p.MustDir().String());
    // The stream is a temporary, so the content is flushed and the file closed before the path is
    // returned.
    std::ofstream(p.String()) << content;
    return p;
  }
  LPath MakeDir(std::string_view rel) {
    LPath p = dir_.Join(rel);
    std::filesystem::create_directories(p.String());
    return p;
  }

  LPath dir_;
};

// The shapes in which a system error number reaches callers.
std::vector<std::pair<std::string, Error>> Shapes(int code) {
  // The number is the same throughout and only the layers above it differ. The labelled entries
  // show that adding context with Wrap does not change an answer.
  return {
      {"errno", errors::Errno(code)},
      {"path", errors::PathError("open", "/x", code)},
      {"labelled path", errors::Wrap(errors::Wrap(errors::PathError("open", "/x", code), "inner"), "outer")},
      {"link", errors::LinkError("rename", "/a", "/b", code)},
      {"syscall", errors::SyscallError("fsync", code)},
      {"file error", Error(std::make_shared<SyscallFileError>(code))},
      {"labelled file error", errors::Wrap(Error(std::make_shared<SyscallFileError>(code)), "ctx")},
  };
}

TEST(FilesPredicates, ClassifyErrnoByMeaning) {
  using Pred = bool (*)(const Error&);
  // A plain function pointer, so that the loop below can compare it with particular predicates.
  struct Case {
    // Numbers in yes must be recognised in the shapes of Shapes, apart from the exception worked
    // out in the loop; numbers in no must be rejected in each shape.
    const char* name;
    Pred pred;
    std::vector<int> yes, no;
  } cases[] = {
      {"permission", IsPermissionDeniedError, {EACCES, EPERM, EBUSY, ETXTBSY}, {ENOENT, EIO, EROFS}},
      {"not exists or bad net path", IsNotExistsOrBadNetPathError,
       {ENOENT, ENOTDIR, EHOSTDOWN, ENONET, EHOSTUNREACH, ESTALE}, {ECONNRESET, EACCES, EIO}},
      {"write protect", IsWriteProtectError, {EROFS}, {EISDIR, EACCES}},
      {"invalid function", IsInvalidFunctionError, {ENOSYS, EOPNOTSUPP, ENOTSUP, ENOTTY}, {EINVAL, EIO}},
      {"storage timeout", IsStorageTimeoutError, {EIO, ETIMEDOUT, ENXIO, ENOMEDIUM}, {ENOENT, EACCES, ENOSPC}},
      {"unwanted software", IsPotentiallyUnwantedSoftwareError, {}, {EACCES, EPERM, EIO, ENOENT}},
      {"crc", IsStorageCrcError, {}, {EIO, EILSEQ}},
  };
  for (const auto& c : cases) {
    for (int code : c.yes) {
      for (const auto& [shape, err] : Shapes(code)) {
        // The permission and bad-path tables are read from the cause only (the outermost path
        // error); a link or system-call layer hides the number from them.
        bool causeOnly = c.pred == IsPermissionDeniedError || c.pred == IsNotExistsOrBadNetPathError;
        bool want = true;
        // EACCES, EPERM and ENOENT are exempt because errors::Is matches them beneath a link or
        // system-call layer too. EBUSY in a link error is thus not a permission error, while
        // EACCES in one is.
        if (causeOnly && (shape == "link" || shape == "syscall") && code != EACCES && code != EPERM &&
            code != ENOENT) {
          want = false;
        }
        EXPECT_EQ(c.pred(err), want) << c.name << " " << strerror(code) << " as " << shape;
      }
    }
    for (int code : c.no) {
      for (const auto& [shape, err] : Shapes(code)) {
        EXPECT_FALSE(c.pred(err)) << c.name << " " << strerror(code) << " as " << shape;
      }
    }
    // An empty error means success, and must not fall into a class.
    EXPECT_FALSE(c.pred(Error())) << c.name;
    EXPECT_FALSE(c.pred(errors::New("something else"))) << c.name;
  }
}

// Without a system number the text decides, in any letter case. A message with both phrases counts
// as a CRC error and not as a timeout.
TEST(FilesPredicates, MessageRules) {
  EXPECT_TRUE(IsStorageTimeoutError(errors::New("read failed: Input/Output ERROR")));
  EXPECT_TRUE(IsStorageTimeoutError(errors::Wrap(errors::New("input/output error"), "ctx")));
  EXPECT_FALSE(IsStorageTimeoutError(errors::New("input/output error: cyclic redundancy check")));
  // A number decides alone, whatever the message says.
  EXPECT_FALSE(IsStorageTimeoutError(errors::WithInner("input/output error", errors::Errno(ENOENT))));
  EXPECT_TRUE(IsStorageCrcError(errors::New("Data error (CYCLIC REDUNDANCY CHECK)")));
  EXPECT_FALSE(IsStorageCrcError(errors::WithInner("cyclic redundancy check", errors::Errno(EIO))));
  // The phrase is in the path here, and EIO still rules out the CRC class.
  EXPECT_FALSE(IsStorageCrcError(errors::PathError("read", "/cyclic redundancy check", EIO)));
}

// One path, link or system-call layer is removed after the labels. Two nested path errors, or an
// inner error under a custom message, keep ENOENT out of reach.
TEST(FilesPredicates, NotExistLooksThroughOneLayerOnly) {
  EXPECT_TRUE(IsNotExist(errors::Errno(ENOENT)));
  EXPECT_TRUE(IsNotExist(errors::PathError("open", "/x", ENOENT)));
  EXPECT_TRUE(IsNotExist(errors::Wrap(errors::LinkError("rename", "/a", "/b", ENOENT), "move")));
  EXPECT_TRUE(IsNotExist(errors::SyscallError("stat", ENOENT)));
  EXPECT_TRUE(IsNotExist(errors::ErrNotExist()));
  EXPECT_TRUE(IsNotExist(errors::PathError("stat", "/x", errors::ErrNotExist())));
  EXPECT_FALSE(IsNotExist(errors::PathError("open", "/x", errors::PathError("open", "/y", ENOENT))));
  EXPECT_FALSE(IsNotExist(errors::WithInner("gone", errors::Errno(ENOENT))));
  EXPECT_FALSE(IsNotExist(errors::PathError("open", "/x", ENOTDIR)));
  EXPECT_FALSE(IsNotExist(Error()));
  // The broader predicate sees the whole chain below the cause.
  EXPECT_TRUE(IsNotExistsOrBadNetPathError(errors::WithInner("gone", errors::Errno(ENOENT))));
}

TEST(FilesPredicates, SyscallErrorFindsTheNumberAtTheCause) {
  auto [e, ok] = IsSyscallError(errors::Wrap(errors::PathError("open", "/x", EIO), "ctx"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.Message(), "input/output error");
  EXPECT_EQ(errors::ErrnoOf(e), EIO);
  auto [e2, ok2] = IsSyscallError(errors::Errno(EROFS));
  EXPECT_TRUE(ok2);
  EXPECT_EQ(e2.Message(), "read-only file system");
  Error plain = errors::New("plain");
  auto [e3, ok3] = IsSyscallError(plain);
  EXPECT_FALSE(ok3);
  // The very same error comes back, not a copy with equal text.
  EXPECT_TRUE(e3.SameAs(plain));
  // WithInner is not a label that the cause lookup strips, so the number below it stays hidden.
  EXPECT_FALSE(IsSyscallError(errors::WithInner("x", errors::Errno(EIO))).second);
}

TEST_F(FilesDir, OpenKeepsNotExistAndShortensOtherErrors) {
  LPath missing = dir_.Join("missing");
  auto r = Open(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_NE(r.error().Message().find(missing.String()), std::string::npos) << r.error().Message();

  // Using a regular file as a folder yields ENOTDIR, which is outside the kinds Open returns
  // unchanged, so the message has neither operation nor path.
  LPath file = Make("f");
  auto nd = Open(file.Join("below"));
  ASSERT_FALSE(nd.has_value());
  EXPECT_EQ(nd.error().Message(), "not a directory");
  EXPECT_TRUE(IsNotExistsOrBadNetPathError(nd.error()));
  EXPECT_FALSE(IsNotExist(nd.error()));
}

TEST_F(FilesDir, PermissionDeniedForAnUnprivilegedUser) {
  LPath secret = Make("secret", "s");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  // mkdtemp creates the folder with mode 0700. Opening it up makes the file's own 0600 the reason
  // for the refusal.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // Dropping the user id cannot be undone in this process, so it happens in a child. The child
  // reports through its exit code, where each number from 10 to 15 names the step that failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change it.
    // Started without the needed privilege, the child ends with 10.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    auto r = Open(secret);
    if (r.has_value()) _exit(11);
    if (!IsPermissionDeniedError(r.error())) _exit(12);
    if (!IsPermissionDeniedError(errors::Wrap(r.error(), "backup.scan"))) _exit(13);
    if (IsNotExist(r.error())) _exit(14);
    if (r.error().Message() != "open " + secret.String() + ": permission denied") _exit(15);
    // _exit skips destructors and exit handlers, so the child neither removes the parent's folder
    // nor prints test results.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FilesDir, FileReadWriteCreateAndWriteFile) {
  LPath p = dir_.Join("a.txt");
  {
    auto f = Create(p);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->Write("hello world").value(), 11u);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE asserts success here and
    // below.
    EXPECT_FALSE(f->Sync());
    EXPECT_EQ(f->Stat()->st_size, 11);
    EXPECT_FALSE(f->Close());
    EXPECT_TRUE(f->Close());  // twice
  }
  EXPECT_EQ(fcntl(Open(p)->Fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto f = Open(p);
  ASSERT_TRUE(f.has_value());
  std::string got;
  // Smaller than the content on purpose: the 11 bytes arrive in several reads, and the loop ends
  // at the 0 that marks the end.
  char buf[4];
  for (;;) {
    auto n = f->Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");
  EXPECT_FALSE(f->Write("x").has_value());  // read-only

  ASSERT_TRUE(Create(p).has_value());  // truncates
  EXPECT_EQ(std::filesystem::file_size(p.String()), 0u);

  // Fixed so the expected mode does not depend on the caller's environment: 0640 with 022 masked
  // out is still 0640.
  mode_t old = umask(022);
  EXPECT_FALSE(WriteFile(dir_.Join("w"), "data", 0640));
  EXPECT_FALSE(WriteFile(dir_.Join("w"), "da", 0777));  // existing file keeps its bits
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(dir_.Join("w").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 2);
  EXPECT_TRUE(IsNotExist(WriteFile(dir_.Join("no", "such"), "x", 0600)));
}

TEST_F(FilesDir, ReadDirSortedWithTypes) {
  Make("b");
  MakeDir("a");
  Make("c.txt");
  // The link points to a regular file, so reporting S_IFLNK below proves that links are not
  // followed.
  ASSERT_EQ(symlink("b", dir_.Join("l").c_str()), 0);
  auto entries = ReadDir(dir_);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name);
  // Created as b, a, c.txt, l, so this order can't come from creation alone.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c.txt", "l"}));
  EXPECT_TRUE((*entries)[0].IsDir());
  EXPECT_EQ((*entries)[1].type, S_IFREG);
  EXPECT_EQ((*entries)[3].type, S_IFLNK);
  EXPECT_TRUE(IsNotExist(ReadDir(dir_.Join("none")).error()));
}

TEST_F(FilesDir, RenameReplacesTheTarget) {
  LPath a = Make("a", "new"), b = Make("b", "old");
  EXPECT_FALSE(Rename(a, b));
  std::ifstream in(b.String());
  std::string s;
  in >> s;
  EXPECT_EQ(s, "new");
  // The first rename moved the source away, so the same call now fails with ENOENT and names both
  // paths.
  Error err = Rename(a, b);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.Message(), "rename " + a.String() + " " + b.String() + ": no such file or directory");
}

TEST(FilesProcess, ExePathAndHome) {
  auto exe = ExePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->Base(), "pkg_path_files_test");

  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer. From then on old only tells whether the
  // variable existed.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/someone/", 1);
  // The trailing slash survives, as the value is neither cleaned nor trimmed.
  EXPECT_EQ(UserHomeDir()->String(), "/home/someone/");
  unsetenv("HOME");
  auto unset = UserHomeDir();
  setenv("HOME", "", 1);
  auto empty = UserHomeDir();
  setenv("HOME", "relative/home", 1);
  auto rel = UserHomeDir();
  // HOME is restored before the assertions that can end the test early, so a failure doesn't leak
  // a changed value into later tests.
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(), "$HOME is not defined");
  EXPECT_FALSE(empty.has_value());
  EXPECT_FALSE(rel.has_value());
}

// As a shell meant it: against the working directory and cleaned, a "~" or "$HOME" left a name.
TEST(FilesProcess, FromCommandLineIsMadeAbsoluteAndCleanedOnly) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  // In the root directory the prefix is empty, otherwise the expected paths would start with two
  // slashes.
  const std::string wd = buf == std::string("/") ? "" : buf;
  // The empty text stands for the working directory itself, and ".." at the root stays at the
  // root.
  const std::pair<std::string, std::string> cases[] = {
      {"docs/../a//b/", wd + "/a/b"}, {"~/x", wd + "/~/x"}, {"$HOME", wd + "/$HOME"},
      {"", wd.empty() ? "/" : wd},    {"/abs/./y/", "/abs/y"}, {"/", "/"}, {"/..", "/"},
  };
  for (const auto& [in, want] : cases) {
    auto p = FromCommandLine(in);
    ASSERT_TRUE(p.has_value()) << in;
    EXPECT_EQ(p->String(), want) << in;
  }
}

}  // namespace files_test
}  // namespace
}  // namespace qorsa::files
