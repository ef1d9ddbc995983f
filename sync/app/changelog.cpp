/*
 * Serves the sync change log in two ways: as queries for past entries, narrowed to the current
 * local root, and as watches that deliver new entries as they come. The query and watch calls open
 * the log first and give up if that fails. followLines and endFollow enclose a sync round: the
 * first runs a watch on an executor task and returns once it listens, the second lets the log go
 * idle before it ends the watch. followLines does not open the log itself.
 */
#include <future>
#include <mutex>

#include "pkg/changelist/changelist.h"
#include "sync/app/app.h"

namespace qorsa::sync::app {

namespace {

using T = changelist::Type;

const std::vector<T>& pageTypes() {
  static const std::vector<T> t = {T::Finished, T::Download, T::Upload, T::RenameFile, T::DeleteFile};
  return t;
}

// The page types without Finished, so the stream carries only the four kinds of file events.
const std::vector<T>& streamTypes() {
  static const std::vector<T> t = {T::Download, T::Upload, T::RenameFile, T::DeleteFile};
  return t;
}

}  // namespace

struct App::Follow {
  // A child of the round's context: cancelling it ends the watch and leaves the round running.
  explicit Follow(const concurrent::Context& round) : ctx(concurrent::WithCancel(round)) {}
  std::pair<concurrent::Context, concurrent::CancelFunc> ctx;
  concurrent::WaitGroup ended;
};

std::shared_ptr<App::Follow> App::followLines(const concurrent::Context& round, const LineCallback& line) {
  auto f = std::make_shared<Follow>(round);
  auto watching = std::make_shared<std::promise<void>>();
  auto ready = watching->get_future();
  // A promise can be set only once, yet both the watch and the task's end signal it.
  auto once = std::make_shared<std::once_flag>();
  auto signal = [watching, once] { std::call_once(*once, [&] { watching->set_value(); }); };
  // Counted before the post, so a wait for the end cannot pass before the task has begun.
  f->ended.Add(1);
  auto log = d_.changeLog;
  // line is the caller's: TriggerSync ends the follow before it returns.
  bool posted = d_.rt.executor->Post([f, log, &line, signal] {
    (void)log->Watch(
        f->ctx.first, changelist::AllTypes(),
        [&line](const changelist::Item& item) { return line(changelist::ItemToString(item)); }, signal);
    // Releases followLines even when Watch returns without ever having signalled that it listens.
    signal();
    f->ended.Done();
  });
  // No task will run, so the count is balanced here and the wait below, which nothing would end,
  // is skipped.
  if (!posted) {
    f->ended.Done();
    return f;
  }
  ready.wait();
  return f;
}

void App::endFollow(const std::shared_ptr<Follow>& follow) {
  if (!follow) return;
  // The order matters: cancelling before the log is idle could lose the round's last lines. The
  // final wait keeps the caller's line callback valid until the task has stopped using it.
  d_.changeLog->WaitIdle();
  follow->ctx.second();
  follow->ended.Wait();
}

// A log that cannot be opened gives an empty list, and a query that fails midway gives the lines
// read so far.
std::vector<std::string> App::GetSyncLog(int count) {
  std::vector<std::string> lines;
  if (openChangeLog()) return lines;
  changelist::QuerySettings q{.Start = d_.rt.clock->Now(), .Count = count, .Types = changelist::AllTypes()};
  (void)d_.changeLog->ForPath(d_.localRoot).Query(q, [&](const changelist::Item& item) {
    lines.push_back(changelist::ItemToString(item));
    return Error();
  });
  return lines;
}

// The follows keep the log alive on their own: a caller may drop the application while one runs.
Error App::WatchSyncLog(const concurrent::Context& ctx, const LineCallback& line) {
  if (Error e = openChangeLog()) return e;
  auto log = d_.changeLog;
  return log->Watch(ctx, changelist::AllTypes(),
                    [&line](const changelist::Item& item) { return line(changelist::ItemToString(item)); });
}

Error App::GetChangeListSync(int count, int64_t startUnixMs, const ItemCallback& item) {
  if (Error e = openChangeLog()) return e;
  // Zero means from now back; another value is taken as milliseconds, so 1500 is 1.5 seconds after
  // the epoch.
  concurrent::Time start = startUnixMs == 0 ? d_.rt.clock->Now()
                                            : concurrent::Time(std::chrono::milliseconds(startUnixMs));
  changelist::QuerySettings q{.Start = start, .Count = count, .Types = pageTypes(), .OnlyMostRecentEvent = true};
  return d_.changeLog->ForPath(d_.localRoot).Query(q, item);
}

Error App::StreamSyncChangeList(const concurrent::Context& ctx, const ItemCallback& item) {
  if (Error e = openChangeLog()) return e;
  auto log = d_.changeLog;
  return log->Watch(ctx, streamTypes(), item);
}

}  // namespace qorsa::sync::app
