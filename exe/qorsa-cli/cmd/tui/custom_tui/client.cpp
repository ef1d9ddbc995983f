#include "exe/qorsa-cli/cmd/tui/custom_tui/client.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::custom_tui {

namespace internal {

Result<std::any> RunWithin(std::chrono::milliseconds limit, std::function<std::any()> fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::any> result;
  };
  auto shared = std::make_shared<Shared>();
  // Detached, so that a call the daemon never answers cannot hold up the screen or the exit.
  std::thread([shared, fn = std::move(fn)] {
    std::any r = fn();
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    return errors::Fail(errors::Errorf("qorsad did not answer within {}s", limit.count() / 1000.0));
  }
  return std::move(*shared->result);
}

}  // namespace internal

Result<DownloadState> FindDownload(const std::vector<api::Transfer>& transfers, const std::string& id) {
  for (const auto& t : transfers) {
    if (t.id() != id) continue;
    DownloadState s;
    s.total = t.total().bytes();
    s.remaining = t.remaining().bytes();
    s.completed = t.completedtimems() != 0;
    return s;
  }
  return errors::Fail(errors::Errorf("download {} is not running", id));
}

namespace {

class CliClient final : public Client {
 public:
  CliClient(qorsadclient::Cli& cli, ClientDeadlines d) : cli_(cli), d_(d), lister_(flexiblepicker::ListerFor(cli)) {}

  Result<status::Status> Status() override {
    return Within<Result<status::Status>>(d_.call, [&cli = cli_] { return cli.GetStatus(false); });
  }
  Error AddBackup(const std::string& path) override {
    return Within<Error>(d_.call, [&cli = cli_, path] {
      qorsadclient::AddRequest req;
      req.Path = path;
      return cli.AddBackup(req).err;
    });
  }
  Error RemoveBackup(const std::string& path) override {
    return Within<Error>(d_.call, [&cli = cli_, path] { return cli.RemoveBackup(path); });
  }
  Result<settings::Settings> Settings() override {
    return Within<Result<settings::Settings>>(d_.call, [&cli = cli_]() -> Result<settings::Settings> {
      auto h = cli.Initialize();
      if (!h) return errors::Fail(rpcerror::FromError(h.error()));
      return h->settings();
    });
  }
  Error SetSettings(const settings::Settings& s) override {
    return Within<Error>(d_.call, [&cli = cli_, s] { return cli.SetUserConfig(s); });
  }
  Result<std::vector<api::Transfer>> ListDownloads() override {
    return Within<Result<std::vector<api::Transfer>>>(d_.call, [&cli = cli_] { return cli.ListDownloads(); });
  }
  Result<std::vector<api::Transfer>> ListUploads() override {
    return Within<Result<std::vector<api::Transfer>>>(d_.call, [&cli = cli_] { return cli.ListUploads(); });
  }
  Result<DownloadStart> Download(const std::string& remote, const std::string& local) override {
    return Within<Result<DownloadStart>>(d_.download, [&cli = cli_, remote, local]() -> Result<DownloadStart> {
      auto s = cli.Download(remote, local, nullptr, "checksum");
      if (s.err) return errors::Fail(s.err);
      return DownloadStart{s.result.TransferID, s.result.Total.Bytes};
    });
  }
  Result<DownloadState> DownloadStatus(const std::string& id) override {
    auto l = ListDownloads();
    if (!l) return errors::Fail(l.error());
    return FindDownload(*l, id);
  }
  Result<flexiblepicker::Listing> List(const std::string& folder) override {
    return Within<Result<flexiblepicker::Listing>>(d_.call, [lister = lister_, folder] { return lister(folder); });
  }
  Result<std::vector<std::string>> GetSelective() override {
    return Within<Result<std::vector<std::string>>>(d_.call, [&cli = cli_] { return cli.GetSyncSelective(); });
  }
  Error SetSelective(const std::vector<std::string>& list) override {
    return Within<Error>(d_.call, [&cli = cli_, list] { return cli.SetSyncSelective(list); });
  }

 private:
  qorsadclient::Cli& cli_;
  ClientDeadlines d_;
  flexiblepicker::Lister lister_;
};

}  // namespace

std::unique_ptr<Client> NewCliClient(qorsadclient::Cli& cli, ClientDeadlines deadlines) {
  return std::make_unique<CliClient>(cli, deadlines);
}

}  // namespace qorsa::custom_tui
