// What the benchmarks of sync through the built programs share: the fake cloud in-process, the
// built qorsad and qorsa-cli (tools/e2e's World), a sync root under /var/tmp (qorsad refuses
// folders under /tmp), trees seeded on both sides directly (files written to the disk, entries
// put into the fake) so that a set-up uploads nothing, and what they read of the running daemon
// from /proc.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/procstatus.h"
#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::bench::syncd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A positive whole number from the environment; fallback when it is unset or not one.
inline long long Setting(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  return (*end == '\0' && n > 0) ? n : fallback;
}

inline double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fixture file i below the root: 100 files per folder, 100 folders per top folder.
inline std::string FixturePath(long long i) {
  return fmt::format("a{:03}/b{:02}/f{:02}.txt", i / 10000, (i / 100) % 100, i % 100);
}
inline std::string FixtureContent(long long i) { return fmt::format("fixture file {}\n", i); }

// Writes the file whole; its folder must exist.
inline Error WriteFile(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Errorf("open {}: {}", path.string(), std::strerror(errno));
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  ::close(fd);
  return ok ? Error() : errors::Errorf("write {}", path.string());
}

using Tree = e2e::FileSums;

// Where two trees differ, a few paths of each kind; "" when they agree.
inline std::string Differences(const Tree& local, const Tree& remote) {
  std::ostringstream o;
  int shown = 0;
  for (const auto& [p, m] : local) {
    auto it = remote.find(p);
    if (it == remote.end()) {
      if (shown++ < 10) o << "  only local " << p << "\n";
    } else if (it->second != m) {
      if (shown++ < 10) o << "  differs " << p << "\n";
    }
  }
  for (const auto& [p, m] : remote) {
    if (!local.contains(p) && shown++ < 20) o << "  only remote " << p << "\n";
  }
  if (shown > 20) o << "  and " << shown - 20 << " more\n";
  return o.str();
}

// What a round wrote to qorsad's sync data folder as each phase ended, in order: the stored
// tree, the remote listing, the local scan, the two differences. The round writes every dump
// whole to a temporary file and renames it into place, so its change time is when the phase
// (with the writing of its dump) ended.
inline const std::vector<const char*>& DumpNames() {
  static const std::vector<const char*> names = {"database.tree", "remote.tree", "local.tree", "local.diff",
                                                 "remote.diff"};
  return names;
}

class SyncWorld {
 public:
  // The fake cloud, qorsad started and logged in as alice, an empty sync root.
  static Result<std::unique_ptr<SyncWorld>> Start() {
    auto s = Started();
    if (!s) return s;
    if (Error e = (*s)->world_->Login("alice", "alice-laptop")) return errors::Fail(e);
    return s;
  }

  // Another device of alice: a qorsad with a home and an empty sync root of its own, logged in
  // to this world's fake cloud, so that each side hears of the other's uploads by the push.
  Result<std::unique_ptr<SyncWorld>> OtherDevice(const std::string& name) {
    auto s = Started([&](e2e::World& other) -> Error {
      // The other world's own fake goes unused: its daemon reads this fake's endpoints and CA.
      std::ofstream out(other.Cloud().EndpointsFile(), std::ios::trunc);
      out << e2e::Slurp(world_->Cloud().EndpointsFile());
      out.flush();
      return out ? Error() : errors::Errorf("cannot write {}", other.Cloud().EndpointsFile());
    });
    if (!s) return s;
    (*s)->cloudOf_ = world_.get();
    e2e::Outcome o = (*s)->world_->Cli({"login"}, "yes\n" + world_->LoginToken("alice") + "\n" + name + "\n");
    if (o.Code != 0) return errors::Fail(errors::Errorf("login of {}: {}\n{}", name, e2e::Show(o), (*s)->LogTail()));
    return s;
  }

  e2e::World& World() { return *world_; }
  // The world whose fake cloud this daemon talks to.
  e2e::World& CloudWorld() { return cloudOf_ ? *cloudOf_ : *world_; }
  fakecloud::Files& Cloud() { return CloudWorld().Cloud().files(); }
  const fs::path& Root() const { return root_; }
  fs::path DumpDir() const { return fs::path(world_->DataDir()) / "sync"; }

  // n fixture files with equal contents on both sides, as two devices holding the same tree
  // before their first sync. The fake gets the entries with their checksums but no bodies:
  // nothing downloads them, and a million bodies would cost more to write than the files.
  Error Seed(long long n) {
    if (Error e = SeedDisk(n)) return e;
    for (long long i = 0; i < n; ++i) PutSeeded(FixturePath(i), FixtureContent(i), fmt::format("rev-seed-{}", i));
    return {};
  }
  // The file below the root in the fake as a sync before left it: seeded times, its checksum
  // and no body (nothing downloads it).
  void PutSeeded(const std::string& rel, const std::string& content, const std::string& revision) {
    fakecloud::Entry e;
    e.Path = "/sync/" + rel;
    e.Size = int64_t(content.size());
    e.Md5 = md5::Checksum(content);
    e.CreatedMs = e.ModifiedMs = kSeededMs;
    e.Revisions.push_back(fakecloud::Revision{revision, e.Md5, "", e.Size, kSeededMs, kSeededMs});
    Cloud().Put("alice", std::move(e));
  }
  // The n fixture files on this side's disk only: another device's copy of a tree seeded before.
  Error SeedDisk(long long n) {
    fs::path lastDir;
    for (long long i = 0; i < n; ++i) {
      const std::string rel = FixturePath(i);
      const std::string content = FixtureContent(i);
      const fs::path p = root_ / rel;
      if (p.parent_path() != lastDir) {
        lastDir = p.parent_path();
        std::error_code ec;
        fs::create_directories(lastDir, ec);
        if (ec) return errors::Errorf("mkdir {}: {}", lastDir.string(), ec.message());
      }
      if (Error e = WriteFile(p, content)) return e;
      // Equal times on both sides, as a tree synced before has them (times that differ make
      // the next round upload every file again).
      const timespec times[2] = {{kSeededMs / 1000, 0}, {kSeededMs / 1000, 0}};
      if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return errors::Errorf("utimensat {}", p.string());
    }
    return {};
  }

  // Sync set up on the root, in triggered mode.
  Error Setup() {
    e2e::Outcome o = world_->Cli({"sync", "setup", "--root", root_.string(), "--default-everything"});
    return o.Code == 0 ? Error() : errors::Errorf("sync setup: {}\n{}", e2e::Show(o), LogTail());
  }

  // One `qorsa-cli sync trigger`: a full round, done when the command ends.
  Error Trigger() {
    e2e::Outcome o = world_->Cli({"sync", "trigger"});
    return o.Code == 0 ? Error() : errors::Errorf("sync trigger: {}\n{}", e2e::Show(o), LogTail());
  }

  // Realtime sync started and past its first round: status says it listens to events.
  Error StartRealtime(std::chrono::seconds limit) {
    e2e::Outcome o = world_->Cli({"sync", "start"});
    if (o.Code != 0) return errors::Errorf("sync start: {}\n{}", e2e::Show(o), LogTail());
    if (!e2e::Eventually([&] { return Listening(); }, limit)) {
      return errors::Errorf("sync never listened to events:\n{}\n{}", SyncSection(), LogTail());
    }
    return {};
  }
  bool Listening() { return SyncSection().find("listening to events") != std::string::npos; }
  // The section of `qorsa-cli status` about sync.
  std::string SyncSection() {
    e2e::Outcome o = world_->Cli({"status"});
    const size_t at = o.Out.find(" Sync ");
    return at == std::string::npos ? e2e::Show(o) : o.Out.substr(at);
  }

  // The remote file at the path below the root holds this content.
  bool RemoteHolds(const std::string& rel, const std::string& md5) {
    auto e = Cloud().Get("alice", "/sync/" + rel);
    return e && !e->Folder && e->DeletedMs == 0 && e->Md5 == md5;
  }
  // Another device writes the file now, and the push event tells of it.
  void RemoteWrite(const std::string& rel, const std::string& content) {
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    e2e::DeviceUploads(CloudWorld().Cloud(), "alice", "alice-phone", rel, content, nowMs);
  }

  Tree Local() { return e2e::LocalFiles(root_.string()); }
  Tree Remote() { return e2e::RemoteFiles(CloudWorld().Cloud(), "alice", "/sync/"); }

  // qorsad's figure in kB from /proc/<pid>/status ("VmRSS:", "VmHWM:"); 0 when absent.
  long DaemonKb(const char* key) { return StatusKb(key, ProcFile("status")); }
  // qorsad's thread count now; 0 when unread.
  long DaemonThreads() { return StatusKb("Threads:", ProcFile("status")); }
  // qorsad's CPU time so far (user and system, all its threads) in clock ticks; -1 when unread.
  long long DaemonTicks() {
    const std::string stat = e2e::Slurp(ProcFile("stat"));
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    long long utime = -1, stime = -1;
    // After the command's closing parenthesis come fields 3, 4, ...: utime is 14, stime 15.
    for (int n = 3; n <= 15 && (in >> field); ++n) {
      if (n == 14) utime = std::atoll(field.c_str());
      if (n == 15) stime = std::atoll(field.c_str());
    }
    return (utime < 0 || stime < 0) ? -1 : utime + stime;
  }
  // qorsad's context switches so far, voluntary and not, summed over its live threads (the
  // executor keeps its threads, so few counts leave with a thread); -1 when unread.
  long long DaemonSwitches() {
    std::error_code ec;
    long long total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(ProcFile("task"), ec)) {
      const std::string status = task.path().string() + "/status";
      total += StatusKb("voluntary_ctxt_switches:", status) + StatusKb("nonvoluntary_ctxt_switches:", status);
      any = true;
    }
    return any ? total : -1;
  }
  // The daemon's process id, for a profiler to attach to.
  long DaemonPid() const { return long(world_->DaemonPid()); }
  // A figure of qorsad's /proc/<pid>/io ("write_bytes:", "read_bytes:", "wchar:"); -1 when unread.
  long long DaemonIo(const char* key) {
    std::ifstream in(ProcFile("io"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
    }
    return -1;
  }
  // Listings of the whole sync area that the fake cloud has answered so far.
  size_t Listings() {
    size_t n = 0;
    for (const auto& c : CloudWorld().Cloud().log().Of("grpc")) n += c.Path.ends_with("/ListFolderStream");
    return n;
  }
  // Sets qorsad's peak resident size (VmHWM) back to its current resident size.
  Error ResetDaemonPeak() {
    std::ofstream out(ProcFile("clear_refs"));
    out << "5";
    out.flush();
    return out ? Error() : errors::New("could not write /proc/<pid>/clear_refs");
  }
  // How often the daemon's log holds the text.
  size_t LogCount(std::string_view what) {
    const std::string log = world_->DaemonLog();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  // The end of the daemon's log, for a failure message.
  std::string LogTail() {
    const std::string log = world_->DaemonLog();
    return "--- qorsad (end):\n" + (log.size() > 6000 ? log.substr(log.size() - 6000) : log);
  }

  // When each dump of DumpNames() last landed; none for a dump that is missing.
  std::vector<std::optional<std::chrono::system_clock::time_point>> DumpTimes() {
    std::vector<std::optional<std::chrono::system_clock::time_point>> out;
    for (const char* name : DumpNames()) {
      struct stat st{};
      if (::stat((DumpDir() / name).c_str(), &st) != 0) {
        out.emplace_back();
        continue;
      }
      const timespec& t = st.st_ctim;
      out.emplace_back(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                          std::chrono::nanoseconds(t.tv_nsec))));
    }
    return out;
  }

  // Seeded files' times, equal on both sides.
  static constexpr int64_t kSeededMs = 1'700'000'000'000;

 private:
  SyncWorld() = default;
  // A world with qorsad started (beforeDaemon run first) and an empty sync root; not logged in.
  template <typename F = Error (*)(e2e::World&)>
  static Result<std::unique_ptr<SyncWorld>> Started(F beforeDaemon = [](e2e::World&) { return Error(); }) {
    e2e::Options o;
    o.CliLimit = 4h;  // a first round over a large tree
    auto w = e2e::World::Start(o);
    if (!w) return errors::Fail(w.error());
    std::unique_ptr<SyncWorld> s(new SyncWorld());
    s->world_ = std::move(*w);
    if (s->local_.Path().empty()) return errors::Fail(errors::New("no folder under /var/tmp"));
    s->root_ = fs::path(s->local_.Path()) / "Sync";
    std::error_code ec;
    fs::create_directories(s->root_, ec);
    if (ec) return errors::Fail(errors::Errorf("mkdir {}: {}", s->root_.string(), ec.message()));
    if (Error e = beforeDaemon(*s->world_)) return errors::Fail(e);
    if (Error e = s->world_->StartDaemon()) return errors::Fail(e);
    return s;
  }
  std::string ProcFile(const char* name) const { return fmt::format("/proc/{}/{}", world_->DaemonPid(), name); }

  // Declared first so that it goes last: the daemon has stopped before its root is removed.
  e2e::LocalFolder local_;
  std::unique_ptr<e2e::World> world_;
  fs::path root_;
  e2e::World* cloudOf_ = nullptr;  // of another device: the first one's world, whose fake it uses
};

// Waits (polling every few milliseconds) until f holds or the limit passes; the seconds it took,
// or none at the limit.
template <typename F>
std::optional<double> TimeUntil(F f, std::chrono::seconds limit, std::chrono::milliseconds every = 10ms) {
  const auto start = SteadyClock::now();
  while (!f()) {
    if (SteadyClock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(every);
  }
  return Seconds(SteadyClock::now() - start);
}

}  // namespace qorsa::bench::syncd
