/*
 * Copies two daemon streams, the record dump and the running log, to an output stream and turns
 * the way each one ends into an Error.
 */
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/rpc/qorsad/unary.h"

namespace qorsa::qorsadclient {

using internal::Mapped;

Error Cli::Dump(const std::vector<std::string>& flags, std::ostream& out) {
  auto stub = api::Qorsa::NewStub(channel());
  auto ctx = NewContext();
  api::DumpRequest req;
  for (const auto& f : flags) req.add_flags(f);
  auto stream = stub->Dump(ctx.get(), req);
  api::DumpResponse msg;
  while (stream->Read(&msg)) {
    // The closing message is only a marker: its chunk is not written, and the call succeeds
    // without waiting for the server's own end, so the status from Finish is ignored.
    if (msg.last()) {
      out.flush();
      ctx->TryCancel();
      stream->Finish();
      return {};
    }
    out.write(msg.chunk().data(), static_cast<std::streamsize>(msg.chunk().size()));
    out << '\n';
  }
  out.flush();
  grpc::Status s = stream->Finish();
  if (!s.ok()) return Mapped(s);
  return errors::New("the daemon's dump ended before its last record");
}

Error Cli::Tailf(std::ostream& out) {
  auto stub = api::Qorsa::NewStub(channel());
  auto ctx = NewContext();
  auto stream = stub->Tailf(ctx.get(), api::TailfRequest());
  api::TailfResponse msg;
  while (stream->Read(&msg)) {
    for (const auto& piece : msg.data()) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    out.flush();
  }
  // Finish may be called only once Read has returned false or the call was cancelled.
  grpc::Status s = stream->Finish();
  return s.ok() ? Error() : Mapped(s);
}

}  // namespace qorsa::qorsadclient
