// The two kinds of change events the daemon receives: the service's push events and the
// file-system watcher's events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/events/qnotepath/qnotepath.h"
#include "pkg/path/relativepath/relativepath.h"

namespace qorsa::events {

enum class EventType : uint8_t { Other = 0, Path = 1, EventsMissing = 2, RootMissing = 3 };

// "Other" for 0 and every value outside 1..3.
inline std::string_view String(EventType t) {
  switch (t) {
    case EventType::Path: return "Path";
    case EventType::EventsMissing: return "EventsMissing";
    case EventType::RootMissing: return "RootMissing";
    default: return "Other";
  }
}

// Save and Load give and take a self-contained byte form.
class RemoteEvent {
 public:
  virtual ~RemoteEvent() = default;
  virtual Error Load(std::string_view bytes) = 0;
  virtual std::vector<qnotepath::QnotePath> Paths() const = 0;
  virtual std::string Save() const = 0;
  virtual std::string String() const = 0;
  virtual EventType Type() const = 0;
};

// One file-system event.
class LocalEvent {
 public:
  virtual ~LocalEvent() = default;
  // Reads back what Save gave.
  virtual Error Load(std::string_view bytes) = 0;
  // Relative to the watched root.
  virtual relativepath::Path Path() const = 0;
  virtual std::string Save() const = 0;
  virtual std::string String() const = 0;
  virtual EventType Type() const = 0;
};

using LocalCallback = std::function<void(const LocalEvent&)>;

// One watch of a root.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void Stop() = 0;
  virtual Error Watch(LocalCallback callback) = 0;
};

}  // namespace qorsa::events
