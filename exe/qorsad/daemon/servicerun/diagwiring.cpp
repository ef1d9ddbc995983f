/*
 * Connects the daemon to the diagnostics collector. NewReportClientFactory reads the key once and
 * returns a function that makes a client per user; WireDiagnostics wraps such a function in an
 * object that uploads a report through it or writes the report to a zip on disk. Both routes ask
 * for the full report and share one tracer.
 */
#include "exe/qorsad/daemon/servicerun/diagwiring.h"

#include "exe/qorsad/daemon/config/sysconfig.h"
#include "pkg/log/log.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/transport.h"
#include "remote-log-server/client/client.h"
#include "sync/app/report.h"

namespace qorsa::servicerun {

namespace {

// Front ends give the upload call 60 s: the answer must come before they give up.
constexpr std::chrono::seconds kUserUploadLimit{50};

}  // namespace

// The key is copied into the returned function, so a key changed later needs a new factory, and
// env is not used after this returns. clock is kept as a raw pointer and must outlive the clients.
ReportClientFactory NewReportClientFactory(fsenv::Env& env, concurrent::Clock* clock,
                                          std::shared_ptr<const qftp::Identity> identity) {
  std::string key;
  if (auto k = config::GetDiagnosticsApiKey(env)) {
    key = *k;
  } else {
    // A key that cannot be read is logged, not fatal: the factory still makes clients, with the
    // key left empty.
    log::Printf("qorsad.init.diagnostics => {}", k.error().Message());
  }
  // Each call makes a separate client and reads the current endpoints then, so endpoints set after
  // wiring still apply to later clients.
  return [clock, key, identity](const std::string& user) {
    return std::make_shared<client::Client>(client::Options{.Http = httputil::NewHttpClient(),
                                                            .Clock = clock,
                                                            .UserAgent = identity->UserAgent(),
                                                            .ApiKey = key,
                                                            .Username = user,
                                                            .Base = endpoints::Current().Diagnostics});
  };
}

namespace {

// Uploads with the collector client of the user; writes on the data directory's disk.
class CollectorDiagnostics final : public daemon::DiagnosticReports {
 public:
  CollectorDiagnostics(runtime::Runtime rt, ReportClientFactory newClient)
      : rt_(rt), newClient_(std::move(newClient)), log_(trace::NewStdlogTracer()) {}

  // Sends the report for reason as the given user, with the time limit counted on the runtime's
  // clock.
  Error Upload(const Error& reason, const std::string& user, const localpath::LPath& dataDir) override {
    auto c = newClient_(user);
    auto [ctx, cancel] = concurrent::WithTimeout(concurrent::Background(), kUserUploadLimit, *rt_.clock);
    Error err = sync::app::ReportError(*c, ctx, *rt_.env, reason, dataDir, sync::app::DebugUploadFlags::Full, *log_);
    // Called before the result is looked at, so the timeout is released after success and failure
    // alike.
    cancel();
    if (!err) return {};
    // The new text names the collector and tells the user what to try; the original error stays
    // attached as the inner one for callers that examine the cause.
    return errors::WithInner("could not upload the diagnostics to " + endpoints::Current().Diagnostics + " (" +
                                 err.Message() + "): check the network connection and try again",
                             err);
  }
  // Needs no client and sets no time limit. zip and dataDir have the same type and go on in the
  // opposite order, so a mix-up would compile.
  Error Write(const localpath::LPath& zip, const localpath::LPath& dataDir, const Error& reason) override {
    return sync::app::ExportDiagnosticsZip(*rt_.env, dataDir, sync::app::DebugUploadFlags::Full, reason, zip, *log_);
  }

 private:
  // A copy, but of raw pointers: the file system and clock behind it must outlive this object.
  runtime::Runtime rt_;
  ReportClientFactory newClient_;
  std::shared_ptr<trace::Tracer> log_;
};

}  // namespace

// Sets only parts.Diagnostics, replacing what was there; the other members of parts stay as they
// are.
void WireDiagnostics(const runtime::Runtime& rt, ReportClientFactory newClient, daemon::SupportParts& parts) {
  parts.Diagnostics = std::make_shared<CollectorDiagnostics>(rt, std::move(newClient));
}

}  // namespace qorsa::servicerun
