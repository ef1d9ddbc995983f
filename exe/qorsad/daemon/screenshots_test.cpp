/*
 * Drives the screenshot flow with a scripted cloud and a fake platform. The first test calls
 * Detected directly and walks its exits with a table of failures, comparing log, uploads and
 * clipboard. The second goes through the capture hook, to show that Follow connects and
 * disconnects the flow.
 */
#include "exe/qorsad/daemon/screenshots.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/portfakes_test.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::daemon {
namespace {
namespace screenshots_test {

// The uploads and the share as the case asks for them, each noted.
struct Cloud final : ScreenshotCloud {
  // A test sets just the steps it expects. Calling one left empty throws std::bad_function_call,
  // so an unexpected upload or share does not pass unnoticed.
  std::function<Error(const remotepath::RPath&)> priority, queued;
  std::function<Result<std::string>(bool folder)> share;
  Error UploadScreenshot(const localpath::LPath&, const remotepath::RPath& r) override { return priority(r); }
  Error UploadQueued(const localpath::LPath&, const remotepath::RPath& r) override { return queued(r); }
  Result<std::string> SharePath(const remotepath::RPath&, bool folder, const std::string&) override {
    return share(folder);
  }
};

// The default configuration with the sharing switch set to the given value, wrapped as the feed
// that Screenshots reads.
std::shared_ptr<config::SettingsFeed> Sharing(bool share) {
  config::UserConfig cfg = config::DefaultUserConfig();
  cfg.mutable_user()->set_sharecapturedscreenshots(share);
  return std::make_shared<config::SettingsFeed>(std::move(cfg));
}

TEST(Screenshots, UploadThenShare) {
  struct Case {
    const char* name;
    bool priorityFails, queuedFails, share, shareFails, clipboardFails;
    const char* wantLog;
    int wantClipboard;
  };
  // Each row leaves the flow at a different point. With both uploads failing, sharing is on but
  // must not be reached, hence no clipboard text. In the last row the count is still 1, because
  // the fake notes the text even when it returns an error.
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
    auto cloud = std::make_shared<Cloud>();
    // The step functions capture this iteration's uploads and row by reference; the cloud is built
    // anew for each row, so none outlives them.
    cloud->priority = [&](const remotepath::RPath& r) {
      uploads.push_back("priority " + r.String());
      return c.priorityFails ? errors::New("busy") : Error();
    };
    cloud->queued = [&](const remotepath::RPath& r) {
      uploads.push_back("queued " + r.String());
      return c.queuedFails ? errors::New("offline") : Error();
    };
    cloud->share = [&](bool folder) -> Result<std::string> {
      // A screenshot is shared as a file, never as a folder.
      EXPECT_FALSE(folder);
      if (c.shareFails) return errors::Fail(errors::New("no share"));
      return std::string("https://share.example/s");
    };
    auto platform = std::make_shared<testing::FakeScreenPlatform>(c.clipboardFails ? errors::New("no clipboard")
                                                                                   : Error());
    Screenshots shots(platform, cloud, Sharing(c.share));
    // Must exist before Detected runs, as the checks below read the lines logged by that call.
    log::CapturedLog logs;
    shots.Detected(localpath::NewFromAbsolute("/tmp/shot.png"));
    EXPECT_TRUE(logs.Has("screenshot detected @ /tmp/shot.png")) << logs.lines();
    EXPECT_TRUE(logs.Has(c.wantLog)) << logs.lines();
    // Guards the index below: an empty list would make uploads[0] undefined.
    ASSERT_FALSE(uploads.empty());
    EXPECT_NE(uploads[0].find("Screenshots/shot.png"), std::string::npos) << uploads[0];
    // The queued upload runs only after a failed priority upload, so two entries mean the fallback
    // was tried, whether or not it worked.
    EXPECT_EQ(uploads.size(), c.priorityFails ? 2u : 1u);
    EXPECT_EQ(static_cast<int>(platform->copied.size()), c.wantClipboard);
    for (const std::string& link : platform->copied) EXPECT_EQ(link, "https://share.example/s");
  }
}

TEST(Screenshots, CaptureFollowsAndReportsReachTheFlow) {
  auto platform = std::make_shared<testing::FakeScreenPlatform>();
  // Borrowed from the fake platform, which the local shared pointer keeps alive to the end of the
  // test.
  screencapture::ScreenShowCapture* capture = &platform->capture;
  int uploads = 0;
  auto cloud = std::make_shared<Cloud>();
  // The queued upload and the share stay unset: the priority upload succeeds and sharing is off,
  // so neither may be called.
  cloud->priority = [&](const remotepath::RPath&) {
    ++uploads;
    return Error();
  };
  Screenshots shots(platform, cloud, Sharing(false));
  shots.Follow(true);
  shots.Follow(true);  // once started, not registered twice
  EXPECT_TRUE(capture->Started());
  capture->Report(localpath::NewFromAbsolute("/tmp/a.png"));
  EXPECT_EQ(uploads, 1);
  shots.Follow(false);
  EXPECT_FALSE(capture->Started());
  // After the stop no callback is registered, so this report reaches nobody and the count stays at
  // 1.
  capture->Report(localpath::NewFromAbsolute("/tmp/b.png"));
  EXPECT_EQ(uploads, 1);
}

}  // namespace screenshots_test
}  // namespace
}  // namespace qorsa::daemon
