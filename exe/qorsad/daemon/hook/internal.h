// What the manager shares with the single-hook post.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/hook/hook.h"

namespace qorsa::hook::internal {

// Posts an encoded message to one hook; a stop request abandons the request.
Error PostBody(const Webhook& hook, std::string_view body, const ClientOptions& options, std::stop_token stop);

// The line the manager logs for a failed post. Neither the response body nor more of the address
// than scheme, host and port: chat services put the hook's secret in the path or the query.
std::string FailureLine(const Webhook& hook, const Error& err);

// The hooks file: its first JSON value as a list of hooks (null is the empty list), and the
// form Save writes.
Result<std::vector<Webhook>> DecodeHooks(std::string_view bytes);
std::string EncodeHooks(const std::vector<Webhook>& hooks);

}  // namespace qorsa::hook::internal
