/*
 * Turns JSON values and protobuf records into printable text. A record is encoded to plain JSON
 * first, then serialised, and the escaping runs last over the finished text.
 */
#include "exe/qorsa-cli/cmd/jsonout.h"

#include <nlohmann/json.hpp>

#include "pkg/proto/plainjson/plainjson.h"

namespace qorsa::cmd {

std::string EscapeHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string WriteJSON(const nlohmann::ordered_json& value, int indent) {
  // Invalid UTF-8 is replaced rather than thrown on.
  return EscapeHTML(value.dump(indent > 0 ? indent : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<std::string> RecordJSON(const google::protobuf::Message& msg, int indent) {
  auto json = plainjson::Encode(msg);
  if (!json) return errors::Fail(json.error());
  return WriteJSON(*json, indent);
}

}  // namespace qorsa::cmd
