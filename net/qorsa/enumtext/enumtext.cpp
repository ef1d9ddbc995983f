#include "net/qorsa/enumtext/enumtext.h"

namespace qorsa::enumtext {

std::string Name(const google::protobuf::EnumDescriptor* type, int value) {
  if (const auto* v = type->FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

std::optional<int> Value(const google::protobuf::EnumDescriptor* type, std::string_view name) {
  // FindValueByName looks only among this enumeration's own values, so a name of a sibling
  // enumeration in the same scope never matches.
  if (const auto* v = type->FindValueByName(std::string(name))) return v->number();
  return std::nullopt;
}

}  // namespace qorsa::enumtext
