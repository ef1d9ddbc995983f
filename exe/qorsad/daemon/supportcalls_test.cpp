#include "exe/qorsad/daemon/supportcalls.h"

#include <gtest/gtest.h>

namespace qorsa::daemon {
namespace {

struct Sent {
  Message record;
  std::optional<std::string> screenshot;
};

std::unique_ptr<localapi::SupportApi> Calls(concurrent::Clock* clock, std::vector<Sent>* sent, Error answer = {}) {
  OsInfo os;
  os.set_os("Linux");
  os.set_arch("amd64");
  os.set_version("6.1");
  return NewSupportCalls({.SendFeedback = [sent, answer](const concurrent::Context&, const Message& m,
                                                          const std::optional<std::string>& shot) {
                            sent->push_back({m, shot});
                            return answer;
                          },
                          .Username = [] { return std::string("alice"); },
                          .Clock = clock,
                          .Version = "0.17.1",
                          .System = [os] { return os; }});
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
  r.set_screenshot("JPEG");
  ASSERT_TRUE(calls->SendFeedback(concurrent::Background(), r));

  ASSERT_EQ(sent.size(), 2u);
  const Message& m = sent[0].record;
  EXPECT_EQ(m.username(), "alice");
  EXPECT_EQ(m.text(), "nice");
  EXPECT_EQ(m.emotion(), Angry);
  EXPECT_EQ(m.unixtimems(),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count());
  EXPECT_EQ(m.metadata().os().os(), "Linux");
  EXPECT_EQ(m.metadata().os().version(), "6.1");
  EXPECT_EQ(m.metadata().locale(), "de");
  EXPECT_EQ(m.metadata().version(), "0.17.1");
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

}  // namespace
}  // namespace qorsa::daemon
