// A version file server on loopback for the update check tests.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "exe/qorsad/daemon/update.h"

namespace qorsa::daemon::testing {

// A version file server on loopback.
class VersionServer {
 public:
  VersionServer() {
    server_.Get("/VERSION", [this](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(delay_.load());
      std::lock_guard lock(mu_);
      ++requests_;
      agent_ = req.get_header_value("User-Agent");
      res.status = status_;
      res.set_content(body_, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~VersionServer() {
    server_.stop();
    thread_.join();
  }
  void Serve(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  UpdateOptions Options() const {
    UpdateOptions o;
    o.Url = "http://127.0.0.1:" + std::to_string(port_) + "/VERSION";
    o.Timeout = std::chrono::milliseconds(300);
    return o;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string agent_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  int status_ = 200;
  std::string body_;
  std::atomic<std::chrono::milliseconds> delay_{};
  std::mutex mu_;
  int requests_ = 0;
};

}  // namespace qorsa::daemon::testing
