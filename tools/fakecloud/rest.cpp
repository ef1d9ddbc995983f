#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <openssl/pem.h>

#include "pkg/encode/base64/base64.h"
#include "tools/fakecloud/servers.h"

namespace qorsa::fakecloud {
namespace {

// The library listens with a backlog of 5: a burst of parallel transfers on a loaded machine
// overflows it, and the clients see their new connections reset. The listening socket of the
// port gets the system's full backlog instead.
void WidenBacklog(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
    int bound = addr.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                : addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                             : -1;
    if (bound == port) (void)::listen(fd, SOMAXCONN);
  }
}

// Ends the connections that a server on the port accepted: a kept-alive connection holds its
// worker until the client speaks or the keep-alive time runs out, and a stop waits for them.
void DropAccepted(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    sockaddr_storage addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
    int local = addr.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                : addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                             : -1;
    if (local == port) (void)::shutdown(fd, SHUT_RDWR);
  }
}

class Rest final : public RestServer {
 public:
  Rest(FakeCloud* cloud, X509* cert, EVP_PKEY* key) : cloud_(cloud), server_(cert, key) {}

  ~Rest() override { Stop(); }

  Error Listen(const std::string& host, int port) {
    server_.set_keep_alive_max_count(100000);
    server_.set_tcp_nodelay(true);  // headers and body go out in separate writes
    server_.set_keep_alive_timeout(60);
    // The library's 5 s for each read and write, the TLS handshake included, is shorter than a
    // loaded machine can take to answer: the server then drops connections that a client is
    // about to use, and the client sees them reset.
    server_.set_read_timeout(30);
    server_.set_write_timeout(30);
    // Each kept-alive connection holds a worker while it idles: with the library's 8, the
    // transfers of one client leave new connections waiting unserved.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_.Get(".*", handle);
    // Bodies are read here, so that stream routes get theirs piece by piece.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
      HandleBody(req, res, body);
    });
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Delete(".*", handle);
    server_.Patch(".*", handle);
    server_.Options(".*", handle);
    int bound = port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return errors::Errorf("fakecloud: cannot listen on {}:{}", host, port);
    port_ = bound;
    WidenBacklog(bound);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the server runs is ignored by the library, and the join would then wait
    // for ever: wait until it serves.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  }

  int Port() const override { return port_; }

  void Route(const std::string& method, const std::string& path, RestHandler handler) override {
    std::lock_guard lock(mu_);
    routes_[method + " " + path] = std::move(handler);
  }

  void StreamRoute(const std::string& prefix, StreamHandler handler) override {
    std::lock_guard lock(mu_);
    streams_[prefix] = std::move(handler);
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    server_.stop();
    DropAccepted(port_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void HandleBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
    StreamHandler stream;
    std::string prefix;
    {
      std::lock_guard lock(mu_);
      for (const auto& [p, h] : streams_) {
        if (req.path.starts_with(p) && p.size() > prefix.size()) {
          prefix = p;
          stream = h;
        }
      }
    }
    if (!stream) {
      std::string body;
      content([&](const char* d, size_t n) {
        body.append(d, n);
        return true;
      });
      const_cast<httplib::Request&>(req).body = std::move(body);
      return Handle(req, res);
    }
    const_cast<httplib::Request&>(req).ranges.clear();
    if (!cloud_->WaitThawed()) return;
    RestRequest r = Convert(req);
    std::optional<Fault> fault = cloud_->faults().Take("POST " + req.path);
    if (!fault) fault = cloud_->faults().Take("POST " + prefix + "*");
    if (fault && fault->Delay.count() > 0) std::this_thread::sleep_for(fault->Delay);
    if (fault && fault->BeforeBody) fault->BeforeBody();
    int64_t declared = std::atoll(r.Header("content-length").c_str());
    size_t read = 0;
    bool whole = false, reading = false, stalled = false;
    BodySource source = [&](const std::function<bool(std::string_view)>& receiver) {
      reading = true;
      whole = content([&](const char* d, size_t n) {
        std::string_view piece(d, n);
        if (fault && fault->CloseAfterBytes >= 0) {
          if (int64_t(read) >= fault->CloseAfterBytes) return false;
          piece = piece.substr(0, size_t(std::min<int64_t>(int64_t(n), fault->CloseAfterBytes - int64_t(read))));
        }
        read += piece.size();
        bool more = receiver(piece);
        if (fault && fault->StallInBody.count() > 0 && !stalled && int64_t(read) * 2 >= declared) {
          stalled = true;
          if (fault->OnStall) fault->OnStall();
          std::this_thread::sleep_for(fault->StallInBody);
        }
        if (fault && fault->CloseAfterBytes >= 0 && int64_t(read) >= fault->CloseAfterBytes) return false;
        return more;
      });
      return whole;
    };
    RestResponse out;
    if (fault && fault->FailNext > 0) {
      source([](std::string_view) { return true; });
      out.Status = fault->Status;
      out.Body = fault->Body;
    } else {
      stream(r, source, out);
      if (!reading) source([](std::string_view) { return true; });
    }
    if (fault && fault->CloseAfterBytes >= 0 && !whole) out.DropConnection = true;
    Call c{"rest", req.method, req.path, r.Query, r.Headers, read, req.remote_addr + ":" + std::to_string(req.remote_port)};
    cloud_->log().Add(c);
    if (fault && fault->StallBeforeHeaders.count() > 0) {
      if (fault->OnStall) fault->OnStall();
      std::this_thread::sleep_for(fault->StallBeforeHeaders);
    }
    res.status = out.Status;
    for (const auto& [k, v] : out.Headers) res.set_header(k, v);
    if (!r.Header("x-id").empty() && out.Headers.find("X-ID") == out.Headers.end()) res.set_header("X-ID", r.Header("x-id"));
    if (out.DropConnection || (!whole && !out.DropConnection && read < size_t(std::max<int64_t>(declared, 0)))) {
      // The headers go out, then the connection ends in the middle of a promised body.
      res.set_content_provider(1, "application/octet-stream", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(out.Body, out.ContentType.c_str());
  }

  static RestRequest Convert(const httplib::Request& req) {
    RestRequest r;
    r.Method = req.method;
    r.Path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) r.Query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      // The library adds these itself; they are not what the client sent.
      if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port") continue;
      r.Headers.emplace(name, v);
    }
    return r;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Routes answer ranges themselves (uploads resume by Range too); the library would cut the
    // answer body once more.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (!cloud_->WaitThawed()) return;
    RestRequest r;
    r.Method = req.method;
    r.Path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) r.Query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      // The library adds these itself; they are not what the client sent.
      if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port") continue;
      r.Headers.emplace(name, v);
    }
    r.Body = req.body;
    Call c{"rest", req.method, req.path, r.Query, r.Headers, req.body.size(),
           req.remote_addr + ":" + std::to_string(req.remote_port)};
    cloud_->log().Add(c);

    std::string route = req.method + " " + req.path;
    std::optional<Fault> fault = cloud_->faults().Take(route);
    if (fault && fault->Delay.count() > 0) std::this_thread::sleep_for(fault->Delay);
    if (fault && fault->StallBeforeHeaders.count() > 0) {
      if (fault->OnStall) fault->OnStall();
      std::this_thread::sleep_for(fault->StallBeforeHeaders);
    }

    RestResponse out;
    if (fault && fault->FailNext > 0) {
      out.Status = fault->Status;
      out.Body = fault->Body;
    } else {
      RestHandler h;
      {
        std::lock_guard lock(mu_);
        if (auto it = routes_.find(route); it != routes_.end()) h = it->second;
        // "METHOD /prefix/*" routes take every path below the prefix; the longest wins.
        size_t best = 0;
        for (const auto& [key, handler] : routes_) {
          if (h && best == 0) break;
          if (key.ends_with("*") && route.starts_with(key.substr(0, key.size() - 1)) && key.size() > best) {
            best = key.size();
            h = handler;
          }
        }
      }
      if (h) {
        h(r, out);
      } else {
        out.Status = 404;
        out.Body = RestErrorBody("no such route: " + route, r.Header("x-id"));
      }
    }
    res.status = out.Status;
    for (const auto& [k, v] : out.Headers) res.set_header(k, v);
    if (!r.Header("x-id").empty() && out.Headers.find("X-ID") == out.Headers.end()) res.set_header("X-ID", r.Header("x-id"));

    bool shaped = fault && (fault->CloseAfterBytes >= 0 || fault->StallInBody.count() > 0);
    // The library sends no length for a provided body of 0 bytes, and a kept-alive client then
    // cannot see where the answer ends: an empty body goes out as content, with Content-Length: 0.
    const bool empty = out.BodyFile.empty() ? (out.SharedBody ? out.SharedBody->empty() : out.Body.empty())
                                            : out.BodyLength <= 0;
    if (empty) {
      if (!out.BodyFile.empty() && ::access(out.BodyFile.c_str(), R_OK) != 0) {
        res.status = 404;
        res.set_content(RestErrorBody("the body is gone", r.Header("x-id")), "application/json");
        return;
      }
      res.set_content(std::string(), out.ContentType.c_str());
      return;
    }
    if (!shaped && !out.SharedBody && out.BodyFile.empty()) {
      res.set_content(out.Body, out.ContentType.c_str());
      return;
    }
    // The body is written piece by piece from a source, so that a file is never read whole and
    // a fault can cut or stall it.
    std::function<bool(size_t, size_t, httplib::DataSink&)> put;
    size_t size = 0;
    if (!out.BodyFile.empty()) {
      int fd = ::open(out.BodyFile.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        res.status = 404;
        res.set_content(RestErrorBody("the body is gone", r.Header("x-id")), "application/json");
        return;
      }
      auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
      });
      size = size_t(out.BodyLength);
      put = [file, from = out.BodyFrom](size_t offset, size_t n, httplib::DataSink& sink) {
        std::string buf(n, '\0');
        ssize_t got = ::pread(*file, buf.data(), n, off_t(from + int64_t(offset)));
        if (got != ssize_t(n)) return false;
        return sink.write(buf.data(), n);
      };
    } else {
      auto body = out.SharedBody ? out.SharedBody : std::make_shared<const std::string>(out.Body);
      size = body->size();
      put = [body](size_t offset, size_t n, httplib::DataSink& sink) { return sink.write(body->data() + offset, n); };
    }
    Fault f = fault ? *fault : Fault{};
    auto stalled = std::make_shared<bool>(false);
    res.set_content_provider(size, out.ContentType.c_str(),
                             [put, size, f, stalled, cloud = cloud_](size_t offset, size_t, httplib::DataSink& sink) {
                               constexpr size_t kPiece = 1 << 20;
                               if (!cloud->WaitThawed()) return false;
                               size_t end = size;
                               if (f.CloseAfterBytes >= 0) end = std::min(end, size_t(f.CloseAfterBytes));
                               size_t half = size / 2;
                               bool stallHere = f.StallInBody.count() > 0 && !*stalled && offset <= half;
                               size_t stop = stallHere ? std::min(end, half) : end;
                               if (offset < stop) {
                                 size_t n = std::min(stop - offset, kPiece);
                                 if (!put(offset, n, sink)) return false;
                                 offset += n;
                               }
                               if (stallHere && offset >= stop) {
                                 *stalled = true;
                                 if (f.OnStall) f.OnStall();
                                 std::this_thread::sleep_for(f.StallInBody);
                                 return true;
                               }
                               if (offset < end) return true;
                               return end == size;  // false drops the connection mid-body
                             });
  }

  FakeCloud* cloud_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::map<std::string, RestHandler> routes_;
  std::map<std::string, StreamHandler> streams_;
};

}  // namespace

Result<std::unique_ptr<RestServer>> RestServer::Start(FakeCloud* cloud, const std::string& host, int port) {
  const Pki& pki = cloud->pki();
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(pki.CertPem.data(), int(pki.CertPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(pki.KeyPem.data(), int(pki.KeyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!cert || !key) return errors::Fail(errors::New("fakecloud: cannot read the server certificate"));
  auto r = std::make_unique<Rest>(cloud, cert.get(), key.get());
  if (Error e = r->Listen(host, port)) return errors::Fail(e);
  return std::unique_ptr<RestServer>(std::move(r));
}

}  // namespace qorsa::fakecloud
