// The plain JSON form of a protobuf record, and the canonical protobuf JSON form.
//
// Plain JSON is what the system stores (the settings file, the critical error of a transfer
// history record) and what the client prints when asked for JSON:
//  - keys are the schema field names exactly as declared;
//  - a field holding its zero value (false, 0, "", empty list or map, absent message) is left
//    out; a present message is written even when it is empty ({});
//  - enum values and 64-bit integers are plain numbers, bytes are standard Base64;
//  - a oneof is one key, the oneof's name in capitalised camel form, holding an object with one
//    key, the set member's name in the same form ("State": {"Enabled": {}}); a set member is
//    written whatever its value.
// Reading matches each key to a field first exactly, then ignoring letter case, and ignores
// keys that match no field. Works for every message through reflection.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace qorsa::plainjson {

using Json = nlohmann::ordered_json;

// The record as a JSON value, keys in declaration order. Fails only for a float or double
// field holding NaN or an infinity, which JSON cannot express.
Result<Json> Encode(const google::protobuf::Message& msg);

// Encode, then written on one line.
Result<std::string> Marshal(const google::protobuf::Message& msg);

// Encode, then written with every line after the first starting with prefix and one indent
// per nesting level (stored records use no prefix and a one-space indent).
Result<std::string> MarshalIndent(const google::protobuf::Message& msg, std::string_view prefix,
                                  std::string_view indent);

// Fills msg from a JSON value. msg is cleared first. A JSON null leaves msg empty; any other
// non-object value is an error. A value of the wrong type for its field is skipped and the
// first such problem is returned after the rest has been read.
Error Decode(const Json& value, google::protobuf::Message* msg);

// Parses data as JSON, then Decode.
Error Unmarshal(std::string_view data, google::protobuf::Message* msg);

// The canonical protobuf JSON mapping with its default options: one line, JSON names as keys
// (lowerCamelCase for snake_case fields), zero values left out, enums as names, 64-bit
// integers as strings.
Result<std::string> MarshalCanonical(const google::protobuf::Message& msg);

// The capitalised camel form of a schema name, as oneof keys use it ("state" -> "State",
// "download_link" -> "DownloadLink").
std::string CamelCase(std::string_view name);

}  // namespace qorsa::plainjson
