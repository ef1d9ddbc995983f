// What the daemon core needs of the connection-state tracker (Tracker in state.h is the real
// one), and a stand-in for builds without the cloud service client.
#pragma once

#include <memory>

namespace qorsa::connectionstate {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void ConnectionStateChanged(bool connected) = 0;
  virtual void Http2ConnectionStateChanged(bool failed) = 0;
};

class State {
 public:
  virtual ~State() = default;
  virtual bool Connected() = 0;
  // The network set-up breaks HTTP/2 to the service.
  virtual bool Http2Fail() = 0;
  // Starts the ping and customer-change loops once per login.
  virtual void OnLoggedIn() = 0;
  // The subscriber must outlive the tracker's use of it.
  virtual void Add(std::shared_ptr<Subscriber> subscriber) = 0;
};

// No cloud client in this build: never connected, nothing ever changes.
class Offline : public State {
 public:
  bool Connected() override { return false; }
  bool Http2Fail() override { return false; }
  void OnLoggedIn() override {}
  void Add(std::shared_ptr<Subscriber>) override {}
};

}  // namespace qorsa::connectionstate
