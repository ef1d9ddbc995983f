/*
 * Serves HTTPS uploads under one port number on both loopback addresses and records how allocated
 * bodies arrived. Start reads the certificate and key, then binds and runs both servers before it
 * hands out the object. Allocate registers the expected size and MD5 under a number and returns an
 * address; a POST there reaches Handle, which looks the number up, compares, records and answers.
 * Server threads and callers meet in the allocations, the uploads and the scripted answers, all
 * guarded by one mutex.
 */
#include "tools/fakecloud/netdiag.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "pkg/crypto/md5/md5.h"

namespace qorsa::fakecloud {
namespace {

constexpr size_t kKeepUpTo = 64 * 1024;

struct Allocation {
  std::string User, Path, Md5;
  int64_t Size = 0;
};

// Each byte gives two digits, high half first, so n may be at most 128 for the 64-byte buffer. The
// 35 digits of a share id take 17 whole bytes and the high half of the eighteenth.
std::string RandomHex(size_t n) {
  std::string out;
  unsigned char b[64];
  RAND_bytes(b, int(sizeof b));
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) out += kHex[(b[i / 2] >> (i % 2 ? 0 : 4)) & 0xf];
  return out;
}

class Impl final : public NetDiag {
 public:
  Impl(X509* cert, EVP_PKEY* key, std::string share)
      : v4_(cert, key), v6_(cert, key), share_(share.empty() ? RandomHex(35) : std::move(share)) {}
  // Joins the server threads before the members they use are destroyed.
  ~Impl() override { Stop(); }

  Error Listen() {
    for (auto* s : {&v4_, &v6_}) {
      s->Post("/diagnostics/.*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    }
    // An ephemeral port on 127.0.0.1 that may be taken on ::1: try a few.
    for (int attempt = 0; attempt < 20; ++attempt) {
      int port = v4_.bind_to_any_port("127.0.0.1");
      if (port <= 0) return errors::New("fakecloud: cannot listen on 127.0.0.1");
      if (v6_.bind_to_port("::1", port)) {
        port_ = port;
        break;
      }
      // The next attempt rebinds v4_; the library keeps no way to close the port it held.
    }
    // port_ is set only once both binds worked, so zero here means that all 20 attempts failed.
    if (port_ == 0) return errors::New("fakecloud: cannot listen on one port of 127.0.0.1 and ::1");
    for (auto* s : {&v4_, &v6_}) {
      threads_.emplace_back([s] { s->listen_after_bind(); });
      // The library ignores a stop that comes before it serves; the join would then hang.
      for (int i = 0; i < 5000 && !s->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }

  int Port() const override { return port_; }
  const std::string& ShareId() const override { return share_; }

  // Numbers count up from 1, so the first address ends in /diagnostics/1. An allocation stays
  // after its upload, so a repeated one is accepted and recorded again.
  std::optional<std::string> Allocate(const std::string& user, const std::string& path, const std::string& md5,
                                      int64_t size) override {
    std::lock_guard lock(mu_);
    std::string id = std::to_string(++next_);
    allocations_[id] = Allocation{user, path, md5, size};
    return "https://localhost:" + std::to_string(port_) + "/diagnostics/" + id;
  }

  std::vector<Upload> Uploads() const override {
    std::lock_guard lock(mu_);
    return uploads_;
  }

  // Replaces a count still running instead of adding to it; zero or less brings back the ordinary
  // answers.
  void AnswerNext(int n, int status) override {
    std::lock_guard lock(mu_);
    answerNext_ = n;
    answerStatus_ = status;
  }

  void Stop() override {
    // Only the first caller gets past the exchange, as a thread can't be joined twice; the
    // destructor may thus follow an explicit Stop.
    if (stopped_.exchange(true)) return;
    v4_.stop();
    v6_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::string id = req.path.substr(std::string("/diagnostics/").size());
    std::lock_guard lock(mu_);
    auto it = allocations_.find(id);
    if (it == allocations_.end()) {
      res.status = 404;
      res.set_content(R"({"message":"no such upload"})", "application/json");
      return;
    }
    Upload u;
    u.Path = it->second.Path;
    u.Family = req.remote_addr.find(':') != std::string::npos ? "v6" : "v4";
    u.ContentType = req.get_header_value("Content-Type");
    u.Xid = req.get_header_value("x-id");
    u.UserAgent = req.get_header_value("User-Agent");
    u.Authorized = req.has_header("Authorization");
    u.Size = int64_t(req.body.size());
    // The sizes are compared first, so a body of the wrong length is never hashed.
    u.ChecksumMatches = u.Size == it->second.Size && md5::Checksum(req.body) == it->second.Md5;
    if (req.body.size() <= kKeepUpTo) u.Content = req.body;
    uploads_.push_back(std::move(u));
    // The upload is recorded by now, so it shows in Uploads whatever the answer. The script goes
    // before the checksum verdict: a mismatching body also gets the scripted status and uses up
    // one of the n.
    if (answerNext_ > 0) {
      --answerNext_;
      res.status = answerStatus_;
      res.set_content("{}", "application/json");
      return;
    }
    if (!uploads_.back().ChecksumMatches) {
      res.status = 400;
      res.set_content(R"({"message":"the body does not match its allocation"})", "application/json");
      return;
    }
    res.status = 200;
    res.set_content("{}", "application/json");
  }

  httplib::SSLServer v4_, v6_;
  const std::string share_;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, Allocation> allocations_;
  std::vector<Upload> uploads_;
  int answerNext_ = 0, answerStatus_ = 0;
};

}  // namespace

Result<std::unique_ptr<NetDiag>> NetDiag::Start(const Pki& pki, std::string shareId) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(pki.CertPem.data(), int(pki.CertPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(pki.KeyPem.data(), int(pki.KeyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!cert || !key) return errors::Fail(errors::New("fakecloud: cannot read the server certificate"));
  auto d = std::make_unique<Impl>(cert.get(), key.get(), std::move(shareId));
  if (Error e = d->Listen()) return errors::Fail(e);
  return std::unique_ptr<NetDiag>(std::move(d));
}

}  // namespace qorsa::fakecloud
