/*
 * Drives one store through a full cycle on a fake clock: errors are added, a repeated lock is
 * ignored, and the two slots are cleared in turn. Alloc builds the errors from an encoded status
 * body, in the form the apierror predicates have to recognise. The checks compare held errors, the
 * number of reports and the exact log text.
 */
#include "pkg/network/qftp/errorstore.h"

#include <gtest/gtest.h>

#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/log/capturedlog.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::qftp {
namespace {
namespace errorstore_test {

namespace fv2 = net::qorsa::openapi::file::v2;

Error Alloc(fv2::FileSystemError e) {
  fv2::AllocateResponse::AllocateErrorMessage d;
  d.set_file_system_error(e);
  Error st(std::make_shared<rpcerror::StatusError>(grpc::StatusCode::FAILED_PRECONDITION,
                                                   fakecloud::EncodedErrorBody(d, "", "X")));
  // The extra wrap makes the store's checks look through an outer error to the typed one inside.
  return errors::Wrap(apierror::FromGrpc("X", st, std::make_unique<fv2::AllocateResponse::AllocateErrorMessage>()),
                      "allocate");
}

TEST(ErrorStore, HoldsFirstLockAndFullUntilCleared) {
  concurrent::FakeClock clock;
  std::vector<std::string> reported;
  ErrorStore s([&](const Error& e) { reported.push_back(e.Message()); }, clock);
  log::CapturedLog logged;
  int flags = log::GetFlags();
  log::SetFlags(0);

  Error lock1 = Alloc(fv2::READ_LOCKED), lock2 = Alloc(fv2::WRITE_LOCKED), full = Alloc(fv2::INSUFFICIENT_CAPACITY);
  s.Add(errors::New("unrelated"));
  EXPECT_FALSE(s.GetBlockingError());
  s.Add(lock1);
  clock.Advance(std::chrono::seconds(5));
  s.Add(lock2);  // second lock: neither held nor reported
  s.Add(full);
  s.Add(errors::New("unrelated while blocked"));
  EXPECT_TRUE(s.GetBlockingError().SameAs(lock1));
  EXPECT_EQ(reported.size(), 2u);
  EXPECT_EQ(logged.lines(), "Account is now locked\nAccount is now full\n");

  clock.Advance(std::chrono::seconds(5));
  logged.clear();
  s.ClearLock();
  EXPECT_TRUE(s.GetBlockingError().SameAs(full));
  EXPECT_TRUE(apierror::IsInsufficientCapacity(s.GetBlockingError()));
  s.ClearLock();  // nothing held: silent
  // The lock was recorded at 0 s and the clock now stands at 10 s; the ignored second lock at 5 s
  // did not restart the count.
  EXPECT_EQ(logged.lines(), "Cleared lock after 10s\n");

  logged.clear();
  s.ClearAccountFull();
  s.ClearAccountFull();
  EXPECT_FALSE(s.GetBlockingError());
  // The full error came in at 5 s, so 10 - 5 gives 5s.
  EXPECT_EQ(logged.lines(), "Account no longer full after 5s\nNo account full error :S\n");
  log::SetFlags(flags);
}

}  // namespace errorstore_test
}  // namespace
}  // namespace qorsa::qftp
