/*
 * Converts protobuf messages to JSON and back by walking their descriptors with reflection.
 * Writing goes from Marshal through Encode to EncodeMessage, which is entered again through
 * FieldValue for nested messages; reading goes from Unmarshal through Decode to a Reader, which
 * keeps the first error and reads on. Both directions must agree on one layout: plain fields under
 * their declared names, enums as numbers, bytes as Base64, and a oneof as a nested object under
 * CamelCase names. MarshalCanonical stands apart and uses protobuf's own JSON mapping.
 */
#include "pkg/proto/plainjson/plainjson.h"
#include "pkg/encode/base64/base64.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "pkg/encode/gojson/gojson.h"
#include "pkg/strings/strings.h"

namespace qorsa::plainjson {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// Records parsed from the wire are limited to this nesting as well.
constexpr int kMaxDepth = 100;

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// --- writing --------------------------------------------------------------------------------

Result<Json> EncodeMessage(const Message& msg);

// JSON has no number for NaN or infinity, so one such value makes the whole encoding fail.
Result<Json> FloatValue(double v) {
  if (!std::isfinite(v)) return errors::Fail(errors::Errorf("plainjson: unsupported value: {}", v));
  return Json(v);
}

// One value of field f: the singular value when index < 0, else element index.
Result<Json> FieldValue(const Message& msg, const FieldDescriptor* f, int index) {
  const Reflection* r = msg.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return Json(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return Json(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return Json(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return Json(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return FloatValue(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
    case FieldDescriptor::CPPTYPE_FLOAT: {
      float v = rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f);
      if (!std::isfinite(v)) return FloatValue(v);
      // The shortest text of the float itself, so 0.1f is written as 0.1 and not as the
      // digits of its widened double.
      return Json(std::strtod(fmt::format("{}", v).c_str(), nullptr));
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return Json(rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      // The number is written, not the name, so a value without a name in the schema still comes
      // through.
      return Json(rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
      // Raw bytes need not be valid UTF-8, which JSON strings must be.
      if (f->type() == FieldDescriptor::TYPE_BYTES) return Json(base64::Encode(s));
      return Json(std::move(s));
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return EncodeMessage(rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f));
  }
  return errors::Fail(errors::Errorf("plainjson: field {} has an unsupported type", f->full_name()));
}

// Decides which fields without presence are left out. -0.0 compares equal to 0 and is dropped too;
// objects and arrays never count as zero.
bool IsZero(const Json& v) {
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return false;
}

// Map keys as text; entries are written in the order of that text, a later duplicate winning.
Result<Json> EncodeMap(const Message& msg, const FieldDescriptor* f) {
  const Reflection* r = msg.GetReflection();
  const FieldDescriptor* kf = f->message_type()->map_key();
  const FieldDescriptor* vf = f->message_type()->map_value();
  // Sorted as text, so integer keys 2 and 10 are visited as "10", "2".
  std::map<std::string, Json> entries;
  for (int i = 0, n = r->FieldSize(msg, f); i < n; ++i) {
    const Message& entry = r->GetRepeatedMessage(msg, f, i);
    auto key = FieldValue(entry, kf, -1);
    if (!key) return errors::Fail(key.error());
    // A zero value is kept here, since leaving it out would lose the key.
    auto value = FieldValue(entry, vf, -1);
    if (!value) return errors::Fail(value.error());
    // dump() would put quotes around a string key; for numbers and bools it gives the bare text, 7
    // as "7".
    std::string text = key->is_string() ? key->get<std::string>() : key->dump();
    entries[std::move(text)] = std::move(*value);
  }
  Json obj = Json::object();
  for (auto& [k, v] : entries) obj[k] = std::move(v);
  return obj;
}

// Walks the fields in declaration order and picks the form of each: oneof, map, list, field with
// presence, then plain scalar. With "file_name" set in a oneof "payload", the result holds
// "Payload" with an object whose one key is "FileName".
Result<Json> EncodeMessage(const Message& msg) {
  const Descriptor* d = msg.GetDescriptor();
  const Reflection* r = msg.GetReflection();
  Json obj = Json::object();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Null for a proto3 optional field, whose oneof is synthetic; such a field goes on to the
    // presence test below.
    if (const OneofDescriptor* o = f->real_containing_oneof()) {
      // The oneof takes the place of its first declared member.
      if (o->field(0) != f) continue;
      const FieldDescriptor* set = r->GetOneofFieldDescriptor(msg, o);
      if (set == nullptr) continue;
      // There is no zero test: a member set to 0 is still the chosen one and must be written.
      auto v = FieldValue(msg, set, -1);
      if (!v) return errors::Fail(v.error());
      Json member = Json::object();
      member[CamelCase(set->name())] = std::move(*v);
      obj[CamelCase(o->name())] = std::move(member);
      continue;
    }
    // Tested before is_repeated, because a map field is also a repeated field of entry messages.
    if (f->is_map()) {
      if (r->FieldSize(msg, f) == 0) continue;
      auto v = EncodeMap(msg, f);
      if (!v) return errors::Fail(v.error());
      obj[f->name()] = std::move(*v);
      continue;
    }
    if (f->is_repeated()) {
      int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      Json arr = Json::array();
      for (int j = 0; j < n; ++j) {
        auto v = FieldValue(msg, f, j);
        if (!v) return errors::Fail(v.error());
        arr.push_back(std::move(*v));
      }
      obj[f->name()] = std::move(arr);
      continue;
    }
    if (f->has_presence()) {
      // Messages and explicitly optional scalars: written when present, whatever the value.
      if (!r->HasField(msg, f)) continue;
      auto v = FieldValue(msg, f, -1);
      if (!v) return errors::Fail(v.error());
      obj[f->name()] = std::move(*v);
      continue;
    }
    auto v = FieldValue(msg, f, -1);
    if (!v) return errors::Fail(v.error());
    // Without presence an unset field and a zero one look alike, so the key is left out; Decode
    // clears the message first, which restores the zero.
    if (IsZero(*v)) continue;
    obj[f->name()] = std::move(*v);
  }
  return obj;
}

// --- reading --------------------------------------------------------------------------------

struct Reader {
  Error first;  // the first problem met; reading goes on past it

  // Does not stop the caller: later fields are still read, and the message keeps what could be
  // stored.
  void Fail(Error err) {
    if (!first) first = std::move(err);
  }

  static const char* JsonTypeName(const Json& v) {
    if (v.is_number()) return "number";
    return v.type_name();
  }

  void TypeError(const Json& v, const FieldDescriptor* f) {
    Fail(errors::Errorf("plainjson: cannot read {} into field {} of type {}", JsonTypeName(v), f->full_name(),
                        f->type_name()));
  }

  // Returns the number if it is a JSON integer within the range of T, else records a type error.
  // For int32_t, 2147483647 passes and 2147483648 does not; 1.0 is parsed as a float and is
  // refused as well.
  template <class T>
  std::optional<T> Integer(const Json& v, const FieldDescriptor* f) {
    // Tested first because nlohmann also counts unsigned values as integers, and one above the
    // int64_t range would read as negative.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
      int64_t s = v.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max()) return static_cast<T>(s);
      } else {
        // The sign is checked before the cast, which would turn -1 into the largest uint64_t.
        if (s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<T>::max()) return static_cast<T>(s);
      }
    }
    TypeError(v, f);
    return std::nullopt;
  }

  // Sets field f (index < 0) or appends to it (repeated) from v.
  void SetValue(Message* msg, const FieldDescriptor* f, const Json& v, int depth) {
    const Reflection* r = msg->GetReflection();
    const bool rep = f->is_repeated();
    if (v.is_null()) {
      // null leaves a scalar alone, clears a message, and adds a zero element to a list.
      if (!rep) {
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) r->ClearField(msg, f);
        return;
      }
    }
    // A null that gets this far is a list element, so the cases below use a zero in its place.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        auto x = v.is_null() ? std::optional<int32_t>(0) : Integer<int32_t>(v, f);
        if (x) rep ? r->AddInt32(msg, f, *x) : r->SetInt32(msg, f, *x);
        return;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        auto x = v.is_null() ? std::optional<int64_t>(0) : Integer<int64_t>(v, f);
        if (x) rep ? r->AddInt64(msg, f, *x) : r->SetInt64(msg, f, *x);
        return;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        auto x = v.is_null() ? std::optional<uint32_t>(0) : Integer<uint32_t>(v, f);
        if (x) rep ? r->AddUInt32(msg, f, *x) : r->SetUInt32(msg, f, *x);
        return;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        auto x = v.is_null() ? std::optional<uint64_t>(0) : Integer<uint64_t>(v, f);
        if (x) rep ? r->AddUInt64(msg, f, *x) : r->SetUInt64(msg, f, *x);
        return;
      }
      // Read by number, as the writer puts them; a name in quotes is a type error.
      case FieldDescriptor::CPPTYPE_ENUM: {
        auto x = v.is_null() ? std::optional<int32_t>(0) : Integer<int32_t>(v, f);
        if (x) rep ? r->AddEnumValue(msg, f, *x) : r->SetEnumValue(msg, f, *x);
        return;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        if (!v.is_null() && !v.is_number()) return TypeError(v, f);
        double x = v.is_null() ? 0 : v.get<double>();
        rep ? r->AddDouble(msg, f, x) : r->SetDouble(msg, f, x);
        return;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        if (!v.is_null() && !v.is_number()) return TypeError(v, f);
        double x = v.is_null() ? 0 : v.get<double>();
        // Checked as a double, since casting a value that float cannot hold, such as 1e39, is
        // undefined.
        if (std::fabs(x) > FLT_MAX) return TypeError(v, f);
        rep ? r->AddFloat(msg, f, static_cast<float>(x)) : r->SetFloat(msg, f, static_cast<float>(x));
        return;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        if (!v.is_null() && !v.is_boolean()) return TypeError(v, f);
        bool x = v.is_null() ? false : v.get<bool>();
        rep ? r->AddBool(msg, f, x) : r->SetBool(msg, f, x);
        return;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        if (!v.is_null() && !v.is_string()) return TypeError(v, f);
        std::string x = v.is_null() ? std::string() : v.get<std::string>();
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          auto bytes = base64::Decode(x);
          if (!bytes) {
            return Fail(errors::Errorf("plainjson: field {} does not hold standard Base64", f->full_name()));
          }
          x = std::move(*bytes);
        }
        rep ? r->AddString(msg, f, std::move(x)) : r->SetString(msg, f, std::move(x));
        return;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        if (!v.is_null() && !v.is_object()) return TypeError(v, f);
        // Created before its content is read, so an empty object still makes the field present,
        // and a list element stays even when fields inside it fail.
        Message* sub = rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
        // Only a nested message adds a level; lists and maps pass the depth on unchanged.
        if (!v.is_null()) ReadObject(v, sub, depth + 1);
        return;
      }
    }
  }

  // Adds an entry message for each usable JSON key and lets SetValue fill its key and value.
  // Entries already in the map are not cleared, unlike in a list, so two JSON keys that match this
  // field add up.
  void ReadMap(Message* msg, const FieldDescriptor* f, const Json& v, int depth) {
    if (v.is_null()) {
      msg->GetReflection()->ClearField(msg, f);
      return;
    }
    if (!v.is_object()) return TypeError(v, f);
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    for (const auto& [key, value] : v.items()) {
      Json k;
      if (kf->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        k = key;
      } else {
        // Integer and bool keys travel as their text.
        try {
          // "7" becomes a number and "true" a bool, and SetValue then checks type and range. Text
          // that does not parse is recorded as an error and only its entry is skipped.
          k = Json::parse(key);
        } catch (const Json::exception&) {
          Fail(errors::Errorf("plainjson: map key {:?} of field {} is not a {}", key, f->full_name(), kf->type_name()));
          continue;
        }
      }
      Message* entry = msg->GetReflection()->AddMessage(msg, f);
      SetValue(entry, kf, k, depth);
      SetValue(entry, vf, value, depth);
    }
  }

  void ReadField(Message* msg, const FieldDescriptor* f, const Json& v, int depth) {
    const Reflection* r = msg->GetReflection();
    if (f->is_map()) return ReadMap(msg, f, v, depth);
    if (f->is_repeated()) {
      if (v.is_null()) {
        r->ClearField(msg, f);
        return;
      }
      if (!v.is_array()) return TypeError(v, f);
      // A second JSON key that matches the same field replaces the list instead of extending it.
      r->ClearField(msg, f);
      // A scalar element of the wrong type is left out and the rest move up; the recorded error
      // tells the caller.
      for (const Json& e : v) SetValue(msg, f, e, depth);
      return;
    }
    SetValue(msg, f, v, depth);
  }

  // Reads the nested object that EncodeMessage writes for a oneof. Setting a member clears the
  // others, so with several keys the last one stored wins; unknown keys are ignored.
  void ReadOneof(Message* msg, const OneofDescriptor* o, const Json& v, int depth) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      return Fail(errors::Errorf("plainjson: cannot read {} into oneof {}", JsonTypeName(v), o->full_name()));
    }
    for (const auto& [key, value] : v.items()) {
      const FieldDescriptor* member = nullptr;
      for (int i = 0; i < o->field_count() && !member; ++i) {
        if (CamelCase(o->field(i)->name()) == key) member = o->field(i);
      }
      // Letter case is ignored only after no member fits exactly.
      for (int i = 0; i < o->field_count() && !member; ++i) {
        if (strings::EqualFoldASCII(CamelCase(o->field(i)->name()), key)) member = o->field(i);
      }
      if (member) SetValue(msg, member, value, depth);
    }
  }

  void ReadObject(const Json& obj, Message* msg, int depth) {
    // The top record is depth 0, so a message at depth 100 is still read and one at 101 stays
    // empty with an error.
    if (depth > kMaxDepth) {
      return Fail(errors::Errorf("plainjson: records nest deeper than {} levels", kMaxDepth));
    }
    const Descriptor* d = msg->GetDescriptor();
    // The keys of the record in declaration order: plain fields by name, oneofs by their
    // camel-case name at the place of their first member.
    struct Key {
      std::string name;
      const FieldDescriptor* field;
      const OneofDescriptor* oneof;
    };
    std::vector<Key> keys;
    keys.reserve(static_cast<size_t>(d->field_count()));
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (const OneofDescriptor* o = f->real_containing_oneof()) {
        if (o->field(0) == f) keys.push_back({CamelCase(o->name()), nullptr, o});
      } else {
        keys.push_back({f->name(), f, nullptr});
      }
    }
    for (const auto& [name, value] : obj.items()) {
      const Key* match = nullptr;
      // The whole list is searched for the exact name first, so with fields "id" and "ID" the key
      // "ID" does not end up at "id".
      for (const Key& k : keys) {
        if (k.name == name) {
          match = &k;
          break;
        }
      }
      if (!match) {
        for (const Key& k : keys) {
          if (strings::EqualFoldASCII(k.name, name)) {
            match = &k;
            break;
          }
        }
      }
      // Unknown keys are skipped without an error.
      if (!match) continue;
      if (match->field) {
        ReadField(msg, match->field, value, depth);
      } else {
        ReadOneof(msg, match->oneof, value, depth);
      }
    }
  }
};

}  // namespace

// Turns a declared name into capitalised words: "file_name" gives "FileName", "foo.bar" gives
// "FooBar" and "_id" gives "XId", while "a_1" keeps its underscore as "A_1". Writer and reader
// both use it, so a change here renames the oneof keys in the JSON on both sides.
std::string CamelCase(std::string_view s) {
  std::string b;
  b.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && IsLower(s[i + 1])) {
      // ".x" joins the words
    } else if (c == '.') {
      b.push_back('_');
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      // A name must start with a capital letter.
      b.push_back('X');
    } else if (c == '_' && i + 1 < s.size() && IsLower(s[i + 1])) {
      // "_x" joins the words
    } else if (IsDigit(c)) {
      // A digit does not continue a word, so a lowercase letter behind it starts a new one:
      // "v2beta" gives "V2Beta".
      b.push_back(c);
    } else {
      if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
      b.push_back(c);
      // Moves i along as it copies, so the outer loop resumes after the word.
      for (; i + 1 < s.size() && IsLower(s[i + 1]); ++i) b.push_back(s[i + 1]);
    }
  }
  return b;
}

Result<Json> Encode(const Message& msg) { return EncodeMessage(msg); }

Result<std::string> Marshal(const Message& msg) {
  auto v = Encode(msg);
  if (!v) return errors::Fail(v.error());
  return gojson::Marshal(*v);
}

Result<std::string> MarshalIndent(const Message& msg, std::string_view prefix, std::string_view indent) {
  auto v = Encode(msg);
  if (!v) return errors::Fail(v.error());
  return gojson::MarshalIndent(*v, prefix, indent);
}

// Clears the message first, so nothing from before survives, and null reads as an empty record.
// After an error the message may hold the fields that could be read, so the result must be checked
// before the message is used.
Error Decode(const Json& value, Message* msg) {
  msg->Clear();
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return errors::Errorf("plainjson: cannot read {} into record {}", Reader::JsonTypeName(value),
                          msg->GetDescriptor()->full_name());
  }
  Reader reader;
  reader.ReadObject(value, msg, 0);
  return reader.first;
}

Error Unmarshal(std::string_view data, Message* msg) {
  Json value;
  try {
    value = Json::parse(data.begin(), data.end());
  } catch (const Json::exception& e) {
    // Decode is not reached on this path, so the old content has to be cleared here.
    msg->Clear();
    return errors::Errorf("plainjson: {}", e.what());
  }
  return Decode(value, msg);
}

// Uses protobuf's own JSON form with default options, where for example int64 values are quoted
// strings. Unmarshal does not accept that form, as Integer refuses a string.
Result<std::string> MarshalCanonical(const Message& msg) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  auto status = google::protobuf::util::MessageToJsonString(msg, &out, options);
  if (!status.ok()) return errors::Fail(errors::Errorf("plainjson: {}", status.ToString()));
  return out;
}

}  // namespace qorsa::plainjson
