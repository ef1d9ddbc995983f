// The fake's two servers, each in its own translation unit so that only one file pays for the
// HTTP library and only one for the generated gRPC services.
#pragma once

#include <memory>
#include <string>

#include "tools/fakecloud/fakecloud.h"

namespace qorsa::fakecloud {

class RestServer {
 public:
  static Result<std::unique_ptr<RestServer>> Start(FakeCloud* cloud, const std::string& host, int port);
  virtual ~RestServer() = default;
  virtual int Port() const = 0;
  virtual void Route(const std::string& method, const std::string& path, RestHandler handler) = 0;
  virtual void StreamRoute(const std::string& prefix, StreamHandler handler) = 0;
  virtual void Stop() = 0;
};

class GrpcServer {
 public:
  static Result<std::unique_ptr<GrpcServer>> Start(FakeCloud* cloud, const std::string& host, int port);
  virtual ~GrpcServer() = default;
  virtual int Port() const = 0;
  virtual void Stop() = 0;
};

// A bare upload host for SinkUploads: POST bodies of a stated length below prefix go to handler,
// without the REST server's faults.
class SinkServer {
 public:
  // port 0: an ephemeral one.
  static Result<std::unique_ptr<SinkServer>> Start(FakeCloud* cloud, const std::string& host, std::string prefix,
                                                   StreamHandler handler, int port = 0);
  virtual ~SinkServer() = default;
  virtual int Port() const = 0;
  virtual void Stop() = 0;
};

}  // namespace qorsa::fakecloud
