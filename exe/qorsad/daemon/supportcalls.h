// The support area of the local API: the feature switches of the service. The log, feedback and
// proxy calls belong to the request handlers and answer that they are not implemented until
// those are built.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "exe/qorsad/daemon/localapi/localapi.h"

namespace qorsa::daemon {

// Asks the service whether one feature switch is on for the logged-in account.
using FeatureCheckFunc = std::function<Result<bool>(const std::string& feature)>;

std::unique_ptr<localapi::SupportApi> NewSupportCalls(FeatureCheckFunc check);

}  // namespace qorsa::daemon
