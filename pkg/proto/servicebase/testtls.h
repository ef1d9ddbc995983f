// Test support: a gRPC server over TLS on 127.0.0.1 with an ephemeral port, using a throwaway
// self-signed certificate, and a client channel that trusts exactly that certificate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

namespace qorsa::servicebase::testtls {

struct TestCert {
  std::string key_pem;
  std::string cert_pem;
};

// An EC P-256 key and a certificate for 127.0.0.1 and localhost, valid for one day.
TestCert MakeSelfSignedCert();

class TlsServer {
 public:
  explicit TlsServer(const std::vector<grpc::Service*>& services);
  ~TlsServer();

  std::shared_ptr<grpc::Channel> Channel() const;
  int port() const { return port_; }

 private:
  TestCert cert_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Calls method (a path such as "/photos.Photos/GetYears") with an empty request, whatever the
// call's kind, and gives its final status.
grpc::Status CallWithEmptyRequest(const std::shared_ptr<grpc::Channel>& channel,
                                  const std::string& method);

}  // namespace qorsa::servicebase::testtls
