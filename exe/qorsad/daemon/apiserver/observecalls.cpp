// The observe streams: each goes to the observe face of the backends and ends as soon as its
// client goes.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {


grpc::Status Adapter::HandleObserve(grpc::ServerContext* context, const api::ObserveRequest* request,
                                    grpc::ServerWriter<api::ObserveResponse>* writer) {
  // The face is tested before the call is opened, so an absent backend is answered without
  // touching the call watch.
  localapi::ObserveApi* area = backends().observe;
  if (area == nullptr) return NotImplemented("Observe");
  CallWatch::Scope call = calls().Open(context);
  // The callback holds the writer by reference and must not be run after this handler returns. A
  // failed send comes back to the backend as an error.
  Error err = area->Observe(call.ctx(), *request, [&](const api::ObserveResponse& m) -> Error {
    return Send("/api.Qorsa/Observe", writer, m) ? Error() : errors::New("sending to the client failed");
  });
  return StreamEnded(err, call.ctx());
}

grpc::Status Adapter::HandleObserveRemotePathEvents(
    grpc::ServerContext* context,
    grpc::ServerReaderWriterInterface<api::ObserveRemotePathEventsResponse, api::ObserveRemotePathEventsRequest>* stream) {
  localapi::ObserveApi* area = backends().observe;
  if (area == nullptr) return NotImplemented("ObserveRemotePathEvents");
  CallWatch::Scope call = calls().Open(context);
  // Both directions are lent to the backend as callbacks. The reading one gives false, as gRPC
  // defines it, when no further request will come.
  Error err = area->ObserveRemotePathEvents(
      call.ctx(), [&](api::ObserveRemotePathEventsRequest* r) { return stream->Read(r); },
      [&](const api::ObserveRemotePathEventsResponse& m) -> Error {
        // The steady clock is used so that a change of the wall clock cannot distort the measured
        // time.
        auto start = std::chrono::steady_clock::now();
        bool ok = stream->Write(m);
        // Logged before the result is looked at, so a failed write is timed too.
        LogSend("/api.Qorsa/ObserveRemotePathEvents", std::chrono::steady_clock::now() - start);
        return ok ? Error() : errors::New("sending to the client failed");
      });
  return StreamEnded(err, call.ctx());
}

}  // namespace qorsa::apiserver
