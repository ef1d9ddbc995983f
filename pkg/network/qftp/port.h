// What the daemon core needs of the uploader and the download loop, and stand-ins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/errors/errors.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/pathitem/pathitem.pb.h"

namespace qorsa::qftp {

class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual void SetUploadRate(int64_t bytes_per_second) = 0;
  virtual void SetChecksumRate(int64_t bytes_per_second) = 0;
  virtual void SetLogTransfers(bool on) = 0;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual void SetDownloadRate(int64_t bytes_per_second) = 0;
  virtual void SetLogTransfers(bool on) = 0;
};

class UnavailableUploader final : public Uploader {
 public:
  void SetUploadRate(int64_t) override {}
  void SetChecksumRate(int64_t) override {}
  void SetLogTransfers(bool) override {}
};

class UnavailableDownloader final : public Downloader {
 public:
  void SetDownloadRate(int64_t) override {}
  void SetLogTransfers(bool) override {}
};

// The cloud service's answer for a path that does not exist.
inline Error ErrNotFound() {
  static const Error e = errors::NewSentinel("not found");
  return e;
}
inline bool ErrorIsNotFound(const Error& err) { return errors::Is(err, ErrNotFound()); }

// The folder listing of the cloud service client.
class FolderLister {
 public:
  virtual ~FolderLister() = default;
  // The folder with its children; ErrNotFound when it does not exist.
  virtual Result<pathitem::PathItem> SimpleFolderListing(const remotepath::RPath& path) = 0;
};

class UnavailableLister final : public FolderLister {
 public:
  Result<pathitem::PathItem> SimpleFolderListing(const remotepath::RPath&) override {
    return errors::Fail(errors::New("cloud service client not available"));
  }
};

}  // namespace qorsa::qftp
