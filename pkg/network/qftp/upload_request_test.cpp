/*
 * Pins the small rules the upload pipeline relies on: which service errors are worth another
 * attempt, when a file read past its declared size fails, and how HTTP and allocation answers turn
 * into outcomes. The cases need no network or disk, since readers work on strings and answers are
 * built by hand. The uploader's loop queues a failed upload again only when its error is an
 * UploadError whose Retry() is true, so a changed text or status mapping here changes what is
 * retried.
 */
#include "pkg/network/qftp/upload_request.h"

#include <gtest/gtest.h>

#include "pkg/network/qftp/errors.h"

namespace qorsa::qftp {
namespace {
namespace upload_request_test {

// The match is on the whole text: one added full stop or space already makes the error final.
TEST(UploadErrorRetry, OnlyTheTwoExactTexts) {
  struct Case {
    std::string message;
    bool retry;
  } cases[] = {
      {std::string(kAllocationTooOld), true},
      {std::string(kUploadInProgress), true},
      {std::string(kUploadInProgress) + ".", false},
      {std::string(kAllocationTooOld) + " ", false},
      {"Allocation object is too old.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadError(c.message).Retry(), c.retry) << c.message;
  // The table takes its retryable texts from the constants themselves, so only these lengths
  // notice an edit to them.
  EXPECT_EQ(kAllocationTooOld.size(), 71u);
  EXPECT_EQ(kUploadInProgress.size(), 37u);
}

TEST(LimitedReaderTest, StopsAFileThatGrew) {
  std::string ten(10, 'a'), eleven(11, 'a');
  {
    io::StringReader src(ten);
    LimitedReader r(src, 10);
    // Larger than the limit of 10, so a single read could take in the eleventh byte.
    char buf[32];
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
    n = r.Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  {
    io::StringReader src(eleven);
    LimitedReader r(src, 10);
    char buf[32];
    auto n = r.Read(buf);
    // The read fails outright instead of returning the first 10 bytes.
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().SameAs(ErrReadPassedFilesize()));
  }
}

TEST(UploadRequestRecord, TokenRetryHookAndChecksum) {
  UploadFileRequest r;
  EXPECT_FALSE(r.Cancelled());
  EXPECT_FALSE(r.Context());
  r.OnRetry();  // no hook: nothing happens
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  r.Ctx = ctx;
  EXPECT_FALSE(r.Cancelled());
  cancel();
  EXPECT_TRUE(r.Cancelled());
  // The hook receives the request itself, so its change is still there when the next allocation is
  // made from the same object.
  r.onRetry = [](AllocateFileRequest& a) { a.ConflictHandler = "CREATE_NEW_FILE"; };
  r.OnRetry();
  EXPECT_EQ(r.ConflictHandler, "CREATE_NEW_FILE");
  r.SetChecksum("d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(r.GetChecksum(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(UploadAnswer, StatusesBecomeOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" for success
    bool uploadError;
    bool retry;
  } cases[] = {
      {200, "", "", false, false},
      {204, "", "", false, false},
      {201, "{}", "", false, false},
      {202, "", "Got status code 202", false, false},
      {400, R"({"message":""})", "", true, false},
      {400, R"({"message":"Allocation object is too old. You must re-allocate before trying again."})",
       "Allocation object is too old. You must re-allocate before trying again.", true, true},
      {400, "<html>bad</html>", "Got status code 400", false, false},
      {400, "[1]", "Got status code 400", false, false},
      {400, R"({"message":5})", "Got status code 400", false, false},
      {409, "whatever", "upload is already in progress or done", true, true},
      {420, "{}", "Got status code 420", false, false},
      {500, R"({"message":"broken","xid":"X1"})", "broken", false, false},
  };
  for (const auto& c : cases) {
    httputil::Response res;
    res.StatusCode = c.status;
    res.Body = c.body;
    Error e = UploadAnswerError(res);
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Must come before the success check: this row has an empty want and no uploadError, which
    // would otherwise read as success.
    if (c.status == 201) {
      // Not one of the service's success codes: a service error without a message.
      EXPECT_TRUE(e);
      continue;
    }
    // An empty want alone is not success: the 400 with an empty message must still give an
    // UploadError.
    if (c.want.empty() && !c.uploadError) {
      EXPECT_FALSE(e) << e.Message();
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Message().starts_with(c.want)) << e.Message();
    const UploadError* ue = errors::As<UploadError>(e);
    EXPECT_EQ(ue != nullptr, c.uploadError);
    if (ue) {
      EXPECT_EQ(ue->Retry(), c.retry);
    }
  }
}

TEST(AllocateAnswer, StatesAndPaths) {
  namespace fv2 = net::qorsa::openapi::file::v2;
  AllocateFileRequest req;
  req.RemotePath = remotepath::RPath(remotepath::Sync, "/a.txt");
  fv2::AllocateResponse res;
  res.set_path("/Sync/a.txt");
  res.set_upload_url("https://up/1");
  res.set_resume_position(7);
  for (auto [state, text] : std::vector<std::pair<int, std::string>>{
           {0, "UNKNOWN_FILE_STATE"}, {1, "ADDED"}, {3, "CORRUPT"}, {5, "COMPLETED"}, {9, "UNKNOWN_FILE_STATE"}}) {
    // The cast lets 9 through, which must read the same as 0. The allocation stage compares the
    // resulting text with "COMPLETED" to skip the upload.
    res.set_state(fv2::FileState(state));
    auto a = FromAllocateResponse(res, req, "xid1");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->GetState(), text);
    EXPECT_EQ(a->GetResumePos(), 7);
    EXPECT_EQ(a->GetUploadURL(), "https://up/1");
    EXPECT_EQ(a->GetXID(), "xid1");
  }
  res.set_path("no module");
  auto bad = FromAllocateResponse(res, req, "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to parse remote path from response")) << bad.error().Message();
  // The response still holds the unparsable "no module", yet this succeeds: for a public share the
  // request's own path is kept.
  req.RemotePath = remotepath::RPath(remotepath::PublicShare, "/share1/a.txt");
  auto kept = FromAllocateResponse(res, req, "x");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->RemotePath, req.RemotePath);
}

}  // namespace upload_request_test
}  // namespace
}  // namespace qorsa::qftp
