// Upload bodies and re-uploads: streamed, so that big files neither sit twice in memory nor hold
// the file state's lock while they arrive.
#include <chrono>
#include <thread>

#include "pkg/crypto/md5/md5.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files_state.h"
#include "tools/fakecloud/servers.h"

namespace qorsa::fakecloud {
namespace {

void Fail(RestResponse& w, int status, const std::string& message, const RestRequest& r) {
  w.Status = status;
  w.Body = RestErrorBody(message, r.Header("x-id"));
}

// "bytes=<from>-[<to>]"
bool RangeStart(const std::string& h, int64_t* from) {
  if (!h.starts_with("bytes=")) return false;
  size_t dash = h.find('-', 6);
  if (dash == std::string::npos || dash == 6) return false;
  std::string n = h.substr(6, dash - 6);
  if (n.find_first_not_of("0123456789") != std::string::npos || n.size() > 18) return false;
  *from = std::stoll(n);
  return true;
}

// Reads the body at most rate bytes per second.
class Pace {
 public:
  explicit Pace(int64_t rate) : rate_(rate), start_(std::chrono::steady_clock::now()) {}
  void Took(size_t n) {
    if (rate_ <= 0) return;
    total_ += int64_t(n);
    auto due = start_ + std::chrono::microseconds(total_ * 1000000 / rate_);
    std::this_thread::sleep_until(due);
  }

 private:
  int64_t rate_;
  std::chrono::steady_clock::time_point start_;
  int64_t total_ = 0;
};

// "/upload/<id>": the body of an allocated upload, from its resume position on.
StreamHandler UploadRoute(FakeCloud* c, Files::State* s);

}  // namespace

void Files::SinkUploads(bool on) {
  int port = 0;
  if (on) {
    std::lock_guard lock(sinkMu_);
    if (!sink_) {
      std::string base = cloud_->RestBase();
      std::string host = base.substr(8, base.rfind(':') - 8);
      // Without a host of its own the REST server's route counts the bodies.
      if (auto srv = SinkServer::Start(cloud_, host, "/upload/", UploadRoute(cloud_, s_.get()))) sink_ = std::move(*srv);
    }
    if (sink_) port = sink_->Port();
  }
  std::lock_guard lock(s_->mu);
  s_->sinkUploads = on;
  s_->sinkPort = port;
}

void Files::RetryAfterNext(int n, int64_t millis) {
  std::lock_guard lock(s_->mu);
  s_->retryAfterN = n;
  s_->retryAfterMs = millis;
}

void Files::SetUploadReadRate(int64_t bytesPerSecond) {
  std::lock_guard lock(s_->mu);
  s_->uploadReadRate = bytesPerSecond;
}

void Files::SetUploadHost(std::string host) {
  std::lock_guard lock(s_->mu);
  s_->uploadHost = std::move(host);
}

std::vector<Reuploaded> Files::Reuploads(const std::string& user) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->reuploads.find(user);
  return it == s_->reuploads.end() ? std::vector<Reuploaded>{} : it->second;
}

namespace {

StreamHandler UploadRoute(FakeCloud* c, Files::State* s) {
  // The upload address is the capability: a token is not needed, but a wrong one is refused.
  return [=](const RestRequest& r, const BodySource& body, RestResponse& w) {
    if (!r.Header("authorization").empty() && !c->state().UserForToken(r.BearerToken())) {
      return Fail(w, 401, "invalid token", r);
    }
    std::string id = r.Path.substr(8);
    int64_t from = 0, size = 0, rate = 0;
    bool sink = false;
    {
      std::lock_guard lock(s->mu);
      auto it = s->uploads.find(id);
      if (it == s->uploads.end()) return Fail(w, 404, "no such upload", r);
      Upload& u = it->second;
      if (u.Busy) return Fail(w, 409, "upload is already in progress or done", r);
      int64_t have = u.Have + u.Sunk;
      if (std::string range = r.Header("range"); !range.empty()) {
        // A sink keeps no bytes to go back to: it continues only where it is.
        if (!RangeStart(range, &from) || from > have || (s->sinkUploads && from != have)) {
          return Fail(w, 416, "range does not fit the upload", r);
        }
      }
      size = u.Size;
      sink = s->sinkUploads || !s->bodies;
      rate = s->uploadReadRate;
      u.Busy = true;
    }
    // The body goes to the upload's file as it arrives, without the state's lock.
    UploadWriter out;
    Error failed = sink ? Error() : out.Open(s->bodies->UploadPath(id), from);
    md5::Hash hash;
    int64_t counted = 0;
    Pace pace(rate);
    bool whole = body([&](std::string_view piece) {
      if (!sink && !failed) failed = out.Write(piece);
      if (!sink && from == 0) hash.Update(piece);  // a sink takes the announced checksum
      counted += int64_t(piece.size());
      pace.Took(piece.size());
      return !failed && from + counted <= size;
    });
    if (!failed) failed = out.Close();

    std::lock_guard lock(s->mu);
    auto it = s->uploads.find(id);
    if (it == s->uploads.end()) return Fail(w, 404, "no such upload", r);
    Upload& u = it->second;
    u.Busy = false;
    if (failed) {
      u.Have = s->bodies ? s->bodies->UploadSize(id) : 0;
      return Fail(w, 500, failed.Message(), r);
    }
    // What arrived is kept even when the connection broke, so that the next allocation resumes.
    if (sink) {
      u.Sunk = from + counted;
    } else {
      u.Have = from + counted;
    }
    int64_t have = u.Have + u.Sunk;
    if (have > u.Size) {
      if (!sink) (void)s->bodies->TruncateUpload(id, from);
      u.Have = sink ? 0 : from;
      return Fail(w, 400, "more bytes than announced", r);
    }
    if (!whole) return;  // the connection is gone: nobody hears an answer
    if (have < u.Size) {
      w.Status = 420;
      w.Body = RestErrorBody(
          "upload incomplete: " + std::to_string(have) + " of " + std::to_string(u.Size) + " bytes received",
          r.Header("x-id"));
      return;
    }
    std::string sum = u.Md5;
    if (!sink) {
      if (from == 0) {
        sum = hash.HexSum();
      } else if (auto all = s->bodies->UploadChecksum(id)) {
        sum = *all;
      } else {
        return Fail(w, 500, all.error().Message(), r);
      }
    }
    if (sum != u.Md5) {
      (void)s->bodies->TruncateUpload(id, 0);
      u.Have = 0;
      u.Corrupt = true;
      return Fail(w, 400, "checksum mismatch: the body's MD5 is " + sum + ", the allocation announced " + u.Md5, r);
    }
    if (s->holdProcessing) {
      w.Body = "{}";
      return;
    }
    if (!sink) {
      if (Error e = s->bodies->Adopt(id, u.Md5)) return Fail(w, 500, e.Message(), r);
    }
    Entry* had = s->Resolve(u.Username, u.Path);
    if (u.NeverReplace && had && !had->DeletedMs && (had->Folder || had->Md5 != u.Md5)) {
      // Another item took the path after the allocation: the conflict rule is applied again
      // by the next allocation, which this answer asks for.
      s->uploadIds.erase(UploadKey(u.Username, u.Path, u.Md5));
      s->uploads.erase(it);
      return Fail(w, 409, "upload is already in progress or done", r);
    }
    Entry e;
    if (had && had->Path == u.Path) e = *had;
    e.Path = u.Path;
    e.Folder = false;
    e.Size = u.Size;
    e.Md5 = u.Md5;
    e.CreatedMs = u.CreatedMs;
    e.ModifiedMs = u.ModifiedMs;
    e.DeletedMs = 0;
    if (!u.NewRevision) e.Revisions.clear();
    e.Revisions.push_back(Revision{s->NewId("rev-"), u.Md5, "", u.Size, u.CreatedMs, u.ModifiedMs});
    s->EnsureParents(u.Username, u.Path);
    const Entry& stored = s->Set(u.Username, std::move(e));
    s->Touch(u.Username);
    s->AnnounceItem(u.Username, "NEW_UPLOAD", "NEW_UPLOAD", "NEW_UPLOAD", stored, ActorOf(r));
    s->uploadIds.erase(UploadKey(u.Username, u.Path, u.Md5));
    s->uploads.erase(it);
    w.Status = 200;
    w.Body = "{}";
  };
}

}  // namespace

void Files::RegisterUploadRoutes() {
  FakeCloud* c = cloud_;
  State* s = s_.get();
  c->StreamRoute("/upload/", UploadRoute(c, s));

  // "/opin/reupload/<user>/<md5>": the whole content of a file the service has lost.
  c->StreamRoute("/opin/reupload/", [=](const RestRequest& r, const BodySource& body, RestResponse& w) {
    auto who = c->state().UserForToken(r.BearerToken());
    if (!who) return Fail(w, 401, "invalid or missing token", r);
    std::string rest = r.Path.substr(15);
    size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(0, slash) != *who) return Fail(w, 403, "not your account", r);
    Reuploaded got{rest.substr(slash + 1), r.Header("x-file-size"), {}};
    body([&](std::string_view piece) {
      got.Content.append(piece);
      return true;
    });
    if (md5::Checksum(got.Content) != got.Md5) return Fail(w, 400, "checksum does not match the content", r);
    std::lock_guard lock(s->mu);
    std::erase(s->missing[*who], got.Md5);
    s->reuploads[*who].push_back(std::move(got));
    w.Status = 200;
    w.Body = "{}";
  });
}

}  // namespace qorsa::fakecloud
