// Texts of protocol buffer enumeration values, through the descriptors.
//
// Enumerations are open: a number that the schema does not name is a valid value, and its text
// is its decimal digits. Text becomes a value only by exact, case-sensitive match with a
// declared name.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <optional>
#include <string>
#include <string_view>

namespace qorsa::enumtext {

// The declared name of value in the enumeration, or its decimal digits when it has none.
std::string Name(const google::protobuf::EnumDescriptor* type, int value);

// The number of the value declared with exactly this name, if any.
std::optional<int> Value(const google::protobuf::EnumDescriptor* type, std::string_view name);

template <typename E>
std::string Name(E value) {
  return Name(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

template <typename E>
std::optional<E> Parse(std::string_view name) {
  auto v = Value(google::protobuf::GetEnumDescriptor<E>(), name);
  if (!v) return std::nullopt;
  return static_cast<E>(*v);
}

}  // namespace qorsa::enumtext
