/*
 * Checks how a failed call or a download answer becomes a classified error, and what text that
 * error shows. The gRPC tests put a typed detail or a hand-written body into a status error, pass
 * it through FromGrpc, and ask the predicates, GrpcCode and Message() about the result. The call
 * sends one request identifier and the body often carries another, so the expected text also tells
 * which of the two won. IsNetworkDown and ParseDownloadError are driven by tables of their own,
 * with the row's name or input added to the assertion so that a failure can be traced to it.
 */
#include "pkg/network/apierror/apierror.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "net/qorsa/openapi/device/v2/device.v2.pb.h"
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/concurrent/context.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::apierror {
namespace {
namespace apierror_test {

namespace fv2 = net::qorsa::openapi::file::v2;
using Alloc = fv2::AllocateResponse::AllocateErrorMessage;
using Move = fv2::MoveResponse::MoveErrorMessage;

Error Status(int code, std::string message) {
  return Error(std::make_shared<rpcerror::StatusError>(grpc::StatusCode(code), std::move(message)));
}

// The call's identifier is CTX while most bodies carry B, so a text with CTX means that the body
// supplied no identifier. Code 9 is gRPC's FAILED_PRECONDITION, a status under which the message
// is read as JSON; code 14 is not treated so.
Error FromAlloc(const std::string& body, int code = 9) {
  return FromGrpc("CTX", Status(code, body), std::make_unique<Alloc>());
}

Alloc AllocFs(fv2::FileSystemError e) {
  Alloc a;
  a.set_file_system_error(e);
  return a;
}
Alloc AllocErr(fv2::AllocateResponse::AllocateError e) {
  Alloc a;
  a.set_allocate_error(e);
  return a;
}

// Sends each detail through the encoded form and back, then checks both the predicate and the
// text. The last row shows that the two are independent: ALLOCATE_FILE_ONTO_FILE is recognised by
// IsFileOntoFile although its text falls back to the "Unknown Api Error" form.
TEST(FromGrpc, EveryAllocateDetailDecodesToItsTest) {
  Alloc retry;
  // 1500 ms has to come back unchanged from IsRetryAfter and be printed in seconds, as 1.5s.
  retry.mutable_retry_after_error()->set_retry_after_millis(1500);
  Alloc invalid;
  // Calling the mutable accessor is enough to mark the submessage as present; no field in it is
  // filled, so the classification rests on presence alone.
  invalid.mutable_invalid_path_error();
  struct Case {
    Alloc detail;
    // A plain function pointer takes the predicates directly and also the lambdas below, but only
    // as long as those capture nothing.
    bool (*test)(const Error&);
    std::string text;
  } cases[] = {
      {AllocErr(fv2::AllocateResponse::ALLOCATE_FILE_ONTO_FOLDER), IsFileOntoFolder, "xid: [B] api-error: [ALLOCATE_FILE_ONTO_FOLDER]"},
      {AllocErr(fv2::AllocateResponse::ALLOCATE_INVALID_DESTINATION), IsInvalidDestination, "xid: [B] api-error: [ALLOCATE_INVALID_DESTINATION]"},
      {AllocErr(fv2::AllocateResponse::ALLOCATE_FILE_WITH_ILLEGAL_CONTENT), IsIllegalContentError, "xid: [B] api-error: [ALLOCATE_FILE_WITH_ILLEGAL_CONTENT]"},
      {AllocFs(fv2::INSUFFICIENT_CAPACITY), IsInsufficientCapacity, "xid: [B] api-error: [INSUFFICIENT_CAPACITY]"},
      {AllocFs(fv2::READ_LOCKED), IsReadLockError, "xid: [B] api-error: [READ_LOCKED]"},
      {AllocFs(fv2::WRITE_LOCKED), IsWriteLockError, "xid: [B] api-error: [WRITE_LOCKED]"},
      {invalid, IsInvalidPathError, "xid: [B] api-error: [INVALID_PATH]"},
      {retry, [](const Error& e) { return IsRetryAfter(e) == std::chrono::milliseconds(1500); }, "xid: [B] api-error: [retry after: 1.5s]"},
      {AllocErr(fv2::AllocateResponse::ALLOCATE_FILE_ONTO_FILE), [](const Error& e) { return IsFileOntoFile(e) && !IsLockError(e); },
       "xid: [B] Unknown Api Error [allocate_error: ALLOCATE_FILE_ONTO_FILE]"},
  };
  for (const auto& c : cases) {
    Error e = FromAlloc(fakecloud::EncodedErrorBody(c.detail, "m", "B"));
    EXPECT_TRUE(c.test(e)) << c.text;
    EXPECT_EQ(e.Message(), c.text);
    // Context labels do not hide the detail.
    EXPECT_TRUE(c.test(errors::Wrap(errors::Wrap(e, "inner"), "outer"))) << c.text;
  }
}

// Covers the move codes and checks that their predicates exclude one another. The body is built
// with an empty xid, so the expected text shows X, the identifier given to FromGrpc.
TEST(FromGrpc, EveryMoveDetailDecodesToItsTest) {
  struct Case {
    fv2::MoveResponse::MoveError code;
    bool (*test)(const Error&);
    std::string name;
  } cases[] = {
      {fv2::MoveResponse::MOVE_FOLDER_ONTO_FILE, IsMoveFolderOntoFile, "MOVE_FOLDER_ONTO_FILE"},
      {fv2::MoveResponse::MOVE_BETWEEN_USERS, IsMoveBetweenUsers, "MOVE_BETWEEN_USERS"},
      {fv2::MoveResponse::MOVE_TO_FROM_ARE_EQUAL, IsMovePathsAreEqual, "MOVE_TO_FROM_ARE_EQUAL"},
      {fv2::MoveResponse::MOVE_FOLDER_INTO_ITSELF, IsMoveFolderOntoItself, "MOVE_FOLDER_INTO_ITSELF"},
      {fv2::MoveResponse::MOVE_TO_INVALID_MOUNTPOINT, IsMoveToInvalidMountpoint, "MOVE_TO_INVALID_MOUNTPOINT"},
      {fv2::MoveResponse::MOVE_SHARE_ONTO_SHARE, IsMoveShareOntoShare, "MOVE_SHARE_ONTO_SHARE"},
      {fv2::MoveResponse::MOVE_FOLDER_ONTO_FOLDER, IsMoveFolderOntoFolder, "MOVE_FOLDER_ONTO_FOLDER"},
      {fv2::MoveResponse::MOVE_FILE_ONTO_FILE, IsMoveFileOntoFile, "MOVE_FILE_ONTO_FILE"},
      {fv2::MoveResponse::MOVE_FILE_ONTO_FOLDER, IsMoveFileOntoFolder, "MOVE_FILE_ONTO_FOLDER"},
      {fv2::MoveResponse::MOVE_TO_READ_ONLY, IsMoveToReadOnly, "MOVE_TO_READ_ONLY"},
  };
  for (const auto& c : cases) {
    Move m;
    m.set_move_error(c.code);
    Error e = FromGrpc("X", Status(9, fakecloud::EncodedErrorBody(m, "", "")), std::make_unique<Move>());
    EXPECT_TRUE(c.test(e)) << c.name;
    EXPECT_EQ(e.Message(), "xid: [X] api-error: [" + c.name + "]");
    int holding = 0;
    // Adds up how many predicates of the table accept this error. MOVE_BETWEEN_USERS, for example,
    // must give 1 from its own row and 0 from the others; a sum of 2 would mean that two
    // predicates overlap.
    for (const auto& other : cases) holding += other.test(e);
    EXPECT_EQ(holding, 1) << c.name;
    // A move detail is not an allocation detail.
    EXPECT_FALSE(IsLockError(e));
  }
}

// Covers the ways a body can fall short of a usable typed detail. Text that is no JSON object is
// quoted after "grpc:", an object without a detail or legacy record reports an empty encodedError,
// and a detail that cannot be decoded gives its reason. A legacy record is still classified: its
// type strings alone make IsLockError true. Unlike the other forms, a legacy record without an xid
// prints an empty one instead of falling back to CTX.
TEST(FromGrpc, BodiesThatAreNotADetail) {
  Alloc readLocked = AllocFs(fv2::READ_LOCKED);
  // A well-formed message of a foreign type: its encoding is valid, so the failure comes from
  // comparing the type names, which the expected text quotes.
  net::qorsa::openapi::device::v2::CreateResponse otherType;
  struct Case {
    std::string name;
    // With 14, UNAVAILABLE, the body is kept as raw text even if it holds a valid detail, so the
    // first row must not count as a lock although it encodes READ_LOCKED.
    int code;
    std::string body;
    std::string text;
    bool lock;
  } cases[] = {
      {"unavailable JSON stays transport", 14, fakecloud::EncodedErrorBody(readLocked, "m", "B"),
       "xid: [CTX] " + fakecloud::EncodedErrorBody(readLocked, "m", "B"), false},
      {"not JSON", 9, "plain words", "xid: [CTX] => grpc: plain words", false},
      {"empty message", 9, "", "xid: [CTX] => grpc: ", false},
      {"JSON but not an object", 9, "[1,2]", "xid: [CTX] => grpc: [1,2]", false},
      {"only xid", 9, R"({"xid":"B2"})", "xid: [B2] => encodedError: empty", false},
      {"legacy without xid", 9, R"({"message":"locked","errors":[{"code":7,"type":"READ_LOCKED"}]})",
       "xid:  message: locked code: 7 type: READ_LOCKED", true},
      {"legacy quota lock", 9, fakecloud::LegacyErrorBody("L", "full", {{3, "QUOTA_FULL_WRITE_LOCKED"}}),
       "xid: L message: full code: 3 type: QUOTA_FULL_WRITE_LOCKED", true},
      {"legacy message only", 9, R"({"message":"hm"})", "xid:  message: hm", false},
      {"detail of another type", 9, fakecloud::EncodedErrorBody(otherType, "", "B3"),
       "xid: [B3] => encodedError: mismatched message type: got \"net.qorsa.openapi.device.v2.CreateResponse\" want "
       "\"net.qorsa.openapi.file.v2.AllocateResponse.AllocateErrorMessage\"",
       false},
      {"bad base64", 9, R"({"encodedError":"!!!"})", "xid: [CTX] => encodedError: illegal base64 data", false},
  };
  for (const auto& c : cases) {
    Error e = FromAlloc(c.body, c.code);
    EXPECT_EQ(e.Message(), c.text) << c.name;
    EXPECT_EQ(IsLockError(e), c.lock) << c.name;
    // Whatever becomes of the body, the status code of the call has to survive.
    EXPECT_EQ(GrpcCode(e), uint32_t(c.code)) << c.name;
  }
}

TEST(FromGrpc, TypedDetailOverridesLegacyParts) {
  // The typed detail says read lock; a legacy part in the same body is not consulted.
  Alloc d = AllocFs(fv2::READ_LOCKED);
  std::string body = fakecloud::EncodedErrorBody(d, "m", "B");
  // Inserts before the last character, the closing brace, so the new member lands inside the
  // object. The leading comma relies on the body already holding at least one member.
  body.insert(body.size() - 1, R"(,"errors":[{"code":1,"type":"WRITE_LOCKED"},{"code":2,"type":"QUOTA_FULL_WRITE_LOCKED"}])");
  Error e = FromAlloc(body);
  EXPECT_TRUE(IsReadLockError(e));
  // Both legacy parts name write locks, so a true result here or on the next check would mean that
  // they were mixed with the typed detail.
  EXPECT_FALSE(IsWriteLockError(e));
  EXPECT_FALSE(IsQuotaWriteLockError(e));
  EXPECT_TRUE(IsLockError(e));
  EXPECT_TRUE(DoNotReportError(e));
}

// Here the status code decides, not the body: 16 is UNAUTHENTICATED, 14 UNAVAILABLE and 4
// DEADLINE_EXCEEDED. An unauthenticated call also counts as network down and as not to be
// reported.
TEST(FromGrpc, TransportCodesAndNonStatusErrors) {
  Error unauth = FromAlloc("{}", 16);
  EXPECT_TRUE(IsGrpcUnauthenticated(unauth));
  EXPECT_TRUE(IsNetworkDown(unauth));
  EXPECT_TRUE(DoNotReportError(unauth));
  Error unavailable = FromAlloc("down", 14);
  EXPECT_FALSE(IsGrpcUnauthenticated(unavailable));
  EXPECT_EQ(unavailable.Message(), "xid: [CTX] down");
  EXPECT_TRUE(IsContextDeadlineExceeded(FromAlloc("", 4)));
  // This status never went through FromGrpc; the predicate has to find it below the label by
  // walking the chain.
  EXPECT_TRUE(IsGrpcUnauthenticated(errors::Wrap(Status(16, "x"), "label")));

  // An error without a gRPC status still gets the identifier and keeps its own text, even with a
  // null detail. Its code is 2, UNKNOWN, while a nil error gives 0.
  Error plain = FromGrpc("P", errors::New("boom"), nullptr);
  EXPECT_EQ(plain.Message(), "xid: [P] => boom");
  EXPECT_EQ(GrpcCode(plain), 2u);
  EXPECT_EQ(GrpcCode(Error()), 0u);
}

// The errno decides, not the error's type: ECONNREFUSED and EPIPE count while ENOENT from the same
// constructor does not. An error of no known type is judged by its text regardless of case, as "No
// Route To HOST" shows.
TEST(IsNetworkDown, Kinds) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  } cases[] = {
      {"nil", Error(), false},
      {"deadline", errors::Wrap(concurrent::DeadlineExceeded(), "call"), true},
      {"refused errno", errors::Wrap(errors::SyscallError("connect", ECONNREFUSED), "dial"), true},
      {"pipe errno", errors::SyscallError("write", EPIPE), true},
      {"not-exist errno", errors::SyscallError("open", ENOENT), false},
      {"dns", Error(std::make_shared<httputil::DnsErrorNode>("h.test", true)), true},
      {"timeout", Error(std::make_shared<httputil::NetErrorNode>("i/o timeout", true, false)), true},
      {"plain net", Error(std::make_shared<httputil::NetErrorNode>("weird", false, false)), false},
      {"text", errors::New("dial: No Route To HOST"), true},
      {"other text", errors::New("permission denied"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNetworkDown(c.err), c.want) << c.name;
}

// A body that parses as JSON gives a DownloadError, anything else a plain error worded by status.
// A 404 with an empty object means a missing file, but a code in the body takes precedence and
// gives the general text. A body without a code shows the HTTP status. A code of the wrong JSON
// type makes the whole body count as unparsable, so it is quoted raw.
TEST(ParseDownloadError, BodiesAndStatuses) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool isDownloadError;
  } cases[] = {
      {404, "{}", "Could not find file on server. x-id: HX", true},
      {404, "nope", "Server could not find file", false},
      {404, R"({"code":500,"message":"bad"})", "Could not download file: bad code: 500 x-id: HX", true},
      {500, R"({"x-id":"BX","message":"m","error_id":"e"})", "Could not download file: m code: 500 x-id: BX", true},
      {400, "b", "Download request invalid, response=b", false},
      {401, "b", "Not authorized, response=b", false},
      {481, "b", "Account is locked, response=b", false},
      {503, "b", "Download failed with statusCode=503, id=HX, response=b", false},
      {500, R"({"code":"x"})", "Download failed with statusCode=500, id=HX, response={\"code\":\"x\"}", false},
  };
  for (const auto& c : cases) {
    httputil::Response r{.StatusCode = c.status, .Body = c.body};
    // The header's identifier is the fallback: the row whose body has its own x-id must print BX,
    // the others that show one print HX.
    r.Header.Set("X-ID", "HX");
    Error e = ParseDownloadError(r);
    EXPECT_EQ(e.Message(), c.text) << c.body;
    EXPECT_EQ(errors::As<DownloadError>(e) != nullptr, c.isDownloadError) << c.body;
  }
  // The phrase sits in the middle of a longer message and the error is wrapped once more, so
  // neither an exact comparison nor a look at the outermost error alone would find it.
  httputil::Response r{.StatusCode = 403, .Body = R"({"message":"x No token present! y"})"};
  EXPECT_TRUE(IsNoTokenPresentError(errors::Wrap(ParseDownloadError(r), "dl")));
  EXPECT_FALSE(IsNoTokenPresentError(Error()));
}

}  // namespace apierror_test
}  // namespace
}  // namespace qorsa::apierror
