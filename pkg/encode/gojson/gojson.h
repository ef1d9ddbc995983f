// JSON text exactly as Go's encoding/json writes it, so that records stored by this program
// match byte for byte the ones already on disk and the ones peers write.
//
// Differences from nlohmann's dump():
//  - strings: "<", ">", "&" are written as \u003c \u003e \u0026, U+2028/U+2029 as \u2028
//    \u2029, control characters as \n \r \t or \u00XX (lower-case hex), and every byte that is
//    not part of valid UTF-8 as \ufffd;
//  - floating-point numbers: shortest text that reads back to the same double, in plain decimal
//    form unless the magnitude is below 1e-6 or at least 1e21, then "1e-07" style written as
//    "1e-7" ("1e+21" keeps its sign); integers as decimal;
//  - MarshalIndent lays out like Go: one member per line, "key": value, "{}" and "[]" for
//    empty containers, prefix at the start of every line but the first.
// Keys are written in the object's own order (insertion order for ordered_json, sorted for
// json, which is Go's order for maps).
// Values Go cannot encode are written as nlohmann does: NaN and infinities as null. Binary
// values are written as Go writes []byte: a standard Base64 string.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qorsa::gojson {

std::string Marshal(const nlohmann::ordered_json& value);
std::string Marshal(const nlohmann::json& value);

std::string MarshalIndent(const nlohmann::ordered_json& value, std::string_view prefix, std::string_view indent);
std::string MarshalIndent(const nlohmann::json& value, std::string_view prefix, std::string_view indent);

// Appends the quoted, escaped form of s to out ("\"...\"").
void AppendString(std::string& out, std::string_view s);
// Appends a float64 the way Go writes it (non-finite values as null).
void AppendFloat(std::string& out, double f);

}  // namespace qorsa::gojson
