// Standard Base64 (RFC 4648 alphabet with "=" padding), as Go's base64.StdEncoding reads and
// writes it: decoding needs the padding, skips line breaks and refuses anything else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorsa::base64 {

std::string Encode(std::string_view bytes);

// The decoded bytes, or nothing when text is not standard Base64.
std::optional<std::string> Decode(std::string_view text);

}  // namespace qorsa::base64
