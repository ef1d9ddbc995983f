// A web server on loopback that keeps the bodies posted to one route, for the tests whose
// program posts somewhere (web hooks, a crash collector). Users link PkgConfig::HTTPLIB.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tools/testsupport/eventually.h"

namespace qorsa::testsupport {

class PostRecorder {
 public:
  // route: an exact path ("/hook") or a pattern of the server's ("/api/\\d+/store/").
  explicit PostRecorder(std::string route = "/hook") : route_(std::move(route)) {
    server_.Post(route_, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      res.set_content("ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    // The library ignores a stop that comes before it serves; the join would then hang.
    (void)Eventually([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  ~PostRecorder() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  PostRecorder(const PostRecorder&) = delete;
  PostRecorder& operator=(const PostRecorder&) = delete;

  int Port() const { return port_; }
  // The address of an exact route.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + route_; }
  // The bodies posted so far that hold text.
  long Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return std::count_if(bodies_.begin(), bodies_.end(),
                         [&](const std::string& b) { return b.find(text) != std::string::npos; });
  }
  bool Saw(std::string_view text) { return Count(text) > 0; }

 private:
  std::string route_;
  httplib::Server server_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  int port_ = -1;
  std::thread serving_;
};

}  // namespace qorsa::testsupport
