/*
 * Turns the notifier's per-folder events into callbacks per watched root. Registration walks the
 * tree and adds a notifier watch for each readable folder; from then on the event thread finds the
 * root an event belongs to, keeps that root's folder set current and delivers the change. The
 * error thread answers a notifier error by telling the registered roots that events may be
 * missing. FSWatch::mu_ guards the map of roots and RootWatch::mu_ the folders, callback and
 * thread sets of one root; where both are held, FSWatch::mu_ is taken first. Callbacks run with
 * neither held.
 */
#include "pkg/events/fswatch/fswatch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <set>

#include "pkg/encode/jsondump/jsondump.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"
#include "pkg/report/crash/crash.h"

namespace qorsa::fswatch {

namespace {

// Shared by all FSWatch objects of the process. dispatch increments before use, so the first event
// gets 1, and 0 stays free for the EventsMissing events of TriggerMissingEvents.
std::atomic<int64_t> eventCounter{0};

constexpr uint32_t kAnyKind = Create | Write | Remove | Rename | Chmod;

// Visits root, then everything below it depth first, each folder's entries in name order,
// without following links. The visitor gets (path, is a folder, error); its error ends the walk.
using Visit = std::function<Error(const LPath&, bool isDir, const Error&)>;

Error WalkDir(fsenv::Env& env, const LPath& dir, const Visit& visit) {
  auto entries = env.ReadDir(dir);
  // The folder has been visited once already, so a visitor sees an unreadable folder twice, the
  // second time with the error. If it answers nil, the walk goes on with the next sibling.
  if (!entries) return visit(dir, true, entries.error());
  for (const auto& e : *entries) {
    const LPath p = dir.Join(e.name);
    const bool isDir = e.IsDir();
    // Visiting comes before listing. A visitor that adds a notifier watch thus has it in place
    // when the folder is read, and an entry made in between is not lost to both.
    if (Error err = visit(p, isDir, {})) return err;
    if (isDir) {
      if (Error err = WalkDir(env, p, visit)) return err;
    }
  }
  return {};
}

Error Walk(fsenv::Env& env, const LPath& root, const Visit& visit) {
  auto info = env.Lstat(root);
  if (!info) return visit(root, false, info.error());
  if (Error err = visit(root, info->IsDir(), {})) return err;
  if (!info->IsDir()) return {};
  return WalkDir(env, root, visit);
}

// Also false when the path cannot be examined, so a folder that has vanished again since its event
// is handled like a file.
bool IsDir(fsenv::Env& env, const LPath& p) {
  auto info = env.Lstat(p);
  return info && info->IsDir();
}

}  // namespace

std::string ToString(EventType t) {
  switch (t) {
    case EventType::InvalidEvent: return "InvalidEvent";
    case EventType::Path: return "Path";
    case EventType::RootDisappeared: return "RootDisappeared";
    case EventType::EventsMissing: return "EventsMissing";
    case EventType::WatchFailure: return "WatchFailure";
  }
  return "";
}

// --- Event ---------------------------------------------------------------------------------

events::EventType Event::Type() const {
  switch (Type_) {
    case EventType::Path: return events::EventType::Path;
    case EventType::RootDisappeared: return events::EventType::RootMissing;
    case EventType::EventsMissing: return events::EventType::EventsMissing;
    default: return events::EventType::Other;
  }
}

std::string Event::String() const { return ToString(Type_) + " " + EventPath.String(); }

std::string Event::Save() const {
  nlohmann::json j = {{"Id", Id}, {"EventPath", EventPath.ToJSON()}, {"EventType", static_cast<int>(Type_)}};
  return jsondump::Text(j);
}

// Fills a fresh Event and assigns it only at the end, so a failed load leaves the object as it
// was. Absent keys take the defaults: "{}" loads as Id 0, an empty path and InvalidEvent.
Error Event::Load(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return errors::New("fswatch: event is not a JSON object");
  Event e;
  if (auto it = j.find("Id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return errors::New("fswatch: event Id is not an integer");
    e.Id = it->get<int64_t>();
  }
  if (auto it = j.find("EventPath"); it != j.end()) {
    auto p = relativepath::Path::FromJSON(*it);
    if (!p) return errors::Wrap(p.error(), "fswatch: event path");
    e.EventPath = std::move(*p);
  }
  if (auto it = j.find("EventType"); it != j.end() && !it->is_null()) {
    // Negative numbers and 300 are refused here, but 9 passes although no enumerator has that
    // value; ToString then gives "" and Type gives Other.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 255) return errors::New("fswatch: event type is not a byte");
    e.Type_ = static_cast<EventType>(it->get<uint64_t>());
  }
  *this = std::move(e);
  return {};
}

// --- Watch ---------------------------------------------------------------------------------

RootWatch::RootWatch(FSWatch& fsw, LPath root) : fsw_(fsw), root_(std::move(root)) {}

Error RootWatch::Watch(events::LocalCallback callback) {
  {
    // Set first: the watch tells of the folders it cannot watch as it meets them.
    std::lock_guard lock(mu_);
    callback_ = std::move(callback);
  }
  if (!watching_) {
    if (Error err = fsw_.Watch(*this)) return err;
    // Set only after success, so a failed registration is tried again by the next call.
    watching_ = true;
  }
  return {};
}

// Clearing the callback keeps new deliveries out, and the wait then covers those already running.
// A thread calling this from its own callback is in both delivering_ and stopping_, so the
// condition holds for it at once.
void RootWatch::Stop() {
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock lock(mu_);
    callback_ = nullptr;
    // A callback on another thread that is itself stopping this watch waits for us in turn:
    // neither waits for the other.
    stopping_.insert(self);
    // Joining stopping_ may be just what another thread waiting in Stop needs to go on.
    idle_.notify_all();
    idle_.wait(lock, [&] {
      return std::all_of(delivering_.begin(), delivering_.end(),
                         [&](const std::thread::id& t) { return t == self || stopping_.contains(t); });
    });
    stopping_.erase(stopping_.find(self));
  }
  // Needs mu_ released: unwatch reads Paths() of the registered watch, which may be this one, and
  // a std::mutex cannot be locked twice by one thread.
  fsw_.unwatch(*this);
  watching_ = false;
}

std::set<LPath> RootWatch::Paths() {
  std::lock_guard lock(mu_);
  return paths_;
}

void RootWatch::deliver(const Event& e) {
  events::LocalCallback cb;
  std::multiset<std::thread::id>::iterator mine;
  {
    std::lock_guard lock(mu_);
    if (!callback_) return;
    cb = callback_;
    // Copying the callback and recording the thread happen under one lock, so Stop either clears
    // the callback first or finds this thread to wait for.
    mine = delivering_.insert(std::this_thread::get_id());
  }
  // An exception that left the event or error thread's function would end the whole process.
  try {
    cb(e);
  } catch (const std::exception& ex) {
    log::Printf("fswatch: recovered from panic: {} => {}", ex.what(), crash::CurrentStack());
    log::Printf("fswatch: w=&fswatch.Watch{{root:{}, watching:{}, paths:{}}}", root_.String(), watching_.load(), Paths().size());
  } catch (...) {
    log::Printf("fswatch: recovered from panic: {} => {}", "unknown exception", crash::CurrentStack());
    log::Printf("fswatch: w=&fswatch.Watch{{root:{}, watching:{}, paths:{}}}", root_.String(), watching_.load(), Paths().size());
  }
  // The callback's copy goes before Stop may return: what it holds may belong to the stopper.
  cb = nullptr;
  std::lock_guard lock(mu_);
  // Erases one entry by iterator. A callback that triggers another delivery has its thread in the
  // set twice, and erasing by value would drop the outer entry too.
  delivering_.erase(mine);
  idle_.notify_all();
}

// --- FSWatch -------------------------------------------------------------------------------

Result<std::unique_ptr<FSWatch>> FSWatch::New(std::shared_ptr<trace::Tracer> tracer, fsenv::Env& env) {
  auto n = NewInotify();
  if (!n) return errors::Fail(n.error());
  return std::make_unique<FSWatch>(std::move(tracer), env, std::move(*n));
}

FSWatch::FSWatch(std::shared_ptr<trace::Tracer> tracer, fsenv::Env& env, std::unique_ptr<Notifier> notifier)
    : trace_(std::move(tracer)), w_(std::move(notifier)), env_(env) {
  // The threads start in the body, when the members their loops use have been initialised.
  events_ = std::thread([this] { eventLoop(); });
  errors_ = std::thread([this] { errorLoop(); });
}

// Closing the channels ends both loops, which lets the joins return. Must not run on either of
// these threads, since a thread cannot join itself.
FSWatch::~FSWatch() {
  w_->Close();
  events_.join();
  errors_.join();
}

std::shared_ptr<RootWatch> FSWatch::NewWatch(const LPath& root) { return std::make_shared<RootWatch>(*this, root); }

Error FSWatch::Watch(events::Watcher& watcher) {
  auto* raw = dynamic_cast<RootWatch*>(&watcher);
  std::shared_ptr<RootWatch> w = raw ? raw->weak_from_this().lock() : nullptr;
  // The map shares ownership, so the watch must itself be held by a shared_ptr, as NewWatch
  // arranges; otherwise lock() gives null and the watch is refused, as is one made for another
  // FSWatch.
  if (!w || &w->fsw_ != this) return errors::New("events.Watcher is not a *Watch");
  auto abs = w->root_.Abs();
  if (!abs) return errors::Wrap(abs.error(), "fswatch.watch.filepath.abs");
  // A folder below the root that may not be read is neither watched nor walked, and the rest
  // is: its own event has the sync read it, which reports the folder the way a scan does.
  std::set<LPath> unreadable;
  auto skip = [&](const LPath& p, const Error& e) {
    if (p.Equal(*abs) || !files::IsPermissionDeniedError(e)) return false;
    if (unreadable.insert(p).second) trace_->Errorf("fswatch.add.unreadable {}: {}", p.String(), e.Message());
    return true;
  };
  // The walk still descends into a folder whose Add was refused. With /r/x refused, this drops
  // /r/x/y and also the second visit of /r/x for a failed listing.
  auto left = [&](const LPath& p) {
    return std::any_of(unreadable.begin(), unreadable.end(), [&](const LPath& u) { return u.Equal(p) || u.IsParentOf(p); });
  };
  Error err = Walk(env_, *abs, [&](const LPath& p, bool isDir, const Error& werr) -> Error {
    if (left(p)) return {};
    if (werr) return skip(p, werr) ? Error() : werr;
    if (!isDir) return {};
    if (Error e = w_->Add(p)) return skip(p, e) ? Error() : errors::Wrapf(e, "fswatch.watch.add.subdir {}", p.String());
    std::lock_guard lock(w->mu_);
    w->paths_.insert(p);
    return {};
  });
  if (err) {
    trace_->Errorf("fswatch.add.err {}", err.Message());
    return err;
  }
  // The set holds the root as well: root, x and x/y give 3 - 1 = 2 subfolders.
  trace_->Printf("fswatch.add ({}) and {} subdirs to watch", abs->String(), w->Paths().size() - 1);
  {
    std::lock_guard lock(mu_);
    watches_[abs->String()] = w;
  }
  log::Printf("fsw: watch  {}", w->root_.String());
  // Comes after registration and outside the lock. These callbacks run in the thread that called
  // Watch, before it returns.
  for (const LPath& p : unreadable) {
    if (auto rel = p.RelativeTo(*abs)) dispatch(*w, *rel, EventType::Path);
  }
  return {};
}

// Works on the watch stored under this root, which may be a later one than w. The map entry stays,
// so find still returns it.
void FSWatch::unwatch(RootWatch& w) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(w.root_.String());
  if (it == watches_.end()) {
    log::Printf("fsw: unwatch no watch :( =>  {}", w.root_.String());
    return;
  }
  (void)w_->Remove(w.root_);
  for (const auto& p : it->second->Paths()) (void)w_->Remove(p);
  log::Printf("fsw: unwatch  {}", w.root_.String());
}

void FSWatch::TriggerMissingEvents() {
  std::map<std::string, std::shared_ptr<RootWatch>> copy;
  {
    std::lock_guard lock(mu_);
    // Delivery runs on a copy because a callback may call Stop, which takes mu_ in unwatch. The
    // copied pointers also keep the watches alive meanwhile.
    copy = watches_;
  }
  for (auto& [root, w] : copy) w->deliver(Event(0, relativepath::Path(), EventType::EventsMissing));
}

// Takes the first match in text order of the roots: with /r and /r/x both registered, an event on
// /r/x/f goes to /r.
std::shared_ptr<RootWatch> FSWatch::find(const LPath& p) {
  std::lock_guard lock(mu_);
  for (auto& [root, w] : watches_) {
    if (w->root_.Equal(p) || w->root_.IsParentOf(p)) return w;
  }
  return nullptr;
}

void FSWatch::dispatch(RootWatch& w, const relativepath::Path& path, EventType type) {
  if (type == EventType::InvalidEvent) {
    trace_->Errorf("ignoring invalid event: {} ", ToString(type) + " " + path.String());
    return;
  }
  w.deliver(Event(++eventCounter, path, type));
}

void FSWatch::deliver(const NotifierEvent& ev) {
  const LPath& p = ev.path;
  auto w = find(p);
  if (!w) {
    trace_->Errorln("UNABLE TO FIND WATCH FOR", p.String(), ev.text);
    return;
  }
  const bool created = ev.kinds & Create;
  const bool removed = ev.kinds & Remove;
  if (created && IsDir(env_, p)) {
    Error err = Walk(env_, p, [&](const LPath& entry, bool isDir, const Error& werr) -> Error {
      if (werr) return werr;
      auto rel = entry.RelativeTo(w->root_);
      if (!rel) return errors::Wrapf(rel.error(), "fswatch.watch.add.rec.subdir {}", entry.String());
      if (!isDir) {
        dispatch(*w, *rel, EventType::Path);
        return {};
      }
      {
        std::lock_guard lock(w->mu_);
        // A known folder is not reported again, but the walk still goes on below it. The lock is
        // dropped before dispatch, as the callback may call Paths or Stop.
        if (w->paths_.contains(entry)) return {};
      }
      if (Error e = w_->Add(entry)) return errors::Wrapf(e, "fswatch.watch.add.rec.subdir {}", entry.String());
      {
        std::lock_guard lock(w->mu_);
        w->paths_.insert(entry);
      }
      dispatch(*w, *rel, EventType::Path);
      return {};
    });
    if (err) log::Printf("error walking path for inotify recursive add => {}", err.Message());
  }
  if (removed && p.Equal(w->root_)) {
    dispatch(*w, relativepath::Root(), EventType::RootDisappeared);
    return;
  }
  // The walk passes over a folder whose name is still in paths_, so its notifier watch is renewed
  // here.
  if (created && IsDir(env_, p)) {
    if (Error err = w_->Add(p)) {
      log::Printf("error adding subdir to watch: {} ({})", err.Message(), p.String());
    } else {
      trace_->Printf("fswatch.add subdir {}", p.String());
      std::lock_guard lock(w->mu_);
      w->paths_.insert(p);
    }
  } else if (removed || (ev.kinds & Rename)) {
    // A folder moved away keeps no watch; forget it and what was below it, so that a folder
    // made again under the name is watched afresh.
    std::lock_guard lock(w->mu_);
    if (w->paths_.erase(p)) {
      trace_->Printf("fswatch.rem subdir {}", p.String());
      // The trailing slash confines the match to what is below: removing /r/x drops /r/x/y but
      // keeps /r/xy.
      const std::string prefix = p.String() + "/";
      for (auto it = w->paths_.lower_bound(localpath::NewFromAbsolute(prefix));
           it != w->paths_.end() && it->String().starts_with(prefix);)
        it = w->paths_.erase(it);
    }
  }
  auto rel = p.RelativeTo(w->root_);
  if (!rel) {
    log::Printf("fswatch.err => {}", rel.error().Message());
    return;
  }
  // An event without any known kind bit goes out as InvalidEvent, which dispatch only traces.
  dispatch(*w, *rel, (ev.kinds & kAnyKind) ? EventType::Path : EventType::InvalidEvent);
}

void FSWatch::eventLoop() {
  auto ch = w_->Events();
  while (auto ev = ch.Recv()) deliver(*ev);
}

// Any notifier error is taken as a possible loss of events. The callbacks run on this thread and
// may overlap with those of the event loop.
void FSWatch::errorLoop() {
  auto ch = w_->Errors();
  while (auto err = ch.Recv()) {
    trace_->Errorf("fswatch.err {}", err->Message());
    TriggerMissingEvents();
  }
}

}  // namespace qorsa::fswatch
