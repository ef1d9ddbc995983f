// The notifier on Linux inotify.
//
// inotify reports a watch descriptor and a name; descriptors follow inodes, so the descriptor of
// a folder moved within the tree stays valid and only the map from descriptors to paths has to
// learn the new name. A move is a pair of events sharing a cookie; a "moved from" without its
// pair moved the entry out of every watched folder.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/events/fswatch/fswatch.h"

namespace qorsa::fswatch {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// How long a "moved from" waits for its "moved to" once the kernel has nothing more to read.
constexpr int kPairWaitMs = 10;

const Error& ErrLimit() {
  static const Error e = errors::NewSentinel("inotify watch limit reached (fs.inotify.max_user_watches)");
  return e;
}

std::string KindsText(uint32_t mask) {
  static const std::pair<uint32_t, const char*> names[] = {
      {IN_CREATE, "CREATE"},     {IN_DELETE, "DELETE"},         {IN_MODIFY, "MODIFY"},
      {IN_ATTRIB, "ATTRIB"},     {IN_MOVED_FROM, "MOVED_FROM"}, {IN_MOVED_TO, "MOVED_TO"},
      {IN_DELETE_SELF, "DELETE_SELF"}, {IN_MOVE_SELF, "MOVE_SELF"}, {IN_ISDIR, "ISDIR"}};
  std::string out;
  for (const auto& [bit, name] : names) {
    if (!(mask & bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out;
}

class Inotify final : public Notifier {
 public:
  Inotify(int fd, int wake, size_t queue)
      : fd_(fd),
        wake_(wake),
        events_(concurrent::Chan<NotifierEvent>::Make(queue)),
        errors_(concurrent::Chan<Error>::Make(16)),
        stop_(concurrent::Chan<concurrent::Unit>::Make()) {
    reader_ = std::thread([this] { run(); });
  }
  ~Inotify() override {
    Close();
    ::close(fd_);
    ::close(wake_);
  }

  Error Add(const LPath& dir) override {
    std::lock_guard lock(mu_);
    int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      const int code = errno;
      if (code == ENOSPC) return errors::WithInner(ErrLimit().Message(), errors::PathError("inotify_add_watch", dir.String(), code));
      return errors::PathError("inotify_add_watch", dir.String(), code);
    }
    if (auto it = paths_.find(wd); it != paths_.end()) wds_.erase(it->second);
    paths_[wd] = dir.String();
    wds_[dir.String()] = wd;
    return {};
  }

  Error Remove(const LPath& path) override {
    std::lock_guard lock(mu_);
    auto it = wds_.find(path.String());
    if (it == wds_.end()) return errors::PathError("inotify_rm_watch", path.String(), EINVAL);
    const int wd = it->second;
    forgetLocked(wd);
    if (inotify_rm_watch(fd_, wd) < 0) return errors::PathError("inotify_rm_watch", path.String(), errno);
    return {};
  }

  concurrent::Chan<NotifierEvent> Events() override { return events_; }
  concurrent::Chan<Error> Errors() override { return errors_; }

  void Close() override {
    std::call_once(closed_, [&] {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      stop_.Close();
      reader_.join();
      events_.Close();
      errors_.Close();
    });
  }

 private:
  struct Pending {
    uint32_t cookie;
    std::string from;
    bool isDir;
  };

  void forgetLocked(int wd) {
    auto it = paths_.find(wd);
    if (it == paths_.end()) return;
    wds_.erase(it->second);
    paths_.erase(it);
  }

  // False once the notifier is closing.
  bool send(NotifierEvent ev) {
    bool ok = true;
    concurrent::Select().Send(events_, std::move(ev)).Recv(stop_, [&] { ok = false; }).Wait();
    return ok;
  }

  bool emit(const std::string& path, uint32_t kinds, uint32_t rawMask) {
    return send(NotifierEvent{localpath::NewFromAbsolute(path), kinds, "\"" + path + "\": " + KindsText(rawMask)});
  }

  bool parentWatchedLocked(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    return wds_.contains(slash == 0 ? std::string("/") : path.substr(0, slash));
  }

  // Moves the paths of a moved folder and of everything below it.
  void renameLocked(const std::string& from, const std::string& to) {
    std::vector<std::pair<int, std::string>> moved;
    const std::string prefix = from + "/";
    for (const auto& [wd, p] : paths_) {
      if (p == from) moved.emplace_back(wd, to);
      else if (p.starts_with(prefix)) moved.emplace_back(wd, to + p.substr(from.size()));
    }
    for (const auto& [wd, p] : moved) {
      wds_.erase(paths_[wd]);
      paths_[wd] = p;
      wds_[p] = wd;
    }
  }

  // The watches of a folder moved out of the tree would report under names that are no longer
  // there.
  void dropLocked(const std::string& from) {
    const std::string prefix = from + "/";
    std::vector<int> gone;
    for (const auto& [wd, p] : paths_)
      if (p == from || p.starts_with(prefix)) gone.push_back(wd);
    for (int wd : gone) {
      forgetLocked(wd);
      inotify_rm_watch(fd_, wd);
    }
  }

  bool flushPending() {
    if (!pending_) return true;
    Pending p = std::move(*pending_);
    pending_.reset();
    if (p.isDir) {
      std::lock_guard lock(mu_);
      dropLocked(p.from);
    }
    return emit(p.from, Kind::Rename, IN_MOVED_FROM | (p.isDir ? IN_ISDIR : 0));
  }

  // Handles one raw event; false once the notifier is closing.
  bool handle(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      if (!flushPending()) return false;
      errors_.TrySend(errors::New("inotify: the event queue overflowed, events were lost"));
      return true;
    }
    std::string dir;
    bool suppressSelf = false;
    {
      std::lock_guard lock(mu_);
      auto it = paths_.find(e.wd);
      if (e.mask & IN_IGNORED) {
        forgetLocked(e.wd);
        return true;
      }
      if (it == paths_.end()) return true;  // a watch already removed
      dir = it->second;
      // A folder's own events are reported by its parent's watch too; only a root, whose parent
      // is not watched, needs its own.
      suppressSelf = e.len == 0 && parentWatchedLocked(dir);
    }
    const bool isDir = e.mask & IN_ISDIR;
    const std::string path = e.len > 0 ? (dir == "/" ? "/" : dir + "/") + e.name : dir;

    if (pending_ && !((e.mask & IN_MOVED_TO) && e.cookie == pending_->cookie)) {
      if (!flushPending()) return false;
    }
    if (e.mask & IN_MOVED_FROM) {
      pending_ = Pending{e.cookie, path, isDir};
      return true;
    }
    if (e.mask & IN_MOVED_TO) {
      if (pending_) {
        Pending p = std::move(*pending_);
        pending_.reset();
        if (p.isDir) {
          std::lock_guard lock(mu_);
          renameLocked(p.from, path);
        }
        if (!emit(p.from, Kind::Rename, IN_MOVED_FROM | e.mask)) return false;
      }
      return emit(path, Kind::Create, e.mask);  // a moved-in entry counts as created
    }
    if (suppressSelf) return true;
    uint32_t kinds = 0;
    if (e.mask & IN_CREATE) kinds |= Kind::Create;
    if (e.mask & IN_MODIFY) kinds |= Kind::Write;
    if (e.mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)) kinds |= Kind::Remove;
    if (e.mask & IN_ATTRIB) kinds |= Kind::Chmod;
    if (kinds == 0) return true;
    return emit(path, kinds, e.mask);
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      const int timeout = pending_ ? kPairWaitMs : -1;
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        errors_.TrySend(errors::SyscallError("poll", errno));
        return;
      }
      if (fds[1].revents) return;
      if (n == 0) {
        if (!flushPending()) return;
        continue;
      }
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        errors_.TrySend(errors::SyscallError("read", errno));
        return;
      }
      for (char* p = buf; p < buf + len;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (!handle(*e)) return;
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  const int fd_;
  const int wake_;
  std::mutex mu_;
  std::unordered_map<int, std::string> paths_;
  std::unordered_map<std::string, int> wds_;
  std::optional<Pending> pending_;  // reader task only
  concurrent::Chan<NotifierEvent> events_;
  concurrent::Chan<Error> errors_;
  concurrent::Chan<concurrent::Unit> stop_;
  std::once_flag closed_;
  std::thread reader_;
};

}  // namespace

bool IsWatchLimit(const Error& err) { return errors::ErrnoOf(err) == ENOSPC; }

Result<std::unique_ptr<Notifier>> NewInotify(size_t queue) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::SyscallError("inotify_init1", errno));
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int code = errno;
    ::close(fd);
    return errors::Fail(errors::SyscallError("eventfd", code));
  }
  return std::unique_ptr<Notifier>(std::make_unique<Inotify>(fd, wake, queue));
}

}  // namespace qorsa::fswatch
