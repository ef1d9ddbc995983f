// Crash safety of the sync database. The store's own files are mapped and written by LMDB, not
// through the Env, so a crash is made real: a child process commits batches without pause and
// is killed at whatever point it has reached; the file must then hold one whole batch, never
// part of one. The Env's faults cover what does go through it: the data folder and the
// existence tests on the sync root.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/fsenv.h"
#include "sync/db/db.h"
#include "sync/db/dbtest.h"
#include "sync/model/action.h"

namespace qorsa::db {
namespace crash_test {
namespace {

using testing::P;
using testing::RecordJSON;
using testing::ScratchDir;
using testing::WriteStore;

const std::string kRoot = "/sync/root";
constexpr int kFilesPerFolder = 200;
const char* const kFolders[] = {"/", "/a", "/a/b", "/c"};

// Batch n: every file of every folder gets size n, and the folder /moved sits under /a when n
// is even and under /c when it is odd.
Error WriteBatch(Database& d, int n) {
  model::ActionSlice actions;
  for (const char* folder : kFolders) {
    for (int i = 0; i < kFilesPerFolder; ++i) {
      actions.push_back({.ActionType = model::ActionType::PersistBothKnownFile,
                         .Parent = P(folder),
                         .File = model::NewFile("file" + std::to_string(i), model::Time::FromUnix(n), n)});
    }
  }
  if (Error e = d.PersistBothKnownFiles(kRoot, actions)) return e;
  return d.RenameFolder(kRoot, P(n % 2 ? "/a/moved" : "/c/moved"), P(n % 2 ? "/c/moved" : "/a/moved"));
}

// The sizes every file has; a second size means a batch was stored in part.
std::set<std::int64_t> Sizes(const model::Tree& t) {
  std::set<std::int64_t> sizes;
  for (const auto& [p, f] : t.Folders()) {
    for (const auto& file : f->Files()) sizes.insert(file->Size);
  }
  return sizes;
}

TEST(SyncDBCrash, KilledWriterLeavesWholeBatches) {
  ScratchDir dir;
  localpath::LPath file = dir.path().Join("database");
  WriteStore(file, kCurrentVersion, kRoot,
             {{"/", RecordJSON("/", {"a", "c"})},
              {"/a", RecordJSON("/a", {"b", "moved"})},
              {"/a/b", RecordJSON("/a/b", {})},
              {"/a/moved", RecordJSON("/a/moved", {}, {"inside:7"})},
              {"/c", RecordJSON("/c", {})}});
  int last = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto d = Database::New(Dependencies{.env = fsenv::Default()}, file);
      if (!d) _exit(2);
      for (int n = last + 1;; ++n) {
        // Each batch is two commits (the files, then the move); report after each whole batch.
        if (WriteBatch(**d, n)) _exit(3);
        if (write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
      }
    }
    close(fds[1]);
    // Let a varying number of batches finish, then kill the writer wherever it is.
    int acknowledged = last;
    for (int seen = 0; seen < 1 + round % 4; ++seen) {
      ASSERT_EQ(read(fds[0], &acknowledged, sizeof acknowledged), static_cast<ssize_t>(sizeof acknowledged));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

    auto d = Database::New(Dependencies{.env = fsenv::Default(), .lockTimeout = std::chrono::seconds(10)}, file);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    auto [tree, err] = (*d)->LoadTree(kRoot);
    ASSERT_FALSE(err) << err.Message();
    std::set<std::int64_t> sizes = Sizes(tree);
    sizes.erase(7);  // the file inside /moved
    ASSERT_EQ(sizes.size(), 1u) << "a batch was stored in part";
    int stored = static_cast<int>(*sizes.begin());
    EXPECT_GE(stored, acknowledged);
    // The move is its own commit: it is done for the stored batch, or still for the one before.
    bool underA = tree.Contains(P("/a/moved")), underC = tree.Contains(P("/c/moved"));
    ASSERT_NE(underA, underC) << "the moved folder is in both places or in none";
    EXPECT_EQ(tree.TryGet(P("/a"))->ContainsFolder("moved"), underA);
    EXPECT_EQ(tree.TryGet(P("/c"))->ContainsFolder("moved"), underC);
    EXPECT_EQ(tree.GetFile(P(underA ? "/a/moved/inside" : "/c/moved/inside"))->Size, 7);
    // Go on from where the move stands (the writer may have died between a batch's two
    // commits): the next batch moves the folder from its place.
    int next = stored + 1;
    if ((next % 2 == 1) != underA) ++next;
    ASSERT_FALSE(WriteBatch(**d, next));
    last = next;
    ASSERT_FALSE((*d)->Close());
  }
}

TEST(SyncDBFaults, DataFolderThatCannotBeMadeFailsTheOpen) {
  ScratchDir dir;
  faultenv::FaultEnv env(fsenv::Default());
  env.Inject({.op = faultenv::Op::MakeDir, .err = EACCES});
  localpath::LPath file = dir.path().Join("sync", "database");
  auto d = Database::New(Dependencies{.env = env}, file);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(errors::Is(d.error(), errors::ErrPermission())) << d.error().Message();
  EXPECT_FALSE(*fsenv::Exists(fsenv::Default(), file.MustDir()));
}

TEST(SyncDBFaults, UnreadableSyncRootKeepsTheEarlierSpelling) {
  // Only "not there" counts as absent: a failing existence test must not delete the folder
  // that is on disk.
  ScratchDir dir;
  localpath::LPath root = dir.path().Join("root");
  localpath::LPath file = dir.path().Join("database");
  WriteStore(file, kCurrentVersion, root.String(),
             {{"/", RecordJSON("/", {"Docs", "docs"})},
              {"/Docs", RecordJSON("/Docs", {}, {"keep:1"})},
              {"/docs", RecordJSON("/docs", {})}});
  faultenv::FaultEnv env(fsenv::Default());
  env.Inject({.where = [&](const localpath::LPath& p) { return p.Equal(root.Join("Docs")); }, .err = EIO});
  auto d = Database::New(Dependencies{.env = env, .noSync = true}, file);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  auto [tree, err] = (*d)->LoadTree(root.String());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(tree.Contains(P("/Docs")));
  EXPECT_FALSE(tree.Contains(P("/docs")));
}

}  // namespace
}  // namespace crash_test
}  // namespace qorsa::db
