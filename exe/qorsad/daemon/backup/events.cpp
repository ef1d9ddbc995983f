#include "exe/qorsad/daemon/backup/events.h"

#include <exception>
#include <set>
#include <string>

#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"

namespace qorsa::backup {

using concurrent::Chan;
using concurrent::Select;
using concurrent::Time;
using concurrent::Unit;

std::unique_ptr<FileEvents> FileEvents::NewFileEvents(LPath root, std::shared_ptr<FileEventsTarget> target,
                                                      std::shared_ptr<ignores::Ignorer> ignore,
                                                      std::shared_ptr<EventProvider> source,
                                                      std::shared_ptr<crashReporter> hub, concurrent::Clock& clock,
                                                      fsenv::Env& env, FileEventsOptions options) {
  std::unique_ptr<FileEvents> fe(new FileEvents(std::move(root), std::move(target), std::move(ignore),
                                                std::move(source), std::move(hub), clock, env, options));
  log::Printf("Starting backup events for {}", fe->root_.String());
  FileEvents* self = fe.get();
  fe->receiver_ = std::thread([self, c = self->c_, closed = self->closed_] {
    try {
      // The channels are captured by value: a late delivery never touches a stopped debouncer.
      (void)self->source_->Watch([c, closed](const events::LocalEvent& ev) {
        Select().Send(c, Queued{ev.Path(), ev.Type()}).Recv(closed).Wait();
      });
    } catch (const std::exception& e) {
      self->fault(e.what());
    }
  });
  fe->handler_ = std::thread([self] { self->handle(); });
  return fe;
}

FileEvents::FileEvents(LPath root, std::shared_ptr<FileEventsTarget> target, std::shared_ptr<ignores::Ignorer> ignore,
                       std::shared_ptr<EventProvider> source, std::shared_ptr<crashReporter> hub,
                       concurrent::Clock& clock, fsenv::Env& env, FileEventsOptions options)
    : root_(std::move(root)),
      target_(std::move(target)),
      ignore_(std::move(ignore)),
      source_(std::move(source)),
      hub_(std::move(hub)),
      clock_(clock),
      env_(env),
      options_(options) {}

FileEvents::~FileEvents() { stop(); }

// Reached from either thread. Without a hub the log line is the sole trace.
void FileEvents::fault(std::string_view what) {
  log::Printf("backup events for {} failed: {}", root_.String(), what);
  if (!hub_) return;
  hub_->Capture(what, crash::CurrentStack());
  hub_->Flush(std::chrono::seconds(2));
}

// stopped_ is a plain flag, so calls must not overlap. Nor may a target callback call this: it
// runs on the handler thread, which is joined here.
void FileEvents::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Waits until Watch has returned, so Stop cannot come before the registration. Watch must
  // therefore return by itself.
  if (receiver_.joinable()) receiver_.join();
  // Stop waits for a delivery that is running: closed first, it gives up its hand-over.
  closed_.Close();
  source_->Stop();
  // A handler that ended after a fault no longer receives from stopCh_; the closed ended_ then
  // lets this continue.
  Select().Send(stopCh_, Unit{}).Recv(ended_).Wait();
  if (handler_.joinable()) handler_.join();
}

// Entries that cannot be statted are skipped, since Ignore needs their info. A deleted
// "/skip/x.txt" is still dropped if "/skip" exists and is ignored.
bool FileEvents::filter(const relativepath::Path& path) {
  if (!ignore_) return false;
  for (const relativepath::Path& p : path.AsStack()) {
    const LPath abs = root_.JoinRel(p);
    auto info = env_.Stat(abs);
    if (!info) continue;
    if (ignore_->Ignore(abs, root_, *info).first) return true;
  }
  return false;
}

std::optional<FileEvents::Batch> FileEvents::collectEvents() {
  Batch batch;
  std::set<std::string> seen;
  // No timer runs before the first event.
  std::optional<concurrent::Timer> quiet, cap;
  Chan<Time> quietC, capC;
  bool stopped = false, due = false;
  while (!stopped && !due) {
    Select()
        .Recv(stopCh_, [&] { stopped = true; })
        .Recv(quietC, [&] { due = true; })
        .Recv(capC,
              [&] {
                log::Printf("backup: events for {} kept coming for {}, scanning now", root_.String(),
                            datetime::DurationString(options_.cap));
                due = true;
              })
        .Recv(c_,
              [&](Queued ev) {
                // The first event starts both timers, later ones restart quiet alone. With the
                // defaults and an event every 2 s up to second 58, quiet would fire at 61, so cap
                // ends the batch at 60.
                if (!quiet) {
                  quiet = clock_.NewTimer(options_.quiet);
                  quietC = quiet->C();
                  cap = clock_.NewTimer(options_.cap);
                  capC = cap->C();
                } else {
                  // Go's Reset does not drain a value that already fired.
                  if (!quiet->Stop()) (void)quietC.TryRecv();
                  quiet->Reset(options_.quiet);
                }
                if (ev.type == events::EventType::EventsMissing) batch.missing = true;
                // A repeated path is not stored again, though it has already restarted the quiet
                // timer.
                if (seen.insert(ev.path.String()).second) batch.paths.push_back(std::move(ev.path));
                // Counted last, so whoever sees the new count knows the timers are set and may
                // advance a fake clock.
                ++taken_;
              })
        .Wait();
  }
  if (quiet) quiet->Stop();
  if (cap) cap->Stop();
  if (stopped) return std::nullopt;
  return batch;
}

void FileEvents::handle() {
  try {
    while (auto batch = collectEvents()) {
      std::vector<LPath> folders;
      std::set<std::string> taken;
      for (const relativepath::Path& p : batch->paths) {
        if (filter(p)) continue;
        const LPath folder = root_.JoinRel(p.IsEmpty() ? relativepath::Root() : p.DirOrRoot());
        if (taken.insert(folder.String()).second) folders.push_back(folder);
      }
      // The watcher lost events: only a full scan finds what changed meanwhile.
      if (batch->missing) {
        log::Printf("Scanning tree, events were missed for {}", root_.String());
        (void)target_->FullScan();
      } else if (folders.size() > options_.maxFolders) {
        log::Printf("Scanning tree, not {} event paths for {}", folders.size(), root_.String());
        (void)target_->FullScan();
      } else if (!folders.empty()) {
        (void)target_->EventScan(std::move(folders));
      }
    }
    log::Printf("Stopped backup events for {}", root_.String());
  } catch (const std::exception& e) {
    fault(e.what());
  }
  ended_.Close();
}

}  // namespace qorsa::backup
