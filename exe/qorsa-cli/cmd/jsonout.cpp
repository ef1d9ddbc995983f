#include "exe/qorsa-cli/cmd/jsonout.h"

#include "pkg/proto/plainjson/plainjson.h"

namespace qorsa::cmd {

std::string WriteJSON(const nlohmann::ordered_json& value, int indent) {
  // Invalid UTF-8 is replaced rather than thrown on.
  std::string text = value.dump(indent > 0 ? indent : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  // Those characters stand only inside strings here, where the escape means the same.
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> RecordJSON(const google::protobuf::Message& msg, int indent) {
  auto json = plainjson::Encode(msg);
  if (!json) return errors::Fail(json.error());
  return WriteJSON(*json, indent);
}

}  // namespace qorsa::cmd
