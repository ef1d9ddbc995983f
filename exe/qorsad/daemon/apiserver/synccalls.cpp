// The sync calls: each goes to the sync face of the backends.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

using localapi::SyncApi;

// The message types put the verb first, SetupSync, while the handler and the backend operation say
// SyncSetup. The same swap runs through start, stop, reset, move, log and watch, so a search for
// one spelling misses the other.
grpc::Status Adapter::HandleSyncSetup(grpc::ServerContext*, const api::SetupSyncRequest* request,
                                      api::SetupSyncResponse* response) {
  return Call("SyncSetup", backends().sync, &SyncApi::SyncSetup, request, response);
}

// Start and stop are separate requests with nothing remembered here between them. Whether a sync
// is already running is for the backend to judge.
grpc::Status Adapter::HandleSyncStart(grpc::ServerContext*, const api::StartSyncRequest* request,
                                      api::StartSyncResponse* response) {
  return Call("SyncStart", backends().sync, &SyncApi::SyncStart, request, response);
}

grpc::Status Adapter::HandleSyncStop(grpc::ServerContext*, const api::StopSyncRequest* request,
                                     api::StopSyncResponse* response) {
  return Call("SyncStop", backends().sync, &SyncApi::SyncStop, request, response);
}

// The request is forwarded unread, so any condition on a reset has to be enforced behind SyncApi.
grpc::Status Adapter::HandleSyncReset(grpc::ServerContext*, const api::ResetSyncRequest* request,
                                      api::ResetSyncResponse* response) {
  return Call("SyncReset", backends().sync, &SyncApi::SyncReset, request, response);
}

grpc::Status Adapter::HandleSyncMove(grpc::ServerContext*, const api::MoveSyncRequest* request,
                                     api::MoveSyncResponse* response) {
  return Call("SyncMove", backends().sync, &SyncApi::SyncMove, request, response);
}

grpc::Status Adapter::HandleSyncLog(grpc::ServerContext*, const api::LogSyncRequest* request,
                                    api::LogSyncResponse* response) {
  return Call("SyncLog", backends().sync, &SyncApi::SyncLog, request, response);
}

// A server stream: the writer goes to StreamCall with the context, so one request can bring many
// messages. The adapter is passed explicitly because StreamCall is called as a free function.
grpc::Status Adapter::HandleSyncWatch(grpc::ServerContext* context, const api::WatchSyncRequest* request,
                                      grpc::ServerWriter<api::WatchSyncResponse>* writer) {
  return StreamCall(*this, "SyncWatch", context, backends().sync, &SyncApi::SyncWatch, request, writer);
}

// The message types are named UploadDumpTrees, although the method and the backend operation are
// SyncDumpTrees. The string given to Call follows the method.
grpc::Status Adapter::HandleSyncDumpTrees(grpc::ServerContext*, const api::UploadDumpTreesRequest* request,
                                          api::UploadDumpTreesResponse* response) {
  return Call("SyncDumpTrees", backends().sync, &SyncApi::SyncDumpTrees, request, response);
}

// Although it starts an action, this call answers with a stream instead of a single reply, so it
// needs the context and the writer just as the watch does.
grpc::Status Adapter::HandleSyncTrigger(grpc::ServerContext* context, const api::TriggerSyncRequest* request,
                                        grpc::ServerWriter<api::TriggerSyncResponse>* writer) {
  return StreamCall(*this, "SyncTrigger", context, backends().sync, &SyncApi::SyncTrigger, request, writer);
}

// The reply has its own message type, so the outcome can carry fields beyond the status.
grpc::Status Adapter::HandleSetSyncDebugUploadFlags(grpc::ServerContext*,
                                                    const api::SetSyncDebugUploadFlagsRequest* request,
                                                    api::SetSyncDebugUploadFlagsResponse* response) {
  return Call("SetSyncDebugUploadFlags", backends().sync, &SyncApi::SetSyncDebugUploadFlags, request, response);
}

// Setter and getter use separate message types, so a field added to the request here does not
// appear in the getter's reply by itself.
grpc::Status Adapter::HandleSetSyncSelective(grpc::ServerContext*, const api::SetSyncSelectiveRequest* request,
                                             api::SetSyncSelectiveResponse* response) {
  return Call("SetSyncSelective", backends().sync, &SyncApi::SetSyncSelective, request, response);
}

grpc::Status Adapter::HandleGetSyncSelective(grpc::ServerContext*, const api::GetSyncSelectiveRequest* request,
                                             api::GetSyncSelectiveResponse* response) {
  return Call("GetSyncSelective", backends().sync, &SyncApi::GetSyncSelective, request, response);
}

// One request, one reply: the complete list has to fit in a single response message. The streaming
// variant below has no such bound.
grpc::Status Adapter::HandleSyncChangeList(grpc::ServerContext*, const api::SyncChangeListRequest* request,
                                           api::SyncChangeListResponse* response) {
  return Call("SyncChangeList", backends().sync, &SyncApi::SyncChangeList, request, response);
}

// It shares both message types with HandleSyncChangeList, so a change to either type touches both
// calls. A list that the unary call returns as one message may arrive here as several messages of
// the same type.
grpc::Status Adapter::HandleStreamSyncChangeList(grpc::ServerContext* context, const api::SyncChangeListRequest* request,
                                                 grpc::ServerWriter<api::SyncChangeListResponse>* writer) {
  return StreamCall(*this, "StreamSyncChangeList", context, backends().sync, &SyncApi::StreamSyncChangeList, request,
                    writer);
}

// Only the way of delivery differs from the selective getter above: this one writes through a
// stream, so its backend operation must be one that accepts a sender.
grpc::Status Adapter::HandleSyncSelectiveMetadata(grpc::ServerContext* context,
                                                  const api::SyncSelectiveMetadataRequest* request,
                                                  grpc::ServerWriter<api::SyncSelectiveMetadataResponse>* writer) {
  return StreamCall(*this, "SyncSelectiveMetadata", context, backends().sync, &SyncApi::SyncSelectiveMetadata, request,
                    writer);
}

// A single reply, yet with the context passed on, unlike the other single-reply calls here. Moving
// it to plain Call would cut the backend operation off from the client's context.
grpc::Status Adapter::HandleResolveSyncError(grpc::ServerContext* context, const api::ResolveSyncErrorRequest* request,
                                             api::ResolveSyncErrorResponse* response) {
  return CallWithContext(*this, "ResolveSyncError", context, backends().sync, &SyncApi::ResolveSyncError, request,
                         response);
}

}  // namespace qorsa::apiserver
