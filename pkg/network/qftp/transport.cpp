/*
 * Sends every request of the client down one path: Do and DoStreamed both hand their HTTP call to
 * Send, which completes the headers, settles whether the token goes along, traces, and then makes
 * the call. Authorisation comes before tracing, so the header listing shows the request as it
 * stands when it is sent. Text that is logged passes through Redact with the current token, and so
 * do the errors that quote it. The authentication facade and the identity are shared objects asked
 * anew for each request, so a new token or device name counts from the next request on.
 */
#include "pkg/network/qftp/transport.h"

#include <atomic>
#include <chrono>

#include "pkg/datetime/datetime.h"
#include "pkg/encode/base64/base64.h"
#include "pkg/log/log.h"

namespace qorsa::qftp {
namespace {

class DefaultTransport final : public Transport, public std::enable_shared_from_this<DefaultTransport> {
 public:
  // The host list is built from the member endpoints_, not from e, which has been moved from by
  // then. This works because endpoints_ is declared before serviceHosts_; keep that order.
  DefaultTransport(std::shared_ptr<Auth> auth, std::shared_ptr<httputil::Client> cli,
                   std::shared_ptr<const Identity> identity, endpoints::Endpoints e)
      : auth_(std::move(auth)),
        cli_(std::move(cli)),
        identity_(std::move(identity)),
        endpoints_(std::move(e)),
        serviceHosts_(endpoints::ServiceHosts(endpoints_)) {}

  Error Authorize(httputil::Request& req) override { return auth_->Authorize(req); }

  Result<httputil::Response> Do(httputil::Request& req) override {
    // A request that no caller can end waits for a silent service no longer than this.
    const bool bounded = !req.Ctx.state() && req.IdleLimit.count() == 0;
    // A request with a context or an IdleLimit of its own keeps the caller's choice. The limit is
    // written into the caller's request and stays there after the call.
    if (bounded) req.IdleLimit = kUnansweredLimit;
    auto res = Send<httputil::Response>(req, [&] { return httputil::Do(*cli_, req); });
    // Only a timeout under the limit set above is reworded; other failures pass through as they
    // are. The original error is kept inside the new one.
    if (bounded && !res) {
      const auto* net = errors::As<httputil::NetErrorNode>(res.error());
      if (net && net->Timeout()) {
        return errors::Fail(errors::WithInner(
            fmt::format("the cloud did not answer within {}: {}", datetime::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(kUnansweredLimit)),
                        res.error().Message()),
            res.error()));
      }
    }
    return res;
  }

  // No default limit is set here: a streamed request without a context or IdleLimit goes out as
  // the caller built it.
  Result<httputil::StreamedResponse> DoStreamed(httputil::Request& req) override {
    return Send<httputil::StreamedResponse>(req, [&] { return httputil::DoStreamed(*cli_, req); });
  }

  // The callable holds the same req by reference, so the headers changed here are the ones it
  // sends. It is called at most once, and not at all when authorisation fails.
  template <class R, class F>
  Result<R> Send(httputil::Request& req, const F& send) {
    req.Header.Add("User-Agent", identity_->UserAgent());
    req.Header.Add("x-qftp-version", std::string(kQftpVersion));
    // Base64 lets a name such as "bøx" travel in a header; an empty name sends no header at all.
    if (std::string name = identity_->DeviceName(); !name.empty()) req.Header.Add("X-Qfs-DeviceName-Base64", base64::Encode(name));
    req.Header.Add("x-client-api-version", std::string(kClientApiVersion));
    auto u = endpoints::ParseUrl(req.Url);
    // An address that does not parse takes the other branch: it loses its credentials but is still
    // handed to send(), which reports the failure.
    if (u && endpoints::MaySendToken(serviceHosts_, *u)) {
      if (Error e = auth_->Authorize(req)) return errors::Fail(e);
    } else {
      req.Header.Del("Authorization");
    }
    // Fetched even for a request that goes without it, since the address or an error text may hold
    // the token.
    std::string token = auth_->Token();
    // The query and fragment are cut off, so an '@' there raises no warning. Without either, the
    // search gives npos and the whole rest is kept.
    std::string_view path = u ? std::string_view(u->Rest).substr(0, u->Rest.find_first_of("?#")) : "";
    if (path.find('@') != std::string::npos) {
      log::Print("WARNING: email in url: " + httputil::Redact(std::string(path), token));
    }

    // Read once, so that switching the trace during a request cannot leave it half logged.
    bool tracing = trace_.load();
    // Only a traced request shows its address: most requests need no redacted copy.
    std::string shown = tracing ? httputil::Redact(req.Url, token) : std::string();
    if (tracing) {
      log::Print(req.Method + " " + shown);
      log::Print("  Listing headers for " + shown);
      for (const auto& [name, value] : req.Header.All()) {
        if (EqualFold(name, "Authorization")) continue;
        log::Printf("    {} {}", name, httputil::Redact(value, token));
      }
    }
    auto start = std::chrono::steady_clock::now();
    auto res = send();
    auto took = std::chrono::steady_clock::now() - start;
    if (!res) {
      // The text may quote the address, which may hold the token.
      Error err = res.error();
      // The test for an empty token matters: an empty string is found in every text, and each
      // error would be wrapped for nothing. The original stays inside, where Do looks for the
      // network error.
      if (!token.empty() && err.Message().find(token) != std::string::npos) {
        err = errors::WithInner(httputil::Redact(err.Message(), token), err);
      }
      if (tracing) log::Print(err.Message());
      return errors::Fail(err);
    }
    if (tracing) {
      if (res->StatusCode != 200) {
        log::Print("  Listing response headers");
        for (const auto& [name, value] : res->Header.All()) log::Printf("    {} {}", name, httputil::Redact(value, token));
      }
      log::Printf("{} {} {} {} in {}", req.Method, res->Header.Get("x-id"), res->StatusCode, shown,
                  datetime::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(took)));
    }
    return res;
  }

  // Depends on its own switch, not on the trace.
  void LogTransfer(std::string_view line) override {
    if (logtransfers_) log::Print(httputil::Redact(std::string(line), auth_->Token()));
  }
  void PrintData(std::string_view data) override {
    if (trace_) log::Print("Data:    " + httputil::Redact(std::string(data), auth_->Token()));
  }
  void Printf(std::string_view line) override {
    if (trace_) log::Print(httputil::Redact(std::string(line), auth_->Token()));
  }
  void Println(std::string_view line) override { Printf(line); }
  void SetLogTransfers(bool on) override { logtransfers_ = on; }
  std::string Token() override { return auth_->Token(); }
  void Trace(bool on) override { trace_ = on; }
  std::string Username() override { return auth_->Username(); }
  // Printed whatever the two switches say.
  void Warningln(std::string_view line) override {
    log::Print("Warning: " + httputil::Redact(std::string(line), auth_->Token()));
  }
  // The new transport shares the authentication and identity objects, but the switches are copied
  // as they stand now: a later Trace on one does not reach the other.
  std::shared_ptr<Transport> WithClient(std::shared_ptr<httputil::Client> client) override {
    auto t = std::make_shared<DefaultTransport>(auth_, std::move(client), identity_, endpoints_);
    t->trace_ = trace_.load();
    t->logtransfers_ = logtransfers_.load();
    return t;
  }

 private:
  static bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // The cast is needed because std::tolower is undefined for negative char values.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }

  std::shared_ptr<Auth> auth_;
  std::shared_ptr<httputil::Client> cli_;
  std::shared_ptr<const Identity> identity_;
  endpoints::Endpoints endpoints_;
  // The endpoints never change for a transport: their hosts are worked out once, not per request.
  const std::vector<std::string> serviceHosts_;
  // Atomic because they may be switched while other threads are sending.
  std::atomic<bool> trace_{false};
  std::atomic<bool> logtransfers_{false};
};

}  // namespace

std::shared_ptr<Transport> NewTransport(std::shared_ptr<Auth> auth, std::shared_ptr<httputil::Client> client,
                                        std::shared_ptr<const Identity> identity, endpoints::Endpoints endpoints) {
  return std::make_shared<DefaultTransport>(std::move(auth), std::move(client), std::move(identity),
                                            std::move(endpoints));
}

}  // namespace qorsa::qftp
