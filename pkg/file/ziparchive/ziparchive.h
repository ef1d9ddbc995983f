// Zip archives (PKWARE APPNOTE, without zip64) of entries held in memory: one deflated member
// per entry, no folders, no modification time (the earliest DOS date).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::ziparchive {

struct Entry {
  std::string Name;  // as stored: no leading "/", no "..", at most 65535 bytes
  std::string_view Data;
};

// The whole archive, entries in the given order. Fails on a name that cannot be stored safely,
// on more than 65535 entries and on an archive or entry of 4 GiB or more.
Result<std::string> Build(const std::vector<Entry>& entries);

// Writes the archive to path in one step: it is written to a temporary file beside it with
// mode 0600, synced and renamed over path, so a failure leaves whatever was there and no
// partial archive.
Error Write(fsenv::Env& env, const localpath::LPath& path, const std::vector<Entry>& entries);

}  // namespace qorsa::ziparchive
