// Factories of the fake's account services, registered by the gRPC server.
#pragma once

#include <memory>

#include <grpcpp/impl/service_type.h>

#include "tools/fakecloud/fakecloud.h"

namespace qorsa::fakecloud {

std::unique_ptr<grpc::Service> NewDeviceService(FakeCloud* cloud);
std::unique_ptr<grpc::Service> NewCustomerService(FakeCloud* cloud);
std::unique_ptr<grpc::Service> NewSubscriptionService(FakeCloud* cloud);
std::unique_ptr<grpc::Service> NewFeatureService(FakeCloud* cloud);
std::unique_ptr<grpc::Service> NewEventService(FakeCloud* cloud);

}  // namespace qorsa::fakecloud
