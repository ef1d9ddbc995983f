#include "exe/qorsad/daemon/gate.h"

namespace qorsa::daemon {

using namespace std::chrono_literals;

Error Gate::Blocking() const {
  if (Error err = *authError_->Get()) {
    std::string text = err.Message();
    // Text before the match is cut: "Get x: dial tcp: lookup y" is shown from "dial tcp" on. Other
    // errors go back unchanged.
    size_t at = text.find("dial tcp: lookup");
    if (at == std::string::npos) return err;
    return errors::Errorf("\t{}\n\tMake sure {} is connected to the Internet, see logs for more info.",
                          text.substr(at), d_.Hostname);
  }
  if (loop_.Ended()) return loop::ErrStopped();
  if (loop_.Serving()) return {};
  return errors::Errorf(
      "\tqorsad event loop has not started. It is probably waiting for internet access. \n\tMake sure {} is "
      "connected to the Internet, see logs for more info.",
      d_.Hostname);
}

Error Gate::Check(bool used) {
  Error err = !loop_.Serving() || reports_.load() == 0 ? Blocking() : loop_.Run([this] { return Blocking(); });
  if (!err && used) Used();
  return err;
}

void Gate::Report(std::function<void()> change) {
  ++reports_;
  // One dropped by an ended loop stays counted: Check then asks the ended loop.
  loop_.Post([this, change = std::move(change)] {
    change();
    --reports_;
  });
}

void Gate::Used() {
  if (!d_.Auth.LoggedIn()) return;
  const int64_t now = d_.Clock.Now().time_since_epoch().count();
  int64_t last = lastAccountUpdate_.load();
  // One of the tasks that use the API at once refreshes the account.
  if (last >= 0 && now - last <= std::chrono::nanoseconds(1h).count()) return;
  if (!lastAccountUpdate_.compare_exchange_strong(last, now)) return;
  d_.Accounts.Update(account::DontForceUpdate);
  d_.Activity.Push();
}

}  // namespace qorsa::daemon
