// The download path: one request (a remote file, its MD5 and size, and a local file or a
// caller's stream) becomes a verified local copy.
//
// One Loop serves the whole daemon. A request first waits for a visible slot, then for a
// download slot; its worker tries to make the file without the network (empty content, or a
// copy of an identical local file), else locates the content, opens a partial file beside the
// destination, GETs the body (ranged when a partial file of at least 1 MiB may be resumed),
// copies it through the writer chain (progress, abort, rate cap, MD5) under the idle watchdog,
// checks the byte count and the MD5, syncs the partial file and renames it over the
// destination. A failed download never truncates or removes the destination.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "iocap/iocap.h"
#include "net/qorsa/openapi/ref.pb.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"
#include "pkg/concurrent/throttler/throttler.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/io/io.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/network/timeout/timeout.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/report/crash/crash.h"
#include "pkg/report/iostats/iostats.h"
#include "pkg/report/observe/observe.h"

namespace qorsa::download {

using localpath::LPath;
using remotepath::RPath;

// The MD5 of empty content.
inline constexpr std::string_view kEmptyChecksum = "d41d8cd98f00b204e9800998ecf8427e";
// Time allowed until the service answers, and between two completed reads of the body.
inline constexpr concurrent::Duration kStartTimeout = std::chrono::seconds(60);
inline constexpr concurrent::Duration kIdleTimeout = std::chrono::seconds(60);
// A partial file is resumed only from this size on; a smaller one is downloaded again.
inline constexpr int64_t kResumeThreshold = 1'048'576;

struct DownloadRequest {
  RPath SourcePath;
  // When not empty, the content is located by this reference.
  std::string EncodedContentRef;
  // Empty for a stream download.
  LPath DestPath;
  std::optional<net::qorsa::openapi::ContentRef> ContentRef;
  // 32 lower-case hexadecimal digits.
  std::string Checksum;
  int64_t Size = 0;
  int64_t Modified = 0;  // ms since the epoch; set on the destination
  int64_t Created = 0;   // ms; carried only
  // Whether a failure discards the partial file (never the destination).
  std::function<bool(const Error&)> DeleteOnError;
  bool CreateParent = false;
  // When set, the content goes here instead of a file. Not owned.
  io::Writer* Writer = nullptr;
  std::shared_ptr<observe::TransferGroup> TransferGroup;
  observe::TransferID TransferID = 0;
  std::optional<concurrent::Context> Context;
  // A partial file of this destination may be resumed.
  bool SupportsResume = false;

  // True when the request has a context and it is done.
  bool DidAbort() const;
};

// The download's service stopped answering (no answer, or no data for the idle time): a
// failure worth retrying, unlike ErrAborted. Found with errors::Is.
const Error& ErrTimedOut();
bool IsTimedOut(const Error& err);

// The process-wide transfer-log switch (off at first).
void SetLogTransfers(bool on);
bool LogTransfers();

// One line of the transfer log, written only while the switch is on.
void LogTransfer(std::string_view kind, const Error& err, concurrent::Time start, const std::string& checksum,
                 int64_t size, const RPath& path, concurrent::Clock& clock);

// Sets the access time to now and the modification time to modifiedMs; a failure is logged only.
void SetCHTime(fsenv::Env& fs, concurrent::Clock& clock, const LPath& path, int64_t modifiedMs);

// The partial file of a destination and its record (hidden, in the same folder).
LPath PartialPath(const LPath& dest);
LPath PartialRecordPath(const LPath& dest);

// What a partial file was started for; a partial file is resumed only for the same content.
struct PartialRecord {
  std::string Checksum;
  int64_t Size = 0;
};
std::string EncodePartialRecord(const PartialRecord& r);
// Refuses anything but {"checksum": <32 lower-case hex>, "size": <0 or more>}.
Result<PartialRecord> ParsePartialRecord(std::string_view bytes);

// What the workers use besides the service. The disk, the clock and the idle watchdog are
// required (the clock always, the others when the loop builds its own downloader).
struct Options {
  fsenv::Env* Fs = nullptr;
  concurrent::Clock* Clock = nullptr;
  timeout::TimeoutLoop* Timeouts = nullptr;
  iostats::IOStats* Stats = nullptr;         // counted by nobody when null
  std::shared_ptr<crash::Hub> Hub;           // a clone of the process hub when null
};

// A request inside the loop.
struct wrappedDownloadRequest {
  DownloadRequest* data = nullptr;
  std::function<void(const Error&)> resp;
  Error err;
  concurrent::Time start;
};

class iDownloader {
 public:
  virtual ~iDownloader() = default;
  virtual Error download(wrappedDownloadRequest& w) = 0;
  virtual void setDownloadRate(int64_t bytesPerSecond) = 0;
};

// The default downloader: local copies, the service, one rate cap for all downloads.
std::unique_ptr<iDownloader> NewDownloader(qftp::RemoteIO& remote, localfiles::LocalFileDB& localdb,
                                           const Options& options);

class ILoop {
 public:
  virtual ~ILoop() = default;
  virtual void SetDownloadRate(int64_t bytesPerSecond) = 0;
  // Blocks until the download has finished or failed. req is the caller's until then; the loop
  // sets its TransferID, and its Context when it had none.
  virtual Error Start(DownloadRequest& req, bool highPriority) = 0;
};

class Loop final : public ILoop, public qftp::Downloader {
 public:
  ~Loop() override;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void SetDownloadRate(int64_t bytesPerSecond) override;
  void SetLogTransfers(bool on) override { download::SetLogTransfers(on); }
  Error Start(DownloadRequest& req, bool highPriority) override;

 private:
  friend std::unique_ptr<Loop> NewLoop(observe::Observer*, std::shared_ptr<throttler::SimpleThrottlerImpl>,
                                       std::shared_ptr<throttler::Throttler>, qftp::RemoteIO*,
                                       localfiles::LocalFileDB*, std::unique_ptr<iDownloader>, Options);
  Loop() = default;
  void run();
  void startWorker(wrappedDownloadRequest* w);

  observe::Observer* observer_ = nullptr;
  std::shared_ptr<throttler::Throttler> visibleThrottler_;
  std::shared_ptr<throttler::SimpleThrottlerImpl> downloadThrottler_;
  std::unique_ptr<iDownloader> downloader_;
  concurrent::Chan<wrappedDownloadRequest*> start_ = concurrent::Chan<wrappedDownloadRequest*>::Make();
  concurrent::Chan<wrappedDownloadRequest*> done_ = concurrent::Chan<wrappedDownloadRequest*>::Make();
  concurrent::Chan<concurrent::Unit> stop_ = concurrent::Chan<concurrent::Unit>::Make();
  std::shared_ptr<crash::Hub> localReporter_;
  concurrent::Clock* clock_ = nullptr;
  std::thread task_;
  concurrent::TaskGroup workers_;  // joined before the rest goes
};

// Aborts the process when remote or localdb is null ("cannot start with remote unset",
// "cannot start with localdb unset") and no downloader is given.
std::unique_ptr<Loop> NewLoop(observe::Observer* observer, std::shared_ptr<throttler::SimpleThrottlerImpl> downloadThrottler,
                              std::shared_ptr<throttler::Throttler> visibleThrottler, qftp::RemoteIO* remote,
                              localfiles::LocalFileDB* localdb, std::unique_ptr<iDownloader> downloader = nullptr,
                              Options options = {});

}  // namespace qorsa::download
