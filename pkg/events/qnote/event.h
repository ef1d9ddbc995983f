// A push event of the service and its JSON form, as frames carry it: {"EVENT": {...}}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/datetime/datetime.h"
#include "pkg/errors/errors.h"
#include "pkg/events/events.h"
#include "pkg/events/qnotepath/qnotepath.h"

namespace qorsa::qnote {

using qnotepath::QnotePath;

// 1 PATH, 2 META, 3 PHOTOS; 4 has no name (the daemon's missed-events marker).
using EventFamily = uint8_t;
// 1..53 as in the table of names; 54 has no name (the missed-events marker).
using EventType = uint8_t;

inline constexpr EventFamily FamilyPath = 1, FamilyMeta = 2, FamilyPhotos = 3, FamilyMissed = 4;
inline constexpr EventType TypeNewUpload = 1, TypeMissed = 54;

// "INVALID_EVENT_FAMILY" / "INVALID_EVENT_TYPE" for values without a name.
std::string_view FamilyString(EventFamily f);
std::string_view TypeString(EventType t);
// 0 when no name matches exactly.
EventFamily FamilyFromString(std::string_view s);
EventType TypeFromString(std::string_view s);

bool IsDeleteType(EventType t);
bool IsDirType(EventType t);
bool IsShareType(EventType t);

struct EventData {
  QnotePath From;  // the path changed, or the source of a move or copy
  QnotePath To;    // the destination of a move or copy
  std::string Md5;
  int64_t Size = 0;
  datetime::Time Modified;
  std::string XID;
  std::string ActorDevice;
  std::vector<std::string> Checksums;

  std::string String() const;
};

class Event final : public events::RemoteEvent {
 public:
  std::string Username;
  std::string Actor;
  EventFamily Family = 0;
  EventType Type_ = 0;  // the service's event type ("ST")
  datetime::Time Date;
  std::string UUID;
  int64_t Timestampms = 0;
  EventData D;

  Error Load(std::string_view bytes) override;
  std::vector<QnotePath> Paths() const override;
  std::string Save() const override;
  std::string String() const override;
  events::EventType Type() const override;

  const QnotePath& Path() const { return D.From; }
  const QnotePath& DestPath() const { return D.To; }
  const std::vector<std::string>& Checksums() const { return D.Checksums; }
  bool IsDelete() const { return IsDeleteType(Type_); }
  bool Dir() const { return IsDirType(Type_); }
  bool Valid() const { return Type_ != 0 && Family != 0; }
};

inline bool IsShareEvent(const Event& e) { return IsShareType(e.Type_); }

// One received frame other than the pong: {"EVENT": event}, other keys ignored; an object
// without "EVENT" is an empty event. Fails for anything that is not such an object.
Result<Event> DecodeFrame(std::string_view frame);

}  // namespace qorsa::qnote
