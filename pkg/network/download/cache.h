// The download cache of sync: several download actions that need the same content at once
// share one download.
//
// The first request of a checksum downloads it into the temporary root (named by the checksum);
// every request that arrives for that checksum meanwhile waits, then copies the downloaded file
// to a name of its own and renames the copy into its destination. The downloading request
// renames the downloaded file into its own destination once every waiting request is done with
// it. Empty content is made without a download. Every rename into a destination happens under
// the local-file index's lock on that path.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/go.h"
#include "pkg/concurrent/throttler/throttler.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/download/download.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/trace/trace.h"

namespace qorsa::download {

class DownloadCache {
 public:
  // The temporary root is created when a request finds it missing. fs and clock are required.
  DownloadCache(LPath tmproot, fsenv::Env* fs, localfiles::LocalFileDB& localFileDB, observe::Observer* obs,
                std::shared_ptr<trace::Tracer> tracer, ILoop& loop, concurrent::Clock* clock);

  // Returns once the destination holds the file with its times set, or with the error. The
  // request's DestPath points at the temporary file while the download runs and is put back.
  Error Start(DownloadRequest& req);
  // Later requests use the new root.
  void MoveRoot(const LPath& root);

 private:
  struct waitResponse {
    std::shared_ptr<concurrent::WaitGroup> wg;
    Error err;
  };
  // One download in flight.
  struct Checksum {
    std::mutex mu;
    std::vector<concurrent::Chan<waitResponse>> waiting;
    bool done = false;
    concurrent::Chan<waitResponse> wait();
    void release(const Error& result);
  };

  Error downloadAndCopy(DownloadRequest& req, const std::shared_ptr<Checksum>& entry);
  Error downloadAndCopyInner(DownloadRequest& req, const std::shared_ptr<Checksum>& entry,
                             std::unique_lock<std::mutex>& cacheLock);
  Error waitFor(const concurrent::Chan<waitResponse>& answer, DownloadRequest& req, const LPath& tmproot);
  Error zeroByte(DownloadRequest& req, const LPath& tmproot);
  void makeParent(const LPath& dest);
  Error setTimes(const LPath& dest, int64_t modifiedMs);
  LPath root();

  std::mutex mu_;
  std::shared_ptr<trace::Tracer> tracer_;
  fsenv::Env& fs_;
  localfiles::LocalFileDB& localFileDB_;
  observe::Observer* obs_;
  std::shared_ptr<throttler::Throttler> throttler_;
  std::mutex rootMu_;
  LPath tmproot_;
  std::map<std::string, std::shared_ptr<Checksum>> checksums_;
  ILoop& loop_;
  concurrent::Clock& clock_;
};

}  // namespace qorsa::download
