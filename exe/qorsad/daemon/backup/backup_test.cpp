/*
 * Checks how a backup behaves before a scheduler is attached: the remote path it builds, the
 * errors it records and the status it derives from them. Each test gets a fresh backup rooted at
 * /r from Make, feeds it errors or flags through its public methods, and reads the result back
 * through GetErrors, IsError, the counter or StatusExists. Folder errors and upload errors are
 * kept apart, so tests on folder errors look at the second half of GetErrors and tests on upload
 * errors at the counter and IsError.
 */
#include "exe/qorsad/daemon/backup/backup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"

namespace qorsa::backup {
namespace {
namespace backup_test {

using qerror::BackupError;

// The clock is static because Backup keeps a reference to it, so it has to outlive each backup
// returned here. The device goes in through UpdateRoot, as NewBackup takes only the path and the
// name.
std::shared_ptr<Backup> Make(std::string device, std::string name) {
  static concurrent::FakeClock clock;
  auto b = Backup::NewBackup(localpath::NewFromAbsolute("/r"), name, clock);
  b->UpdateRoot([&](backupmodel::Root& r) { r.DeviceID = device; });
  return b;
}

// A slash is replaced in the name only: "a/b" becomes "a:b" and a lone "/" becomes ":", while the
// device "d/e" is refused. The length limit is tested on both sides, 255 bytes accepted and 256
// refused.
TEST(BackupRemotePath, BuiltFromCheckedComponentsOnly) {
  struct Case {
    std::string device, name;
    std::string want;  // empty: refused
  } cases[] = {
      {"d1", "Pictures", "/backup/d1/Pictures"},
      {"D", "a/b", "/backup/D/a:b"},
      {"D", "/", "/backup/D/:"},
      {"D", "", ""},
      {"D", ".", ""},
      {"D", "..", ""},
      {"D", std::string("a\0b", 3), ""},
      {"D", "line\nbreak", ""},
      {"D", std::string(256, 'x'), ""},
      {"D", std::string(255, 'x'), "/backup/D/" + std::string(255, 'x')},
      {"", "Pictures", ""},
      {"..", "Pictures", ""},
      {"d/e", "Pictures", ""},
  };
  for (const Case& c : cases) {
    // The debug format escapes the NUL and the newline, and the cut to 20 characters keeps the
    // long names out of the failure output.
    SCOPED_TRACE(fmt::format("{:?} {:?}", c.device, c.name.substr(0, 20)));
    auto p = Make(c.device, c.name)->RemotePath();
    if (c.want.empty()) {
      EXPECT_FALSE(p);
    } else {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->String(), c.want);
    }
  }
}

// The order of the reports matters. With /r/x first, /r/x/y is only logged and one error stays;
// with /r/x/y first, the later parent does not replace it and both stay.
TEST(BackupErrors, PermissionErrorBelowARecordedParentIsNotRecordedAgain) {
  const Error denied = errors::PathError("open", "x", EACCES);
  auto b = Make("D", "n");
  log::CapturedLog logged;
  b->IgnoredScanPath(localpath::NewFromAbsolute("/r/x"), denied);
  b->IgnoredScanPath(localpath::NewFromAbsolute("/r/x/y"), denied);
  EXPECT_EQ(b->GetErrors().second.size(), 1u);
  EXPECT_TRUE(logged.Has("Ignoring error as parent has same /r/x/y"));
  auto other = Make("D", "n");
  other->IgnoredScanPath(localpath::NewFromAbsolute("/r/x/y"), denied);
  other->IgnoredScanPath(localpath::NewFromAbsolute("/r/x"), denied);
  EXPECT_EQ(other->GetErrors().second.size(), 2u);
}

TEST(BackupErrors, UploadErrorsAreCountedOncePerPath) {
  auto b = Make("D", "n");
  backupmodel::File f;
  f.Name = "a";
  f.Size = 10;
  const Error failed = errors::New("boom");
  b->AddUploadError(localpath::NewFromAbsolute("/r/x/a"), f, failed);
  b->AddUploadError(localpath::NewFromAbsolute("/r/x/a"), f, failed);
  EXPECT_EQ(b->Counter().Errors().Files, 1);
  // Clearing the path takes its one counted file off again, so the counter returns to 0 although
  // the error was added twice.
  b->ClearUploadError(localpath::NewFromAbsolute("/r/x/a"));
  EXPECT_EQ(b->Counter().Errors().Files, 0);
  // Below the folder, not the folder itself nor a sibling with the same prefix.
  for (const char* p : {"/r/x/a", "/r/x/y/b", "/r/x", "/r/xa"}) b->AddUploadError(localpath::NewFromAbsolute(p), f, failed);
  // Four errors are recorded at this point; /r/x/a and /r/x/y/b go, which leaves 2.
  b->ClearUploadErrors(localpath::NewFromAbsolute("/r/x"));
  EXPECT_EQ(b->Counter().Errors().Files, 2);
  EXPECT_TRUE(b->IsError(localpath::NewFromAbsolute("/r/x")));
  EXPECT_TRUE(b->IsError(localpath::NewFromAbsolute("/r/xa")));
  EXPECT_FALSE(b->IsError(localpath::NewFromAbsolute("/r/x/y/b")));
}

TEST(BackupStatus, RootDeletedComesAndGoesWithExistence) {
  auto b = Make("D", "n");
  // Collects the codes of the folder errors, so a comparison checks both which errors exist and
  // how many.
  auto codes = [&] {
    std::vector<int> out;
    for (const auto& e : b->GetErrors().second) out.push_back(e.code());
    return out;
  };
  EXPECT_FALSE(b->StatusExists(false).exists());
  EXPECT_EQ(codes(), std::vector<int>{BackupError::RootDeleted});
  EXPECT_TRUE(b->StatusExists(true).exists());
  EXPECT_TRUE(codes().empty());
  b->ReportRootPermissionDenied(errors::New("denied"));
  (void)b->StatusExists(true);
  // StatusExists(true) takes back RootDeleted alone; a permission error survives the folder being
  // found.
  EXPECT_EQ(codes(), std::vector<int>{BackupError::PermissionDenied});
  // While a delete job is pending the error and paused fields stay empty.
  b->UpdateRoot([](backupmodel::Root& r) { r.Paused = true; });
  // The backup now has both a recorded error and the paused flag, so the empty fields below can
  // only come from the pending job.
  b->SetDeleting();
  EXPECT_TRUE(b->IsBusy());
  const status::Backup st = b->StatusExists(true);
  EXPECT_FALSE(st.paused());
  EXPECT_FALSE(st.has_errors());
  EXPECT_EQ(b->Scan().Message(), "Scheduler not initialized");
}

}  // namespace backup_test
}  // namespace
}  // namespace qorsa::backup
