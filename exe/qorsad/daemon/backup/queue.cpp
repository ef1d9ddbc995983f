#include "exe/qorsad/daemon/backup/queue.h"

#include <utility>
#include <deque>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "exe/qorsad/daemon/backup/require.h"
#include "pkg/concurrent/go.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/encode/bytejson/bytejson.h"
#include "pkg/log/log.h"

namespace qorsa::backup {

using ItemPtr = std::shared_ptr<QueueItem>;

namespace {

using Kind = bytejson::Reader::Kind;

constexpr auto kFlushAfter = std::chrono::seconds(1);

// Leaves a trailing comma after the list. That is valid because JSON() writes the Diff and Total
// counts after the lists, even when all the lists are empty.
void putNames(std::string& out, const char* key, const std::vector<std::string>& names) {
  if (names.empty()) return;
  out += '"';
  out += key;
  out += "\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    bytejson::AppendString(out, names[i]);
  }
  out += "],";
}

void putFiles(std::string& out, const char* key, const std::vector<std::shared_ptr<backupmodel::File>>& files) {
  if (files.empty()) return;
  out += '"';
  out += key;
  out += "\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += ',';
    files[i]->AppendJSON(out);
  }
  out += "],";
}

void putCount(std::string& out, const char* key, const backupmodel::Count& c) {
  out += fmt::format("\"{}\":{{\"Files\":{},\"Bytes\":{}}}", key, c.Files, c.Bytes);
}

// The readers leave a null member as it was.
Error readNames(bytejson::Reader& r, std::string_view key, std::vector<std::string>& out) {
  if (r.Peek() == Kind::Null) return r.ReadNull();
  if (r.Peek() != Kind::Array) return errors::Errorf("queue item: {} is not a list", key);
  if (Error e = r.BeginArray()) return e;
  for (;;) {
    auto more = r.NextElement();
    if (!more) return more.error();
    if (!*more) return {};
    if (r.Peek() != Kind::String) return errors::Errorf("queue item: {} holds a non-string", key);
    if (Error e = r.ReadString(out.emplace_back())) return e;
  }
}

Error readFiles(bytejson::Reader& r, std::string_view key, std::vector<std::shared_ptr<backupmodel::File>>& out) {
  if (r.Peek() == Kind::Null) return r.ReadNull();
  if (r.Peek() != Kind::Array) return errors::Errorf("queue item: {} is not a list", key);
  if (Error e = r.BeginArray()) return e;
  for (;;) {
    auto more = r.NextElement();
    if (!more) return more.error();
    if (!*more) return {};
    auto f = std::make_shared<backupmodel::File>();
    if (Error e = f->Decode(r)) return e;
    out.push_back(std::move(f));
  }
}

// Unknown fields are skipped and missing ones keep their value. A number that does not read as an
// integer, such as 1.5, is an error that names both the member and the field.
Error readCount(bytejson::Reader& r, std::string_view key, backupmodel::Count& out) {
  if (r.Peek() == Kind::Null) return r.ReadNull();
  if (r.Peek() != Kind::Object) return errors::Errorf("queue item: {} is not an object", key);
  if (Error e = r.BeginObject()) return e;
  std::string field;
  for (;;) {
    auto more = r.NextKey(field);
    if (!more) return more.error();
    if (!*more) return {};
    int64_t* dst = field == "Files" ? &out.Files : field == "Bytes" ? &out.Bytes : nullptr;
    if (!dst) {
      if (Error e = r.Skip()) return e;
      continue;
    }
    bool ok = false;
    if (Error e = r.ReadInt(*dst, ok)) return e;
    if (!ok) return errors::Errorf("queue item: {}.{} is not a number", key, field);
  }
}

Error readBool(bytejson::Reader& r, std::string_view key, bool& out) {
  if (r.Peek() == Kind::Null) return r.ReadNull();
  if (r.Peek() != Kind::Bool) return errors::Errorf("queue item: {} is not a bool", key);
  return r.ReadBool(out);
}

Error readDiff(bytejson::Reader& r, folderdiff::FolderDiff& fd) {
  if (r.Peek() == Kind::Null) return r.ReadNull();
  if (r.Peek() != Kind::Object) return errors::New("queue item: Diff is not an object");
  if (Error e = r.BeginObject()) return e;
  // The nested readers get a view of this string for their messages. readCount therefore reads its
  // field names into a string of its own; sharing this one would overwrite the name.
  std::string key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return more.error();
    if (!*more) return {};
    Error e;
    if (key == "DeletedFolders") e = readNames(r, key, fd.DeletedFolders);
    else if (key == "AddedFolders") e = readNames(r, key, fd.AddedFolders);
    else if (key == "Folders") e = readNames(r, key, fd.Folders);
    else if (key == "Files") e = readFiles(r, key, fd.Files);
    else if (key == "AddedFiles") e = readFiles(r, key, fd.AddedFiles);
    else if (key == "DeletedFiles") e = readFiles(r, key, fd.DeletedFiles);
    else if (key == "ModifiedFiles") e = readFiles(r, key, fd.ModifiedFiles);
    else if (key == "Diff") e = readCount(r, key, fd.Diff);
    else if (key == "Total") e = readCount(r, key, fd.Total);
    else e = r.Skip();
    if (e) return e;
  }
}

}  // namespace

// Written and read without a document: a large scan parks and takes back most of its folders.
std::string QueueItem::JSON() const {
  std::string out = "{\"Diff\":{";
  putNames(out, "DeletedFolders", Diff.DeletedFolders);
  putNames(out, "AddedFolders", Diff.AddedFolders);
  putNames(out, "Folders", Diff.Folders);
  putFiles(out, "Files", Diff.Files);
  putFiles(out, "AddedFiles", Diff.AddedFiles);
  putFiles(out, "DeletedFiles", Diff.DeletedFiles);
  putFiles(out, "ModifiedFiles", Diff.ModifiedFiles);
  putCount(out, "Diff", Diff.Diff);
  out += ',';
  putCount(out, "Total", Diff.Total);
  out += "},\"Folder\":";
  Folder.AppendCompactJSON(out);
  out += ",\"Saved\":";
  out += Saved ? "true" : "false";
  out += ",\"Updated\":";
  out += Updated ? "true}" : "false}";
  return out;
}

std::pair<QueueItem, Error> revertQueueItem(std::string_view json) {
  QueueItem item;
  bytejson::Reader r(json);
  // The full parse is there for the message: broken text such as "" yields the parser's own error,
  // while well-formed text of another kind, such as [], yields "not an object".
  if (r.Peek() != Kind::Object) {
    auto parsed = bytejson::Parse(json);
    if (!parsed) return {std::move(item), parsed.error()};
    return {std::move(item), errors::New("queue item: not an object")};
  }
  // Moves item out, so it may run once at most; each use returns at once.
  auto fail = [&](Error e) { return std::pair<QueueItem, Error>{std::move(item), std::move(e)}; };
  if (Error e = r.BeginObject()) return fail(e);
  std::string key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return fail(more.error());
    if (!*more) break;
    Error e;
    // Folder.Decode rebuilds the name indexes from the lists.
    if (key == "Folder") e = item.Folder.Decode(r);
    else if (key == "Diff") e = readDiff(r, item.Diff);
    else if (key == "Saved") e = readBool(r, key, item.Saved);
    else if (key == "Updated") e = readBool(r, key, item.Updated);
    else e = r.Skip();
    if (e) return fail(e);
  }
  // Rejects text left over after the closing brace, as in {"Saved": true} x.
  if (Error e = r.Finish()) return fail(e);
  return {std::move(item), Error()};
}

// One object, made on first use, so that onCancel can recognise it with errors::Is.
const Error& ErrCancelled() {
  static const Error e = errors::NewSentinel("Cancelled");
  return e;
}

std::string conflictName(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  // A dot before start belongs to a directory: in "a.b/c" the dot is at 1 and start is 4, so the
  // suffix goes at the end. In "archive.tar.gz" the last dot, at 11, splits off ".gz". A leading
  // dot counts as an extension, so ".profile" becomes " (Conflict).profile".
  if (dot == std::string_view::npos || dot < start) return fmt::format("{} (Conflict)", name);
  return fmt::format("{} (Conflict){}", name.substr(0, dot), name.substr(dot));
}

remotepath::RPath ConflictName(const remotepath::RPath& path) {
  auto dir = path.Dir();
  if (!dir) {
    log::Printf("warning: could not generate conflict path for {}", path);
    return path;
  }
  return dir->Join(conflictName(path.Base()));
}

// What the queue's loop owns, plus the two values it shares with the upload tasks.
struct Queue::Impl {
  std::shared_ptr<ScanBackup> b;
  QueueDone finished;
  std::shared_ptr<QueueWork> work;
  LPath datadir;
  std::shared_ptr<observe::Observer> observer;
  fsenv::Env* env = nullptr;
  concurrent::Clock* clock = nullptr;
  concurrent::Executor* executor = nullptr;
  concurrent::Time started;

  // Serves on the executor between the queue's events; holds no thread while it waits.
  loop::Loop loop;
  // Closed once the loop has set the queue up.
  const concurrent::Chan<concurrent::Unit> hasstarted = concurrent::Chan<concurrent::Unit>::Make();

  // Cancel's test of loopRunning and its hand-over are one step against Close.
  std::mutex runningMu;
  bool loopRunning = false;

  // Files of the items that were started, not items. Raised on the loop before start, lowered by
  // the done callback on the upload's task or by start when it drops the item.
  std::atomic<int64_t> inFlight{0};
  // Set from upload tasks and from the loop; maybeEnd reads it to choose what finished receives.
  std::atomic<bool> anyUpdated{false};

  // Guards the copy of the path, which other threads ask for while dq itself stays with the loop.
  mutable std::mutex pathMu;
  LPath diskPath;

  // --- owned by the loop ---
  std::shared_ptr<observe::TransferGroup> group;
  std::unique_ptr<diskqueue::Queue> dq;
  // Without a disk queue the overflow stays in memory, so the queue still drains and ends.
  std::deque<std::string> memQueue;
  // cancelled drops items but does not end the queue; closing permits the end. groupShown pairs
  // AddGroup with RemoveGroup, and ended keeps the ending steps from running twice.
  bool cancelled = false, closing = false, groupShown = false, ended = false;
  // Items posted to the executor whose onUploaded has not run yet. An item that only deletes adds
  // 0 to inFlight, so the end has to be judged by this count.
  int64_t outstanding = 0;
  // A failed take from the disk queue is tried again a second later.
  concurrent::Timer retry;
  bool retryArmed = false;
  // Completions may hold their records back; they are stored a second after the first held one.
  concurrent::Timer flushTimer;
  bool flushArmed = false;
  uint64_t flushGen = 0;  // a timer's task that comes after the flush it was armed for does nothing

  int64_t parkedLen() const { return dq ? dq->Len() : int64_t(memQueue.size()); }
};

std::shared_ptr<Queue> QueueFactory::newQueue(std::shared_ptr<ScanBackup> b, remotepath::RPath remote,
                                              QueueDone finished, std::shared_ptr<QueueWork> work,
                                              std::shared_ptr<backuphistory::Session> session,
                                              backupmodel::ScanOperation op) {
  RequirePieces("start a backup queue",
                {{!finished, "end receiver"}, {!work, "folder work"}, {!session, "history session"}});
  std::shared_ptr<Queue> q(new Queue());
  q->impl_ = std::make_unique<Queue::Impl>();
  Queue::Impl& im = *q->impl_;
  q->root_ = root::Root{b->Path(), std::move(remote)};
  im.b = std::move(b);
  im.finished = std::move(finished);
  im.work = std::move(work);
  im.datadir = datadir_;
  im.observer = observer_;
  im.env = rt_.env;
  im.clock = rt_.clock;
  im.executor = rt_.executor;
  im.started = rt_.clock->Now();
  q->session_ = std::move(session);
  q->op_ = op;
  q->idx_ = idx_.fetch_add(1) + 1;
  {
    std::lock_guard lock(im.runningMu);
    im.loopRunning = true;
  }
  im.loop.Serve(*rt_.executor, [](std::string_view what) { log::Printf("Panic in backup queue: \n{}", what); });
  if (!im.loop.Post([q] { q->begin(); })) {
    // The daemon is stopping: the queue never serves and ends at once.
    log::Print("backup queue not started: stopping");
    std::lock_guard lock(im.runningMu);
    im.loopRunning = false;
  }
  return q;
}

// Defined here because Impl is incomplete in the header, and unique_ptr needs the full type to
// delete it.
Queue::~Queue() = default;

void Queue::Add(backupmodel::Folder folder, folderdiff::FolderDiff diff, bool saved) {
  auto item = std::make_shared<QueueItem>();
  item->Diff = std::move(diff);
  item->Folder = std::move(folder);
  item->Saved = saved;
  // Waits until the loop has taken the item, so a walk goes no faster than the queue takes.
  (void)impl_->loop.Run([&] {
    onAdd(std::move(item));
    return Error();
  });
}

void Queue::Close() {
  bool running;
  {
    std::lock_guard lock(impl_->runningMu);
    // Clears the flag in the same step as reading it, so a second Close does nothing and a later
    // Cancel is just logged, even with uploads still out.
    running = std::exchange(impl_->loopRunning, false);
  }
  // A queue whose loop never started has nobody to tell.
  if (running) (void)impl_->loop.Run([&] {
    onClose();
    return Error();
  });
}

void Queue::Cancel(const Error& reason) {
  // Held until onCancel has run, so that Close cannot slip in between. The flush function, which
  // onCancel calls, must therefore not call Cancel or Close on this queue.
  std::lock_guard lock(impl_->runningMu);
  if (!impl_->loopRunning) {
    log::Printf("backup: queue already stopped. Cancel requested: {}", reason);
    return;
  }
  (void)impl_->loop.Run([&] {
    onCancel(reason);
    return Error();
  });
}

void Queue::WaitForStart() { impl_->hasstarted.Recv(); }

// Counts from newQueue, not from the moment the loop ran begin.
std::chrono::nanoseconds Queue::Duration() { return impl_->clock->Since(impl_->started); }

LPath Queue::DiskQueuePath() const {
  std::lock_guard lock(impl_->pathMu);
  return impl_->diskPath;
}

void Queue::begin() {
  Impl& im = *impl_;
  observe::TransferGroupInfo info;
  info.Type = observe::GroupType::BackupUpload;
  info.Id = observe::NextGroupID();
  info.Name = im.b->Name();
  info.LocalRoot = root_.Local;
  info.RemoteRoot = root_.Remote;
  info.IsUpload = true;
  im.group = std::make_shared<observe::TransferGroup>(info, *im.clock);

  if (auto q = diskqueue::Queue::New(*im.env, im.datadir, idx_)) {
    im.dq = std::move(*q);
    std::lock_guard lock(im.pathMu);
    im.diskPath = im.dq->Path();
  } else {
    log::Printf("Error creating queue {} {}", q.error(), im.datadir);
  }
  // Comes last, so whoever returns from WaitForStart sees the group made and the disk path set, if
  // the disk queue could be opened.
  im.hasstarted.Close();
}

void Queue::start(std::shared_ptr<QueueItem> item) {
  Impl& im = *impl_;
  if (im.cancelled) {
    im.inFlight -= item->UploadCount();
    return;
  }
  ++im.outstanding;
  auto self = shared_from_this();
  const bool posted = im.executor->Post([self, item, group = im.group] {
    Impl& im = *self->impl_;
    auto cb = [&](bool updated) {
      if (updated) im.anyUpdated = true;
      item->Updated = updated;
      im.inFlight -= item->UploadCount();
      (void)im.loop.Post([self, item] { self->onUploaded(item); });
    };
    try {
      im.work->Perform(self->root_, *item, cb, group);
    } catch (const std::exception& e) {
      log::Printf("Panic in backup queue: \n{}", e.what());
      throw;
    }
  });
  if (!posted) {  // the daemon is stopping: the item is dropped as a cancelled one is
    --im.outstanding;
    im.inFlight -= item->UploadCount();
  }
}

// Tests the limit before each item, not the item's size. At 190 files in flight, a parked folder
// of 30 raises the count to 220 and the next one waits. After a cancellation start takes each
// count straight off again, so the loop runs on until nothing is parked, or stops at the limit and
// continues from a later onUploaded.
void Queue::refill() {
  Impl& im = *impl_;
  while (im.parkedLen() > 0 && im.inFlight < kMaxFilesInFlight) {
    std::string raw;
    if (im.dq) {
      auto r = im.dq->Dequeue();
      if (!r) {
        log::Printf("Error dequeue : {}", r.error());
        // Nothing may be in flight to call refill again, so a timer has to. The items still parked
        // keep maybeEnd from ending the queue meanwhile.
        armRetry();
        return;
      }
      raw = std::move(*r);
    } else {
      raw = std::move(im.memQueue.front());
      im.memQueue.pop_front();
    }
    auto [parked, err] = revertQueueItem(raw);
    // An unreadable item was not counted yet, so it can be skipped with no counter to put back.
    if (err) {
      log::Printf("Error revertQueueItem : {}", err);
      continue;
    }
    auto item = std::make_shared<QueueItem>(std::move(parked));
    im.inFlight += item->UploadCount();
    start(std::move(item));
  }
}
void Queue::armRetry() {
  Impl& im = *impl_;
  if (im.retryArmed) return;
  im.retryArmed = true;
  im.retry = im.loop.After(*im.clock, std::chrono::seconds(1), [self = shared_from_this()] {
    self->impl_->retryArmed = false;
    self->impl_->retry = {};
    self->refill();
    // refill may have used up the parked items without starting one, in which case no onUploaded
    // would follow to end the queue.
    self->maybeEnd();
  });
}

void Queue::completedOne(bool updated, const backupmodel::Folder& folder) {
  Impl& im = *impl_;
  im.work->Completed(updated, folder);
  if (im.flushArmed) return;
  im.flushArmed = true;
  im.flushTimer = im.loop.After(*im.clock, kFlushAfter, [self = shared_from_this(), gen = im.flushGen] {
    if (self->impl_->flushGen == gen) self->flushNow();
  });
}

void Queue::flushNow() {
  Impl& im = *impl_;
  im.work->Flush();
  im.flushTimer.Stop();
  im.flushTimer = {};
  im.flushArmed = false;
  ++im.flushGen;
}

void Queue::onAdd(std::shared_ptr<QueueItem> item) {
  Impl& im = *impl_;
  if (im.cancelled) return;
  if (!im.groupShown) {
    if (im.observer) im.observer->AddGroup(im.group);
    im.groupShown = true;
  }
  if (item->Diff.HasDiff()) {
    int64_t n = item->UploadCount();
    int64_t s = 0;
    for (const auto& f : item->Diff.AddedFiles) s += f->Size;
    for (const auto& f : item->Diff.ModifiedFiles) s += f->Size;
    measure::Count c{n, s, 0};
    im.group->Add(c);
    session_->Add(c);
    if (im.inFlight >= kMaxFilesInFlight) {
      if (im.dq) {
        if (Error e = im.dq->Enqueue(*item)) log::Printf("Error enqueue : {}", e);
      } else {
        im.memQueue.push_back(item->JSON());
      }
    } else {
      im.inFlight += n;
      start(std::move(item));
    }
    return;
  }
  im.work->Perform(root_, *item,
                   [&](bool updated) {
                     if (updated) im.anyUpdated = true;
                     item->Updated = updated;
                     completedOne(updated, item->Folder);
                   },
                   im.group);
}

// An upload that finishes after a cancellation is not passed to completed. refill goes before
// maybeEnd because it can drop the last parked items without starting any.
void Queue::onUploaded(const std::shared_ptr<QueueItem>& item) {
  Impl& im = *impl_;
  --im.outstanding;
  if (!im.cancelled) completedOne(item->Updated, item->Folder);
  refill();
  maybeEnd();
}

void Queue::onClose() {
  Impl& im = *impl_;
  if (im.cancelled) log::Printf("backup: aborting queue[{}] {} items remaining", idx_, im.outstanding);
  im.closing = true;
  maybeEnd();
}

void Queue::onCancel(const Error& reason) {
  Impl& im = *impl_;
  if (!errors::Is(reason, ErrCancelled())) log::Printf("backup: cancelling {} due to {}", idx_, reason);
  im.cancelled = true;
  flushNow();  // what finished before the cancellation stays stored
  refill();    // drains what is parked through the drop
  maybeEnd();
}

void Queue::maybeEnd() {
  Impl& im = *impl_;
  if (im.ended || !im.closing || im.parkedLen() > 0 || im.outstanding > 0) return;
  im.ended = true;
  log::Printf("backup: queue for {} is done", root_.Local);
  if (im.dq) {
    if (Error e = im.dq->Close()) log::Printf("backup: could not remove queue file {}: {}", im.dq->Path(), e);
  }
  flushNow();
  im.retry.Stop();
  im.retry = {};
  im.finished(im.anyUpdated ? im.b : nullptr);
  if (im.groupShown && im.observer) im.observer->RemoveGroup(im.group);
  session_->Finish();
  im.loop.End();
}

}  // namespace qorsa::backup
