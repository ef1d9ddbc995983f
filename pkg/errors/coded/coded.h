// Coded errors: errors that carry a qerror.Error record (code, message, info) for a user to see.
//
// A service makes the error with Error/Errorf where it finds the condition and returns it up its
// call chain like any other error. Its text is that of the status it travels in across the local
// API: "rpc error: code = Unknown desc = " and the packed record (Encode). Read the record back
// with ToQerror and the text a person reads with MessageOf. Putting it into and taking it out of
// a call's status is pkg/rpcerror's part, at the API boundary.
//
//   return coded::Errorf(100, "[{}] is already added to backup", path);
//   ...
//   if (auto rec = coded::ToQerror(errors::Cause(err)); rec && rec->code() == qerror::Error::BackupPaused) ...
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "pkg/errors/errors.h"
#include "pkg/proto/qerror/qerror.pb.h"

namespace qorsa::coded {

// The error Error/Errorf make: the record and its packed form.
class CodedError final : public errors::Node {
 public:
  explicit CodedError(qerror::Error record);

  const qerror::Error& record() const { return record_; }
  // The record packed as Encode gives it.
  const std::string& packed() const { return packed_; }
  // "rpc error: code = Unknown desc = <packed>"
  std::string Message() const override;

 private:
  qerror::Error record_;
  std::string packed_;
};

// A record that came back from its packed form. Its text is the record's message alone, so a
// record made without a message has an empty text.
class QerrWrapper final : public errors::Node {
 public:
  explicit QerrWrapper(qerror::Error record) : record_(std::move(record)) {}
  const qerror::Error& record() const { return record_; }
  std::string Message() const override { return record_.message(); }

 private:
  qerror::Error record_;
};

// The default text form of a detail value: texts as they are, numbers in decimal, bool as
// true/false, errors by their text, other values by String() or their fmt formatter.
template <class T>
std::string DetailText(const T& v) {
  if constexpr (std::is_same_v<T, errors::Error>) {
    return v.Message();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    return fmt::format("{}", v);
  } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    return v.String();
  } else {
    return fmt::format("{}", v);
  }
}

// Texts that are not valid UTF-8 have the bad bytes replaced by U+FFFD, as protobuf strings
// must be UTF-8.
qerror::Error MakeRecord(int32_t code, std::string message, std::vector<std::string> info);

// The packed form of a record: its protobuf wire form in standard Base64 with padding, one
// line. A record whose fields are all defaults packs to "".
std::string Encode(const qerror::Error& record);

// The record of a packed text; none when the text is not standard Base64 or its bytes are no
// record.
std::optional<qerror::Error> Decode(std::string_view packed);

// The error of a record. Never nil.
errors::Error MakeError(qerror::Error record);

// A record with the code, no message, and one info entry per detail.
template <class... Details>
errors::Error Error(int32_t code, const Details&... details) {
  return MakeError(MakeRecord(code, "", {DetailText(details)...}));
}

// A record with the code, the formatted message (fmt placeholders) and one info entry per
// argument, repeating the values that went into the message.
template <class... Args>
errors::Error Errorf(int32_t code, fmt::format_string<const Args&...> format, const Args&... args) {
  return MakeError(MakeRecord(code, fmt::format(format, args...), {DetailText(args)...}));
}

// The record of err when err itself is a coded error, made here or unpacked; context labels
// are not looked through (apply errors::Cause first for that).
std::optional<qerror::Error> ToQerror(const errors::Error& err);

// What a person reads of err: a coded error's own message, else the error's text; "" for none.
std::string MessageOf(const errors::Error& err);

}  // namespace qorsa::coded
