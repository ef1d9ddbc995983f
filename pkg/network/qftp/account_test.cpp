/*
 * Runs the device, account and upload clients against a fake cloud and checks their answers, their
 * log lines and the calls the cloud recorded. Tests prepare data by changing the fake's account
 * state directly, and make single calls fail through its fault table. Cache tests move a fake
 * clock, so no real time passes. Stream tests run the blocking call on a second thread and wait
 * for the fake to report the stream open before they send events.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/account.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/testauth_test.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::qftp {
namespace {
namespace account_test {

namespace dev = net::qorsa::openapi::device::v2;
using Customer = net::qorsa::openapi::customer::v2::Customer;
using Payment = net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse;

// Gives each test its own cloud, with the account "alice", and clients bound to it. The cloud has
// to start first, since the clients are built from its endpoints.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Account a = cloudtest::Alice();
    a.PaymentInfo.set_product_code("p-500");
    // Stops the setup if the start failed, as the lines below dereference cloud_.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_, a));
    auth_ = std::make_shared<TestAuth>(cloudtest::kToken);
    api_ = NewClients(auth_, cloud_->Endpoints(), concurrent::RealClock(), TestIdentity());
  }
  void TearDown() override { httputil::SetExtraRootsPem(""); }

  // Puts a device into the account without going through CreateDevice, so a test can store a path
  // or type which that call would not produce. The installation id is derived from the id: "d1"
  // gets "inst-d1".
  void AddDevice(const std::string& id, const std::string& path, int type = 1, int64_t size = 0) {
    cloud_->state().Update("alice", [&](fakecloud::Account& a) {
      dev::Device d;
      d.set_id(id);
      d.set_installation_id("inst-" + id);
      d.set_display_name("name-" + id);
      d.set_type(dev::DeviceType(type));
      d.set_path(path);
      d.set_device_size(size);
      a.Devices.push_back(d);
    });
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<TestAuth> auth_;
  Clients api_;
};

// UNKNOWN_DEVICE is a real enum name whose number is 0, so its row gives the same result as the
// unmatched texts for a different reason.
TEST(DeviceTypes, TextsMapExactly) {
  struct Case {
    const char* text;
    int number;
  } cases[] = {{"WORKSTATION", 1}, {"LAPTOP", 2}, {"QORSA", 6}, {"CLI", 12}, {"cli", 0},
               {"APPLE_TV", 0},    {"", 0},       {"UNKNOWN_DEVICE", 0}, {"WINDOWS_TABLET", 11}};
  for (const auto& c : cases) EXPECT_EQ(DeviceTypeNumber(c.text), c.number) << c.text;
}

// Codes are compared whole and by case: "en" is found, while "EN" and "en-US" are not. The empty
// code succeeds with 0, whose language has no code, as the check on getLanguageCode(0) confirms.
TEST(Languages, CodesToNumbers) {
  struct Case {
    const char* code;
    int number;  // -1: not identified
  } cases[] = {{"nb", 2}, {"no", 2}, {"sv", 3}, {"de", 7}, {"pl", 12}, {"", 0}, {"EN", -1}, {"en-US", -1}, {"en", 1}};
  for (const auto& c : cases) {
    auto r = LanguageCodeToLanguage(c.code);
    if (c.number == -1) {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error().Message(), "Could not identify language");
    } else {
      ASSERT_TRUE(r) << c.code;
      EXPECT_EQ(*r, c.number) << c.code;
    }
  }
  EXPECT_EQ(getLanguageCode(0), std::nullopt);
  EXPECT_EQ(getLanguageCode(6), "fr");
}

// Takes one device through its life, checking the fake's stored state after the create and the
// delete, and the client's own view after the rename.
TEST_F(AccountTest, CreateRenameMatchAndDeleteADevice) {
  log::CapturedLog logs;
  auto id = api_.devices->CreateDevice("inst-1", "Box", "CLI");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(logs.Has("CreateDevice took"));
  auto stored = cloud_->state().Get("alice")->Devices;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].type(), dev::CLI);

  ASSERT_FALSE(api_.devices->ModifyDevice(*id, "inst-1", "Renamed", "cli"));
  auto got = api_.devices->GetDevice(*id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->DisplayName, "Renamed");
  EXPECT_EQ(got->Type, "UNKNOWN_DEVICE");  // lower-case text sends 0
  // The client sent no path when it created the device; the service chose one in the backup area.
  EXPECT_EQ(got->Path.Module(), remotepath::Backup);

  // An empty name leaves the installation id as the criterion that finds the device.
  auto byInstallation = api_.devices->MatchDevice("inst-1", "");
  ASSERT_TRUE(byInstallation);
  ASSERT_EQ(byInstallation->size(), 1u);
  EXPECT_EQ(byInstallation->at(0).ID, *id);
  // Finding nothing is a success with an empty list.
  auto none = api_.devices->MatchDevice("other", "nothing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_FALSE(api_.devices->DeleteDevice(*id));
  EXPECT_TRUE(cloud_->state().Get("alice")->Devices.empty());
  EXPECT_TRUE(logs.Has("DeleteDevice took"));
}

TEST_F(AccountTest, DeviceErrors) {
  ASSERT_TRUE(api_.devices->CreateDevice("inst-1", "Box", "WORKSTATION"));
  // A second device of the same name: a decoded service error with the call's xid.
  auto dup = api_.devices->CreateDevice("inst-2", "Box", "WORKSTATION");
  ASSERT_FALSE(dup);
  auto* se = errors::As<apierror::ApiError>(dup.error());
  ASSERT_NE(se, nullptr) << dup.error().Message();
  // Code 6 is gRPC's ALREADY_EXISTS, kept when the status is decoded into an ApiError.
  EXPECT_EQ(se->code(), 6u);
  EXPECT_EQ(se->xid().size(), 16u);

  Error del = api_.devices->DeleteDevice("no-such-device");
  ASSERT_TRUE(del);
  EXPECT_NE(errors::As<apierror::ApiError>(del), nullptr);
  // GrpcCode reads 5, NOT_FOUND, from the decoded error here and from the plain status error of
  // ModifyDevice below, so callers can test the code without knowing which form they hold.
  EXPECT_EQ(apierror::GrpcCode(del), 5u);

  Error mod = api_.devices->ModifyDevice("no-such-device", "i", "n", "CLI");
  EXPECT_EQ(apierror::GrpcCode(mod), 5u);
  EXPECT_EQ(errors::As<apierror::ApiError>(mod), nullptr);  // passed through as it came
  EXPECT_TRUE(ErrorIsNotFound(api_.devices->GetDevice("no-such-device").error()));

  // The clients share this auth object, so the next call already carries the new token and no
  // clients have to be rebuilt.
  auth_->Set("wrong");
  EXPECT_TRUE(apierror::IsGrpcUnauthenticated(api_.devices->CreateDevice("inst-3", "Other", "CLI").error()));
}

TEST_F(AccountTest, ListingSkipsBadPathsAndAddsModificationTimes) {
  AddDevice("d1", "/Backup/d1", 1, 100);
  AddDevice("d2", "/nowhere/x", 2, 200);  // no module: left out
  // Type 13 is APPLE_TV: a listing shows it by name, although DeviceTypeNumber refuses to send it.
  AddDevice("d3", "/Backup/d3", 13, 300);
  AddDevice("d4", "/Backup/D4", 1, 400);
  log::CapturedLog logs;

  // The built-in listing asks the service for the backup area's root.
  auto listed = api_.devices->ListDevices();
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_FALSE(logs.Has("WARNING: could not get device extra info")) << logs.lines();

  // When the root listing fails the devices come back without times.
  api_.devices->SetBackupRootLister([] {
    return Result<std::vector<std::pair<remotepath::RPath, int64_t>>>(errors::Fail(errors::New("listing down")));
  });
  auto plain = api_.devices->ListDevices();
  ASSERT_TRUE(plain) << plain.error().Message();
  // Four devices less d2 leaves three, so index 1 below is d3 and index 2 is d4.
  ASSERT_EQ(plain->size(), 3u);
  EXPECT_TRUE(logs.Has("Invalid remotePath for device /nowhere/x"));
  EXPECT_TRUE(logs.Has("WARNING: could not get device extra info"));
  for (const auto& d : *plain) EXPECT_EQ(d.LastModifiedMS, 0) << d.ID;
  EXPECT_EQ(plain->at(0).Size, 100);
  EXPECT_EQ(plain->at(1).Type, "APPLE_TV");

  api_.devices->SetBackupRootLister([] {
    return Result<std::vector<std::pair<remotepath::RPath, int64_t>>>(std::vector<std::pair<remotepath::RPath, int64_t>>{
        {remotepath::RPath(remotepath::Backup, "/d1"), 11},
        {remotepath::RPath(remotepath::Backup, "/d1"), 12},  // the last match wins
        {remotepath::RPath(remotepath::Backup, "/d4"), 44},  // differs in case from /D4
    });
  });
  auto timed = api_.devices->ListDevices();
  ASSERT_TRUE(timed);
  ASSERT_EQ(timed->size(), 3u);
  EXPECT_EQ(timed->at(0).LastModifiedMS, 12);
  // d3 has no entry in the listing, and d4 has one only under a path of another case, so both keep
  // 0.
  EXPECT_EQ(timed->at(1).LastModifiedMS, 0);
  EXPECT_EQ(timed->at(2).LastModifiedMS, 0);

  // Matching and fetching fail as a whole on a bad path.
  cloud_->state().Update("alice", [](fakecloud::Account& a) { a.Devices[1].set_installation_id("inst-d1"); });
  // d2 now shares "inst-d1" with d1, so the match meets a good path and a bad one, and the good
  // one does not save the answer.
  EXPECT_FALSE(api_.devices->MatchDevice("inst-d1", ""));
  EXPECT_FALSE(api_.devices->GetDevice("d2"));
}

TEST_F(AccountTest, PaymentInfoRemembersItsLanguage) {
  auto p = api_.account->GetPaymentInfo("de");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->product_code(), "p-500");
  ASSERT_TRUE(api_.account->GetPaymentInfo(""));  // no code: the unknown language
  ASSERT_TRUE(api_.account->GetPaymentInfo("EN"));  // matches no code: English
  ASSERT_TRUE(api_.account->GetPaymentInfo("nb"));
  // The numbers the service received, in call order: "de" is 7, the empty code 0, "EN" falls back
  // to 1, and "nb" is read as "no", which is 2.
  EXPECT_EQ(cloud_->state().Get("alice")->PaymentLanguages, (std::vector<int>{7, 0, 1, 2}));
}

TEST_F(AccountTest, FeatureTogglesCompareExactly) {
  auto none = api_.account->CheckFeatureToggle("a.b");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  cloud_->state().Update("alice", [](fakecloud::Account& a) { a.FeatureToggles = {"first", "desktop.ipv6-http"}; });
  EXPECT_TRUE(*api_.account->CheckFeatureToggle("desktop.ipv6-http"));
  EXPECT_FALSE(*api_.account->CheckFeatureToggle("Desktop.IPv6-http"));
  // Code 14 is UNAVAILABLE. The toggle "first" is on, so the failed call must surface as an error
  // and not as an answer of off.
  cloud_->faults().Set("/net.qorsa.openapi.feature.v2.FeatureService/GetFeatureToggles",
                       fakecloud::Fault{.FailNext = 1, .Status = 14, .Body = "down"});
  EXPECT_EQ(apierror::GrpcCode(api_.account->CheckFeatureToggle("first").error()), 14u);
}

TEST_F(AccountTest, TheIpv6ToggleIsKeptAnHourAndAFailureIsAskedAgain) {
  const std::string kToggles = "/net.qorsa.openapi.feature.v2.FeatureService/GetFeatureToggles";
  concurrent::FakeClock clock;
  auto api = NewClients(auth_, cloud_->Endpoints(), clock, TestIdentity());
  // Counts the gRPC calls the cloud has logged, failed ones included; an unchanged count shows
  // that an answer came from the cache.
  auto asked = [&] { return cloud_->log().Of("grpc").size(); };
  cloud_->faults().Set(kToggles, fakecloud::Fault{.FailNext = 1, .Status = 14});
  EXPECT_FALSE(api.connection->familyChecker().CanUseIpv6());
  cloud_->state().Update("alice", [](fakecloud::Account& a) { a.FeatureToggles = {"desktop.ipv6-http"}; });
  EXPECT_TRUE(api.connection->familyChecker().CanUseIpv6());  // the failure was not kept
  EXPECT_EQ(asked(), 2u);
  cloud_->state().Update("alice", [](fakecloud::Account& a) { a.FeatureToggles.clear(); });
  // The toggle is off in the cloud by now, so a true answer at 59 minutes can only be the
  // remembered one.
  clock.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(api.connection->familyChecker().CanUseIpv6());
  EXPECT_EQ(asked(), 2u);
  // 59 + 1 minutes is exactly the hour. An answer holds only while the clock is before its end, so
  // this call asks again.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(api.connection->familyChecker().CanUseIpv6());
  EXPECT_EQ(asked(), 3u);

  // A checker bound to no client answers false without asking.
  FeatureToggleChecker unbound(clock);
  EXPECT_FALSE(unbound.CanUseIpv6());
  EXPECT_EQ(asked(), 3u);
}

// Tests the cache alone with a lifetime of 30 minutes: at 29 the old answer stands, at 30 it has
// expired and the service is asked a second time.
TEST_F(AccountTest, ToggleCacheKeepsAnAnswerForItsLifetime) {
  cloud_->state().Update("alice", [](fakecloud::Account& a) { a.FeatureToggles = {"t"}; });
  concurrent::FakeClock clock;
  ToggleCache cache([this](const std::string& id) { return api_.account->CheckFeatureToggle(id); }, std::chrono::minutes(30),
                    clock);
  auto asked = [&] { return cloud_->log().Of("grpc").size(); };
  EXPECT_TRUE(cache.Enabled("t"));
  EXPECT_EQ(asked(), 1u);
  cloud_->state().Update("alice", [](fakecloud::Account& a) { a.FeatureToggles.clear(); });
  clock.Advance(std::chrono::minutes(29));
  EXPECT_TRUE(cache.Enabled("t"));  // still the cached answer
  EXPECT_EQ(asked(), 1u);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(cache.Enabled("t"));
  EXPECT_EQ(asked(), 2u);
  // A failure counts as off and is not kept.
  clock.Advance(std::chrono::hours(1));
  cloud_->faults().Set("/net.qorsa.openapi.feature.v2.FeatureService/GetFeatureToggles",
                       fakecloud::Fault{.FailNext = 1, .Status = 14});
  cloud_->state().Update("alice", [](fakecloud::Account& a) { a.FeatureToggles = {"t"}; });
  EXPECT_FALSE(cache.Enabled("t"));
  // The clock has not moved since the failure, so a remembered "off" would still be returned here.
  // The failed call and this one bring the count from 2 to 4.
  EXPECT_TRUE(cache.Enabled("t"));
  EXPECT_EQ(asked(), 4u);
}

TEST_F(AccountTest, CustomerStreamFetchesAfterEachReference) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  // Makes German, 7, the remembered language, which the stream must use for its own payment
  // request.
  ASSERT_TRUE(api_.account->GetPaymentInfo("de"));
  // The call blocks until the stream ends, so it needs a thread of its own. The context is copied
  // into the lambda, while mu and seen are shared by reference and therefore declared before the
  // future.
  auto done = std::async(std::launch::async, [&, c = ctx] {
    return api_.account->StreamCustomerChanges(c, [&](const Customer& cu, const Payment& p) {
      std::lock_guard lock(mu);
      seen.push_back(cu.username() + "/" + p.product_code());
    });
  });
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 1));
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  // The ping goes first: once the change has been handled, the ping has been read too, and a count
  // of one shows that it caused no callback.
  cloud_->customerStreams().Ping("alice");
  cloud_->customerStreams().Change("alice");
  (void)testsupport::Eventually([&] { return count() >= 1; }, std::chrono::seconds(5));
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(seen[0], "alice/p-500");
  // One customer and one payment request per change, the payment in the remembered language.
  EXPECT_EQ(cloud_->state().Get("alice")->PaymentLanguages, (std::vector<int>{7, 7}));
  // Counts by method name, because the log also holds the payment calls and the subscription.
  size_t customerCalls = 0;
  for (const auto& c : cloud_->log().Of("grpc")) customerCalls += c.Method.ends_with("/GetCustomer");
  EXPECT_EQ(customerCalls, 1u);

  // A failing fetch is logged and the event skipped; the stream goes on.
  {
    log::CapturedLog logs;
    cloud_->faults().Set("/net.qorsa.openapi.customer.v2.CustomerService/GetCustomer",
                         fakecloud::Fault{.FailNext = 1, .Status = 14});
    cloud_->customerStreams().Change("alice");
    // Waiting for the log line before ending the stream makes sure the failed event was really
    // handled, so the unchanged count at the end proves it was skipped.
    EXPECT_TRUE(testsupport::Eventually([&] { return logs.Has("Error getting customer info after event"); },
                                        std::chrono::seconds(5)));
  }
  cloud_->customerStreams().End("alice");
  EXPECT_FALSE(done.get());  // an orderly end is no error
  EXPECT_EQ(count(), 1u);
}

TEST_F(AccountTest, CustomerStreamEndsWithItsErrorOrTheContext) {
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  // The null callback is never called, as these streams end without a change event.
  auto failed = std::async(std::launch::async, [&, c = ctx] { return api_.account->StreamCustomerChanges(c, nullptr); });
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 1));
  cloud_->customerStreams().End("alice", 16, "token expired");
  // The server ended the stream with 16, UNAUTHENTICATED, and that status comes back while the
  // context is still live, so the second stream can use the same one.
  EXPECT_TRUE(apierror::IsGrpcUnauthenticated(failed.get()));

  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return api_.account->StreamCustomerChanges(c, nullptr); });
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 1));
  cancel();
  EXPECT_TRUE(errors::Is(cancelled.get(), concurrent::Canceled()));
  // Waiting for no open streams shows that the cancel reached the server and did not merely free
  // the caller.
  EXPECT_TRUE(cloud_->customerStreams().WaitOpen("alice", 0));
}

TEST_F(AccountTest, AllocateDebugGivesTheUploadAddressOrTheServiceError) {
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  // The first segment is the share's id, by which the access token is found; the unknown share
  // below fails for want of one.
  const remotepath::RPath path(remotepath::PublicShare,
                               "/" + cloud_->netdiag().ShareId() + "/NetworkDiagnostics/a/al/alice/1/t");
  auto ok = api_.uploads->AllocateDebug(ctx, path, "0123456789abcdef0123456789abcdef", 5);
  ASSERT_TRUE(ok) << ok.error().Message();
  // Announced into the share under the share's token, so the share's endpoint takes the body.
  EXPECT_TRUE(ok->starts_with("https://localhost:" + std::to_string(cloud_->netdiag().Port()) + "/diagnostics/")) << *ok;
  auto calls = cloud_->log().Of("grpc");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().Method, "/net.qorsa.openapi.file.v2.FileService/Allocate");
  EXPECT_GT(calls.back().BodySize, 0u);

  auto unknown = api_.uploads->AllocateDebug(ctx, remotepath::RPath(remotepath::PublicShare, "/nosuchshare/x/t"),
                                     "0123456789abcdef0123456789abcdef", 5);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("no access token granted for public share"), std::string::npos)
      << unknown.error().Message();

  cloud_->faults().Set("/net.qorsa.openapi.file.v2.FileService/Allocate",
                       fakecloud::Fault{.FailNext = 1, .Status = 9, .Body = "refused"});
  auto failed = api_.uploads->AllocateDebug(ctx, path, "0123456789abcdef0123456789abcdef", 5);
  // Cancelled only after the call has returned, so the error checked is the service's 9,
  // FAILED_PRECONDITION, and not the context's.
  cancel();
  ASSERT_FALSE(failed);
  EXPECT_EQ(apierror::GrpcCode(failed.error()), 9u);
}

}  // namespace account_test
}  // namespace
}  // namespace qorsa::qftp
