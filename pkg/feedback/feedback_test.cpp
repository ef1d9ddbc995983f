/*
 * Runs SendFeedback against a fake cloud that SetUp starts for each test, then compares what its
 * collector recorded, or the error that came back, with what was sent.
 */
#include "pkg/feedback/feedback.h"

#include <gtest/gtest.h>

#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::feedback {
namespace {

class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_)); }
  void TearDown() override { httputil::SetExtraRootsPem(""); }
  Options Opts() {
    return {.Http = httputil::NewHttpClient(), .Clock = &concurrent::RealClock(), .Base = cloud_->Endpoints().Feedback};
  }
  static Message Record() {
    Message m;
    m.set_username("alice");
    m.set_text("nice");
    m.set_emotion(Positive);
    m.mutable_metadata()->set_locale("de");
    return m;
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
};

TEST_F(FeedbackTest, PostsTheReportAndTheScreenshotAsFormFields) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the send
  // succeeded.
  ASSERT_FALSE(SendFeedback(concurrent::Background(), Opts(), Record(), std::nullopt));
  const std::string jpeg = cloudtest::Content(200 * 1024);
  ASSERT_FALSE(SendFeedback(concurrent::Background(), Opts(), Record(), jpeg));

  auto posts = cloud_->collectors().Feedback();
  ASSERT_EQ(posts.size(), 2u);
  // Without a screenshot the form has one part, not a second one with no content.
  ASSERT_EQ(posts[0].Parts.size(), 1u);
  const auto& message = posts[0].Parts[0];
  EXPECT_EQ(message.Name(), "message");
  EXPECT_EQ(message.Filename(), "message.pb");
  EXPECT_EQ(message.Get("content-type"), "application/protobuf");
  Message back;
  ASSERT_TRUE(back.ParseFromString(message.Content));
  EXPECT_EQ(back.text(), "nice");
  EXPECT_EQ(back.metadata().locale(), "de");

  ASSERT_EQ(posts[1].Parts.size(), 2u);
  EXPECT_EQ(posts[1].Parts[1].Name(), "image");
  EXPECT_EQ(posts[1].Parts[1].Filename(), "screenshot.jpg");
  EXPECT_EQ(posts[1].Parts[1].Get("content-type"), "image/jpeg");
  EXPECT_EQ(posts[1].Parts[1].Content, jpeg);
}

TEST_F(FeedbackTest, ACollectorThatRefusesIsAFailure) {
  for (int status : {400, 503}) {
    // Queued before the send, and for one answer only, so each round of the loop meets its own
    // status.
    cloud_->collectors().AnswerNext("feedback", 1, status);
    Error err = SendFeedback(concurrent::Background(), Opts(), Record(), std::nullopt);
    ASSERT_TRUE(err) << status;
    // For 503 the text contains "answered 503", so the status can be found in the message.
    EXPECT_NE(err.Message().find(std::to_string(status)), std::string::npos) << err.Message();
  }
  // The two refused posts are not among the recorded reports.
  EXPECT_TRUE(cloud_->collectors().Feedback().empty());
}

TEST_F(FeedbackTest, ACancelledSendEnds) {
  std::atomic<bool> stalled = false;
  // The answer is held back for two seconds, and the callback tells the other thread that the
  // request has reached the collector. Cancelling only then tests a send in progress, not one that
  // never started.
  cloud_->collectors().AnswerNext("feedback", 1, 200, std::chrono::seconds(2), [&] { stalled = true; });
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  std::thread t([&stalled, cancel = cancel] {
    EXPECT_TRUE(testsupport::Eventually([&] { return stalled.load(); }));
    cancel();
  });
  Error err = SendFeedback(ctx, Opts(), Record(), std::nullopt);
  // Joined before the assertion, because an early return with a joinable thread would end the
  // process, and because the thread uses the local flag.
  t.join();
  EXPECT_TRUE(errors::Is(err, concurrent::Canceled())) << err.Message();
}

}  // namespace
}  // namespace qorsa::feedback
