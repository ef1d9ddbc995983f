#include "sync/e2e/scenario.h"

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/crypto/md5/md5.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/strings/strings.h"
#include "sync/model/tree.h"
#include "tools/e2e/rpc.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::sync_e2e {

using namespace std::chrono_literals;

namespace {

constexpr int kLocal = 0, kRemote = 1;
// A round of a handful of files ends within seconds; automatic sync waits 2 s for events to
// settle. The limits are for a loaded machine running sanitizer builds.
constexpr auto kRoundLimit = 90s;

bool Has(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// The daemon's stream of sync states, read by a task of its own while a wait lasts.
class StateFeed {
 public:
  explicit StateFeed(e2e::World& world) : stub_(api::Qorsa::NewStub(world.Channel())) {
    ctx_ = world.Context(std::chrono::duration_cast<std::chrono::seconds>(kRoundLimit) + 30s);
    reader_ = std::thread([this] {
      auto stream = stub_->StreamSyncState(ctx_.get(), api::StreamSyncStateRequest());
      for (api::StreamSyncStateResponse m; stream->Read(&m);) {
        std::lock_guard lock(mu_);
        latest_ = m.state();
        ++states_;
        changed_.notify_all();
      }
      (void)stream->Finish();
      std::lock_guard lock(mu_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~StateFeed() {
    ctx_->TryCancel();
    reader_.join();
  }
  StateFeed(const StateFeed&) = delete;
  StateFeed& operator=(const StateFeed&) = delete;

  struct Seen {
    std::optional<status::Sync> state;  // none before the first
    uint64_t count = 0;                 // states streamed so far
    bool ended = false;
  };
  Seen Now() {
    std::lock_guard lock(mu_);
    return {latest_, states_, ended_};
  }
  // Until a state after the count'th comes, the stream ends, or the time.
  void WaitPast(uint64_t count, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, until, [&] { return states_ != count || ended_; });
  }

 private:
  std::unique_ptr<api::Qorsa::Stub> stub_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<status::Sync> latest_;
  uint64_t states_ = 0;
  bool ended_ = false;
  std::thread reader_;
};

// Waits until cond holds for the daemon's sync state, at most the limit. cond runs on this
// thread at each state the daemon streams, and every second besides: what it reads beside the
// state (the daemon's log) may come a little after the state that it goes with. The daemon
// streams a state as the root's work starts and ends and as errors change; a stream quiet for
// long is opened again, which streams the state of now, so that a change the daemon streams
// no state for is seen too. A stream that ends (a stop of the daemon) is opened again.
bool AwaitState(e2e::World& world, const std::function<bool(const status::Sync&)>& cond,
                std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kQuiet = 3s;
  const auto deadline = Clock::now() + limit;
  auto feed = std::make_unique<StateFeed>(world);
  auto opened = Clock::now();
  uint64_t last = 0;
  auto lastAt = opened;
  for (;;) {
    const StateFeed::Seen seen = feed->Now();
    if (seen.count != last) {
      last = seen.count;
      lastAt = Clock::now();
    }
    if (seen.state && cond(*seen.state)) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (seen.ended || now - std::max(lastAt, opened) >= kQuiet) {
      feed.reset();
      if (seen.ended) std::this_thread::sleep_for(std::min<Clock::duration>(100ms, deadline - now));
      feed = std::make_unique<StateFeed>(world);
      opened = Clock::now();
      last = 0;
      continue;
    }
    feed->WaitPast(seen.count, std::min(deadline, now + 1s));
  }
}

// What `qorsa-cli status` shows of a state (exe/qorsa-cli/cmd/status.cpp), for the waits to
// know when to ask it.
bool ShowsUpToDate(const status::Sync& s) {
  return !s.has_blockingerror() && !s.has_unhandlederror() && s.syncstate() == status::Idle && s.lastupdatems() != 0;
}
bool ShowsListening(const status::Sync& s) {
  return !s.has_blockingerror() && !s.has_unhandlederror() && !s.paused() && s.automatic();
}
// Any error text of the state that holds the text: the command line has the last word.
bool ShowsBlocking(const status::Sync& s, const std::string& text) {
  if (s.has_unhandlederror() && Has(s.unhandlederror().message(), text)) return true;
  if (!s.has_blockingerror()) return false;
  const auto& e = s.blockingerror();
  return Has(e.message(), text) || Has(e.path(), text) ||
         std::ranges::any_of(e.info(), [&](const std::string& i) { return Has(i, text); });
}
bool ListsErrors(const status::Sync& s, const std::vector<std::string>& paths) {
  return std::ranges::all_of(paths, [&](const std::string& p) {
    return std::ranges::any_of(s.nonblockingerrors(), [&](const qerror::SyncNonBlockingError& e) { return e.path() == p; });
  });
}

}  // namespace

const char* ModeName(Mode m) { return m == Mode::Triggered ? "Triggered" : "Automatic"; }

std::string PlainConflictName(const std::string& path) {
  static const RE2 re(R"(\(([^()]*'s )?conflicted copy [^ ()]+( [0-9]+)?\))");
  std::string out = path;
  RE2::GlobalReplace(&out, re, "(conflicted copy)");
  return out;
}

Sums SumsOf(const Contents& c) {
  Sums out;
  for (const auto& [p, content] : c) {
    for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1)) out[p.substr(0, at + 1)] = "";
    if (!p.ends_with("/")) out[p] = md5::Checksum(content);
  }
  return out;
}

std::string WithoutTime(const std::string& line) {
  const size_t at = line.find(" :: ");
  return at == std::string::npos ? "" : line.substr(at + 4);
}

size_t CountKind(const Lines& lines, const std::string& kind) {
  return size_t(std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(kind + " "); }));
}

std::string Joined(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out.empty() ? "  (none)\n" : out;
}

namespace {

// The change lines of a text, without their times; the end-of-round marker is left out.
Lines ChangeLines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string l = WithoutTime(line);
    if (l.empty() || l.starts_with("Finished")) continue;
    out.push_back(PlainConflictName(l));
  }
  return out;
}

// The files of a local folder and its folders (as "/docs/"), without the daemon's own.
Sums LocalTree(const fs::path& root) {
  Sums out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Lexically: the daemon may remove an entry (a download's temporary file) while the walk passes it.
    const std::string rel = "/" + it->path().lexically_relative(root).generic_string();
    if (rel.starts_with("/.qorsaclouddownload")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec)) {
      out[PlainConflictName(rel) + "/"] = "";
    } else if (it->is_regular_file(ec)) {
      out[PlainConflictName(rel)] = md5::Checksum(e2e::Slurp(it->path().string()));
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Scenario>> Scenario::Begin(Mode mode, const Start& start) {
  std::unique_ptr<Scenario> s(new Scenario());
  s->mode_ = mode;
  e2e::Options options;
  options.DropReadOverride = start.dropReadOverride;
  auto w = e2e::World::Start(options);
  if (!w) return errors::Fail(w.error());
  s->world_ = std::move(*w);
  s->folder_ = std::make_unique<e2e::LocalFolder>();
  if (s->folder_->Path().empty()) return errors::Fail(errors::New("no local folder under /var/tmp"));
  s->root_ = fs::path(s->folder_->Path()) / "Sync";
  fs::create_directories(s->root_);
  for (const auto& [p, c] : start.local) e2e::Spit(s->At(p).string(), c);
  for (const auto& [p, c] : start.remote) s->world_->Cloud().files().AddFile("alice", "/sync" + p, c);
  s->device_ = std::make_unique<OtherDevice>(s->world_->Cloud(), "alice", "alice-phone");

  e2e::World& world = *s->world_;
  if (Error e = world.StartDaemon()) return errors::Fail(e);
  if (Error e = world.Login("alice", "alice-laptop")) return errors::Fail(e);
  e2e::Outcome setup = world.Cli({"sync", "setup", "--root", s->root_.string(), "--default-everything"});
  if (setup.Code != 0) return errors::Fail(errors::Errorf("sync setup: {}\n{}", e2e::Show(setup), world.DaemonLog()));
  for (const std::string& folder : start.ignored) {
    e2e::Outcome add = world.Cli({"sync", "selective", "add", folder});
    if (add.Code != 0) return errors::Fail(errors::Errorf("selective add: {}", e2e::Show(add)));
  }
  Lines lines;
  e2e::Outcome first = s->Trigger(&lines);
  if (first.Code != 0) return errors::Fail(errors::Errorf("the first round: {}\n{}", e2e::Show(first), world.DaemonLog()));
  if (mode == Mode::Automatic) {
    e2e::Outcome go = world.Cli({"sync", "start"});
    if (go.Code != 0) return errors::Fail(errors::Errorf("sync start: {}", e2e::Show(go)));
    if (!s->WaitListening()) {
      return errors::Fail(errors::Errorf("automatic sync did not settle:\n{}\n{}", s->Status(), world.DaemonLog()));
    }
    s->settledPasses_ = s->Passes();
  }
  return s;
}

Scenario::~Scenario() {
  // The daemon goes before the folders it watches.
  world_.reset();
  device_.reset();
  for (const fs::path& p : extra_) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

fs::path Scenario::FolderUnder(const std::string& base) {
  std::string tmpl = base + "/qorsa-e2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  extra_.emplace_back(tmpl);
  return tmpl;
}

void Scenario::Record(int side, const std::string& path, const std::string& content) {
  written_[side][path] = md5::Checksum(content);
}

void Scenario::Forget(int side, const std::string& path) {
  auto& w = written_[side];
  for (auto it = w.begin(); it != w.end();) {
    it = it->first == path || it->first.starts_with(path + "/") ? w.erase(it) : std::next(it);
  }
}

void Scenario::Carry(int side, const std::string& from, const std::string& to) {
  auto& w = written_[side];
  std::map<std::string, std::string> moved;
  for (auto it = w.begin(); it != w.end();) {
    if (it->first == from || it->first.starts_with(from + "/")) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = w.erase(it);
    } else {
      ++it;
    }
  }
  w.merge(moved);
}

void Scenario::Write(const std::string& path, const std::string& content) {
  e2e::Spit(At(path).string(), content);
  Record(kLocal, path, content);
}

void Scenario::Mkdir(const std::string& path) { fs::create_directories(At(path)); }

void Scenario::Remove(const std::string& path) {
  fs::remove_all(At(path));
  Forget(kLocal, path);
}

void Scenario::Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(At(from), At(to), ec);
  EXPECT_FALSE(ec) << "rename " << from << " to " << to << ": " << ec.message();
  Carry(kLocal, from, to);
}

void Scenario::Touch(const std::string& path, int64_t seconds) {
  struct utimbuf t{.actime = time_t(seconds), .modtime = time_t(seconds)};
  EXPECT_EQ(::utime(At(path).c_str(), &t), 0) << path;
}

ino_t Scenario::Inode(const std::string& path) const {
  struct stat st{};
  return ::lstat(At(path).c_str(), &st) == 0 ? st.st_ino : 0;
}

void Scenario::Upload(const std::string& path, const std::string& content, int64_t modifiedMs) {
  Error e = device_->Upload(path, content, modifiedMs);
  ASSERT_FALSE(e) << e.Message();
  Record(kRemote, path, content);
}

void Scenario::RemoteMkdir(const std::string& path) {
  Error e = device_->Mkdir(path);
  ASSERT_FALSE(e) << e.Message();
}

void Scenario::RemoteMove(const std::string& from, const std::string& to) {
  Error e = device_->Move(from, to);
  ASSERT_FALSE(e) << e.Message();
  Carry(kRemote, from, to);
}

void Scenario::RemoteDelete(const std::string& path) {
  Error e = device_->Delete(path);
  ASSERT_FALSE(e) << e.Message();
  Forget(kRemote, path);
}

Sums Scenario::Local() const { return LocalTree(root_); }

Sums Scenario::Remote() {
  Sums out;
  world_->Cloud().files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
    for (const auto& [path, e] : t) {
      if (e.DeletedMs != 0 || !path.starts_with("/sync/")) continue;
      const std::string rel = PlainConflictName(path.substr(5));
      out[e.Folder ? rel + "/" : rel] = e.Folder ? "" : e.Md5;
    }
  });
  return out;
}

void Scenario::Hold(const std::vector<std::string>& routes, std::function<void()> act) {
  // Not a once_flag: the act may itself upload through the held route, and must then pass.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto run = [ran, act = std::move(act)] {
    if (!ran->exchange(true)) act();
  };
  fakecloud::Fault f;
  f.StallBeforeHeaders = 1ms;
  f.OnStall = run;
  f.BeforeBody = run;
  for (const std::string& route : routes) world_->Cloud().faults().Set(route, f);
}

void Scenario::During(const std::string& md5, std::function<void()> act) {
  // Upload addresses name the upload, not the content: every body holds until one ran.
  Hold({"GET /dl/" + md5, "POST /upload/*"}, std::move(act));
}

void Scenario::DuringDownload(const std::string& md5, std::function<void()> act) {
  Hold({"GET /dl/" + md5}, std::move(act));
}

std::string Scenario::Status(bool verbose) const {
  e2e::Outcome o = verbose ? world_->Cli({"status", "-v"}) : world_->Cli({"status"});
  const size_t at = o.Out.find(" Sync ");
  return at == std::string::npos ? e2e::Show(o) : o.Out.substr(at);
}

std::vector<std::string> Scenario::Unlisted(const std::string& status, const std::vector<std::string>& errors) {
  std::vector<std::string> out;
  for (const std::string& path : errors) {
    // Listed as " - /path => why", the paths padded to one width.
    if (!Has(status, " - " + path + " ") && !Has(status, " - " + path + "\n")) out.push_back(path);
  }
  return out;
}

e2e::Outcome Scenario::Cli(std::vector<std::string> args, const std::string& input) const {
  return world_->Cli(std::move(args), input);
}

bool Scenario::WaitListening() {
  return AwaitState(
      *world_,
      [&](const status::Sync& st) {
        if (!ShowsListening(st) || !ShowsUpToDate(st)) return false;
        const std::string text = Status();
        return Has(text, "listening to events") && Has(text, "Up to date");
      },
      kRoundLimit);
}

Lines Scenario::ChangeLog() const {
  e2e::Outcome o = world_->Cli({"sync", "log", "-n", "100000"});
  EXPECT_EQ(o.Code, 0) << e2e::Show(o);
  Lines raw;
  std::istringstream in(o.Out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) raw.push_back(line);
  }
  return raw;
}

size_t Scenario::Passes() const {
  static constexpr std::string_view kIdle = "] => [Idle]";
  for (const std::string& file : {world_->Home() + "/qorsad.out", world_->DataDir() + "/qorsabackup.log"}) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    in.seekg(0, std::ios::end);
    const std::uintmax_t size = std::uintmax_t(std::streamoff(in.tellg()));
    std::uintmax_t& at = read_[file];
    if (size < at) at = 0;  // a file begun afresh
    if (size == at) continue;
    std::string added(size - at, '\0');
    in.seekg(std::streamoff(at));
    in.read(added.data(), std::streamsize(added.size()));
    added.resize(size_t(in.gcount()));
    // Whole lines only: the rest is read with what follows it.
    const size_t end = added.rfind('\n');
    if (end == std::string::npos) continue;
    added.resize(end + 1);
    at += added.size();
    for (size_t p = added.find(kIdle); p != std::string::npos; p = added.find(kIdle, p + 1)) ++passes_;
  }
  return passes_;
}

e2e::Outcome Scenario::Trigger(Lines* lines) {
  e2e::Outcome o = world_->Cli({"sync", "trigger"});
  // The lines come as log lines, on standard error.
  if (lines) *lines = ChangeLines(o.Out + "\n" + o.Err);
  return o;
}

Lines Scenario::Round(const Expect& want) {
  const Sums wantLocal = SumsOf(want.local), wantRemote = SumsOf(want.remote.value_or(want.local));
  if (mode_ == Mode::Triggered) {
    Lines lines;
    e2e::Outcome o = Trigger(&lines);
    const std::string why = !want.blocking.empty() ? want.blocking : want.failure;
    if (why.empty()) {
      EXPECT_EQ(o.Code, 0) << e2e::Show(o) << Log();
    } else {
      EXPECT_NE(o.Code, 0) << e2e::Show(o);
      EXPECT_TRUE(Has(o.Err, why)) << "the trigger's error lacks \"" << why << "\":\n" << e2e::Show(o);
    }
    if (!want.errors.empty()) {
      const std::string status = Status(true);
      EXPECT_EQ(Unlisted(status, want.errors), std::vector<std::string>{}) << "errors the status does not list:\n" << status;
    }
    return lines;
  }
  const Lines before = ChangeLog();
  std::string status;
  const bool settled = AwaitState(
      *world_,
      [&](const status::Sync& st) {
        // The streamed state first, then the trees, and only then what the command line shows.
        if (!want.blocking.empty()) {
          if (!ShowsBlocking(st, want.blocking)) return false;
        } else {
          // Trees that match already (an identical edit, a time alone) say nothing of the round:
          // the status reads idle until the events have settled and a pass has taken them.
          if (!ShowsUpToDate(st) || !ListsErrors(st, want.errors) || Passes() <= settledPasses_) return false;
        }
        if (Local() != wantLocal || Remote() != wantRemote) return false;
        status = Status(!want.errors.empty());
        if (!want.blocking.empty()) return Has(status, want.blocking);
        return Has(status, "Up to date") && !Has(status, "critical error") && Unlisted(status, want.errors).empty();
      },
      kRoundLimit);
  settledPasses_ = Passes();
  EXPECT_TRUE(settled) << "automatic sync did not settle as expected:\nlocal:\n"
                       << Differences(Local(), wantLocal) << "remote:\n"
                       << Differences(Remote(), wantRemote) << status << "\n"
                       << Status() << Log();
  // What the log gained; each line carries its time, so a repeated change is a new line.
  std::map<std::string, int> seen;
  for (const auto& l : before) ++seen[l];
  Lines added;
  for (const auto& l : ChangeLog()) {
    if (seen[l]-- > 0) continue;
    std::string plain = WithoutTime(l);
    if (!plain.empty() && !plain.starts_with("Finished")) added.push_back(PlainConflictName(plain));
  }
  return added;
}

void Scenario::Settled(const Expect& want) {
  const Sums wantLocal = SumsOf(want.local), wantRemote = SumsOf(want.remote.value_or(want.local));
  const Sums local = Local(), remote = Remote();
  EXPECT_EQ(local, wantLocal) << "local tree:\n" << Differences(local, wantLocal) << Status() << Log();
  EXPECT_EQ(remote, wantRemote) << "remote tree:\n" << Differences(remote, wantRemote) << Status();

  // Every version either side wrote is still somewhere, at its path or in a conflicted copy.
  std::set<std::string> kept;
  for (const Sums* side : {&local, &remote}) {
    for (const auto& [p, m] : *side) {
      if (!m.empty()) kept.insert(m);
    }
  }
  for (int side : {kLocal, kRemote}) {
    for (const auto& [p, m] : written_[side]) {
      EXPECT_TRUE(kept.contains(m)) << "the version written " << (side == kLocal ? "locally" : "remotely") << " at "
                                    << p << " is lost";
    }
  }

  // A second round finds nothing to do, and its start dumps the last-synced tree.
  if (mode_ == Mode::Automatic && want.blocking.empty()) {
    e2e::Outcome stop = Cli({"sync", "stop"});
    EXPECT_EQ(stop.Code, 0) << e2e::Show(stop);
  }
  // The dump found now is the one the second round writes.
  auto dumps = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(world_->DataDir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == "database.tree") out.push_back(it->path());
    }
    return out;
  };
  for (const fs::path& d : dumps()) {
    std::error_code ec;
    fs::remove(d, ec);
  }
  if (mode_ == Mode::Triggered || want.blocking.empty()) {
    Lines again;
    e2e::Outcome o = Trigger(&again);
    if (want.blocking.empty()) {
      EXPECT_EQ(o.Code, 0) << e2e::Show(o);
    } else {
      EXPECT_TRUE(Has(o.Err, want.blocking)) << e2e::Show(o);
    }
    EXPECT_TRUE(again.empty()) << "the second round changed:\n" << Joined(again) << Log();
  }
  EXPECT_EQ(Local(), local) << Differences(Local(), local);
  EXPECT_EQ(Remote(), remote) << Differences(Remote(), remote);
  if (!want.blocking.empty()) return;

  // The last-synced tree holds exactly what both sides agree on.
  Sums agreed;
  auto left = [&](const std::string& p) {
    return std::ranges::any_of(want.unsynced, [&](const std::string& u) { return p == u || p.starts_with(u + "/"); });
  };
  // The last-synced tree names a file in NFC however the service spells it.
  Sums remoteNFC;
  for (const auto& [p, m] : remote) remoteNFC[strings::ToNFC(p)] = m;
  for (const auto& [p, m] : local) {
    if (m.empty() || left(p)) continue;
    if (auto it = remoteNFC.find(p); it != remoteNFC.end() && it->second == m) agreed[p] = m;
  }
  const std::vector<fs::path> found = dumps();
  ASSERT_EQ(found.size(), 1u) << "the second round dumped no last-synced tree in " << world_->DataDir();
  model::Tree stored;
  Error e = stored.LoadFromBytes(e2e::Slurp(found[0].string()));
  ASSERT_FALSE(e) << found[0] << ": " << e.Message();
  std::set<std::string> storedPaths, agreedPaths;
  Sums storedSums;
  for (const auto& p : stored.FilePaths()) {
    model::FileRef f = stored.GetFile(p);
    const std::string path = PlainConflictName(p.String());
    storedPaths.insert(path);
    if (f->HasChecksum() && f->Checksum().size() == 32) storedSums[path] = f->Checksum();
  }
  for (const auto& [p, m] : agreed) agreedPaths.insert(p);
  EXPECT_EQ(storedPaths, agreedPaths) << "the last-synced tree (" << found[0] << ") is not the final one";
  for (const auto& [p, m] : storedSums) {
    if (agreed.contains(p)) {
      EXPECT_EQ(m, agreed[p]) << "last-synced checksum of " << p;
    }
  }
}

}  // namespace qorsa::sync_e2e
