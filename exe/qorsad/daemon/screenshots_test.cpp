#include "exe/qorsad/daemon/screenshots.h"

#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"

namespace qorsa::daemon {
namespace {
namespace screenshots_test {

TEST(Screenshots, UploadThenShare) {
  struct Case {
    const char* name;
    bool priorityFails, queuedFails, share, shareFails, clipboardFails;
    const char* wantLog;
    int wantClipboard;
  };
  const Case cases[] = {
      {"priority upload and share", false, false, true, false, false, "File /tmp/shot.png shared. Url copied to clipboard", 1},
      {"fallback upload, no share", true, false, false, false, false, "unable to priority upload screenshot", 0},
      {"both uploads fail", true, true, true, false, false, "unable to upload screenshot", 0},
      {"share fails", false, false, true, true, false, "unable to share file /tmp/shot.png: no share", 0},
      {"clipboard fails", false, false, true, false, true,
       "Shared file [/tmp/shot.png] to https://share.example/s. Unable to copy to clipboard: no clipboard", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> uploads;
    int clipboard = 0;
    ScreenshotDeps d;
    d.Capture = std::make_shared<screencapture::ScreenShowCapture>();
    d.UploadScreenshot = [&](const localpath::LPath&, const remotepath::RPath& r) {
      uploads.push_back("priority " + r.String());
      return c.priorityFails ? errors::New("busy") : Error();
    };
    d.UploadFileToArchive = [&](const localpath::LPath&, const remotepath::RPath& r) {
      uploads.push_back("queued " + r.String());
      return c.queuedFails ? errors::New("offline") : Error();
    };
    d.SharePath = [&](const remotepath::RPath&, bool folder, const std::string&) -> Result<std::string> {
      EXPECT_FALSE(folder);
      if (c.shareFails) return errors::Fail(errors::New("no share"));
      return std::string("https://share.example/s");
    };
    d.CopyToClipboard = [&](const std::string& link) {
      EXPECT_EQ(link, "https://share.example/s");
      ++clipboard;
      return c.clipboardFails ? errors::New("no clipboard") : Error();
    };
    d.Share = [&] { return c.share; };
    Screenshots shots(std::move(d));
    log::CapturedLog logs;
    shots.Detected(localpath::NewFromAbsolute("/tmp/shot.png"));
    EXPECT_TRUE(logs.Has("screenshot detected @ /tmp/shot.png")) << logs.lines();
    EXPECT_TRUE(logs.Has(c.wantLog)) << logs.lines();
    ASSERT_FALSE(uploads.empty());
    EXPECT_NE(uploads[0].find("Screenshots/shot.png"), std::string::npos) << uploads[0];
    EXPECT_EQ(uploads.size(), c.priorityFails ? 2u : 1u);
    EXPECT_EQ(clipboard, c.wantClipboard);
  }
}

TEST(Screenshots, CaptureFollowsAndReportsReachTheFlow) {
  auto capture = std::make_shared<screencapture::ScreenShowCapture>();
  int uploads = 0;
  ScreenshotDeps d;
  d.Capture = capture;
  d.UploadScreenshot = [&](const localpath::LPath&, const remotepath::RPath&) {
    ++uploads;
    return Error();
  };
  d.Share = [] { return false; };
  Screenshots shots(std::move(d));
  shots.Follow(true);
  shots.Follow(true);  // once started, not registered twice
  EXPECT_TRUE(capture->Started());
  capture->Report(localpath::NewFromAbsolute("/tmp/a.png"));
  EXPECT_EQ(uploads, 1);
  shots.Follow(false);
  EXPECT_FALSE(capture->Started());
  capture->Report(localpath::NewFromAbsolute("/tmp/b.png"));
  EXPECT_EQ(uploads, 1);
}

}  // namespace screenshots_test
}  // namespace
}  // namespace qorsa::daemon
