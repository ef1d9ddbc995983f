// The one way a coded error crosses the local API.
//
// A service makes the error with Error/Errorf where it finds the condition and returns it up its
// call chain. It travels as the status of the failed call: status code 2 (Unknown) whose message
// is the qerror.Error record in protobuf wire form, standard Base64 with padding, no details.
// On the receiving side FromError gives back the record (a QerrWrapper, whose text is the
// record's message); a status message that is not such a record stays a plain error.
//
//   return rpcerror::Errorf(100, "[{}] is already added to backup", path);
//   ...
//   Error err = rpcerror::FromError(rpcerror::FromStatus(status));
//   if (auto rec = rpcerror::ToQerror(err); rec && rec->code() == qerror::Error::BackupPaused) ...
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>
#include <grpcpp/support/status.h>

#include "pkg/errors/errors.h"
#include "pkg/proto/qerror/qerror.pb.h"

namespace qorsa::rpcerror {

// The error of a failed RPC: what a call's status becomes on the client (FromStatus), and what
// Error/Errorf make on the daemon side, where it also keeps the record it packs.
class StatusError final : public errors::Node {
 public:
  StatusError(grpc::StatusCode code, std::string message, std::optional<qerror::Error> record = std::nullopt)
      : code_(code), message_(std::move(message)), record_(std::move(record)) {}

  grpc::StatusCode code() const { return code_; }
  // The status message (for a coded error: the Base64 text).
  const std::string& message() const { return message_; }
  // The record this error was made from; null for a status that came from the RPC layer.
  const qerror::Error* record() const { return record_ ? &*record_ : nullptr; }
  grpc::Status status() const { return grpc::Status(code_, message_); }

  // "rpc error: code = Unknown desc = <message>"
  std::string Message() const override;

 private:
  grpc::StatusCode code_;
  std::string message_;
  std::optional<qerror::Error> record_;
};

// A record unpacked by FromError. Its text is the record's message alone, so a record made
// without a message has an empty text.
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

// The status carrying record: code 2, message the Base64 of the serialised record. Texts that
// are not valid UTF-8 have the bad bytes replaced by U+FFFD, as protobuf strings must be UTF-8.
grpc::Status Pack(const qerror::Error& record);

qerror::Error MakeRecord(int32_t code, std::string message, std::vector<std::string> info);

// The status of a record with the code, no message, and one info entry per detail.
template <class... Details>
grpc::Status New(int32_t code, const Details&... details) {
  return Pack(MakeRecord(code, "", {DetailText(details)...}));
}

// The status of a record with the code, the formatted message (fmt placeholders) and one info
// entry per argument, repeating the values that went into the message.
template <class... Args>
grpc::Status Newf(int32_t code, fmt::format_string<const Args&...> format, const Args&... args) {
  return Pack(MakeRecord(code, fmt::format(format, args...), {DetailText(args)...}));
}

// The error of a record, as New and Newf build it. Never nil.
errors::Error MakeError(qerror::Error record);

template <class... Details>
errors::Error Error(int32_t code, const Details&... details) {
  return MakeError(MakeRecord(code, "", {DetailText(details)...}));
}

template <class... Args>
errors::Error Errorf(int32_t code, fmt::format_string<const Args&...> format, const Args&... args) {
  return MakeError(MakeRecord(code, fmt::format(format, args...), {DetailText(args)...}));
}

// Client side: the error of a finished call; nil when the status is OK.
errors::Error FromStatus(const grpc::Status& status);

// Daemon side: the status to answer a failed call with. A StatusError or QerrWrapper anywhere
// in the wrap chain is sent as it is (so a coded error under context labels keeps its record);
// any other error becomes status code 2 with the error's text; nil is OK.
grpc::Status ToStatus(const errors::Error& err);

// Unpacks the record of a failed call's status. An error that is not itself a StatusError is
// returned unchanged. A status message that decodes as standard Base64 and then parses as a
// record gives a QerrWrapper, whatever the status code; any other gives a plain error with the
// status message as its text (the status stays in its wrap chain).
errors::Error FromError(const errors::Error& err);

// The record inside err, whether err is a QerrWrapper or still the StatusError of a call.
std::optional<qerror::Error> ToQerror(const errors::Error& err);

// What a person reads of err: a coded error's own message, else the error's text; "" for none.
std::string MessageOf(const errors::Error& err);

}  // namespace qorsa::rpcerror
