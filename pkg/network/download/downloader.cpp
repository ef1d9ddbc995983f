// The default downloader: the local shortcuts, the located GET and the writer chain.
#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "pkg/crypto/checksumwriter/checksumwriter.h"
#include "pkg/datetime/datetime.h"
#include "pkg/io/readahead/readahead.h"
#include "pkg/log/log.h"
#include "pkg/measure/measure.h"
#include "pkg/measure/progresswriter/progresswriter.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/abortwriter/abortwriter.h"
#include "pkg/network/download/download.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/path/files/files.h"

namespace qorsa::download {

namespace {

using namespace std::chrono_literals;

constexpr size_t kCopyBlock = 1024 * 1024;

class FileWriter final : public io::Writer {
 public:
  explicit FileWriter(fsenv::WritableFile& f) : f_(f) {}
  Result<size_t> Write(std::string_view data) override {
    if (Error err = f_.Append(data)) return errors::Fail(err);
    return data.size();
  }

 private:
  fsenv::WritableFile& f_;
};

// Hashes and writes on two tasks of its own, so that the MD5, the disk and the copying task
// overlap. A piece that lies in the block last handed out by Lend is kept by reference, any other
// is copied. A failed write fails the next Write and the Flush; nothing counts as written or
// hashed before Flush.
class AsyncFileWriter final : public io::Writer {
 public:
  // hash is fed in order on the hashing task; read it only after Flush. The file's writes begin
  // at offset from.
  AsyncFileWriter(fsenv::WritableFile& f, checksumwriter::Writer& hash, int64_t from)
      : f_(f), hash_(hash), end_(from), started_(from), hasher_([this] { hashRun(); }), writer_([this] { writeRun(); }) {}
  ~AsyncFileWriter() override {
    (void)Flush();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    hasher_.join();
    writer_.join();
  }

  // A block of kCopyBlock bytes to read the next piece into; valid until the next Lend.
  std::span<char> Lend() {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      lent_ = std::move(free_.back());
      free_.pop_back();
    } else {
      lent_ = std::make_shared_for_overwrite<char[]>(kCopyBlock);
    }
    return {lent_.get(), kCopyBlock};
  }

  Result<size_t> Write(std::string_view data) override {
    if (data.empty()) return size_t(0);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queued_ < kMaxQueued || err_; });
    if (err_) return errors::Fail(err_);
    Piece p;
    if (lent_ && data.data() >= lent_.get() && data.data() + data.size() <= lent_.get() + kCopyBlock) {
      p.block = lent_;
      p.data = data;
    } else {
      p.owned.assign(data);
      p.data = p.owned;
    }
    queue_.push_back(std::move(p));
    queued_ += data.size();
    ++pushed_;
    cv_.notify_all();
    return data.size();
  }

  // Waits until every queued piece is hashed and written; the first failure.
  Error Flush() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return (hashed_ == pushed_ && written_ == pushed_) || err_; });
    return err_;
  }

 private:
  static constexpr size_t kMaxQueued = 32 << 20;
  // Write-behind: each window is sent to the disk once written, and the writer waits for the
  // window kWindowsInFlight before it, so the dirty pages stay few and the final Sync is short.
  static constexpr int64_t kWindow = 8 << 20;
  static constexpr size_t kWindowsInFlight = 4;

  struct Piece {
    std::shared_ptr<char[]> block;
    std::string owned;
    std::string_view data;
  };

  // Pieces both tasks are done with leave the queue; their blocks go back for lending.
  void dropDone() {
    while (!queue_.empty() && first_ < hashed_ && first_ < written_) {
      Piece& p = queue_.front();
      queued_ -= p.data.size();
      if (p.block && p.block.use_count() == 1 && free_.size() < kMaxFree) free_.push_back(std::move(p.block));
      queue_.pop_front();
      ++first_;
    }
  }

  // Runs step on every piece in order; next counts the pieces this task is done with.
  template <typename Step>
  void run(uint64_t& next, Step step) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return next < pushed_ || stop_; });
      if (next == pushed_) return;
      std::string_view data = queue_[size_t(next - first_)].data;
      lock.unlock();
      Error err = step(data);
      lock.lock();
      ++next;
      if (err && !err_) err_ = err;
      dropDone();
      cv_.notify_all();
    }
  }

  void hashRun() {
    run(hashed_, [this](std::string_view data) {
      auto n = hash_.Write(data);
      return n ? Error() : n.error();
    });
  }

  void writeRun() {
    run(written_, [this](std::string_view data) {
      if (Error err = f_.Append(data)) return err;
      end_ += int64_t(data.size());
      return writeBehind();
    });
  }

  Error writeBehind() {
    if (end_ - started_ < kWindow) return {};
    if (Error err = f_.StartWriteback(started_, end_ - started_)) return err;
    inFlight_.push_back({started_, end_ - started_});
    started_ = end_;
    if (inFlight_.size() <= kWindowsInFlight) return {};
    auto [offset, length] = inFlight_.front();
    inFlight_.pop_front();
    return f_.WaitWriteback(offset, length);
  }

  static constexpr size_t kMaxFree = 8;

  fsenv::WritableFile& f_;
  checksumwriter::Writer& hash_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;  // pieces first_ .. pushed_-1
  uint64_t first_ = 0, pushed_ = 0, hashed_ = 0, written_ = 0;
  std::shared_ptr<char[]> lent_;
  std::vector<std::shared_ptr<char[]>> free_;
  size_t queued_ = 0;
  // Touched by the writing task only: the file's end, the start of the window being written,
  // the windows sent to the disk and not yet waited for.
  int64_t end_, started_;
  std::deque<std::pair<int64_t, int64_t>> inFlight_;
  bool stop_ = false;
  Error err_;
  std::thread hasher_, writer_;
};

class FileReader final : public io::Reader {
 public:
  explicit FileReader(fsenv::ReadableFile& f) : f_(f) {}
  Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }

 private:
  fsenv::ReadableFile& f_;
};

// From this size on a download file is written on a task of its own.
constexpr int64_t kAsyncWriteFrom = 4 << 20;

// Notes how long the last write took, for the failure text of a stalled copy.
class timeWriter final : public io::Writer {
 public:
  timeWriter(io::Writer& w, concurrent::Clock& clock) : w_(w), clock_(clock) {}
  Result<size_t> Write(std::string_view data) override {
    concurrent::Time t0 = clock_.Now();
    auto r = w_.Write(data);
    (r ? lastWriteDuration : lastWriteErrorDuration) = clock_.Since(t0);
    return r;
  }
  concurrent::Duration lastWriteDuration{0}, lastWriteErrorDuration{0};

 private:
  io::Writer& w_;
  concurrent::Clock& clock_;
};

// At most n bytes of a body it owns; the body is closed when the reader goes.
class LimitedBody final : public io::Reader {
 public:
  LimitedBody(std::unique_ptr<io::ReadCloser> body, int64_t n) : body_(std::move(body)), left_(n) {}
  ~LimitedBody() override { (void)body_->Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return size_t(0);
    if (int64_t(buf.size()) > left_) buf = buf.first(size_t(left_));
    auto n = body_->Read(buf);
    if (n) left_ -= int64_t(*n);
    return n;
  }

 private:
  std::unique_ptr<io::ReadCloser> body_;
  int64_t left_;
};

struct downloadResponse {
  qftp::DownloadBody Content;
  std::string Filename;
  int64_t Size = 0;
  std::string Checksum;
  std::string xid;
};

bool Never(const Error&) { return false; }

// The destination side of one download: the caller's stream, or a partial file beside the
// destination that replaces it once its size and checksum are proved.
class downloadWriter {
 public:
  downloadWriter(fsenv::Env& fs, concurrent::Clock& clock, localfiles::LocalFileDB& db, iocap::Group& rate,
                 wrappedDownloadRequest& w)
      : fs_(fs), clock_(clock), db_(db), rate_(rate), w_(w), req_(*w.data) {}
  ~downloadWriter() { (void)Close(); }

  Error Create();
  int64_t ResumePosition() const { return resumePosition_; }
  Error WriteResponse(downloadResponse& resp, const concurrent::CancelFunc& cancel, timeout::TimeoutLoop& timeouts);
  Error Close();
  // After a failure: drops the partial file when the request's predicate or the failure asks.
  void Discard(const Error& err);
  // The request failed before any byte: a partial file started for it holds nothing.
  void NothingWritten() {
    if (resumePosition_ == 0) discardPartial_ = true;
  }

 private:
  Error createPipeWriter();
  Error createWriterForResume();
  Error startOver();
  void chain();
  Error openFor(const LPath& path, bool append, checksumwriter::Writer& hash, int64_t from);
  void useHash(std::unique_ptr<checksumwriter::Writer> hash);
  Error finish();

  fsenv::Env& fs_;
  concurrent::Clock& clock_;
  localfiles::LocalFileDB& db_;
  iocap::Group& rate_;
  wrappedDownloadRequest& w_;
  DownloadRequest& req_;

  io::Writer* pipeWriter_ = nullptr;
  // Before the file's writers, which may hash into it until they go.
  std::unique_ptr<checksumwriter::Writer> checksummer_;
  std::unique_ptr<fsenv::WritableFile> fileWriter_;
  std::unique_ptr<io::Writer> fileAdapter_;
  AsyncFileWriter* async_ = nullptr;  // fileAdapter_ when the file is written (and hashed) on tasks
  io::Writer* sink_ = nullptr;        // where the chain ends: the checksummer, or async_
  int64_t resumePosition_ = 0;
  std::unique_ptr<iocap::Writer> capped_;
  std::unique_ptr<abortwriter::Writer> aborter_;
  std::unique_ptr<progresswriter::Writer> wrapped_;
  std::function<bool(const Error&)> deleteOnError_ = Never;
  LPath partial_, record_;
  bool discardPartial_ = false;  // the partial file's bytes are known to be wrong
};

Error downloadWriter::Create() {
  if (req_.Writer) return createPipeWriter();
  auto parent = req_.DestPath.Dir();
  if (!parent) return errors::Errorf("cannot resolve parent directory for download [{}]", req_.DestPath.String());
  if (req_.CreateParent) {
    if (Error err = fsenv::MakeDirAll(fs_, *parent, 0777)) return err;
  }
  partial_ = PartialPath(req_.DestPath);
  record_ = PartialRecordPath(req_.DestPath);
  if (req_.DeleteOnError) deleteOnError_ = req_.DeleteOnError;
  if (!createWriterForResume()) return {};
  if (Error err = startOver()) return errors::Wrap(err, "CreateTargetFile");
  return {};
}

Error downloadWriter::createPipeWriter() {
  pipeWriter_ = req_.Writer;
  checksummer_ = std::make_unique<checksumwriter::Writer>(*pipeWriter_);
  sink_ = checksummer_.get();
  resumePosition_ = 0;
  chain();
  return {};
}

// from: the file's length when it is appended to.
Error downloadWriter::openFor(const LPath& path, bool append, checksumwriter::Writer& hash, int64_t from) {
  async_ = nullptr;
  fileAdapter_.reset();
  if (fileWriter_) (void)fileWriter_->Close();
  fsenv::CreateOptions o;
  o.perm = 0666;  // the user's download: the usual mode before the mask
  o.append = append;
  o.noFollow = true;
  auto f = fs_.Create(path, o);
  if (!f) return f.error();
  fileWriter_ = std::move(*f);
  if (req_.Size - from >= kAsyncWriteFrom) {
    auto a = std::make_unique<AsyncFileWriter>(*fileWriter_, hash, from);
    async_ = a.get();
    fileAdapter_ = std::move(a);
  } else {
    async_ = nullptr;
    fileAdapter_ = std::make_unique<FileWriter>(*fileWriter_);
  }
  return {};
}

// Resumes only a partial file that this client started for the same content; any failure
// here means "start over".
Error downloadWriter::createWriterForResume() {
  if (!req_.SupportsResume) return errors::New("resume not asked");
  auto bytes = fsenv::ReadFile(fs_, record_);
  if (!bytes) return bytes.error();
  auto rec = ParsePartialRecord(*bytes);
  if (!rec) return rec.error();
  if (rec->Checksum != req_.Checksum || rec->Size != req_.Size) return errors::New("the partial file is of other content");
  auto info = fs_.Lstat(partial_);
  if (!info) return errors::Wrap(info.error(), "createWriterForResume");
  if (!info->IsRegular()) return errors::New("the partial file is not a regular file");
  if (info->size < kResumeThreshold) return errors::New("the partial file is too small to resume");
  if (info->size >= req_.Size) return errors::New("the partial file is not shorter than the content");

  auto in = fs_.Open(partial_, /*noFollow=*/true);
  if (!in) return in.error();
  auto hash = std::make_unique<checksumwriter::Writer>(io::Discard());
  {
    // The reads run ahead of the hashing instead of taking turns with it.
    FileReader file(**in);
    readahead::BlockReader ahead(file, kCopyBlock);
    for (;;) {
      auto piece = ahead.Next();
      if (!piece) {
        (void)(*in)->Close();
        return piece.error();
      }
      if (piece->empty()) break;
      if (auto wn = hash->Write(*piece); !wn) {
        (void)(*in)->Close();
        return wn.error();
      }
    }
  }
  (void)(*in)->Close();
  if (hash->Bytes() < kResumeThreshold || hash->Bytes() >= req_.Size) return errors::New("the partial file changed");
  if (Error err = openFor(partial_, /*append=*/true, *hash, hash->Bytes())) return err;
  useHash(std::move(hash));
  resumePosition_ = checksummer_->Bytes();
  log::Printf("created writer for resume of {} @ {}", req_.Checksum, resumePosition_);
  chain();
  return {};
}

Error downloadWriter::startOver() {
  if (Error err = fsenv::WriteFile(fs_, record_, EncodePartialRecord({req_.Checksum, req_.Size}))) return err;
  auto hash = std::make_unique<checksumwriter::Writer>(io::Discard());
  if (Error err = openFor(partial_, /*append=*/false, *hash, 0)) return err;
  useHash(std::move(hash));
  resumePosition_ = 0;
  chain();
  return {};
}

// The file's async writer hashes on its own task; otherwise the checksummer writes the file.
void downloadWriter::useHash(std::unique_ptr<checksumwriter::Writer> hash) {
  if (async_) {
    sink_ = async_;
  } else {
    hash->SetWriter(*fileAdapter_);
    sink_ = hash.get();
  }
  checksummer_ = std::move(hash);
}

void downloadWriter::chain() {
  // The cancel is looked at below the cap, piece by admitted piece: above it, a capped block
  // of a slow rate would keep a cancelled download writing for minutes.
  aborter_ = std::make_unique<abortwriter::Writer>(*sink_, [this] { return req_.DidAbort(); });
  capped_ = std::make_unique<iocap::Writer>(rate_.NewWriter(*aborter_));
  wrapped_ = std::make_unique<progresswriter::Writer>(
      *capped_,
      [this](int64_t pos) {
        if (req_.TransferGroup) req_.TransferGroup->Progress(req_.TransferID, pos, req_.Size);
      },
      resumePosition_);
}

Error downloadWriter::WriteResponse(downloadResponse& resp, const concurrent::CancelFunc& cancel,
                                    timeout::TimeoutLoop& timeouts) {
  const int status = resp.Content.StatusCode;
  if (resumePosition_ > 0) {
    const std::string want = fmt::format("bytes {}-{}/{}", resumePosition_, req_.Size - 1, req_.Size);
    if (status == 200) {
      // The whole content again: the partial file starts over rather than taking it at its end.
      log::Printf("download of {} answered whole, not from {}: starting over", req_.Checksum, resumePosition_);
      if (Error err = startOver()) return errors::Wrap(err, "CreateTargetFile");
    } else if (resp.Content.ContentRange != want) {
      discardPartial_ = true;
      return errors::Errorf("unexpected Content-Range {:?} for a resume at {} (want {:?})", resp.Content.ContentRange,
                            resumePosition_, want);
    }
  } else if (status == 206) {
    const std::string want = fmt::format("bytes 0-{}/{}", req_.Size - 1, req_.Size);
    if (resp.Content.ContentRange != want) {
      return errors::Errorf("unexpected partial answer {:?} to a whole download", resp.Content.ContentRange);
    }
  }

  timeWriter tw(*wrapped_, clock_);
  const int64_t expected = req_.Size - resumePosition_;
  std::unique_ptr<io::Reader> body = std::make_unique<LimitedBody>(std::move(resp.Content.Body), expected);
  auto copying = std::make_shared<std::atomic<bool>>(true);
  auto idleFired = std::make_shared<std::atomic<bool>>(false);
  // Closing the reader runs the callback too; only a call during the copy is the watchdog's.
  auto onIdle = [copying, idleFired, cancel] {
    if (copying->load()) idleFired->store(true);
    cancel();
  };
  auto reader = timeout::NewReader(std::move(body), kIdleTimeout, onIdle,
                                   {fmt::format("download: [{}] {}", resp.xid, resp.Filename)}, timeouts);
  int64_t n = 0;
  Error copyErr;
  // Small downloads get a buffer of their size, not a whole block each.
  std::vector<char> own(async_ ? 0 : size_t(std::clamp<int64_t>(expected, 1, int64_t(kCopyBlock))));
  for (;;) {
    // Read into a block the file's writer keeps by reference, instead of copying the piece.
    std::span<char> buf = async_ ? async_->Lend() : std::span<char>(own);
    auto got = reader->Read(buf);
    if (!got) {
      copyErr = got.error();
      break;
    }
    if (*got == 0) break;
    // A short write holds its failure for the next write.
    for (size_t off = 0; off < *got && !copyErr;) {
      auto put = tw.Write(std::string_view(buf.data() + off, *got - off));
      if (!put) {
        copyErr = put.error();
      } else if (*put == 0) {
        copyErr = io::ErrShortWrite();
      } else {
        off += *put;
        n += int64_t(*put);
      }
    }
    if (copyErr) break;
  }
  copying->store(false);
  (void)reader->Close();
  const bool timedOut = idleFired->load() && !req_.DidAbort();
  auto stalled = [&] {
    return errors::WithInner(
        fmt::format("download timed out: no data for {} after {} bytes", datetime::DurationString(kIdleTimeout), n),
        ErrTimedOut());
  };
  if (copyErr) {
    if (timedOut) return stalled();
    return errors::Wrapf(copyErr, "wrote: {}b lastwrite:{} (e:{})", n, datetime::DurationString(tw.lastWriteDuration),
                         datetime::DurationString(tw.lastWriteErrorDuration));
  }
  if (n != expected) {
    if (timedOut) return stalled();
    if (resumePosition_ == 0) return errors::Errorf("Wrote an incorrect number of bytes. Expected={}, wrote={}", expected, n);
    return errors::Errorf("Wrote an incorrect number of bytes. Expected={}, wrote={} of={}", expected, n, expected);
  }
  if (async_) {
    if (Error err = async_->Flush()) return err;
  }
  const std::string sum = checksummer_->Checksum();
  if (sum != resp.Checksum) {
    discardPartial_ = true;
    return errors::Errorf("Wrote an incorrect checksum. Expected={}, Actual={}, wrote={}", req_.Checksum, sum,
                          checksummer_->Bytes());
  }
  if (pipeWriter_) return {};
  return finish();
}

// The proved partial file replaces the destination, under the index's lock on that path.
Error downloadWriter::finish() {
  if (async_) {
    if (Error err = async_->Flush()) return err;
  }
  if (Error err = fileWriter_->Sync()) return err;
  async_ = nullptr;
  fileAdapter_.reset();
  Error closeErr = fileWriter_->Close();
  fileWriter_.reset();
  if (closeErr) return closeErr;
  auto lock = db_.WaitForLock(req_.DestPath);
  Error err = fs_.Rename(partial_, req_.DestPath);
  lock->Release();
  if (err) return err;
  (void)fs_.Remove(record_);
  (void)fs_.SyncDir(req_.DestPath.MustDir());
  return {};
}

Error downloadWriter::Close() {
  if (!fileWriter_) return {};
  async_ = nullptr;
  fileAdapter_.reset();
  Error err = fileWriter_->Close();
  fileWriter_.reset();
  return err;
}

void downloadWriter::Discard(const Error& err) {
  if (pipeWriter_ || partial_.IsEmpty()) return;
  if (!discardPartial_ && !deleteOnError_(err)) return;
  (void)Close();
  for (const LPath& p : {partial_, record_}) {
    Error rm = fs_.Remove(p);
    if (rm && !files::IsNotExist(rm)) log::Printf("could not remove failed download as per config: {}", rm.Message());
  }
}

class downloader final : public iDownloader {
 public:
  downloader(qftp::RemoteIO& remote, localfiles::LocalFileDB& db, const Options& o)
      : remote_(remote),
        localfiles_(db),
        fs_(*o.Fs),
        clock_(*o.Clock),
        timeouts_(*o.Timeouts),
        ownStats_(o.Stats ? nullptr : std::make_unique<iostats::IOStats>(clock_)),
        stats_(o.Stats ? *o.Stats : *ownStats_),
        rateLimiter_(iocap::Unlimited, clock_) {}

  void setDownloadRate(int64_t rate) override {
    rateLimiter_.SetRate(rate == 0 ? iocap::Unlimited : iocap::RateOpts{std::chrono::milliseconds(100), rate / 10});
  }

  Error download(wrappedDownloadRequest& w) override;

 private:
  bool attemptLocalCopy(wrappedDownloadRequest& w);
  Result<downloadResponse> startRequest(const concurrent::CancelFunc& cancel, const DownloadRequest& req,
                                        const std::string& address, int64_t resumePosition,
                                        const concurrent::Context& ctx);

  qftp::RemoteIO& remote_;
  localfiles::LocalFileDB& localfiles_;
  fsenv::Env& fs_;
  concurrent::Clock& clock_;
  timeout::TimeoutLoop& timeouts_;
  std::unique_ptr<iostats::IOStats> ownStats_;
  iostats::IOStats& stats_;
  iocap::Group rateLimiter_;
};

Error downloader::download(wrappedDownloadRequest& w) {
  DownloadRequest& req = *w.data;
  w.start = clock_.Now();
  if (!req.Writer && attemptLocalCopy(w)) return {};

  std::string address;
  if (!req.EncodedContentRef.empty()) {
    auto a = remote_.LocateEncodedContentRef(req.EncodedContentRef);
    if (!a) return a.error();
    address = *a;
  } else {
    if (!req.ContentRef) return errors::New("no content ref");
    auto a = remote_.Locate(*req.ContentRef);
    if (!a) return errors::Wrap(a.error(), "remote.locate");
    address = *a;
  }
  if (!req.Context) req.Context = concurrent::Background();

  downloadWriter writer(fs_, clock_, localfiles_, rateLimiter_, w);
  if (Error err = writer.Create()) return errors::Wrap(errors::Wrap(err, "createWrappedWriter"), "createWriter");
  auto [ctx, cancel] = concurrent::WithCancel(*req.Context);
  struct CancelOnExit {
    concurrent::CancelFunc& c;
    ~CancelOnExit() { c(); }
  } cancelOnExit{cancel};

  auto resp = startRequest(cancel, req, address, writer.ResumePosition(), ctx);
  if (!resp) {
    writer.NothingWritten();
    writer.Discard(resp.error());
    return errors::Wrap(resp.error(), "startRequest");
  }
  if (Error err = writer.WriteResponse(*resp, cancel, timeouts_)) {
    writer.Discard(err);
    return errors::Wrapf(err, "failed to write download response to disk: {}", req.DestPath.String());
  }
  if (Error err = writer.Close()) log::Printf("failed to close file: {}", err.Message());
  if (!req.Writer) SetCHTime(fs_, clock_, req.DestPath, req.Modified);
  LogTransfer("download", {}, w.start, req.Checksum, req.Size, req.SourcePath, clock_);
  return {};
}

bool downloader::attemptLocalCopy(wrappedDownloadRequest& w) {
  DownloadRequest& req = *w.data;
  if (req.Checksum == kEmptyChecksum) {
    auto parent = req.DestPath.Dir();
    if (!parent || fsenv::MakeDirAll(fs_, *parent, 0777)) return false;
    fsenv::CreateOptions o;
    o.perm = 0666;
    auto f = fs_.Create(req.DestPath, o);
    if (f) (void)(*f)->Close();
    SetCHTime(fs_, clock_, req.DestPath, req.Modified);
    return bool(f);
  }
  localfiles::LocalCopyRequest c{req.SourcePath, req.DestPath, req.Checksum, req.Size, req.TransferID, req.TransferGroup};
  if (!localfiles::TryCopyFromDBPath(localfiles_, c, fs_, stats_)) return false;
  (void)localfiles_.Add(req.Checksum, req.DestPath);
  LogTransfer("download (local copy)", {}, w.start, req.Checksum, req.Size, req.SourcePath, clock_);
  SetCHTime(fs_, clock_, req.DestPath, req.Modified);
  return true;
}

Result<downloadResponse> downloader::startRequest(const concurrent::CancelFunc& cancel, const DownloadRequest& req,
                                                  const std::string& address, int64_t resumePosition,
                                                  const concurrent::Context& ctx) {
  const std::string xid = httputil::GenerateXID();
  auto guard = timeout::CancelIfNotStartedAfter(cancel, kStartTimeout, clock_, timeouts_);
  auto res = remote_.DownloadFile({.Context = ctx, .ContentURI = address, .StartPosition = resumePosition,
                                   .FileSize = req.Size, .Xid = xid});
  guard.Started.Close();
  if (guard.TimedOut()) {
    // An answer that came as the watchdog fired is cancelled all the same.
    if (res) (void)res->Body->Close();
    return errors::Fail(errors::Wrap(
        errors::WithInner(fmt::format("download timed out: no answer within {}", datetime::DurationString(kStartTimeout)),
                          ErrTimedOut()),
        "download.startRequest"));
  }
  if (!res) return errors::Fail(res.error());
  return downloadResponse{std::move(*res), req.SourcePath.Base(), req.Size, req.Checksum, xid};
}

}  // namespace

void SetCHTime(fsenv::Env& fs, concurrent::Clock& clock, const LPath& path, int64_t modifiedMs) {
  concurrent::Time mtime{std::chrono::milliseconds(modifiedMs)};
  if (Error err = fs.SetTimes(path, fsenv::ToTimespec(clock.Now()), fsenv::ToTimespec(mtime))) {
    log::Printf("dl.w.chtimes {} => {} ({})", path.String(), datetime::LocalTimeString(mtime), modifiedMs);
  }
}

void LogTransfer(std::string_view kind, const Error& err, concurrent::Time start, const std::string& checksum,
                 int64_t size, const RPath& path, concurrent::Clock& clock) {
  if (!LogTransfers()) return;
  const std::string sz = measure::SizeCalc(size);
  if (!err) {
    log::Printf("{} ok: {} ({}) {} in {}", kind, checksum, sz, path.String(), datetime::DurationString(clock.Since(start)));
  } else if (err.SameAs(aborterror::ErrAborted())) {
    log::Printf("{} aborted: {} ({}) {}", kind, checksum, sz, path.String());
  } else {
    log::Printf("{} fail: {} ({}) {}  error: {}", kind, checksum, sz, path.String(), err.Message());
  }
}

std::unique_ptr<iDownloader> NewDownloader(qftp::RemoteIO& remote, localfiles::LocalFileDB& localdb,
                                           const Options& options) {
  for (auto [missing, name] : {std::pair{!options.Fs, "file system"}, std::pair{!options.Clock, "clock"},
                               std::pair{!options.Timeouts, "idle watchdog"}}) {
    if (missing) {
      log::Printf("cannot start the downloader without its {}", name);
      std::abort();
    }
  }
  return std::make_unique<downloader>(remote, localdb, options);
}

}  // namespace qorsa::download
