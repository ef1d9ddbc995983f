// The built qorsad against the fake cloud: a user's feedback, with and without a screenshot,
// arriving at the fake's collector as a multipart form.
#include <gtest/gtest.h>

#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "tools/e2e/rpc.h"
#include "tools/fakecloud/collectors.h"

namespace qorsa {
namespace {
namespace feedback_e2e_test {

TEST(FeedbackE2eTest, FeedbackWithAndWithoutAScreenshotReachesTheCollector) {
  auto w = e2e::World::Start();
  ASSERT_TRUE(w) << w.error().Message();
  e2e::World& world = **w;
  ASSERT_FALSE(world.StartDaemon());
  Error err = world.Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message() << world.DaemonLog();
  auto stub = api::Qorsa::NewStub(world.Channel());
  // Each call takes a new context, because a gRPC client context serves one call only. An empty
  // screenshot stands for feedback without a picture.
  auto send = [&](const std::string& text, const std::string& screenshot) {
    auto ctx = world.Context();
    api::SendFeedbackRequest req;
    req.set_text(text);
    req.set_screenshot(screenshot);
    req.set_locale("en");
    api::SendFeedbackResponse resp;
    return stub->SendFeedback(ctx.get(), req, &resp);
  };
  // The byte 0xff never occurs in UTF-8, so this content arrives whole only if it is carried as
  // raw bytes, not as text.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "not much of a picture";
  grpc::Status plain = send("the plain one", "");
  ASSERT_TRUE(plain.ok()) << plain.error_message() << world.DaemonLog();
  grpc::Status pictured = send("the one with a picture", jpeg);
  ASSERT_TRUE(pictured.ok()) << pictured.error_message() << world.DaemonLog();

  // Nothing waits here: a send must not return OK before its post has reached the collector. The
  // checks below also rely on the posts being in the order of sending.
  auto posts = world.Cloud().collectors().Feedback();
  ASSERT_EQ(posts.size(), 2u) << world.DaemonLog();
  for (size_t i = 0; i < posts.size(); ++i) {
    const auto& parts = posts[i].Parts;
    // Post 0 has the message alone, post 1 the message and the image. A wrong count ends the test
    // here, before parts[0] or Parts[1] is read out of range.
    ASSERT_EQ(parts.size(), i == 0 ? 1u : 2u) << posts[i].Body;
    EXPECT_EQ(parts[0].Name(), "message");
    EXPECT_EQ(parts[0].Filename(), "message.pb");
    EXPECT_EQ(parts[0].Get("content-type"), "application/protobuf");
    // The part is a serialized protobuf, in which a string field's text stands unchanged between
    // other bytes, hence a search and not a comparison.
    EXPECT_NE(parts[0].Content.find(i == 0 ? "the plain one" : "the one with a picture"), std::string::npos);
  }
  const fakecloud::FormPart& image = posts[1].Parts[1];
  EXPECT_EQ(image.Name(), "image");
  EXPECT_EQ(image.Filename(), "screenshot.jpg");
  EXPECT_EQ(image.Get("content-type"), "image/jpeg");
  EXPECT_EQ(image.Content, jpeg);
}

}  // namespace feedback_e2e_test
}  // namespace
}  // namespace qorsa
