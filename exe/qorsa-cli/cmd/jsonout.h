// JSON as the client prints it: "<", ">" and "&" written as \u003c, \u003e and \u0026.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace qorsa::cmd {

// JSON text with those three characters escaped; they stand only inside its strings, where the
// escape means the same.
std::string EscapeHTML(std::string_view json);
// value with indent blanks per level (none: one line), escaped.
std::string WriteJSON(const nlohmann::ordered_json& value, int indent);
// The plain JSON form of a record (schema names, zero values left out), as WriteJSON writes it.
Result<std::string> RecordJSON(const google::protobuf::Message& msg, int indent);

}  // namespace qorsa::cmd
