/*
 * Feeds tables of causes to NewUploadError and NewDownloadError and compares the code and text of
 * each result with the expected ones. The upload loop also checks the path in the record, the
 * download loop the checksum. Several causes sit beneath a Wrap label, so the classification has
 * to look through the chain and not just at the outermost error.
 */
#include "sync/errors/classify/classify.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "pkg/file/fsutil/fsutil.h"
#include "pkg/network/qftp/port.h"

namespace qorsa::classify {
namespace {

const Path kPath = relativepath::FromText("/docs/a.txt");

TEST(Classify, UploadCodes) {
  struct Case {
    const char* name;
    Error err;
    syncerrors::SyncFileErrorCode code;
    std::string message;  // empty: the error's text
  } cases[] = {
      {"permission", errors::Wrap(errors::PathError("open", "/x", EACCES), "upload"), ::qerror::PermissionDenied, ""},
      {"i/o error", errors::PathError("read", "/x", EIO), ::qerror::StorageHardwareError,
       std::string(syncerrors::kStorageHardwareText)},
      {"crc", errors::New("Data error (cyclic redundancy check)."), ::qerror::StorageHardwareError,
       std::string(syncerrors::kStorageHardwareText)},
      {"invalid function", errors::PathError("read", "/x", ENOTTY), ::qerror::Unknown,
       std::string(syncerrors::kInvalidFunctionText)},
      {"other", errors::Wrap(errors::New("connection reset"), "upload"), ::qerror::Unknown, ""},
  };
  for (const Case& c : cases) {
    auto e = NewUploadError(kPath, c.err);
    EXPECT_EQ(e->Proto().code(), c.code) << c.name;
    // A row without a message compares with the whole text of the cause, labels included, which
    // proves that the text passes through unchanged.
    EXPECT_EQ(e->Error(), c.message.empty() ? c.err.Message() : c.message) << c.name;
    EXPECT_EQ(e->Proto().path(), "/docs/a.txt");
  }
}

// A permission failure differs from the upload table: it gives PermissionDeniedReplace and a fixed
// text, not PermissionDenied and the cause's own text.
TEST(Classify, DownloadCodes) {
  // As long as an MD5 in hex; it must come back untouched whatever code was chosen.
  const std::string sum(32, 'f');
  struct Case {
    const char* name;
    Error err;
    syncerrors::SyncFileErrorCode code;
    std::string message;
  } cases[] = {
      {"permission", errors::PathError("rename", "/x", EPERM), ::qerror::PermissionDeniedReplace,
       "Could not replace the file with a new version: Access denied."},
      {"i/o error", errors::PathError("write", "/x", EIO), ::qerror::StorageHardwareError,
       std::string(syncerrors::kStorageHardwareText)},
      {"no room", errors::Wrap(fsutil::NewNotEnoughSpaceError(1, 10, 5), "sync.downloadfile"), ::qerror::NotEnoughDiskSpace, ""},
      {"not found", errors::Wrap(qftp::ErrNotFound(), "sync.downloadfile"), ::qerror::ServerCouldNotFindFile, ""},
      {"other", errors::New("timeout"), ::qerror::Unknown, ""},
  };
  for (const Case& c : cases) {
    auto e = NewDownloadError(kPath, sum, c.err);
    EXPECT_EQ(e->Proto().code(), c.code) << c.name;
    EXPECT_EQ(e->Error(), c.message.empty() ? c.err.Message() : c.message) << c.name;
    EXPECT_EQ(e->Checksum(), sum);
  }
}

}  // namespace
}  // namespace qorsa::classify
