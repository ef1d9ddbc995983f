// What the terminal UI asks of the daemon. Every call returns by its deadline, whatever the
// daemon does: the screens call it only from commands, never while drawing or updating.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/custom_tui/components/flexiblePicker/flexiblepicker.h"
#include "pkg/errors/errors.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/settings/settings.pb.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::qorsadclient {
class Cli;
}

namespace qorsa::custom_tui {

// The state of one download as the daemon lists it.
struct DownloadState {
  int64_t total = 0;
  int64_t remaining = 0;
  bool completed = false;
};

// What a started download found.
struct DownloadStart {
  std::string id;
  int64_t total = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<status::Status> Status() = 0;
  // A warning of the daemon comes back as an error that names it.
  virtual Error AddBackup(const std::string& path) = 0;
  virtual Error RemoveBackup(const std::string& path) = 0;
  virtual Result<settings::Settings> Settings() = 0;
  virtual Error SetSettings(const settings::Settings& s) = 0;
  virtual Result<std::vector<api::Transfer>> ListDownloads() = 0;
  virtual Result<std::vector<api::Transfer>> ListUploads() = 0;
  virtual Result<DownloadStart> Download(const std::string& remote, const std::string& local) = 0;
  // Fails when the download is neither running nor finished (still queued, or unknown).
  virtual Result<DownloadState> DownloadStatus(const std::string& id) = 0;
  virtual Result<flexiblepicker::Listing> List(const std::string& folder) = 0;
  virtual Result<std::vector<std::string>> GetSelective() = 0;
  virtual Error SetSelective(const std::vector<std::string>& list) = 0;
};

struct ClientDeadlines {
  std::chrono::milliseconds call{5000};
  // The preparation of a download gathers the whole tree first.
  std::chrono::milliseconds download{60000};
};

// The client over the daemon's API. Each call carries its limit as the deadline of the calls it
// makes, so it returns by then, as "qorsad did not answer within ...", and nothing of it runs on
// afterwards: the client may go as soon as its calls have returned. cli must outlive the client.
std::unique_ptr<Client> NewCliClient(qorsadclient::Cli& cli, ClientDeadlines deadlines = {});

}  // namespace qorsa::custom_tui
