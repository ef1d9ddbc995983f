// The collectors' form reader and routes, with forms written by hand and posted by the HTTP
// library's client, so that neither depends on how the daemon writes them.
#include "tools/fakecloud/collectors.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "tools/fakecloud/fakecloud.h"

namespace qorsa::fakecloud {
namespace {

TEST(ParseForm, ReadsPartsWithAndWithoutADisposition) {
  // The first part carries a form-data disposition, the second only header lines of its own, so
  // both shapes pass through one parse. The CRLF before each delimiter belongs to the delimiter,
  // which is why the first content is expected to end at "b".
  const std::string body =
      "--XB\r\n"
      "Content-Disposition: form-data; name=\"message\"; filename=\"message.pb\"\r\n"
      "Content-Type: application/protobuf\r\n\r\n"
      "a\r\nb\r\n--XB\r\n"
      "md5: 0cc175b9c0f1b6a831c399e269772661\r\nname: a.tree\r\nsize: 1\r\nusername: u\r\n\r\n"
      "a\r\n--XB--\r\n";
  auto parts = ParseForm("multipart/form-data; boundary=XB", body);
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].Name(), "message");
  EXPECT_EQ((*parts)[0].Filename(), "message.pb");
  EXPECT_EQ((*parts)[0].Content, "a\r\nb");  // a line end inside the content is content
  // Name() reads the disposition's parameter and Get("name") the header line called "name". The
  // second part has only the latter, so the two must not be mixed up.
  EXPECT_EQ((*parts)[1].Name(), "");
  EXPECT_EQ((*parts)[1].Get("name"), "a.tree");
  EXPECT_EQ((*parts)[1].Header.size(), 4u);
  EXPECT_EQ((*parts)[1].Content, "a");
}

TEST(ParseForm, RefusesMalformedForms) {
  // Each body departs from the required framing in one respect; "other boundary", for instance,
  // declares C while the delimiters say B.
  struct Case {
    const char* what;
    std::string type, body;
  } cases[] = {
      {"not a form", "application/json", "--B\r\n\r\nx\r\n--B--\r\n"},
      {"no boundary", "multipart/form-data", "--B\r\n\r\nx\r\n--B--\r\n"},
      {"other boundary", "multipart/form-data; boundary=C", "--B\r\n\r\nx\r\n--B--\r\n"},
      {"no closing delimiter", "multipart/form-data; boundary=B", "--B\r\n\r\nx"},
      {"header without colon", "multipart/form-data; boundary=B", "--B\r\nbroken\r\n\r\nx\r\n--B--\r\n"},
      {"header without end", "multipart/form-data; boundary=B", "--B\r\nname: a"},
      {"garbage after boundary", "multipart/form-data; boundary=B", "--B\r\n\r\nx\r\n--Bzz\r\n\r\ny\r\n--B--\r\n"},
  };
  // EXPECT lets the loop go on after a failure, and the label tells which case was wrongly
  // accepted.
  for (const auto& c : cases) EXPECT_FALSE(ParseForm(c.type, c.body)) << c.what;
}

// Gives each test a fake cloud of its own, so the counts of kept and refused posts start at zero
// and can be compared exactly.
class CollectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = FakeCloud::Start();
    ASSERT_TRUE(c) << c.error().Message();
    cloud_ = std::move(*c);
    auto port = std::stoi(cloud_->collectors().Base().substr(cloud_->collectors().Base().rfind(':') + 1));
    rest_ = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    // The fake signs with its own authority, which the client has to be given or verification
    // would fail the handshake.
    rest_->set_ca_cert_path(cloud_->CaFile().c_str());
    rest_->enable_server_certificate_verification(true);
  }
  // Gives the HTTP status, or -1 when no response came back, so a failed connection cannot pass
  // for an expected 200 or 400.
  int Post(const std::string& path, const std::string& type, const std::string& body,
           const httplib::Headers& h = {}) {
    auto r = rest_->Post(path, h, body, type);
    return r ? r->status : -1;
  }

  // Members are destroyed in reverse order, so the client goes before the servers it talks to.
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<httplib::SSLClient> rest_;
};

TEST_F(CollectorsTest, KeepsWellFormedPostsAndRefusesTheOthers) {
  const std::string form = "multipart/form-data; boundary=B";
  const std::string message =
      "--B\r\nContent-Disposition: form-data; name=\"message\"; filename=\"message.pb\"\r\n\r\npb\r\n--B--\r\n";
  // The size matches the two bytes "ab", while "x" is no real MD5 digest; the 200 expected below
  // shows that the route takes the checksum as it comes.
  const std::string tree = "--B\r\nmd5: x\r\nname: t.tree\r\nsize: 2\r\nusername: u\r\n\r\nab\r\n--B--\r\n";
  const std::string treeWithoutSize = "--B\r\nmd5: x\r\nname: t.tree\r\nusername: u\r\n\r\nab\r\n--B--\r\n";
  const httplib::Headers key = {{"APIKEY", "k"}};

  EXPECT_EQ(Post("/feedback/message", form, message), 200);
  EXPECT_EQ(Post("/feedback/message", form, tree), 400);  // no message part
  EXPECT_EQ(Post("/feedback/message", form, "--B\r\n\r\n"), 400);
  EXPECT_EQ(Post("/diagnostics/remotelog/upload/tree", form, tree, key), 200);
  EXPECT_EQ(Post("/diagnostics/remotelog/upload/tree", form, tree), 400);  // no API key
  EXPECT_EQ(Post("/diagnostics/remotelog/upload/tree", form, treeWithoutSize, key), 400);
  EXPECT_EQ(Post("/diagnostics/remotelog/message", "application/json",
                 R"({"remote-log-object": {"Key": "k", "Value": 5}, "username": "u"})"),
            200);
  // The object is valid JSON but lacks the "remote-log-object" wrapper and the username, so
  // parsing alone is not enough to be kept.
  EXPECT_EQ(Post("/diagnostics/remotelog/message", "application/json", R"({"Key": "k"})"), 400);
  EXPECT_EQ(Post("/diagnostics/remotelog/reportmissingfile", "application/json",
                 R"({"Path":"/a","Username":"u","Checksum":"c"})"),
            200);
  EXPECT_EQ(Post("/diagnostics/remotelog/reportmissingfile", "application/json", "{"), 400);
  // One answer is planned and the next post uses it up. That post is well formed, so only the
  // planned status can explain the 503.
  cloud_->collectors().AnswerNext("feedback", 1, 503);
  EXPECT_EQ(Post("/feedback/message", form, message), 503);  // answered so, and not kept

  // The six are two feedback posts, two trees, one message and one missing-file report. The 503
  // counts neither here nor among the kept posts.
  EXPECT_EQ(cloud_->collectors().Refused(), 6);
  // ASSERT stops the test before the index below could reach into an empty list.
  ASSERT_EQ(cloud_->collectors().Feedback().size(), 1u);
  EXPECT_EQ(cloud_->collectors().Feedback()[0].Parts[0].Content, "pb");
  ASSERT_EQ(cloud_->collectors().Trees().size(), 1u);
  EXPECT_EQ(cloud_->collectors().Trees()[0].Parts[0].Get("name"), "t.tree");
  EXPECT_EQ(cloud_->collectors().Messages().size(), 1u);
  EXPECT_EQ(cloud_->collectors().MissingFiles().size(), 1u);
}

}  // namespace
}  // namespace qorsa::fakecloud
