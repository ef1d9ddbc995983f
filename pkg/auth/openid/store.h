// What the session owner needs of the place it keeps its session.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::openid {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual Error Clear() = 0;
  virtual Error Close() = 0;
  virtual bool Exists() = 0;
  // A missing entry fails with an error whose text contains "not found".
  virtual Result<std::string> Load(std::string_view name) = 0;
  virtual Error Store(std::string_view name, std::string_view bytes) = 0;
};

// The one entry the session owner keeps: its session JSON document.
inline constexpr std::string_view kSessionRecord = "f28348c705f2cd340cb88361e10a7849";

}  // namespace qorsa::openid
