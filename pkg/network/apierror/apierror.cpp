/*
 * Turns gRPC statuses and failed download responses into errors that can be classified, and
 * classifies them. FromGrpc reads the status message as JSON and builds an ApiError around a
 * decoded protobuf detail, an older JSON error list or a plain error. The Is functions mostly
 * start from the error's cause and test that ApiError, many of them through the kNames table,
 * which also supplies the names in ApiError::Message. Downloads take a separate path:
 * ParseDownloadError gives a DownloadError for a readable JSON body and a plain error chosen by
 * status code otherwise.
 */
#include "pkg/network/apierror/apierror.h"

#include <cerrno>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/concurrent/context.h"
#include "pkg/datetime/datetime.h"
#include "pkg/encode/base64/base64.h"
#include "pkg/log/log.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::apierror {
namespace {

namespace fv2 = net::qorsa::openapi::file::v2;
using Alloc = fv2::AllocateResponse::AllocateErrorMessage;
using Move = fv2::MoveResponse::MoveErrorMessage;

// Looks at the error that errors::Cause gives, not at the labels around it. The result is null
// when there is no cause or it is of another type, and the tests below read null as no match. It
// carries no ownership, so err has to outlive its use.
const ApiError* ApiCause(const Error& err) {
  Error c = errors::Cause(err);
  return c ? dynamic_cast<const ApiError*>(c.node()) : nullptr;
}

const Alloc* AllocDetail(const ApiError* a) { return a ? dynamic_cast<const Alloc*>(a->detail()) : nullptr; }
const Move* MoveDetail(const ApiError* a) { return a ? dynamic_cast<const Move*>(a->detail()) : nullptr; }

// Searches the whole list, so a type in the second or a later part matches too.
bool LegacyPart(const ApiError* a, std::string_view type) {
  if (!a || !a->oldJsonError()) return false;
  for (const auto& p : a->oldJsonError()->Errors) {
    if (p.Type == type) return true;
  }
  return false;
}

// The case is checked before the value because protobuf returns the default value for a oneof
// field that is not set, and that default could equal the wanted enum value.
bool MoveIs(const ApiError* a, Move::ErrorCase, fv2::MoveResponse::MoveError want) {
  const Move* m = MoveDetail(a);
  return m && m->error_case() == Move::kMoveError && m->move_error() == want;
}
bool AllocIs(const ApiError* a, fv2::AllocateResponse::AllocateError want) {
  const Alloc* d = AllocDetail(a);
  return d && d->error_case() == Alloc::kAllocateError && d->allocate_error() == want;
}
bool AllocFs(const ApiError* a, fv2::FileSystemError want) {
  const Alloc* d = AllocDetail(a);
  return d && d->error_case() == Alloc::kFileSystemError && d->file_system_error() == want;
}

// A decoded allocate detail decides alone, even when it says something else; the older list is
// searched only when there is no such detail. WriteLock follows the same rule.
bool ReadLock(const ApiError* a) {
  if (AllocDetail(a)) return AllocFs(a, fv2::READ_LOCKED);
  return LegacyPart(a, "READ_LOCKED");
}
bool WriteLock(const ApiError* a) {
  if (AllocDetail(a)) return AllocFs(a, fv2::WRITE_LOCKED);
  return LegacyPart(a, "WRITE_LOCKED");
}

// Gives a delay only when the detail's oneof holds the retry case, so a delay of 0 ms stays
// distinct from no retry answer at all.
std::optional<std::chrono::milliseconds> RetryAfter(const ApiError* a) {
  const Alloc* d = AllocDetail(a);
  if (!d || d->error_case() != Alloc::kRetryAfterError) return std::nullopt;
  return std::chrono::milliseconds(d->retry_after_error().retry_after_millis());
}

using Test = bool (*)(const ApiError*);
struct Named {
  std::string_view name;
  Test test;
};
// The names are used twice: ApiError::Message prints the first entry whose test passes, and the Is
// functions find their test by the exact text. Renaming an entry without its Is function makes
// that function return false, and adding one changes the message text of the errors it matches.
const Named kNames[] = {
    {"MOVE_FOLDER_ONTO_FILE", [](const ApiError* a) { return MoveIs(a, Move::kMoveError, fv2::MoveResponse::MOVE_FOLDER_ONTO_FILE); }},
    {"MOVE_BETWEEN_USERS", [](const ApiError* a) { return MoveIs(a, Move::kMoveError, fv2::MoveResponse::MOVE_BETWEEN_USERS); }},
    {"MOVE_TO_FROM_ARE_EQUAL", [](const ApiError* a) { return MoveIs(a, Move::kMoveError, fv2::MoveResponse::MOVE_TO_FROM_ARE_EQUAL); }},
    {"MOVE_FOLDER_INTO_ITSELF", [](const ApiError* a) { return MoveIs(a, Move::kMoveError, fv2::MoveResponse::MOVE_FOLDER_INTO_ITSELF); }},
    {"MOVE_TO_INVALID_MOUNTPOINT", [](const ApiError* a) { return MoveIs(a, Move::kMoveError, fv2::MoveResponse::MOVE_TO_INVALID_MOUNTPOINT); }},
    {"MOVE_SHARE_ONTO_SHARE", [](const ApiError* a) { return MoveIs(a, Move::kMoveError, fv2::MoveResponse::MOVE_SHARE_ONTO_SHARE); }},
    {"MOVE_FOLDER_ONTO_FOLDER", [](const ApiError* a) { return MoveIs(a, Move::kMoveError, fv2::MoveResponse::MOVE_FOLDER_ONTO_FOLDER); }},
    {"MOVE_FILE_ONTO_FILE", [](const ApiError* a) { return MoveIs(a, Move::kMoveError, fv2::MoveResponse::MOVE_FILE_ONTO_FILE); }},
    {"MOVE_FILE_ONTO_FOLDER", [](const ApiError* a) { return MoveIs(a, Move::kMoveError, fv2::MoveResponse::MOVE_FILE_ONTO_FOLDER); }},
    {"MOVE_TO_READ_ONLY", [](const ApiError* a) { return MoveIs(a, Move::kMoveError, fv2::MoveResponse::MOVE_TO_READ_ONLY); }},
    {"ALLOCATE_FILE_ONTO_FOLDER", [](const ApiError* a) { return AllocIs(a, fv2::AllocateResponse::ALLOCATE_FILE_ONTO_FOLDER); }},
    {"ALLOCATE_INVALID_DESTINATION", [](const ApiError* a) { return AllocIs(a, fv2::AllocateResponse::ALLOCATE_INVALID_DESTINATION); }},
    {"ALLOCATE_FILE_WITH_ILLEGAL_CONTENT", [](const ApiError* a) { return AllocIs(a, fv2::AllocateResponse::ALLOCATE_FILE_WITH_ILLEGAL_CONTENT); }},
    {"INSUFFICIENT_CAPACITY", [](const ApiError* a) { return AllocFs(a, fv2::INSUFFICIENT_CAPACITY); }},
    {"INVALID_PATH", [](const ApiError* a) { const Alloc* d = AllocDetail(a); return d && d->error_case() == Alloc::kInvalidPathError; }},
    {"READ_LOCKED", ReadLock},
    {"WRITE_LOCKED", WriteLock},
    {"QUOTA_FULL_WRITE_LOCKED", [](const ApiError* a) { return LegacyPart(a, "QUOTA_FULL_WRITE_LOCKED"); }},
};

// A name that is not in the table gives false and no other sign, so a misspelt name looks like an
// error that does not match.
bool ByName(const Error& err, std::string_view name) {
  for (const auto& n : kNames) {
    if (n.name == name) return n.test(ApiCause(err));
  }
  return false;
}

const rpcerror::StatusError* StatusOf(const Error& err) { return errors::As<rpcerror::StatusError>(err); }

// Missing and null fields keep their defaults, but a field of the wrong type rejects the whole
// body: {"xid":null} passes, while {"errors":[{"code":"7"}]} gives nothing because the code is a
// string. An object with none of the keys still gives an empty record, and FromGrpc asks Valid
// before it uses one.
std::optional<OldJsonError> ReadLegacy(const nlohmann::json& j) {
  OldJsonError o;
  // True means that nothing is wrong with the field, not that it was found; on a missing or null
  // field the output stays as it was.
  auto str = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (!str("xid", &o.Xid) || !str("message", &o.Message)) return std::nullopt;
  if (auto it = j.find("errors"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& p : *it) {
      if (!p.is_object()) return std::nullopt;
      OldJsonErrorPart part;
      if (auto c = p.find("code"); c != p.end() && !c->is_null()) {
        if (!c->is_number_integer()) return std::nullopt;
        part.Code = c->get<int64_t>();
      }
      if (auto t = p.find("type"); t != p.end() && !t->is_null()) {
        if (!t->is_string()) return std::nullopt;
        part.Type = t->get<std::string>();
      }
      o.Errors.push_back(std::move(part));
    }
  }
  return o;
}

// Goes from base64 text to a protobuf Any and from there into detail, which the caller supplies as
// an empty message of the expected type. An empty Error means success. With a null detail each
// path ends in an error, so the success branch in FromGrpc holds a real message.
Error DecodeDetail(const std::string& encoded, google::protobuf::Message* detail) {
  if (encoded.empty()) return errors::New("encodedError: empty");
  std::string std64 = encoded;
  // Maps the URL-safe base64 alphabet to the standard one, so text in either form decodes: "a-_b"
  // becomes "a+/b".
  for (char& c : std64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  auto bytes = base64::Decode(std64);
  if (!bytes) return errors::New("encodedError: illegal base64 data");
  google::protobuf::Any any;
  if (!any.ParseFromString(*bytes)) return errors::New("encodedError: not a protobuf Any");
  if (!detail) return errors::Errorf("encodedError: {} is not expected here", any.type_url());
  std::string want = detail->GetDescriptor()->full_name();
  std::string_view url = any.type_url();
  // Keeps what follows the last slash, which is the message's full name: "prefix/a.b.C" gives
  // "a.b.C". A type URL without a slash is compared whole.
  std::string_view got = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  if (got != want) return errors::Errorf("encodedError: mismatched message type: got {:?} want {:?}", got, want);
  if (!any.UnpackTo(detail)) return errors::Errorf("encodedError: cannot unpack {}", want);
  return {};
}

}  // namespace

std::string OldJsonError::Error() const {
  // Shows the code and type of the first part only, although LegacyPart looks through them all.
  if (!Errors.empty()) return fmt::format("xid: {} message: {} code: {} type: {}", Xid, Message, Errors[0].Code, Errors[0].Type);
  return fmt::format("xid: {} message: {}", Xid, Message);
}

std::string ApiError::Message() const {
  if (old_) return old_->Error();
  // Code 14 is gRPC's UNAVAILABLE. FromGrpc sets it together with the original error, so the bare
  // status message can be shown here without the labels around it.
  if (code_ == 14) {
    const auto* st = StatusOf(nonApiError_);
    return fmt::format("xid: [{}] {}", xid_, st ? st->message() : nonApiError_.Message());
  }
  if (nonApiError_) return fmt::format("xid: [{}] => {}", xid_, nonApiError_.Message());
  for (const auto& n : kNames) {
    if (n.test(this)) return fmt::format("xid: [{}] api-error: [{}]", xid_, n.name);
  }
  // The retry case has no entry in kNames, because its text carries the delay and not just a name.
  if (auto d = RetryAfter(this)) {
    return fmt::format("xid: [{}] api-error: [retry after: {}]", xid_, datetime::DurationString(*d));
  }
  return fmt::format("xid: [{}] Unknown Api Error [{}]", xid_, detail_ ? detail_->ShortDebugString() : "<nil>");
}

// Tries the forms from the most to the least specific: an error without a status is kept as it is,
// then come the codes that are never parsed, a message that is not the expected JSON, a decoded
// detail, the older error list, and last the reason why decoding failed. The given xid is used
// unless the JSON body brings its own.
Error FromGrpc(std::string_view xid, const Error& err, std::unique_ptr<google::protobuf::Message> detail) {
  const auto* st = StatusOf(err);
  if (!st) {
    log::Printf("apierror.FromGrpc.status.FromError: xid: [{}] error: [{}]", xid, err.Message());
    // Code 0 marks an ApiError made without a status; GrpcCode passes over it when it looks for a
    // code.
    return Error(std::make_shared<ApiError>(std::string(xid), 0, err, nullptr, std::nullopt));
  }
  uint32_t code = uint32_t(st->code());
  // 4 is DEADLINE_EXCEEDED, 14 is UNAVAILABLE and 16 is UNAUTHENTICATED. They keep the original
  // error and their message is not parsed, since the code is enough to recognise them.
  if (code == 4 || code == 14 || code == 16) {
    return Error(std::make_shared<ApiError>(std::string(xid), code, err, nullptr, std::nullopt));
  }
  // With the last argument false, bad JSON gives a discarded value instead of an exception, and
  // is_object is then false.
  auto j = nlohmann::json::parse(st->message(), nullptr, false);
  // Tells two cases apart: a missing or null key gives an empty string, a value of another type
  // gives nothing and makes the body unusable.
  auto textKey = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> bodyXid, encoded;
  if (j.is_object()) {
    bodyXid = textKey("xid");
    encoded = textKey("encodedError");
    // The message text is not needed here, but one of the wrong type must reject the body;
    // clearing bodyXid makes the next check do that.
    if (!textKey("message")) bodyXid.reset();
  }
  if (!j.is_object() || !bodyXid || !encoded) {
    return Error(std::make_shared<ApiError>(std::string(xid), code, errors::New("grpc: " + st->message()), nullptr,
                                            std::nullopt));
  }
  std::string useXid = bodyXid->empty() ? std::string(xid) : *bodyXid;
  // An absent encodedError arrives here as an empty string, which DecodeDetail refuses, and so a
  // body in the older form goes on to ReadLegacy.
  Error decodeErr = DecodeDetail(*encoded, detail.get());
  if (!decodeErr) {
    return Error(std::make_shared<ApiError>(useXid, code, Error(), std::shared_ptr<const google::protobuf::Message>(std::move(detail)),
                                            std::nullopt));
  }
  if (auto old = ReadLegacy(j); old && old->Valid()) {
    return Error(std::make_shared<ApiError>(useXid, code, Error(), nullptr, std::move(old)));
  }
  // Neither form could be read, so the decoding error is kept as the explanation, along with the
  // status code.
  return Error(std::make_shared<ApiError>(useXid, code, decodeErr, nullptr, std::nullopt));
}

// Walks from the outermost error inwards and returns the first code it finds. No error gives 0,
// which is gRPC's OK, and an error without a code anywhere in its chain gives 2, which is UNKNOWN.
uint32_t GrpcCode(const Error& err) {
  if (!err) return 0;
  // A service error keeps the code of the status it was made from.
  for (Error e = err; e; e = errors::Unwrap(e)) {
    if (const auto* st = dynamic_cast<const rpcerror::StatusError*>(e.node())) return uint32_t(st->code());
    if (const auto* a = dynamic_cast<const ApiError*>(e.node()); a && a->code() != 0) return a->code();
  }
  return 2;
}

bool IsMoveFolderOntoFile(const Error& e) { return ByName(e, "MOVE_FOLDER_ONTO_FILE"); }
bool IsMoveBetweenUsers(const Error& e) { return ByName(e, "MOVE_BETWEEN_USERS"); }
bool IsMovePathsAreEqual(const Error& e) { return ByName(e, "MOVE_TO_FROM_ARE_EQUAL"); }
bool IsMoveFolderOntoItself(const Error& e) { return ByName(e, "MOVE_FOLDER_INTO_ITSELF"); }
bool IsMoveToInvalidMountpoint(const Error& e) { return ByName(e, "MOVE_TO_INVALID_MOUNTPOINT"); }
bool IsMoveShareOntoShare(const Error& e) { return ByName(e, "MOVE_SHARE_ONTO_SHARE"); }
bool IsMoveFolderOntoFolder(const Error& e) { return ByName(e, "MOVE_FOLDER_ONTO_FOLDER"); }
bool IsMoveFileOntoFile(const Error& e) { return ByName(e, "MOVE_FILE_ONTO_FILE"); }
bool IsMoveFileOntoFolder(const Error& e) { return ByName(e, "MOVE_FILE_ONTO_FOLDER"); }
bool IsMoveToReadOnly(const Error& e) { return ByName(e, "MOVE_TO_READ_ONLY"); }
bool IsFileOntoFolder(const Error& e) { return ByName(e, "ALLOCATE_FILE_ONTO_FOLDER"); }
// Not among the named tests: the error's text stays the unknown-error form.
bool IsFileOntoFile(const Error& e) { return AllocIs(ApiCause(e), fv2::AllocateResponse::ALLOCATE_FILE_ONTO_FILE); }
bool IsInvalidDestination(const Error& e) { return ByName(e, "ALLOCATE_INVALID_DESTINATION"); }
bool IsIllegalContentError(const Error& e) { return ByName(e, "ALLOCATE_FILE_WITH_ILLEGAL_CONTENT"); }
bool IsInsufficientCapacity(const Error& e) { return ByName(e, "INSUFFICIENT_CAPACITY"); }
bool IsInvalidPathError(const Error& e) { return ByName(e, "INVALID_PATH"); }
bool IsReadLockError(const Error& e) { return ByName(e, "READ_LOCKED"); }
bool IsWriteLockError(const Error& e) { return ByName(e, "WRITE_LOCKED"); }
bool IsQuotaWriteLockError(const Error& e) { return ByName(e, "QUOTA_FULL_WRITE_LOCKED"); }
bool IsLockError(const Error& e) { return IsReadLockError(e) || IsWriteLockError(e) || IsQuotaWriteLockError(e); }
std::optional<std::chrono::milliseconds> IsRetryAfter(const Error& e) { return RetryAfter(ApiCause(e)); }

// An ApiError cause decides by its own code, whatever status lies around it; other errors are
// searched through GrpcCode. 16 is UNAUTHENTICATED, and the deadline test below works the same way
// with code 4.
bool IsGrpcUnauthenticated(const Error& e) {
  if (!e) return false;
  if (const ApiError* a = ApiCause(e)) return a->code() == 16;
  return GrpcCode(e) == 16;
}

bool IsContextDeadlineExceeded(const Error& e) {
  if (!e) return false;
  if (const ApiError* a = ApiCause(e)) return a->code() == 4;
  return GrpcCode(e) == 4;
}

// Matches the exact text, case included, in the message the server sent. Only a DownloadError
// qualifies, so the plain errors that ParseDownloadError returns for an unreadable body do not
// match, whatever their text.
bool IsNoTokenPresentError(const Error& e) {
  if (!e) return false;
  Error c = errors::Cause(e);
  auto* d = dynamic_cast<const DownloadError*>(c.node());
  return d && d->Message_.find("No token present!") != std::string::npos;
}

bool DoNotReportError(const Error& e) {
  return IsIllegalContentError(e) || IsLockError(e) || IsGrpcUnauthenticated(e) || IsContextDeadlineExceeded(e);
}

// Checks from the surest sign to the weakest: known errors first, then network error types, then
// errno values, and last the text. An unauthenticated call counts as network down too.
bool IsNetworkDown(const Error& err) {
  if (!err) return false;
  if (IsGrpcUnauthenticated(err) || errors::Is(err, concurrent::DeadlineExceeded())) return true;
  if (const auto* n = errors::As<httputil::NetErrorNode>(err); n && (n->Timeout() || n->Temporary())) return true;
  if (errors::As<httputil::DnsErrorNode>(err)) return true;
  // Looks at each layer, since the errno may lie beneath labels. A code outside the list does not
  // end the search: the break leaves the switch, and the walk goes on.
  for (Error e = err; e; e = errors::Unwrap(e)) {
    if (const auto* en = dynamic_cast<const errors::ErrnoNode*>(e.node())) {
      switch (en->code()) {
        case ENETDOWN: case ENETUNREACH: case EHOSTUNREACH: case EADDRNOTAVAIL: case EADDRINUSE:
        case ECONNREFUSED: case ECONNRESET: case ENOTCONN: case ETIMEDOUT: case EPIPE:
          return true;
        default: break;
      }
    }
  }
  std::string text = err.Message();
  // The phrases below are lower case, so the text has to be as well. The cast is needed because
  // tolower is undefined for negative values, which a char holding a non-ASCII byte can have.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Catches errors that arrive as text without a type or errno, such as a failure reported inside
  // a status message.
  for (const char* phrase : {"network is down", "network is unreachable", "no route to host", "host is down",
                             "can't assign requested address", "connection refused", "connection reset", "timed out"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string DownloadError::Message() const {
  // Goes by Code, which a JSON body can override, so an HTTP 404 whose body has another code gets
  // the general text below.
  if (Code == 404) return fmt::format("Could not find file on server. x-id: {}", Xid);
  return fmt::format("Could not download file: {} code: {} x-id: {}", Message_, Code, Xid);
}

// Starts with the HTTP status and the X-ID header and lets the JSON body replace them: status 403
// with {"code":1001} gives Code 1001, and {} keeps 403. A body that is not an object, or has a
// known field of the wrong type, falls through to the texts by status.
Error ParseDownloadError(const httputil::Response& res) {
  auto d = std::make_shared<DownloadError>();
  d->Code = res.StatusCode;
  d->Xid = res.Header.Get("X-ID");
  auto j = nlohmann::json::parse(res.Body, nullptr, false);
  bool ok = j.is_object();
  if (ok) {
    // Returns true for a missing or null key and leaves the output alone, which is how the
    // header's X-ID survives a body without "x-id".
    auto text = [&](const char* key, std::string* out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
      return true;
    };
    if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
      if (it->is_number_integer()) d->Code = it->get<int64_t>();
      else ok = false;
    }
    // Stops at the first field of the wrong type. The record may be half filled by then, but it is
    // returned only when ok holds.
    ok = ok && text("message", &d->Message_) && text("error_id", &d->ErrorID) && text("x-id", &d->Xid);
  }
  if (ok) return Error(d);
  switch (res.StatusCode) {
    case 400:
      log::Print(res.Body);
      return errors::New("Download request invalid, response=" + res.Body);
    case 401:
      log::Print(res.Body);
      return errors::New("Not authorized, response=" + res.Body);
    // The body goes to the log but not into this error's text, unlike in the other cases.
    case 404:
      log::Print(res.Body);
      return errors::New("Server could not find file");
    case 481:
      log::Print(res.Body);
      return errors::New("Account is locked, response=" + res.Body);
    default:
      return errors::Errorf("Download failed with statusCode={}, id={}, response={}", res.StatusCode,
                            res.Header.Get("X-ID"), res.Body);
  }
}

}  // namespace qorsa::apierror
