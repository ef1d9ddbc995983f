// A push websocket client of the service's protocol, for the service's tests. Its TLS and
// websocket templates compile in a unit of their own: an edit of a test does not compile them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qorsa::fakecloud {

class PushClient {
 public:
  // Connects to the push address (wss://host:port/push), trusting the PEM authority, and
  // subscribes to every change of the user's tree; answer() is the service's reply to that.
  PushClient(const std::string& caPem, const std::string& pushUrl, const std::string& user, const std::string& token);
  ~PushClient();
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  const std::string& answer() const { return answer_; }
  // The next frame, or none within the time.
  std::optional<std::string> Next(std::chrono::milliseconds limit);
  // The next event frame's event, skipping nothing: every change is one frame.
  nlohmann::json NextEvent() {
    auto f = Next(std::chrono::seconds(5));
    if (!f) return nlohmann::json();
    nlohmann::json j = nlohmann::json::parse(*f, nullptr, false);
    return j.is_object() && j.contains("EVENT") ? j["EVENT"] : nlohmann::json();
  }

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::string answer_;
};

}  // namespace qorsa::fakecloud
