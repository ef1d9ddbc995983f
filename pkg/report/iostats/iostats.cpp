/*
 * Counts files and bytes moved by reads and writes on disk and network, once for everything and
 * once for each tag. Wrapping a stream announces its size, each transfer through the wrapper adds
 * bytes, and closing it marks the file complete. These steps meet in Count, which updates the
 * counters under the exclusive lock and then runs the observers without it. GetIOStats copies the
 * counters under the shared lock, so it sees no half-applied count.
 */
#include "pkg/report/iostats/iostats.h"

#include <mutex>

namespace qorsa::iostats {

std::string ToString(Action a) {
  switch (a) {
    case Action::Read: return "read";
    case Action::Write: return "write";
  }
  return "unknown action";
}

std::string ToString(Source s) {
  switch (s) {
    case Source::Disk: return "disk";
    case Source::Network: return "network";
  }
  return "unknown source";
}

struct IOStats::Stat {
  explicit Stat(concurrent::Clock& clock) : rator(clock) {}
  rator::Rator rator;
  std::atomic<int64_t> TotalBytes{0}, CompletedBytes{0}, TotalFiles{0}, CompletedFiles{0};

  void Fill(observation::IOStat* out) {
    out->set_completedbytes(CompletedBytes.load());
    out->set_totalbytes(TotalBytes.load());
    out->set_completedfiles(CompletedFiles.load());
    out->set_totalfiles(TotalFiles.load());
    // The rate stays 0 as long as no bytes have been announced, even if some were moved.
    out->set_rate(TotalBytes.load() == 0 ? 0 : rator.Rate());
  }
};

struct IOStats::StatGroup {
  explicit StatGroup(concurrent::Clock& clock)
      : DiskWrite(clock), DiskRead(clock), NetworkWrite(clock), NetworkRead(clock) {}
  Stat DiskWrite, DiskRead, NetworkWrite, NetworkRead;

  Stat* Route(Action a, Source s) {
    if (a == Action::Read && s == Source::Disk) return &DiskRead;
    if (a == Action::Read && s == Source::Network) return &NetworkRead;
    if (a == Action::Write && s == Source::Disk) return &DiskWrite;
    if (a == Action::Write && s == Source::Network) return &NetworkWrite;
    return nullptr;
  }

  void Fill(observation::IOStatGroup* g, const std::string& tag) {
    DiskRead.Fill(g->mutable_diskread());
    DiskWrite.Fill(g->mutable_diskwrite());
    NetworkRead.Fill(g->mutable_networkread());
    NetworkWrite.Fill(g->mutable_networkwrite());
    g->set_tag(tag);
  }
};

IOStats::IOStats(concurrent::Clock& clock) : clock_(clock), all_(std::make_unique<StatGroup>(clock)) {}
IOStats::~IOStats() = default;

// The caller must hold mu_ exclusively, since an unknown tag inserts a new group.
IOStats::StatGroup& IOStats::GroupLocked(const std::string& tag) {
  auto& g = perTag_[tag];
  if (!g) g = std::make_unique<StatGroup>(clock_);
  return *g;
}

void IOStats::Count(Action action, Source source, const Tags& tags, Change change, int64_t n) {
  {
    std::unique_lock lock(mu_);
    auto apply = [&](StatGroup& g) {
      Stat* s = g.Route(action, source);
      if (!s) return;
      switch (change) {
        case Change::Announce:
          s->TotalFiles += 1;
          s->TotalBytes += n;
          break;
        case Change::Bytes:
          s->rator.Write(n);
          s->CompletedBytes += n;
          break;
        case Change::Complete:
          s->CompletedFiles += 1;
          break;
      }
    };
    apply(*all_);
    // A tag listed twice is counted twice in its group.
    for (const auto& t : tags) apply(GroupLocked(t));
  }
  Notify();
}

// Must be called without mu_, which it locks itself. The callbacks run on a copy after the lock is
// gone, so they may call GetIOStats or Observe without a deadlock.
void IOStats::Notify() {
  std::vector<std::function<void()>> cbs;
  {
    std::shared_lock lock(mu_);
    cbs = callbacks_;
  }
  for (auto& cb : cbs) cb();
}

std::unique_ptr<ReadWriter> IOStats::WrapWriter(Source source, io::Writer& w, int64_t size, Tags tags) {
  // Comes before the tags are moved into the reporter. The wrapper keeps just a pointer to the
  // stream, which must outlive it.
  Count(Action::Write, source, tags, Change::Announce, size);
  return std::make_unique<ReadWriter>(Reporter(*this, Action::Write, source, std::move(tags)), nullptr, &w, nullptr);
}

std::unique_ptr<ReadWriter> IOStats::WrapReader(Source source, io::Reader& r, int64_t size, Tags tags) {
  Count(Action::Read, source, tags, Change::Announce, size);
  return std::make_unique<ReadWriter>(Reporter(*this, Action::Read, source, std::move(tags)), &r, nullptr, nullptr);
}

std::unique_ptr<ReadWriter> IOStats::WrapReadCloser(Source source, ReadCloser& r, int64_t size, Tags tags) {
  Count(Action::Read, source, tags, Change::Announce, size);
  // The same object is passed as reader and as closer; the closer makes the destructor leave an
  // unclosed file uncounted.
  return std::make_unique<ReadWriter>(Reporter(*this, Action::Read, source, std::move(tags)), &r, nullptr, &r);
}

// Takes back completed work but leaves the totals: two files of 5 bytes, both done, go from 2
// files and 10 bytes completed to 1 and 5, with 2 and 10 still announced. An unknown tag is
// skipped, not created.
void IOStats::RemoveFile(Action action, Source source, int64_t size, const Tags& tags) {
  {
    std::unique_lock lock(mu_);
    auto apply = [&](StatGroup& g) {
      if (Stat* s = g.Route(action, source)) {
        s->CompletedFiles -= 1;
        s->CompletedBytes -= size;
      }
    };
    apply(*all_);
    for (const auto& t : tags) {
      auto it = perTag_.find(t);
      if (it != perTag_.end()) apply(*it->second);
    }
  }
  Notify();
}

// A wrapper still open under this tag creates the group again, from zero, with its next count.
void IOStats::ClearTag(const std::string& tag) {
  std::unique_lock lock(mu_);
  perTag_.erase(tag);
}

void IOStats::Observe(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  callbacks_.push_back(std::move(callback));
}

observation::IOStats IOStats::GetIOStats() {
  observation::IOStats out;
  std::shared_lock lock(mu_);
  all_->Fill(out.mutable_all(), "All");
  for (auto& [tag, g] : perTag_) g->Fill(out.add_bytag(), tag);
  return out;
}

void Reporter::Wrote(int64_t n) { stats_.Count(action_, source_, tags_, IOStats::Change::Bytes, n); }

// Applies to later counts; the size announced at wrapping went to the earlier tags.
void Reporter::AddTags(const Tags& tags) { tags_.insert(tags_.end(), tags.begin(), tags.end()); }

void Reporter::Completed() { stats_.Count(action_, source_, tags_, IOStats::Change::Complete, 0); }

ReadWriter::ReadWriter(Reporter reporter, io::Reader* r, io::Writer* w, ReadCloser* c)
    : reporter_(std::move(reporter)), r_(r), w_(w), c_(c) {}

ReadWriter::~ReadWriter() {
  // A read closer counts only when closed; the others count when let go.
  if (!c_ && !completed_) (void)Close();
}

Result<size_t> ReadWriter::Read(std::span<char> buf) {
  if (!r_) return errors::Fail(errors::New("iostats.reader: not a reader"));
  Result<size_t> n = r_->Read(buf);
  if (!n) {
    // End of input is passed on unwrapped, as it is the normal end and not a failure.
    if (errors::Is(n.error(), errors::ErrEOF())) return n;
    return errors::Fail(errors::Wrap(n.error(), "iostats.reader"));
  }
  if (*n > 0) reporter_.Wrote(static_cast<int64_t>(*n));
  return n;
}

Result<size_t> ReadWriter::Write(std::string_view data) {
  if (!w_) return errors::Fail(errors::New("iostats.writer: not a writer"));
  Result<size_t> n = w_->Write(data);
  // A failed write may still have moved bytes, but the interface does not say how many.
  if (n && *n > 0) reporter_.Wrote(static_cast<int64_t>(*n));
  return n;
}

Error ReadWriter::Close() {
  if (completed_) return {};
  // Set first, so that a second Close neither counts the file again nor closes the stream twice.
  // The file counts as complete even if closing the stream then fails.
  completed_ = true;
  reporter_.Completed();
  if (c_) return c_->Close();
  return {};
}

}  // namespace qorsa::iostats
