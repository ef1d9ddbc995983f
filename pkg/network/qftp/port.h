// What the daemon core needs of the uploader and the download loop, and stand-ins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/pathitem/pathitem.pb.h"

namespace qorsa::qftp {

class UploadRequest;

// Told once of how a started upload ended.
using UploadDone = std::function<void(const Error&)>;

// The daemon's one upload pipeline (uploader.h builds the real one).
class Uploader {
 public:
  virtual ~Uploader() = default;
  // Blocks until the content is on the service (uploaded or found complete) or the upload failed.
  virtual Error Upload(UploadRequest& req, bool highPriority) = 0;
  // Upload with no task waiting for it: done gets what Upload would return, on the task that
  // ends the upload, and must not block. req must stay alive until then.
  virtual void Start(UploadRequest& req, bool highPriority, UploadDone done) { done(Upload(req, highPriority)); }
  // Takes no visible slot, and its checksum and allocation run at once.
  virtual Error ForceUpload(UploadRequest& req) = 0;
  // Sends a whole file for content the service has lost.
  virtual Error Reupload(const std::string& checksum, const localpath::LPath& path) = 0;
  virtual void SetUploadRate(int64_t bytes_per_second) = 0;
  virtual void SetChecksumRate(int64_t bytes_per_second) = 0;
  virtual void SetLogTransfers(bool on) = 0;
  virtual void SetTrace(bool on) = 0;
  virtual void ClearLockError() = 0;
  virtual void ClearAccountFullError() = 0;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual void SetDownloadRate(int64_t bytes_per_second) = 0;
  virtual void SetLogTransfers(bool on) = 0;
};

class UnavailableUploader : public Uploader {
 public:
  Error Upload(UploadRequest&, bool) override { return errors::New("uploader not available"); }
  Error ForceUpload(UploadRequest&) override { return errors::New("uploader not available"); }
  Error Reupload(const std::string&, const localpath::LPath&) override { return errors::New("uploader not available"); }
  void SetTrace(bool) override {}
  void ClearLockError() override {}
  void ClearAccountFullError() override {}
  void SetUploadRate(int64_t) override {}
  void SetChecksumRate(int64_t) override {}
  void SetLogTransfers(bool) override {}
};

class UnavailableDownloader : public Downloader {
 public:
  void SetDownloadRate(int64_t) override {}
  void SetLogTransfers(bool) override {}
};


// The folder listing of the cloud service client.
class FolderLister {
 public:
  virtual ~FolderLister() = default;
  // The folder with its children; ErrNotFound when it does not exist.
  virtual Result<pathitem::PathItem> SimpleFolderListing(const remotepath::RPath& path) = 0;
};

class UnavailableLister : public FolderLister {
 public:
  Result<pathitem::PathItem> SimpleFolderListing(const remotepath::RPath&) override {
    return errors::Fail(errors::New("cloud service client not available"));
  }
};

// One device of the account, as the device service lists it.
struct Device {
  std::string ID;
  std::string InstallationID;
  std::string DisplayName;
  std::string Type;  // the DeviceType name: "WORKSTATION", "CLI", "APPLE_TV", "UNKNOWN_DEVICE"
  remotepath::RPath Path;  // the device's folder
  int64_t Size = 0;            // only in the full listing
  int64_t LastModifiedMS = 0;  // only in the full listing; 0 when unknown
};

// The set-up data that an auto-installer code stands for.
struct AutoSetupData {
  std::string GroupCode;
  std::string BrandName;
  std::string Channel;
  std::string Username;
  std::string Name;
  std::string Email;
  std::string Token;
  struct Options {
    std::vector<std::string> DefaultBackupFolders;
  } ConfigurableOptions;
  std::string WellKnownConfigUrlOverride;
};

// The record that the websocket token calls post.
struct WebsocketToken {
  std::string Token, Username, Nonce;
  std::string ToJSON() const;
};

// The device and set-up calls of the cloud service client.
class Devices {
 public:
  virtual ~Devices() = default;
  virtual Result<std::vector<Device>> ListDevices() = 0;
  virtual Result<std::vector<Device>> MatchDevice(const std::string& installationID, const std::string& name) = 0;
  virtual Result<AutoSetupData> GetAutoSetupData(const std::string& code) = 0;
};

class UnavailableDevices : public Devices {
 public:
  Result<std::vector<Device>> ListDevices() override { return errors::Fail(errors::ErrNotImplemented()); }
  Result<std::vector<Device>> MatchDevice(const std::string&, const std::string&) override {
    return errors::Fail(errors::ErrNotImplemented());
  }
  Result<AutoSetupData> GetAutoSetupData(const std::string&) override {
    return errors::Fail(errors::ErrNotImplemented());
  }
};

}  // namespace qorsa::qftp
