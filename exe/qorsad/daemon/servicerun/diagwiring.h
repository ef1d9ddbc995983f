// The diagnostics log collector as the daemon reaches it: the user's upload and export of the
// diagnostic report, and the client the sync applications post their own reports through.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/services.h"

namespace qorsa::client {
class Client;
}  // namespace qorsa::client

namespace qorsa::servicerun {

// Makes the collector's client for a user: the endpoints' collector, the service client's user
// agent and the configured key.
using ReportClientFactory = std::function<std::shared_ptr<client::Client>(const std::string& user)>;
ReportClientFactory NewReportClientFactory(fsenv::Env& env, concurrent::Clock* clock,
                                          std::shared_ptr<const qftp::Identity> identity);

// Fills the diagnostics upload and archive of parts over rt; the user's uploads go through
// newClient.
void WireDiagnostics(const runtime::Runtime& rt, ReportClientFactory newClient, daemon::SupportParts& parts);

}  // namespace qorsa::servicerun
