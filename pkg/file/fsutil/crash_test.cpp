// A crash after any call of a safe write, or a failure of any one call, must leave the old or
// the new content behind, never a mix and never nothing where there was something.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "pkg/concurrent/clock.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"

namespace qorsa::fsutil {
namespace {
namespace crash_test {

namespace fs = std::filesystem;
using faultenv::Entries;
using faultenv::FaultEnv;

// Long enough that a torn write shows; the parser below takes only whole versions.
std::string Version(std::string_view name) { return std::string(name) + ":" + std::string(3000, 'x') + ";"; }

// Disk and clock before one write: the file itself, its dated copies as pairs of seconds and
// content, and the fake time in seconds. Lay turns it into real files, so a new starting case
// needs no more than another row in a layouts table.
struct Layout {
  const char* name;
  std::optional<std::string> file;  // nothing: no file yet
  std::vector<std::pair<long long, std::string>> copies;
  long long now;
  // Puts a leftover temporary file in the way, as an interrupted earlier write would.
  bool stale_tmp = false;
};

class SafeWriteCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fsutil_crash.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = localpath::NewFromAbsolute(dir_, "settings.dat");
    log::SetOutput([](std::string_view) {});
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    fs::remove_all(dir_);
  }

  // Starts from an emptied folder, so nothing from the previous crash point leaks into the next.
  // The folder keeps its path, so path_ stays valid. tmp_suffix must be the one the tested write
  // uses: "..tmp" for WriteData, ".tmp" for the SafeReplaceFile family.
  void Lay(const Layout& l, std::string_view tmp_suffix) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (l.file) std::ofstream(path_.String(), std::ios::binary) << *l.file;
    for (auto& [secs, bytes] : l.copies) {
      std::ofstream(path_.String() + "." + std::to_string(secs) + ".bak", std::ios::binary) << bytes;
    }
    if (l.stale_tmp) std::ofstream(path_.String() + std::string(tmp_suffix), std::ios::binary) << "half";
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(l.now)));
  }

  // What a reader gets back through the ".bak" copies; nothing when every candidate fails.
  std::optional<std::string> ReadBack() {
    std::optional<std::string> got;
    Error err = ReadData(path_, [&](std::string_view bytes) -> Error {
      // Anything but a whole known version is refused, so torn content makes ReadData go on to the
      // next candidate.
      if (!known_.contains(std::string(bytes))) return errors::New("unparsable");
      got = std::string(bytes);
      return {};
    }, fsenv::Default());
    if (err) return std::nullopt;
    return got;
  }

  std::optional<std::string> ReadPlain() {
    auto bytes = fsenv::ReadFile(fsenv::Default(), path_);
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  // k counts from zero: k = 0 names the first call, and k equal to the number of calls means that
  // the whole write went through.
  std::string Describe(const std::vector<faultenv::Call>& calls, std::size_t k) const {
    if (k >= calls.size()) return "after the last call";
    return fmt::format("call {} ({} {})", k + 1, faultenv::OpName(calls[k].op), fs::path(calls[k].path).filename().string());
  }

  // Runs write for every crash point and every failing call; check(result, error, crashed)
  // judges each outcome.
  void Sweep(const Layout& l, std::string_view tmp_suffix, const std::function<Error(fsenv::Env&)>& write,
             const std::function<std::optional<std::string>()>& read, const std::optional<std::string>& old,
             const std::string& fresh, bool failure_keeps_old) {
    // The dry run proves that the write works undisturbed and yields the list of calls to sweep.
    // The ASSERTs end this one Sweep and not the calling test, which goes on with its next layout.
    SCOPED_TRACE(l.name);
    Lay(l, tmp_suffix);
    FaultEnv dry(fsenv::Default());
    ASSERT_FALSE(write(dry));
    ASSERT_TRUE(read() == fresh);
    const std::vector<faultenv::Call> calls = dry.Calls();
    // "old" wins when both are nothing: a first write that did not happen left what was there.
    auto label = [&](const std::optional<std::string>& got) -> std::string {
      if (got == old) return "old";
      if (got == fresh) return "new";
      if (!got) return "nothing";
      return "other: " + got->substr(0, 8);
    };
    const auto old_or_new = ::testing::AnyOf("old", "new");

    // One point more than there are calls, from nothing done to everything done: ten calls give
    // eleven points, and two modes each make 22 runs.
    for (std::size_t k = 0; k <= calls.size(); ++k) {
      for (Entries mode : {Entries::kDrop, Entries::kKeep}) {
        SCOPED_TRACE("crash " + Describe(calls, k) + (mode == Entries::kDrop ? ", names dropped" : ", names kept"));
        Lay(l, tmp_suffix);
        FaultEnv env(fsenv::Default());
        env.HaltAfter(k);
        Error err = write(env);
        ASSERT_FALSE(env.Crash(mode));
        const std::string got = label(read());
        EXPECT_THAT(got, old_or_new);
        // A write that reported success is durable.
        if (!err) {
          EXPECT_EQ(got, "new");
        }
      }
    }
    // Here the write goes on after the failed call, so its own error handling is under test. The
    // outcome is read twice, once at once and once after a crash, because a clean-up that looks
    // right may not have reached the disk.
    for (std::size_t k = 0; k < calls.size(); ++k) {
      for (Entries mode : {Entries::kDrop, Entries::kKeep}) {
        SCOPED_TRACE("failure of " + Describe(calls, k));
        Lay(l, tmp_suffix);
        FaultEnv env(fsenv::Default());
        env.Inject({.nth = static_cast<int>(k + 1)});
        Error err = write(env);
        std::string got = label(read());
        if (err) {
          // WriteData puts the old content back when it fails after its rename. The
          // SafeReplaceFile family does not: when the flush of the folder fails, the error is
          // returned while the new content is already in place, so either version is accepted.
          if (failure_keeps_old) {
            EXPECT_EQ(got, "old") << err.Message();
          } else {
            EXPECT_THAT(got, old_or_new);
          }
        } else {
          EXPECT_EQ(got, "new");
        }
        ASSERT_FALSE(env.Crash(mode));
        got = label(read());
        EXPECT_THAT(got, old_or_new);
        if (!err) {
          EXPECT_EQ(got, "new");
        }
      }
    }
  }

  std::string dir_;
  localpath::LPath path_;
  concurrent::FakeClock clock_;
  std::set<std::string> known_ = {Version("v0"), Version("v1"), Version("new")};
};

TEST_F(SafeWriteCrashTest, WriteDataLeavesTheOldOrTheNewContent) {
  const std::string v0 = Version("v0"), v1 = Version("v1"), fresh = Version("new");
  // The copy is named by the second, so with the clock at 1000 the fourth row already has the name
  // .1000.bak taken. In the last row both copies carry later stamps than the one about to be made.
  const std::vector<Layout> layouts = {
      {"first write", std::nullopt, {}, 1000},
      {"first write over a stale temporary file", std::nullopt, {}, 1000, true},
      {"overwrite with two older copies", v1, {{900, v0}, {950, v1}}, 1000},
      {"overwrite in the second of the newest copy", v1, {{900, v0}, {1000, v1}}, 1000},
      {"overwrite after the clock went back", v1, {{2000, v0}, {2010, v1}}, 1000},
  };
  for (const Layout& l : layouts) {
    Sweep(
        l, "..tmp", [&](fsenv::Env& env) { return WriteData(path_, fresh, env, clock_); },
        [&] { return ReadBack(); }, l.file, fresh, true);
  }
}

TEST_F(SafeWriteCrashTest, SafeReplaceFileLeavesTheOldOrTheNewContent) {
  const std::string fresh = Version("new");
  const std::vector<Layout> layouts = {
      {"first write", std::nullopt, {}, 0},
      {"overwrite", Version("v1"), {}, 0},
      {"overwrite over a stale temporary file", Version("v1"), {}, 0, true},
  };
  for (const Layout& l : layouts) {
    // Read without fallback, since this write makes no dated copies: the file itself must be
    // whole.
    Sweep(
        l, ".tmp", [&](fsenv::Env& env) { return SafeReplaceFile(path_, fresh, env); }, [&] { return ReadPlain(); },
        l.file, fresh, false);
  }
}

// The pieces and the copy go through the same steps, the temporary file growing piece by piece.
TEST_F(SafeWriteCrashTest, PieceWiseReplacesLeaveTheOldOrTheNewContent) {
  const std::string fresh = Version("new");
  const localpath::LPath source = localpath::NewFromAbsolute(dir_, "source");
  const std::vector<Layout> layouts = {
      {"first write", std::nullopt, {}, 0},
      {"overwrite", Version("v1"), {}, 0},
      {"overwrite over a stale temporary file", Version("v1"), {}, 0, true},
  };
  auto inPieces = [&](fsenv::Env& env) {
    return SafeReplaceFileInPieces(path_, env, [&](const PieceSink& sink) -> Error {
      // The 3005 bytes of fresh go out as pieces of 1000, 1000, 1000 and 5.
      for (std::size_t at = 0; at < fresh.size(); at += 1000) {
        if (Error e = sink(std::string_view(fresh).substr(at, 1000))) return e;
      }
      return {};
    });
  };
  auto copied = [&](fsenv::Env& env) {
    // Laid afresh with the layout, so that no crash reaches it.
    std::ofstream(source.String(), std::ios::binary) << fresh;
    return SafeReplaceFileWithCopy(path_, source, env);
  };
  for (const Layout& l : layouts) {
    Sweep(l, ".tmp", inPieces, [&] { return ReadPlain(); }, l.file, fresh, false);
    Sweep(l, ".tmp", copied, [&] { return ReadPlain(); }, l.file, fresh, false);
  }
}

}  // namespace crash_test
}  // namespace
}  // namespace qorsa::fsutil
