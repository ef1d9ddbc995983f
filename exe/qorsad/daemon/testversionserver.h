// A version file server on loopback for the update check tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>

#include "exe/qorsad/daemon/update.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::daemon::testing {

// A version file server on loopback.
// A self-signed certificate for 127.0.0.1, written as PEM files into dir.
inline void WriteLoopbackCertificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert, bc, -1);
  X509_EXTENSION_free(bc);
  X509_sign(cert, key, EVP_sha256());
  FILE* f = fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Serves over TLS when tls is set, with a certificate made for the occasion.
class VersionServer {
 public:
  explicit VersionServer(bool tls = false) : tls_(tls) {
    if (tls_) {
      char tmpl[] = "/tmp/qorsa-tls-XXXXXX";
      dir_ = mkdtemp(tmpl);
      WriteLoopbackCertificate(dir_ + "/cert.pem", dir_ + "/key.pem");
      ssl_ = std::make_unique<httplib::SSLServer>((dir_ + "/cert.pem").c_str(), (dir_ + "/key.pem").c_str());
    }
    httplib::Server& server_ = server();
    server_.Get("/VERSION", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(gateMu_);
        ++arrived_;
        gate_.notify_all();
        gate_.wait(lock, [this] { return !held_; });
      }
      std::this_thread::sleep_for(delay_.load());
      std::lock_guard lock(mu_);
      ++requests_;
      agent_ = req.get_header_value("User-Agent");
      res.status = status_;
      res.set_content(body_, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server().listen_after_bind(); });
    // A stop() before the server runs is ignored by the library, and the join would then wait
    // for ever: wait until it serves.
    (void)testsupport::Eventually([this] { return server().is_running(); }, std::chrono::minutes(5));
  }
  ~VersionServer() {
    Release();
    server().stop();
    thread_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  httplib::Server& server() { return ssl_ ? *ssl_ : plain_; }
  void Serve(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  UpdateOptions Options() const {
    UpdateOptions o;
    o.Url = std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/VERSION";
    if (tls_) o.CaFile = dir_ + "/cert.pem";
    // A check that reaches the server is answered: the limit only catches a hang, since a TLS
    // handshake under the sanitizers on a busy machine takes seconds.
    o.Timeout = std::chrono::seconds(30);
    return o;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests that arrive from now on wait, unanswered, until Release.
  void Hold() {
    std::lock_guard lock(gateMu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(gateMu_);
    held_ = false;
    gate_.notify_all();
  }
  // Whether n requests have arrived (answered or held) within the real time limit.
  bool WaitArrived(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(gateMu_);
    return gate_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  std::string agent_;

 private:
  bool tls_;
  std::string dir_;
  httplib::Server plain_;
  std::unique_ptr<httplib::SSLServer> ssl_;
  int port_ = 0;
  std::thread thread_;
  int status_ = 200;
  std::string body_;
  std::atomic<std::chrono::milliseconds> delay_{};
  std::mutex mu_;
  int requests_ = 0;
  std::mutex gateMu_;
  std::condition_variable gate_;
  bool held_ = false;
  int arrived_ = 0;
};

}  // namespace qorsa::daemon::testing
