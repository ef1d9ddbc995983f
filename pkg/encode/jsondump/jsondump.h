// JSON text of values that may hold bytes from outside: file names, error texts, log lines. A
// byte that is not part of valid UTF-8 is written as U+FFFD instead of failing the whole text
// (nlohmann's dump throws on it), so that a name read from the disk can never stop a report, a
// record or a request from being written.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qorsa::jsondump {

// indent as for dump(): -1 for one line.
inline std::string Text(const nlohmann::json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string Text(const nlohmann::ordered_json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qorsa::jsondump
