// What every gRPC service of the fake checks first: the method's fault script, then the account
// behind the call's bearer token.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "tools/fakecloud/fakecloud.h"

namespace qorsa::fakecloud {

inline std::string Meta(const grpc::ServerContext* ctx, const std::string& key) {
  auto it = ctx->client_metadata().find(key);
  return it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

struct Gate {
  FakeCloud* cloud;
  // With a service name, methods are named without it; without, by their full path.
  std::string service;

  std::optional<grpc::Status> Fault(const std::string& method) {
    auto f = cloud->faults().Take(service.empty() ? method : "/" + service + "/" + method);
    if (!f) return std::nullopt;
    if (f->Delay.count() > 0) std::this_thread::sleep_for(f->Delay);
    if (f->StallBeforeHeaders.count() > 0) std::this_thread::sleep_for(f->StallBeforeHeaders);
    if (f->FailNext > 0) return grpc::Status(grpc::StatusCode(f->Status), f->Body);
    return std::nullopt;
  }

  std::optional<Account> Caller(const grpc::ServerContext* ctx) {
    std::string a = Meta(ctx, "authorization");
    if (!a.starts_with("Bearer ")) return std::nullopt;
    return cloud->state().ForToken(a.substr(7));
  }
};

inline grpc::Status Unauthenticated() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing token");
}

}  // namespace qorsa::fakecloud
