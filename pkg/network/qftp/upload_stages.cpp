// The three stages of one request (checksum, allocation, upload), the upload protocol and the
// re-upload of lost content.
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "pkg/crypto/md5/md5.h"
#include "pkg/datetime/datetime.h"
#include "pkg/io/readahead/readahead.h"
#include "pkg/log/log.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/abortreader/abortreader.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/qftp/apihost.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/upload_internal.h"
#include "pkg/path/files/files.h"

namespace qorsa::qftp::pipeline {
namespace {

using observation::ActionType;

// Checksum reads in blocks of this size: MD5 then runs at its best speed and system calls are few.
constexpr size_t kChecksumBlock = 1024 * 1024;
// From this size on the checksum's reads run on a task of their own, ahead of the hashing.
constexpr int64_t kReadAheadFrom = 2 * int64_t(kChecksumBlock);
// A body up to this size is read whole before its request is sent instead of through a pump task:
// the task and its hand-overs cost a small file more than the rest of its upload, and the pump's
// own buffer is as big.
constexpr int64_t kHeldBody = 1024 * 1024;

std::string ActionName(ActionType a) { return observation::ActionType_Name(a); }

// An open file that closes once, however often it is told to.
class OpenFile : public io::ReadCloser {
 public:
  explicit OpenFile(std::unique_ptr<fsenv::ReadableFile> f) : f_(std::move(f)) {}
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    return f_->Close();
  }

 protected:
  std::unique_ptr<fsenv::ReadableFile> f_;

 private:
  bool closed_ = false;
};

// The file from an offset on, by positioned reads.
class FileSource final : public OpenFile {
 public:
  FileSource(std::unique_ptr<fsenv::ReadableFile> f, int64_t offset) : OpenFile(std::move(f)), off_(offset) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = f_->ReadAt(buf, off_);
    if (n) off_ += int64_t(*n);
    return n;
  }

 private:
  int64_t off_;
};

// The whole file for an upload whose checksum was given: the read that completes the declared
// size checks the bytes read against that checksum and looks one byte further, and fails instead
// of handing on its bytes when the content is not the checksum's or goes on beyond the size, so
// that the service never receives the whole body of content other than the announced one.
class CheckedSource final : public OpenFile {
 public:
  CheckedSource(std::unique_ptr<fsenv::ReadableFile> f, int64_t size, std::string want,
                std::shared_ptr<std::atomic<bool>> changed)
      : OpenFile(std::move(f)), size_(size), want_(std::move(want)), changed_(std::move(changed)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (changed_->load()) return errors::Fail(ErrContentChanged());
    auto n = f_->ReadAt(buf, off_);
    if (!n) return n;
    const int64_t before = off_;
    off_ += int64_t(*n);
    if (off_ > size_ || (*n == 0 && off_ < size_)) return fail();
    h_.Update(std::string_view(buf.data(), *n));
    if (off_ == size_ && before < size_) {
      char probe = 0;
      auto more = f_->ReadAt(std::span<char>(&probe, 1), size_);
      if (!more) return more;
      if (*more > 0 || h_.HexSum() != want_) return fail();
    }
    return n;
  }

 private:
  Result<size_t> fail() {
    changed_->store(true);
    return errors::Fail(ErrContentChanged());
  }
  const int64_t size_;
  const std::string want_;
  std::shared_ptr<std::atomic<bool>> changed_;
  int64_t off_ = 0;
  md5::Hash h_;
};

// Counts the reads as disk reads in the statistics; closing counts the file as done.
class CountedSource final : public io::ReadCloser {
 public:
  CountedSource(iostats::IOStats& stats, std::unique_ptr<io::ReadCloser> src, int64_t size, iostats::Tags tags)
      : src_(std::move(src)), rw_(stats.WrapReader(iostats::Source::Disk, *src_, size, std::move(tags))) {}
  Result<size_t> Read(std::span<char> buf) override { return rw_->Read(buf); }
  Error Close() override {
    (void)rw_->Close();
    return src_->Close();
  }

 private:
  std::unique_ptr<io::ReadCloser> src_;
  std::unique_ptr<iostats::ReadWriter> rw_;
};

// Reads go through the capped reader r, closing closes rc.
class rateLimitedReadCloser final : public io::ReadCloser {
 public:
  explicit rateLimitedReadCloser(std::unique_ptr<io::ReadCloser> rc, const iocap::Group& g)
      : rc_(std::move(rc)), r_(g.NewReader(*rc_)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Error Close() override { return rc_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> rc_;
  iocap::Reader r_;
};

// The body as the pump task reads it: at most `left` bytes, counted in the statistics. Close
// waits for a read in flight, so nothing touches the request or the file after it.
class UploadBody final : public io::Reader {
 public:
  UploadBody(iostats::IOStats& stats, std::unique_ptr<io::ReadCloser> body, int64_t size, int64_t left)
      : body_(std::move(body)), rw_(stats.WrapReader(iostats::Source::Disk, *body_, size)), left_(left) {}
  Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(mu_);
    if (closed_ || left_ <= 0 || buf.empty()) return size_t(0);
    auto n = rw_->Read(buf.first(size_t(std::min<int64_t>(left_, int64_t(buf.size())))));
    if (n) left_ -= int64_t(*n);
    return n;
  }
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    (void)rw_->Close();
    (void)body_->Close();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<io::ReadCloser> body_;
  std::unique_ptr<iostats::ReadWriter> rw_;
  int64_t left_;
};

class SharedReader final : public io::Reader {
 public:
  explicit SharedReader(std::shared_ptr<UploadBody> b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<char> buf) override { return b_->Read(buf); }

 private:
  std::shared_ptr<UploadBody> b_;
};

std::string Duration(concurrent::Duration d) { return datetime::DurationString(d); }

}  // namespace

void Env::Tracef(std::string_view line) const {
  if (trace) log::Print(line);
}

void setBucketRate(int64_t rate, iocap::Group& group) { group.SetRate(iocap::PerSecond(rate)); }

Result<std::unique_ptr<progressreader::ProgressReader>> readCloser(Env& u, Wrapped& w, ActionType action, int64_t offset,
                                                                   std::shared_ptr<std::atomic<bool>> changed) {
  UploadRequest& r = *w.data;
  localpath::LPath path = r.GetLocalPath();
  auto f = u.deps.env->Open(path);
  if (!f) {
    if (files::IsPermissionDeniedError(f.error())) {
      return errors::Fail(errors::Wrapf(f.error(), "Could not open file for: {}", ActionName(action)));
    }
    return errors::Fail(errors::Wrapf(f.error(), "files.Open({} | {}) ", path.String(), path.String()));
  }
  std::unique_ptr<io::ReadCloser> src;
  if (changed) {
    src = std::make_unique<CheckedSource>(std::move(*f), r.GetSize(), r.GetChecksum(), std::move(changed));
  } else {
    src = std::make_unique<FileSource>(std::move(*f), offset);
  }
  if (action == ActionType::Checksum) {
    src = std::make_unique<CountedSource>(*u.deps.stats, std::move(src), r.GetSize(), r.Tags());
  }
  UploadRequest* req = w.data;
  auto aborting = std::make_unique<abortreader::Reader>(std::move(src), [req] { return req->Cancelled(); });
  auto group = r.GetTransferGroup();
  observe::TransferID id = w.transferID;
  int64_t size = r.GetSize();
  auto pr = progressreader::New(
      std::move(aborting),
      [group, id, size](int64_t pos) {
        if (group) group->Progress(id, pos, size);
      },
      [] {});
  pr->SetPosition(offset);
  return pr;
}

Result<std::string> contentChecksum(Env& u, Wrapped& w) {
  UploadRequest& r = *w.data;
  if (r.Cancelled()) return errors::Fail(aborterror::ErrAborted());
  auto rc = readCloser(u, w, ActionType::Checksum, 0, nullptr);
  if (!rc) return errors::Fail(rc.error());
  const int64_t size = r.GetSize();
  LimitedReader limited(**rc, size);
  iocap::Reader capped = u.checksumRateLimiter.NewReader(limited);
  md5::Hash h;
  int64_t copied = 0;
  concurrent::Time start = u.deps.clock->Now();
  Error readErr;
  if (size >= kReadAheadFrom) {
    readahead::BlockReader ahead(capped, kChecksumBlock);
    for (;;) {
      auto piece = ahead.Next();
      if (!piece) {
        readErr = piece.error();
        break;
      }
      if (piece->empty()) break;
      h.Update(*piece);
      copied += int64_t(piece->size());
    }
  } else {
    // Room for the whole file and a byte more, which shows a file that grew; left uninitialised,
    // since clearing a block for every small file cost more than hashing it.
    const size_t room = size_t(std::clamp<int64_t>(size + 1, 4096, int64_t(kChecksumBlock)));
    auto block = std::make_unique_for_overwrite<char[]>(room);
    const std::span<char> buf(block.get(), room);
    for (;;) {
      auto n = capped.Read(buf);
      if (!n) {
        readErr = n.error();
        break;
      }
      if (*n == 0) break;
      h.Update(std::string_view(buf.data(), *n));
      copied += int64_t(*n);
    }
  }
  (void)(*rc)->Close();
  if (readErr && !readErr.SameAs(ErrReadPassedFilesize())) {
    return errors::Fail(errors::Wrapf(readErr, "io.Copy [{}/{}] in {} rate: {}", copied, size,
                                      Duration(u.deps.clock->Since(start)), u.checksumRate.load()));
  }
  if (readErr) {
    if (auto st = u.deps.env->Stat(r.GetLocalPath())) copied = st->size;
  }
  if (copied == size) return h.HexSum();
  u.deps.clock->Sleep(std::chrono::seconds(1));
  log::Printf("WARNING: SizeChanged [{}] {} != {}", r.GetLocalPath().String(), copied, size);
  return errors::Fail(Error(std::make_shared<SizeChangedError>(size, copied, w.transferID, r.GetLocalPath())));
}

Error checksum(Env& u, Wrapped& w) {
  auto sum = contentChecksum(u, w);
  if (!sum) return sum.error();
  // Nothing of the file is read again from here on, so the resume position has no say.
  w.resumePos = 0;
  w.data->SetChecksum(std::move(*sum));
  return {};
}

Error confirmGiven(Env& u, Wrapped& w) {
  auto sum = contentChecksum(u, w);
  if (!sum) return sum.error();
  if (*sum == w.data->GetChecksum()) return {};
  log::Printf("WARNING: content of {} changed since its checksum was taken", w.data->GetLocalPath().String());
  return ErrContentChanged();
}

Error allocate(Env& u, Wrapped& w) {
  auto* req = dynamic_cast<UploadFileRequest*>(w.data);
  if (!req) return errors::New("Not an allocate???");
  auto res = u.deps.allocate(static_cast<const AllocateFileRequest&>(*req));
  if (!res) {
    if (req->Cancelled()) return aborterror::ErrAborted();
    return res.error();
  }
  if (res->GetState() == "COMPLETED") {
    u.deps.transport->LogTransfer(fmt::format("upload-already-done : {} ({}) id: {} size: {}", req->GetChecksum(),
                                              req->GetRemotePath().String(), res->GetXID(), req->GetSize()));
    w.xid = res->GetXID();
    // Nothing is sent that could show a given checksum stale: the file is read for it instead.
    if (w.givenSum) {
      if (Error err = confirmGiven(u, w)) return err;
    }
    w.alreadyDone = true;
    return {};
  }
  w.uploadURL = res->GetUploadURL();
  w.xid = res->GetXID();
  int64_t pos = res->GetResumePos();
  // A position outside the file cannot be continued from: send the whole body again.
  if (pos < 0 || pos > req->GetSize()) {
    log::Printf("Ignoring resume position {} for {} of {} bytes", pos, req->GetRemotePath().String(), req->GetSize());
    pos = 0;
  }
  w.resumePos = pos;
  return {};
}

Error uploadStage(Env& u, Wrapped& w) {
  // A given checksum is checked on the bytes sent when they are the whole file; a resumed or
  // empty body would not show it stale, so the file is read for it first.
  std::shared_ptr<std::atomic<bool>> changed;
  if (w.givenSum) {
    if (w.resumePos > 0 || w.data->GetSize() == 0) {
      if (Error err = confirmGiven(u, w)) return err;
    } else {
      changed = std::make_shared<std::atomic<bool>>(false);
    }
  }
  auto rc = readCloser(u, w, ActionType::Upload, w.resumePos, changed);
  if (!rc) return rc.error();
  progressreader::ProgressReader* pr = rc->get();
  auto body = std::make_unique<rateLimitedReadCloser>(std::move(*rc), u.uploadRateLimiter);
  Error err = upload(u, w, std::move(body), [pr] { return pr->Position(); });
  if (changed && changed->load()) {
    log::Printf("WARNING: content of {} changed since its checksum was taken", w.data->GetLocalPath().String());
    return ErrContentChanged();
  }
  if (err && w.data->Cancelled()) return aborterror::ErrAborted();
  return err;
}

Error upload(Env& u, Wrapped& w, std::unique_ptr<io::ReadCloser> body, std::function<int64_t()> position) {
  UploadRequest& r = *w.data;
  const int64_t size = r.GetSize();
  const int64_t left = size - w.resumePos;
  auto [ctx, cancel] = concurrent::WithCancel(r.Context().value_or(concurrent::Background()));
  auto chain = std::make_shared<UploadBody>(*u.deps.stats, std::move(body), size, left);
  const std::vector<std::string> id = {fmt::format("upload: [{}]", w.xid), r.GetRemotePath().String()};
  auto pipe = left <= kHeldBody
                  ? timeout::NewHeldReader(std::make_unique<SharedReader>(chain), size_t(left), u.deps.idleTimeout,
                                           cancel, id, *u.deps.timeouts)
                  : timeout::NewReader(std::make_unique<SharedReader>(chain), u.deps.idleTimeout, cancel, id,
                                       *u.deps.timeouts);
  struct Closer {
    std::function<void()> f;
    ~Closer() { f(); }
  } closer{[&] {
    (void)pipe->Close();
    chain->Close();
    cancel();
  }};

  if (!endpoints::ParseUrl(w.uploadURL)) return errors::Errorf("parse \"{}\": invalid upload address", w.uploadURL);
  httputil::Request req;
  req.Method = "POST";
  req.Url = w.uploadURL;
  req.Ctx = ctx;
  req.BodyReader = pipe.get();
  req.BodyLength = left;
  req.Header.Set("Content-Type", "application/octet-stream");
  if (w.resumePos >= 1) req.Header.Set("Range", fmt::format("bytes={}-{}", w.resumePos, size - 1));
  req.Header.Set("Content-Length", std::to_string(left));
  if (!w.xid.empty()) req.Header.Set("X-ID", w.xid);

  concurrent::Time start = u.deps.clock->Now();
  auto res = u.deps.transport->Do(req);
  if (!res) return errors::Wrapf(res.error(), "upload request failed to start after {}", Duration(u.deps.clock->Since(start)));
  closer.f();
  closer.f = [] {};
  u.deps.transport->LogTransfer(fmt::format("upload  : {} ({}) code: {} id: {} size: {} duration:{}", r.GetChecksum(),
                                            r.GetRemotePath().String(), res->StatusCode, res->Header.Get("X-ID"), size,
                                            Duration(u.deps.clock->Since(start))));
  if (res->StatusCode == 204) log::Print("Got 204 on upload response");
  if (res->StatusCode == 420) {
    log::Printf("Upload incomplete. resume.pos[{}] prc.pos[{}] xid[{}]", w.resumePos, position(), res->Header.Get("X-ID"));
  }
  Error err = UploadAnswerError(*res);
  if (const V2Error* v = errors::As<V2Error>(err);
      v && v->Message_.find("Mismatch between nullbyte checksum and size") != std::string::npos) {
    auto st = u.deps.env->Stat(r.GetLocalPath());
    return errors::Wrapf(err, "LocalSize: {} ({}) (statOk {}) ResumePos: {}", size, st ? st->size : 0, bool(st),
                         w.resumePos);
  }
  return err;
}

Error reupload(Env& u, const std::string& checksum, const localpath::LPath& path) {
  auto st = u.deps.env->Stat(path);
  if (!st) return st.error();
  auto f = u.deps.env->Open(path);
  if (!f) {
    u.deps.transport->Warningln("Unable to open file " + path.String());
    return f.error();
  }
  FileSource src(std::move(*f), 0);
  struct Closer {
    FileSource& s;
    ~Closer() { (void)s.Close(); }
  } closer{src};
  ApiHost host(u.deps.reuploadBase);
  httputil::Request req = host.PostRequest("/opin/reupload/" + u.deps.transport->Username() + "/" + checksum, {}, std::nullopt);
  if (!endpoints::ParseUrl(req.Url)) return errors::Errorf("parse \"{}\": invalid reupload address", req.Url);
  req.BodyReader = &src;
  req.BodyLength = st->size;
  req.Header.Set("Content-Type", "application/octet-stream");
  req.Header.Set("x-file-size", std::to_string(st->size));
  auto res = u.deps.transport->Do(req);
  if (!res) return res.error();
  u.deps.transport->PrintData("reuploadResponse " + res->Body);
  // Only an accepted upload restores the content; anything else must stay on the missing list.
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    Error e = CheckForJSONError(*res);
    return e ? e : errors::Errorf("Got status code {}", res->StatusCode);
  }
  return {};
}

}  // namespace qorsa::qftp::pipeline
