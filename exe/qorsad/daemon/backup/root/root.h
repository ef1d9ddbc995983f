// A backed-up folder paired with the remote folder that mirrors it, for the duration of a scan.
#pragma once

#include <memory>
#include <string>

#include "exe/qorsad/daemon/model/model.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/upload_request.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::root {

using localpath::LPath;
using remotepath::RPath;

inline constexpr std::string_view kConflictHandler = "CREATE_NEW_REVISION";

struct Root {
  LPath Local;
  RPath Remote;

  // The remote path of a local path inside Local; an error for one outside it.
  Result<RPath> RemotePath(const LPath& path) const;
  std::string Key() const { return Local.String(); }
  // The request for file, found at path; the checksum is left for the upload to compute.
  Result<std::unique_ptr<qftp::UploadFileRequest>> CreateUploadRequest(const backupmodel::File& file,
                                                                      const LPath& path) const;
};

}  // namespace qorsa::root
