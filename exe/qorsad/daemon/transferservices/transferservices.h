// The daemon's transfer services as the service run builds them before the Daemon: the slot
// throttlers from the user settings, the one upload pipeline, the one download loop and the
// manager of user-started transfers. The few things the manager asks of the rest (the front
// ends' notifications, the public form of a remote path, the hidden-files setting) are handed in
// as they are built before the Daemon.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/concurrent/context.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/concurrent/throttler/throttler.h"
#include "pkg/errors/errors.h"
#include "pkg/io/io.h"
#include "pkg/network/download/download.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/transfer/manager.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/settings/settings.pb.h"
#include "pkg/report/iostats/iostats.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::qftp {
}
namespace qorsa::localfiles {
class LocalFileDB;
}
namespace qorsa::workingtree {
class WorkWatcherImpl;
}

namespace qorsa::transferservices {

// "qorsad is stopping": what a call that reaches a stopped service gets.
const Error& ErrStopped();

// The slot limits of the daemon: three that follow the settings, two visible ones of 30.
struct Throttlers {
  std::shared_ptr<throttler::SimpleThrottlerImpl> Download, Upload, Checksum;
  std::shared_ptr<throttler::Throttler> VisibleDownload, VisibleUpload;
};
Throttlers NewThrottlers(const settings::UserSettings& user);

// The uploader behind the daemon's port. Stop refuses new uploads, waits for the ones under way
// (their callers have been stopped first) and then ends the pipeline's task.
class OwnedUploader final : public qftp::Uploader {
 public:
  explicit OwnedUploader(std::shared_ptr<qftp::Uploader> inner) : inner_(std::move(inner)) {}
  ~OwnedUploader() override { Stop(); }
  Error Upload(qftp::UploadRequest& req, bool highPriority) override;
  // Counts as under way until done has returned.
  void Start(qftp::UploadRequest& req, bool highPriority, qftp::UploadDone done) override;
  Error ForceUpload(qftp::UploadRequest& req) override;
  Error Reupload(const std::string& checksum, const localpath::LPath& path) override;
  void SetUploadRate(int64_t bytesPerSecond) override;
  void SetChecksumRate(int64_t bytesPerSecond) override;
  void SetLogTransfers(bool on) override;
  void SetTrace(bool on) override;
  void ClearLockError() override;
  void ClearAccountFullError() override;
  void Stop();

 private:
  // The pipeline for one call, or none once stopping; leave must follow a successful enter.
  std::shared_ptr<qftp::Uploader> enter();
  void leave();
  std::shared_ptr<qftp::Uploader> current();

  std::mutex mu_;
  std::condition_variable idle_;
  std::shared_ptr<qftp::Uploader> inner_;
  bool stopping_ = false;
  int inFlight_ = 0;
};

// The download loop behind the daemon's port and the download performer. Stop cancels the
// downloads under way, waits for them and then ends the loop's task.
class OwnedDownloadLoop final : public download::ILoop, public qftp::Downloader {
 public:
  explicit OwnedDownloadLoop(std::unique_ptr<download::Loop> inner) : inner_(std::move(inner)) {}
  ~OwnedDownloadLoop() override { Stop(); }
  Error Start(download::DownloadRequest& req, bool highPriority) override;
  void SetDownloadRate(int64_t bytesPerSecond) override;
  void SetLogTransfers(bool on) override { download::SetLogTransfers(on); }
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::unique_ptr<download::Loop> inner_;
  bool stopping_ = false;
  int64_t nextCall_ = 0;
  std::map<int64_t, concurrent::CancelFunc> inFlight_;
};

// The user settings as they stand, read at each use.
using SettingsFeed = loop::Feed<settings::Settings>;

struct Deps {
  runtime::Runtime rt;  // the disk through rt.env
  localpath::LPath Appdata;
  settings::UserSettings User;  // the settings as they stand at start
  // The cloud areas the transfers call.
  std::shared_ptr<qftp::UploadsClient> Uploads;
  std::shared_ptr<qftp::DownloadsClient> Downloads;
  std::shared_ptr<qftp::FilesClient> Files;
  std::shared_ptr<qftp::PhotosClient> Photos;
  std::shared_ptr<localfiles::LocalFileDB> LocalFiles;
  std::shared_ptr<observe::Observer> Observer;
  std::shared_ptr<workingtree::WorkWatcherImpl> Work;
  iostats::IOStats* Stats = nullptr;  // required: where the transfers are counted (the observer's)
  // Required: the sink of the front ends' notifications.
  std::function<void(const api::Notification&)> Notify;
  // Required: how the manager shows a remote path.
  std::shared_ptr<transfer::PublicPaths> Paths;
  // Required: the settings, whose hidden-files setting each upload reads.
  std::shared_ptr<const SettingsFeed> Settings;
};

// Streams one remote file into out through the download loop with high priority, under a
// transfer group of its own: the item is looked up (photos from the photo library), a folder
// is refused with "cannot download folder into stdout". ctx ends the download.
std::shared_ptr<transfer::FilePipe> NewPipe(std::shared_ptr<qftp::FilesClient> files, std::shared_ptr<qftp::PhotosClient> photos,
                 std::shared_ptr<download::ILoop> loop,
                 std::shared_ptr<observe::Observer> observer, concurrent::Clock& clock);

// Everything built here, kept alive by the service run for the daemon's life. The manager goes
// first, then the loop and the pipeline its performers use, then the shared services.
struct TransferServices final : transfer::TransferLoops {
  // The download loop's client, which the loop holds by pointer.
  std::shared_ptr<qftp::DownloadsClient> DownloadsApi;
  std::shared_ptr<localfiles::LocalFileDB> LocalFiles;
  std::shared_ptr<observe::Observer> Observer;
  std::shared_ptr<workingtree::WorkWatcherImpl> Work;
  Throttlers Slots;
  std::shared_ptr<OwnedUploader> Uploader;
  // The downloads' idle watchdog, on the runtime's clock; outlives the download loop.
  std::unique_ptr<timeout::TimeoutLoop> Timeouts;
  std::shared_ptr<OwnedDownloadLoop> Downloads;
  std::shared_ptr<transfer::TransferBatchManager> Manager;
  std::shared_ptr<transfer::FilePipe> Pipe;

  // Ends the loop's and the pipeline's tasks; the manager must have been shut down.
  void StopLoops() override;
};

// Fails when the manager cannot make its folders ("Error creating batch transfer manager" is
// logged).
Result<std::unique_ptr<TransferServices>> Build(Deps deps);

}  // namespace qorsa::transferservices
