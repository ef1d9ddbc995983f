// The adapter class behind NewAPIServer, for the files that add its calls. Including it pulls in
// the generated service code; include apiserver.h elsewhere.
#pragma once

#include "exe/qorsad/daemon/apiserver/apiserver.h"
#include "exe/qorsad/daemon/apiserver/commandproxy.h"
#include "pkg/proto/servicebase/photos_base.h"
#include "pkg/proto/servicebase/qorsad_base.h"

namespace qorsa::apiserver {

// Answers a failed call with err. Inside a call the hook takes err from Answer and sends it through
// the error map, so handlers return Answer(err) rather than a status of their own.
grpc::Status Answer(const Error& err);

class Adapter : public APIServer,
                public servicebase::UnimplementedQorsaServer,
                public servicebase::UnimplementedPhotosServer {
 public:
  explicit Adapter(Options options);

  std::vector<grpc::Service*> Services() override;
  CommandProxy& commandProxy() { return commandProxy_; }

 protected:
  grpc::Status Intercept(const servicebase::Call& call, const std::function<grpc::Status()>& body) override;

  grpc::Status HandlePing(grpc::ServerContext* context, const api::PingRequest* request,
                          api::PingResponse* response) override;
  grpc::Status HandleShutdown(grpc::ServerContext* context, const api::ShutdownRequest* request,
                              api::ShutdownResponse* response) override;
  grpc::Status HandleTailf(grpc::ServerContext* context, const api::TailfRequest* request,
                           grpc::ServerWriter<api::TailfResponse>* writer) override;
  grpc::Status HandleSetDebugSettings(grpc::ServerContext* context, const api::DebugSettingsRequest* request,
                                      api::DebugSettingsResponse* response) override;
  grpc::Status HandleGetDebugSettings(grpc::ServerContext* context, const api::DebugSettingsRequest* request,
                                      api::DebugSettingsResponse* response) override;
  grpc::Status HandleHello(grpc::ServerContext* context, const api::HelloRequest* request,
                           api::HelloResponse* response) override;
  grpc::Status HandleGetConfig(grpc::ServerContext* context, const api::GetConfigRequest* request,
                               api::GetConfigResponse* response) override;
  grpc::Status HandleSetConfig(grpc::ServerContext* context, const api::SetConfigRequest* request,
                               api::SetConfigResponse* response) override;
  grpc::Status HandleAwaitCommands(grpc::ServerContext* context, const api::AwaitCommandRequest* request,
                                   grpc::ServerWriter<api::AwaitCommandResponse>* writer) override;

  // Sends one message of a streaming call, logging the send while call logging is on.
  template <class Message>
  bool Send(std::string_view method, grpc::ServerWriter<Message>* writer, const Message& message);

  const Options& options() const { return options_; }
  debugstate::DebugState& debug() { return *debug_; }

 private:
  grpc::Status Authenticate(grpc::ServerContext* context) const;
  [[noreturn]] void Crash(const servicebase::Call& call, std::exception_ptr failure);
  void LogSend(std::string_view method, std::chrono::nanoseconds took);

  Options options_;
  debugstate::DebugState* debug_;
  CommandProxy commandProxy_;
};

template <class Message>
bool Adapter::Send(std::string_view method, grpc::ServerWriter<Message>* writer, const Message& message) {
  auto start = std::chrono::steady_clock::now();
  bool ok = writer->Write(message);
  LogSend(method, std::chrono::steady_clock::now() - start);
  return ok;
}

}  // namespace qorsa::apiserver
