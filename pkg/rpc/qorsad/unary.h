// The one shape of a unary call, and of reading a server stream, of the client wrapper, shared by
// its source files.
#pragma once

#include <chrono>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "pkg/errors/errors.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::qorsadclient::internal {

inline Error Raw(const grpc::Status& s) { return rpcerror::FromStatus(s); }
inline Error Mapped(const grpc::Status& s) { return rpcerror::FromError(rpcerror::FromStatus(s)); }

// The request goes out with the handle's token and the deadline; a failure comes back mapped or
// raw.
template <class Req, class Resp, class Method>
Error Call(const Cli& cli, Method method, const Req& req, Resp* resp, bool raw = false,
           std::chrono::milliseconds deadline = std::chrono::milliseconds::zero()) {
  auto stub = api::Qorsa::NewStub(cli.channel());
  auto ctx = cli.NewContext(deadline);
  grpc::Status s = ((*stub).*method)(ctx.get(), req, resp);
  if (s.ok()) return Error();
  return raw ? Raw(s) : Mapped(s);
}

template <class T>
struct StreamMessage;
template <class R>
struct StreamMessage<std::unique_ptr<grpc::ClientReader<R>>> {
  using type = R;
};

// Opens the stream without a deadline (on channel when given, else the handle's) and hands each
// message to each, in order, until the stream ends; gives the stream's final status.
template <class Req, class Method, class Each>
grpc::Status ReadStream(const Cli& cli, Method method, const Req& req, Each&& each,
                        std::shared_ptr<grpc::Channel> channel = nullptr) {
  auto stub = api::Qorsa::NewStub(channel ? channel : cli.channel());
  auto ctx = cli.NewContext();
  auto stream = ((*stub).*method)(ctx.get(), req);
  typename StreamMessage<decltype(stream)>::type msg;
  while (stream->Read(&msg)) each(msg);
  return stream->Finish();
}

}  // namespace qorsa::qorsadclient::internal
