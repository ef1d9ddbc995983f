#include "pkg/auth/loginobject.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/encode/base64/base64.h"
#include "pkg/strings/strings.h"

namespace qorsa::auth {
namespace {

bool IsURLAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Unpadded URL-alphabet Base64; line breaks are skipped like the standard decoder does.
Result<std::string> DecodeRawURL(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (!IsURLAlphabet(c)) return errors::Fail(errors::Errorf("illegal base64 data at input byte {}", i));
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // One character alone cannot hold a byte.
  if (standard.size() % 4 == 1) return errors::Fail(errors::Errorf("illegal base64 data at input byte {}", text.size()));
  while (standard.size() % 4 != 0) standard += '=';
  std::optional<std::string> bytes = base64::Decode(standard);
  if (!bytes) return errors::Fail(errors::New("illegal base64 data"));
  return std::move(*bytes);
}

const char* TypeName(const nlohmann::ordered_json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "value";
}

}  // namespace

Error ParseLoginObjectData(std::string_view data, LoginObject* out) {
  auto bytes = DecodeRawURL(data);
  if (!bytes) return bytes.error();

  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(*bytes);
  } catch (const nlohmann::json::exception&) {
    // The parser's message quotes what it read, which is a secret here.
    return errors::New("not a valid login token: its content is not JSON");
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return errors::Errorf("login object is a JSON {}, not an object", TypeName(doc));

  const std::array<std::pair<std::string_view, std::string*>, 4> fields = {{
      {"username", &out->Username},
      {"auth_token", &out->AuthToken},
      {"realm", &out->Realm},
      {"well_known_link", &out->WellKnownLink},
  }};
  Error first;
  // In document order, so a later spelling of a key wins as it would in any JSON reader that
  // assigns as it goes.
  for (const auto& [key, value] : doc.items()) {
    for (const auto& [name, field] : fields) {
      if (!strings::EqualFoldASCII(key, name)) continue;
      if (value.is_string()) {
        *field = value.get<std::string>();
      } else if (!value.is_null() && !first) {
        first = errors::Errorf("login object: \"{}\" is a {}, not a text", name, TypeName(value));
      }
    }
  }
  return first;
}

}  // namespace qorsa::auth
