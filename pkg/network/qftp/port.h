// What the daemon core needs of the uploader and the download loop, and stand-ins.
#pragma once

#include <cstdint>
#include <memory>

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

}  // namespace qorsa::qftp
