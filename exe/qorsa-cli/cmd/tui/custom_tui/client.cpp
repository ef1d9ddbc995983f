/*
 * Passes the terminal UI's requests to the daemon through the Cli, each under a time limit. Each
 * method of CliClient hands Timed a small function. Timed turns the limit into one absolute
 * deadline, gets a handle bound to it from the Cli and runs the function on that handle. Errors
 * pass through as they are, except that a gRPC deadline error arriving at the end of the limit
 * becomes a message with the limit in seconds. Between calls the client holds just the borrowed
 * Cli and the two limits.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/client.h"

#include <type_traits>

#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::custom_tui {

namespace {

using qorsadclient::Cli;
using Clock = std::chrono::system_clock;

// gRPC keeps deadlines on a clock of its own, converted from this one when the call starts.
constexpr std::chrono::milliseconds kClockSlack{20};

// The two overloads let Timed read a failure from either return shape. The pointer refers into the
// argument, so it is good only as long as that object lives.
const Error* ErrorOf(const Error& e) { return e ? &e : nullptr; }
template <class T>
const Error* ErrorOf(const Result<T>& r) {
  return r ? nullptr : &r.error();
}

// A call ended by the deadline it was given. A shorter limit of the call's own ends it with the
// same code before then, and keeps its own error.
bool RanOut(const Error& err, Clock::time_point deadline) {
  // With a limit of 5000 ms, a DEADLINE_EXCEEDED seen after 4985 ms counts as run out (4985 + 20
  // >= 5000); one seen after 2000 ms came from a shorter limit.
  const auto* s = errors::As<rpcerror::StatusError>(err);
  return s != nullptr && s->code() == grpc::StatusCode::DEADLINE_EXCEEDED && Clock::now() + kClockSlack >= deadline;
}

class CliClient final : public Client {
 public:
  CliClient(Cli& cli, ClientDeadlines d) : cli_(cli), d_(d) {}

  Result<status::Status> Status() override {
    return Timed<Result<status::Status>>(d_.call, [](Cli& c) { return c.GetStatus(false); });
  }
  Error AddBackup(const std::string& path) override {
    return Timed<Error>(d_.call, [&](Cli& c) {
      qorsadclient::AddRequest req;
      req.Path = path;
      return c.AddBackup(req).err;
    });
  }
  Error RemoveBackup(const std::string& path) override {
    return Timed<Error>(d_.call, [&](Cli& c) { return c.RemoveBackup(path); });
  }
  Result<settings::Settings> Settings() override {
    return Timed<Result<settings::Settings>>(d_.call, [](Cli& c) -> Result<settings::Settings> {
      auto h = c.Initialize();
      // RanOut recognises a time-out only through rpcerror::StatusError, so the error goes through
      // FromError first.
      if (!h) return errors::Fail(rpcerror::FromError(h.error()));
      return h->settings();
    });
  }
  Error SetSettings(const settings::Settings& s) override {
    return Timed<Error>(d_.call, [&](Cli& c) { return c.SetUserConfig(s); });
  }
  Result<std::vector<api::Transfer>> ListDownloads() override {
    return Timed<Result<std::vector<api::Transfer>>>(d_.call, [](Cli& c) { return c.ListDownloads(); });
  }
  Result<std::vector<api::Transfer>> ListUploads() override {
    return Timed<Result<std::vector<api::Transfer>>>(d_.call, [](Cli& c) { return c.ListUploads(); });
  }
  Result<DownloadStart> Download(const std::string& remote, const std::string& local) override {
    // One deadline over the preparation and the start together.
    return Timed<Result<DownloadStart>>(d_.download, [&](Cli& c) -> Result<DownloadStart> {
      auto s = c.Download(remote, local, nullptr, "checksum");
      if (s.err) return errors::Fail(s.err);
      return DownloadStart{s.result.TransferID, s.result.Total.Bytes};
    });
  }
  Result<DownloadState> DownloadStatus(const std::string& id) override {
    return Timed<Result<DownloadState>>(d_.call, [&](Cli& c) -> Result<DownloadState> {
      auto s = c.ListDownloadStatusForTransfer(id);
      if (!s) return errors::Fail(s.error());
      return DownloadState{s->Total, s->Remaining, s->Finished};
    });
  }
  Result<flexiblepicker::Listing> List(const std::string& folder) override {
    // The lister is built on the temporary handle and used up within the call, so it can't outlast
    // the handle.
    return Timed<Result<flexiblepicker::Listing>>(d_.call, [&](Cli& c) { return flexiblepicker::ListerFor(c)(folder); });
  }
  Result<std::vector<std::string>> GetSelective() override {
    return Timed<Result<std::vector<std::string>>>(d_.call, [](Cli& c) { return c.GetSyncSelective(); });
  }
  Error SetSelective(const std::vector<std::string>& list) override {
    return Timed<Error>(d_.call, [&](Cli& c) { return c.SetSyncSelective(list); });
  }

 private:
  // fn's answer through a handle whose calls end by the limit; the time-out when they ran out.
  template <class T, class F>
  T Timed(std::chrono::milliseconds limit, F&& fn) {
    // Fixed once, before fn runs, so that several calls made by one fn share the limit instead of
    // each getting it anew.
    const Clock::time_point deadline = Clock::now() + limit;
    // Lives until Timed returns; fn must not keep the reference it is given.
    std::unique_ptr<Cli> handle = cli_.Until(deadline);
    T r = fn(*handle);
    const Error* err = ErrorOf(r);
    if (err == nullptr || !RanOut(*err, deadline)) return r;
    // Dividing as a double keeps fractions: 400 ms reads "0.4s".
    Error late = errors::Errorf("qorsad did not answer within {}s", static_cast<double>(limit.count()) / 1000.0);
    if constexpr (std::is_same_v<T, Error>) {
      return late;
    } else {
      return errors::Fail(late);
    }
  }

  Cli& cli_;
  ClientDeadlines d_;
};

}  // namespace

std::unique_ptr<Client> NewCliClient(qorsadclient::Cli& cli, ClientDeadlines deadlines) {
  return std::make_unique<CliClient>(cli, deadlines);
}

}  // namespace qorsa::custom_tui
