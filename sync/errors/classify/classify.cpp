/*
 * Turns a failed upload or download into a non-blocking error for one path. Checks run in order
 * and the first match picks the code, with Unknown as the fallback. Some checks look at the
 * unwrapped cause and others at the error as passed in, so the two are not interchangeable.
 */
#include "sync/errors/classify/classify.h"

#include "pkg/errors/coded/coded.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/path/files/files.h"

namespace qorsa::classify {
namespace {

bool IsStorageHardware(const Error& cause) { return files::IsStorageCrcError(cause) || files::IsStorageTimeoutError(cause); }

bool IsDownloadNotEnoughSpace(const Error& cause) {
  // The record is tested before its code is read, so a cause that yields none simply counts as no
  // match.
  auto record = coded::ToQerror(cause);
  return record && record->code() == ::qerror::Error::DownloadNotEnoughSpace;
}

}  // namespace

NonBlockingErrorRef NewUploadError(const Path& path, const Error& err) {
  Error cause = errors::Cause(err);
  if (apierror::IsInsufficientCapacity(err)) {
    return syncerrors::NewNonBlocking(path, ::qerror::NotEnoughQorsaSpace, err.Message());
  }
  if (files::IsPermissionDeniedError(cause)) {
    return syncerrors::NewNonBlocking(path, ::qerror::PermissionDenied, err.Message());
  }
  if (IsStorageHardware(cause)) {
    return syncerrors::NewNonBlocking(path, ::qerror::StorageHardwareError, std::string(syncerrors::kStorageHardwareText));
  }
  // The code equals the fallback's; this branch exists only to replace the error's own message
  // with fixed text.
  if (files::IsInvalidFunctionError(cause)) {
    return syncerrors::NewNonBlocking(path, ::qerror::Unknown, std::string(syncerrors::kInvalidFunctionText));
  }
  return syncerrors::NewNonBlocking(path, ::qerror::Unknown, err.Message());
}

NonBlockingErrorRef NewDownloadError(const Path& path, std::string checksum, const Error& err) {
  Error cause = errors::Cause(err);
  // Moves the checksum out of the parameter, so call this at most once per invocation; each branch
  // below returns immediately with its result.
  auto make = [&](syncerrors::SyncFileErrorCode code, std::string message) {
    return syncerrors::NewNonBlocking(path, code, std::move(message), {}, false, std::move(checksum));
  };
  // Unlike uploads, this uses a replace-specific code and drops the original message.
  if (files::IsPermissionDeniedError(cause)) {
    return make(::qerror::PermissionDeniedReplace, "Could not replace the file with a new version: Access denied.");
  }
  if (IsStorageHardware(cause)) return make(::qerror::StorageHardwareError, std::string(syncerrors::kStorageHardwareText));
  if (files::IsPotentiallyUnwantedSoftwareError(err)) return make(::qerror::PotentiallyUnwantedSoftwareError, err.Message());
  if (IsDownloadNotEnoughSpace(cause)) return make(::qerror::NotEnoughDiskSpace, err.Message());
  if (qftp::ErrorIsNotFound(err)) return make(::qerror::ServerCouldNotFindFile, err.Message());
  return make(::qerror::Unknown, err.Message());
}

}  // namespace qorsa::classify
