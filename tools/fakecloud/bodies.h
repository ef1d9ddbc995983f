// File bodies of the fake under its data folder, so that what it holds is not held in memory:
// every stored content once, named by its MD5, and one file per upload in progress, in
// <dir>/fakecloud-data. That folder is emptied when the store opens and removed when it closes:
// the tree that refers to it lives in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::fakecloud {

class Bodies {
 public:
  // Makes <dir>/fakecloud-data/bodies and .../uploads, empty; with keep, what they hold stays
  // there, also after the store closes, for a fake that keeps its state across restarts.
  static Result<std::unique_ptr<Bodies>> Open(const std::string& dir, bool keep = false);
  ~Bodies();

  std::string ContentPath(const std::string& md5) const;
  std::string UploadPath(const std::string& id) const;

  // Stores content under md5 (whatever its real checksum: tests corrupt stored bodies so).
  Error Store(const std::string& md5, std::string_view content);
  bool Has(const std::string& md5) const;
  std::optional<std::string> Read(const std::string& md5) const;
  // Moves an upload's file into the store under md5.
  Error Adopt(const std::string& uploadId, const std::string& md5);

  // Bytes of an upload so far; 0 when it has none.
  int64_t UploadSize(const std::string& id) const;
  std::optional<std::string> ReadUpload(const std::string& id) const;
  void DropUpload(const std::string& id);
  // Cuts an upload's file to n bytes (made when missing).
  Error TruncateUpload(const std::string& id, int64_t n);
  // The MD5 of an upload's file.
  Result<std::string> UploadChecksum(const std::string& id) const;

 private:
  Bodies(std::string dir, bool keep) : dir_(std::move(dir)), keep_(keep) {}
  std::string dir_;
  bool keep_ = false;
};

// Writes one upload body piece by piece from a position on, without the state's lock.
class UploadWriter {
 public:
  UploadWriter() = default;
  UploadWriter(const UploadWriter&) = delete;
  UploadWriter& operator=(const UploadWriter&) = delete;
  ~UploadWriter();
  // Opens the upload's file, cut to from bytes, for writing at its end.
  Error Open(const std::string& path, int64_t from);
  Error Write(std::string_view piece);
  Error Close();

 private:
  int fd_ = -1;
};

}  // namespace qorsa::fakecloud
