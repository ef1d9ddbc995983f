/*
 * Drives the support calls through their public interface with fakes behind them. The feedback
 * tests collect what reaches the sender and compare it with the request, the fake user, the clock
 * and the given system; the proxy test looks at the settings the fake proxy was given. Failures
 * from either side must come back with their message unchanged.
 */
#include "exe/qorsad/daemon/supportcalls.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/portfakes_test.h"

namespace qorsa::daemon {
namespace {

// One call of the feedback sender, copied so that it can be examined after the call has returned.
struct Sent {
  Message record;
  std::optional<std::string> screenshot;
};

struct Alice final : auth::Unavailable {
  std::string Username() override { return "alice"; }
};

// Neither log call is reached by these tests.
struct NoLogs final : LogReports {
  Error UploadLogs() override { return errors::ErrNotImplemented(); }
  Error ExportLogs(const std::string&) override { return errors::ErrNotImplemented(); }
};

// Wires the calls to a sender that appends to sent and then returns answer; by default that is
// success. Clock and vector are used through their pointers and must outlive the result.
// CheckFeature stays empty, and calling an empty std::function throws, so tests built on this
// helper must not ask for a feature.
std::unique_ptr<localapi::SupportApi> Calls(concurrent::Clock* clock, std::vector<Sent>* sent, Error answer = {}) {
  OsInfo os;
  os.set_os("Linux");
  os.set_arch("amd64");
  os.set_version("6.1");
  return NewSupportCalls(std::make_shared<testing::FakeProxy>(), std::make_shared<Alice>(), std::make_shared<NoLogs>(),
                         {.SendFeedback = [sent, answer](const concurrent::Context&, const Message& m,
                                                          const std::optional<std::string>& shot) {
                            // Recorded before answering, so a send that fails is collected too.
                            sent->push_back({m, shot});
                            return answer;
                          },
                          .Clock = *clock,
                          .Version = "0.17.1",
                          .System = os});
}

TEST(SupportCalls, SendFeedbackFillsTheRecordOfTheUserTimeSystemAndVersion) {
  concurrent::FakeClock clock;
  std::vector<Sent> sent;
  auto calls = Calls(&clock, &sent);
  api::SendFeedbackRequest r;
  r.set_text("nice");
  r.set_locale("de");
  r.set_emotion(4);
  ASSERT_TRUE(calls->SendFeedback(concurrent::Background(), r));
  // The same request goes out again with a screenshot, so the two entries differ in that alone.
  r.set_screenshot("JPEG");
  ASSERT_TRUE(calls->SendFeedback(concurrent::Background(), r));

  ASSERT_EQ(sent.size(), 2u);
  const Message& m = sent[0].record;
  EXPECT_EQ(m.username(), "alice");
  EXPECT_EQ(m.text(), "nice");
  EXPECT_EQ(m.emotion(), Angry);
  // The clock is not moved between the send and this check, so reading it again gives the stamped
  // time.
  EXPECT_EQ(m.unixtimems(),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count());
  EXPECT_EQ(m.metadata().os().os(), "Linux");
  EXPECT_EQ(m.metadata().os().version(), "6.1");
  EXPECT_EQ(m.metadata().locale(), "de");
  EXPECT_EQ(m.metadata().version(), "0.17.1");
  // FeedbackRecord leaves the comment count, the id and the image hash alone, so they keep their
  // protobuf defaults.
  EXPECT_EQ(m.commentcount(), 0);
  EXPECT_EQ(m.id(), 0u);
  EXPECT_EQ(m.imagehash(), "");
  EXPECT_FALSE(sent[0].screenshot);
  EXPECT_EQ(sent[1].screenshot, "JPEG");
}

TEST(SupportCalls, AFailedSendIsTheCallsError) {
  concurrent::FakeClock clock;
  std::vector<Sent> sent;
  auto calls = Calls(&clock, &sent, errors::New("feedback: the collector answered 503"));
  auto r = calls->SendFeedback(concurrent::Background(), api::SendFeedbackRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "feedback: the collector answered 503");
}

// The settings under test reach the service client whole, and its failure is the call's.
TEST(SupportCalls, TestProxyPassesTheSettingsAndItsOutcome) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    auto proxy = std::make_shared<testing::FakeProxy>(
        Error(), fails ? errors::New("http.ERROR: proxy server p.test:3128 returned 407") : Error());
    concurrent::FakeClock clock;
    // Only the clock is given, as a reference member must be bound; the proxy test touches none of
    // the function members.
    auto calls = NewSupportCalls(proxy, std::make_shared<Alice>(), std::make_shared<NoLogs>(), {.Clock = clock});
    // The test keeps its own share of the proxy, so this reference stays valid and shows what the
    // call adds.
    const std::vector<settings::ProxySettings>& tried = proxy->tried;
    api::TestProxyRequest r;
    r.mutable_proxy()->set_host("p.test");
    r.mutable_proxy()->set_port(3128);
    r.mutable_proxy()->set_username("bob");
    r.mutable_proxy()->set_password("pw");
    auto out = calls->TestProxy(r);
    EXPECT_EQ(out.has_value(), !fails);
    if (fails) {
      EXPECT_EQ(out.error().Message(), "http.ERROR: proxy server p.test:3128 returned 407");
    }
    ASSERT_EQ(tried.size(), 1u);
    // Comparing the serialized forms covers host, port, user name and password at once.
    EXPECT_EQ(tried[0].SerializeAsString(), r.proxy().SerializeAsString());
  }
}

}  // namespace
}  // namespace qorsa::daemon
