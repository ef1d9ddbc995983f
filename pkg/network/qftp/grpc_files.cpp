// The remote-file calls over gRPC: listings, file operations, background jobs, allocation,
// public shares, content locations and the chores, and the streamed listings built on them.
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "pkg/concurrent/go.h"
#include "pkg/encode/base64/base64.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/devices.h"
#include "pkg/network/qftp/downloads.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/grpcanswers.h"
#include "pkg/network/qftp/grpcclient.h"
#include "pkg/network/qftp/photos_client.h"
#include "pkg/network/qftp/sharing.h"
#include "pkg/network/qftp/upload_request.h"
#include "pkg/network/qftp/uploads.h"

namespace qorsa::qftp {

namespace fv2 = oa::file::v2;
namespace job = oa::job::v1;
namespace sh = oa::sharing::v2;
namespace chore = oa::chore::v1;
namespace content = oa::content::v2;
using remotepath::RPath;
using ms = std::chrono::milliseconds;

namespace {

// Turns a failed status into an error with decoded details. Detail is the message type that the
// called method uses for its error details, so each caller has to name the one that belongs to its
// call.
template <class Detail>
Error Typed(GrpcClient& g, const GrpcClient::Call& call, const grpc::Status& s) {
  return apierror::FromGrpc(call.xid, g.StatusError(s), std::make_unique<Detail>());
}

// Meant for log lines: a failed conversion is ignored, and the text may then be empty or
// incomplete.
std::string Json(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.add_whitespace = true;
  // Without this the printer would turn the field names into lowerCamelCase.
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

// For a value missing from the generated enum, ItemType_Name would give an empty string; the
// number is returned instead, so the value is not lost.
std::string TypeName(int t) {
  if (fv2::ItemType_IsValid(t)) return fv2::ItemType_Name(fv2::ItemType(t));
  return std::to_string(t);
}

// Copies the fields that need no parsing. The path and the children are left to ToPathItem,
// because a bad path can fail there. Actions are appended, so out should be a fresh item.
void Fill(const fv2::PathItem& in, PathItem* out) {
  out->Name = in.name();
  out->Type = TypeName(in.type());
  out->Kind = fv2::ItemKind_IsValid(in.kind()) ? fv2::ItemKind_Name(in.kind()) : std::to_string(in.kind());
  out->Checksum = in.checksum();
  out->Size = in.size();
  out->CreatedAt = in.created_at_millis();
  out->ModifiedAt = in.modified_at_millis();
  out->DeletedAt = in.deleted_at_millis();
  out->DownloadLink = in.download_link();
  out->Mime = in.mime();
  for (int a : in.action()) out->Action.push_back(fv2::ItemAction_IsValid(a) ? fv2::ItemAction_Name(fv2::ItemAction(a)) : std::to_string(a));
  out->ThumbLink = in.thumb_link();
  out->CommentItemID = in.comment_item_id();
  out->Owner = in.owner();
}

// Transient failures of a status query: the wait goes on after them.
bool Transient(const Error& err) {
  // These are the standard gRPC codes: 4 deadline exceeded, 8 resource exhausted, 10 aborted, 13
  // internal, 14 unavailable.
  switch (apierror::GrpcCode(err)) {
    case 4: case 8: case 10: case 13: case 14: return true;
    default: return false;
  }
}

}  // namespace

// Converts the item and one level of children; a child's own children are not followed. A path
// that does not parse, the item's or a child's, fails the whole conversion, while a child that is
// neither file nor folder is logged and left out.
Result<PathItem> ToPathItem(const fv2::PathItem& in) {
  PathItem out;
  auto path = remotepath::NewFromRemoteString(in.path());
  if (!path) return errors::Fail(path.error());
  out.Path = *path;
  Fill(in, &out);
  for (const auto& c : in.children()) {
    auto cp = remotepath::NewFromRemoteString(c.path());
    if (!cp) return errors::Fail(cp.error());
    PathItem child;
    child.Path = *cp;
    if (c.type() == fv2::FILE) {
      Fill(c, &child);
    } else if (c.type() == fv2::FOLDER) {
      // A folder child gets just its path, name and type, so nothing can be read from its size or
      // times. The literal equals the enum's name, so callers can compare Type with "FOLDER" for
      // the item and its children alike.
      child.Name = c.name();
      child.Type = "FOLDER";
    } else {
      log::Print("WARNING: unknown item as child of PathItem " + c.ShortDebugString());
      continue;
    }
    out.Children.push_back(std::move(child));
  }
  return out;
}

// --- listings ------------------------------------------------------------------------------

Result<PathItem> FilesClient::GrpcGetPath(const RPath& p, uint32_t pageSize) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  return AllPages(**g, p, pageSize);
}

// Fetches page after page, each with the cursor of the answer before, and gathers the children in
// the first page's item, which is converted once at the end. An error on a later page drops what
// was gathered. Each page is a new call with its own k15s limit, and nothing bounds the listing as
// a whole. It takes a client rather than the connection so that the proxy test can run it over its
// own channel.
Result<PathItem> AllPages(GrpcClient& client, const RPath& p, uint32_t pageSize) {
  GrpcClient* g = &client;
  uint32_t limit = pageSize ? pageSize : 100;
  auto start = std::chrono::steady_clock::now();
  std::string cursor;
  std::optional<fv2::PathItem> kept;
  for (int step = 1;; ++step) {
    auto call = g->NewCall(k15s);
    fv2::GetPathRequest req;
    req.set_path(p.String());
    req.set_sort(fv2::GetPathRequest::NAME_ASC);
    req.set_limit(limit);
    req.set_cursor(cursor);
    req.set_include_children(true);
    fv2::GetPathResponse res;
    auto pageStart = std::chrono::steady_clock::now();
    grpc::Status s = g->cli->GetPath(&call->ctx, req, &res);
    if (!s.ok()) {
      auto now = std::chrono::steady_clock::now();
      // Total time and the failing page's time are given apart, so a long listing can be told from
      // one slow page.
      return errors::Fail(errors::Wrapf(g->StatusError(s), "GetPath failed after: {} steps after: {} ({})", step,
                                        datetime::DurationString(now - start), datetime::DurationString(now - pageStart)));
    }
    if (!res.has_path_item()) return errors::Fail(NewGrpcError(call->xid, ErrGrpcNotFound()));
    if (!kept) {
      auto got = remotepath::NewFromRemoteString(res.path_item().path());
      if (!got) return errors::Fail(got.error());
      // A path that differs from the request just in letter case is answered as a 404: asking for
      // Foo and getting foo means that Foo itself does not exist. The check runs on the first
      // page, before anything is kept.
      if (!got->Equal(p) && got->CaseInsensitiveEqual(p)) {
        log::Printf("Warning: Case conflict: {} != {}", got->String(), p.String());
        auto v = std::make_shared<V2Error>();
        v->StatusCode = 404;
        v->XID = call->xid;
        return errors::Fail(Error(v));
      }
      kept = std::move(*res.mutable_path_item());
    } else {
      // Of the later pages only the children are used; the item's own fields stay those of the
      // first page.
      for (auto& c : *res.mutable_path_item()->mutable_children()) *kept->add_children() = std::move(c);
    }
    // An empty cursor marks the last page and is the loop's one successful way out.
    if (res.cursor().empty()) return ToPathItem(*kept);
    cursor = res.cursor();
  }
}

Result<PathItem> FilesClient::SimpleFolderListing(const RPath& p) { return GrpcGetPath(p, 1000); }

// Fetches a single page and leaves the paging to the caller, who passes the returned Cursor in
// again for the next one. The item stays in the service's own form, without the conversion and the
// letter-case check that AllPages makes.
Result<FilesClient::Page> FilesClient::GetPathPaged(const concurrent::Context& ctx, const RPath& p,
                                                    const std::string& cursor, uint32_t limit,
                                                    fv2::GetPathRequest::Sort sort) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  // A context that is already done ends here, before a request is sent.
  if (Error e = ctx.Err()) return errors::Fail(e);
  auto call = (*g)->NewCallUnder(ctx, k30s);
  fv2::GetPathRequest req;
  req.set_path(p.String());
  req.set_sort(sort);
  req.set_limit(limit);
  req.set_cursor(cursor);
  req.set_include_children(true);
  fv2::GetPathResponse res;
  grpc::Status s = (*g)->cli->GetPath(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail((*g)->StatusError(s));
  if (!res.has_path_item()) return errors::Fail(NewGrpcError(call->xid, ErrGrpcNotFound()));
  return Page{std::move(*res.mutable_path_item()), res.cursor()};
}

// Asks for the item without its children, which is enough to answer the question. The item's type
// is not looked at, so a folder gives true as well.
Result<bool> FilesClient::FileExists(const RPath& p) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  auto call = (*g)->NewCall(k10s);
  fv2::GetPathRequest req;
  req.set_path(p.String());
  fv2::GetPathResponse res;
  grpc::Status s = (*g)->cli->GetPath(&call->ctx, req, &res);
  // Not found is an answer here and not a failure, so it has to be tested before the general
  // status check.
  if (s.error_code() == grpc::StatusCode::NOT_FOUND) return false;
  if (!s.ok()) return errors::Fail((*g)->StatusError(s));
  // An item with a deletion time still has an entry at the service but counts as missing.
  return res.has_path_item() && res.path_item().deleted_at_millis() == 0;
}

// --- file operations ---------------------------------------------------------------------

Result<PathItem> FilesClient::CreateFolder(const RPath& p, const std::string&) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  auto call = (*g)->NewCall(k10s);
  fv2::CreateFolderRequest req;
  req.set_path(p.String());
  // Asks the service to hand back a folder that is already there, so creating the same path twice
  // is not an error, whatever conflict value the caller passed.
  req.set_conflict_handler(fv2::CreateFolderRequest::REUSE_EXISTING_FOLDER);
  fv2::CreateFolderResponse res;
  grpc::Status s = (*g)->cli->CreateFolder(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail(Typed<fv2::CreateFolderResponse>(**g, *call, s));
  auto item = ToPathItem(res.folder());
  if (!item) return errors::Fail(errors::Wrap(item.error(), "convert to path item"));
  return item;
}

// Moves within the call itself. The request does not announce support for background jobs, so a
// good answer has to hold the moved item. RenameRemoteBackup is the variant that accepts a job
// instead.
Result<PathItem> FilesClient::Move(const RPath& from, const RPath& to, const std::string&) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  auto call = (*g)->NewCall(k20s);
  fv2::MoveRequest req;
  req.set_from_path(from.String());
  req.set_to_path(to.String());
  fv2::MoveResponse res;
  grpc::Status s = (*g)->cli->Move(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail(Typed<fv2::MoveResponse::MoveErrorMessage>(**g, *call, s));
  // An unset message field reads as an empty item in protobuf, so without this check the
  // conversion would run on an empty path.
  if (!res.has_path_item()) return errors::Fail(errors::New("No pathitem in response"));
  return ToPathItem(res.path_item());
}

// Takes the same steps as Move, with the copy's own error details, and likewise needs the new item
// in the answer.
Result<PathItem> FilesClient::Copy(const RPath& from, const RPath& to, const std::string&) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  auto call = (*g)->NewCall(k20s);
  fv2::CopyRequest req;
  req.set_from_path(from.String());
  req.set_to_path(to.String());
  fv2::CopyResponse res;
  grpc::Status s = (*g)->cli->Copy(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail(Typed<fv2::CopyResponse::CopyErrorMessage>(**g, *call, s));
  if (!res.has_path_item()) return errors::Fail(errors::New("No pathitem in response"));
  return ToPathItem(res.path_item());
}

namespace {

// Makes one status query, for the wait loop below as well as for QueryBackgroundJobStatus. The
// call is bound to ctx and also has its own k10s limit, so one stuck query cannot use up a long
// wait.
Result<job::GetBackgroundJobResponse> GetBackgroundJob(GrpcClient& g, const concurrent::Context& ctx,
                                                       const std::string& id) {
  if (Error e = ctx.Err()) return errors::Fail(errors::Wrap(e, "GetBackgroundJob"));
  auto call = g.NewCallUnder(ctx, k10s);
  job::GetBackgroundJobRequest req;
  req.set_job_id(id);
  job::GetBackgroundJobResponse res;
  grpc::Status s = g.backgroundJobCli->GetBackgroundJob(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail(errors::Wrap(g.StatusError(s), "GetBackgroundJob"));
  return res;
}

// Polls until the job ends. A failed poll that may pass (network, deadline, service trouble)
// is tried again after the next pause; only the job's own failure or a permanent error ends
// the wait with an error.
Error WaitForBackgroundJob(GrpcClient& g, const concurrent::Context& ctx, const job::BackgroundJob& j, ms pause,
                           concurrent::Clock& clock) {
  for (;;) {
    // The pause comes before the query, so a job is first looked at after one full interval: at
    // the default of 5 s, a job done after 1 s is noticed at 5 s. An error from the sleep ends the
    // wait.
    if (Error e = clock.Sleep(ctx, pause)) return e;
    auto r = GetBackgroundJob(g, ctx, j.id());
    // Cancellation has to be picked out first; otherwise the failed query would be judged below as
    // trouble with the job or the network.
    if (!r && ctx.Err()) return ctx.Err();
    // Built from the answer or from the query's error, never from both, so that the tests below
    // cover either case with one object.
    BackgroundJobError rec(r ? std::optional(*r) : std::nullopt, r ? Error() : r.error());
    // A job that is not found counts as finished, the same as one that reports success.
    if (rec.IsSuccess() || rec.IsNotFound()) {
      log::Print("background job succeeded");
      return {};
    }
    if (rec.IsInProgress()) {
      log::Print("background job still inprogress: " + j.id());
      continue;
    }
    // What is left without IsError is the job's own failure, returned as a typed error that
    // callers can inspect. Past this point r must hold no answer, because r.error() is read below.
    if (!rec.IsError()) {
      log::Print("background job failed " + rec.Message());
      return Error(std::make_shared<BackgroundJobError>(std::move(rec)));
    }
    log::Print("background job network error " + rec.Message());
    // A transient failure falls through to the next round. The number of tries has no limit, so
    // ctx is what bounds the wait.
    if (!Transient(r.error())) return errors::New("background job failed due to unknown error");
  }
}

}  // namespace

Error FilesClient::Delete(const concurrent::Context& ctx, const RPath& p) {
  auto g = c_->Grpc();
  if (!g) return g.error();
  if (Error e = ctx.Err()) return e;
  auto call = (*g)->NewCallUnder(ctx, k10s);
  fv2::DeleteRequest req;
  req.set_path(p.String());
  // Lets the service answer with a job instead of finishing the deletion inside the call, which
  // has just the k10s limit. An answer without a job leaves nothing to wait for.
  req.set_supports_background_jobs(true);
  fv2::DeleteResponse res;
  grpc::Status s = (*g)->cli->Delete(&call->ctx, req, &res);
  if (!s.ok()) return (*g)->StatusError(s);
  if (!res.has_background_job()) return {};
  log::Printf("waiting for remote delete of {} to finish", p.String());
  // The wait runs under ctx and not under the call's limit, so a large deletion may take far
  // longer than the request that began it.
  return WaitForBackgroundJob(**g, ctx, res.background_job(), jobPoll_, c_->clock());
}

// Starts the move and returns without waiting for it. A caller that gets an identifier can follow
// the job with QueryBackgroundJobStatus; an empty string means that there is nothing to follow.
Result<std::string> FilesClient::RenameRemoteBackup(const concurrent::Context& ctx, const RPath& from,
                                                    const RPath& to) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  if (Error e = ctx.Err()) return errors::Fail(e);
  fv2::MoveRequest req;
  req.set_from_path(from.String());
  req.set_to_path(to.String());
  // Asks the service to refuse a conflict at the target, where Move leaves this field at its
  // default.
  req.set_conflict_handler(fv2::MoveRequest::REJECT_CONFLICTS);
  req.set_supports_background_jobs(true);
  log::Print("RenameRemoteBackup: " + Json(req));
  auto call = (*g)->NewCallUnder(ctx, k10s);
  fv2::MoveResponse res;
  grpc::Status s = (*g)->cli->Move(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail((*g)->StatusError(s));
  return res.has_background_job() ? res.background_job().id() : std::string();
}

Result<std::string> FilesClient::DeleteMountpoint(const RPath& p) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  // The pause uses the connection's clock, so a fake clock can control it. The method takes no
  // context, so a caller cannot cut the pause short.
  c_->clock().Sleep(std::chrono::seconds(2));
  auto call = (*g)->NewCall(ms(0));
  fv2::DeleteRequest req;
  req.set_path(p.String());
  req.set_supports_background_jobs(true);
  fv2::DeleteResponse res;
  grpc::Status s = (*g)->cli->Delete(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail((*g)->StatusError(s));
  log::Print("DeleteMountpoint response: " + Json(res));
  return res.has_background_job() ? res.background_job().id() : std::string();
}

Result<fv2::ListRevisionsResponse> FilesClient::ListRevisions(const RPath& p) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  // The whole list comes in one answer without paging, and the call gets the same long limit as
  // the streamed listing instead of the k10s or k20s of its neighbours.
  auto call = (*g)->NewCall(k30min);
  fv2::ListRevisionsRequest req;
  req.set_path(p.String());
  fv2::ListRevisionsResponse res;
  grpc::Status s = (*g)->cli->ListRevisions(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail((*g)->StatusError(s));
  return res;
}

Result<std::vector<fv2::PathItem>> FilesClient::RecentFiles() {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  auto call = (*g)->NewCall(k20s);
  fv2::RecentFilesResponse res;
  grpc::Status s = (*g)->cli->RecentFiles(&call->ctx, fv2::RecentFilesRequest(), &res);
  if (!s.ok()) return errors::Fail((*g)->StatusError(s));
  // The items go out as the service sent them, without ToPathItem, so their paths are plain
  // strings that have not been parsed.
  return std::vector<fv2::PathItem>(res.items().begin(), res.items().end());
}

Result<job::GetBackgroundJobResponse> FilesClient::QueryBackgroundJobStatus(const std::string& id) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  // GetBackgroundJob needs a context, and this method's callers have none to give, so one is made
  // with a timeout on the connection's clock.
  auto [ctx, cancel] = concurrent::WithTimeout(concurrent::Background(), k10s, c_->clock());
  auto r = GetBackgroundJob(**g, ctx, id);
  // Runs after success and failure alike, so the timeout does not outlive the query.
  cancel();
  return r;
}

// --- uploads -------------------------------------------------------------------------------

Result<sh::LookupShareResponse> SharingClient::LookupShare(const std::string& shareID, const std::string& password) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  // No metadata at all: the share's own credentials are the only ones sent.
  grpc::ClientContext ctx;
  // A bare ClientContext has no deadline, so without this line the call could wait without end on
  // a silent service.
  ctx.set_deadline(std::chrono::system_clock::now() + k10s);
  sh::LookupShareRequest req;
  req.set_share_id(shareID);
  req.mutable_credentials()->set_password(password);
  sh::LookupShareResponse res;
  grpc::Status s = (*g)->publicsharecli->LookupShare(&ctx, req, &res);
  if (!s.ok()) return errors::Fail((*g)->StatusError(s));
  return res;
}

// Announces a file to the service by path, checksum and size and returns the service's decision.
// For a public share, the credentials in the path are first exchanged for an access token through
// LookupShare, and the call is then made with that token. Failures of this first stage carry the
// text "failed to generate allocate context", which sets them apart from a refused allocation.
Result<AllocateFileResponse> UploadsClient::Allocate(const AllocateFileRequest& a) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  bool share = a.RemotePath.Module() == remotepath::PublicShare;
  std::unique_ptr<GrpcClient::Call> call;
  if (!share) {
    call = (*g)->NewCall(k10s);
  } else {
    remotepath::ShareCredentials c = a.RemotePath.PasswordFromPublicShare();
    if (!c.ok) {
      // A share's path can contain its password, so the path is masked before it becomes part of
      // an error text.
      return errors::Fail(errors::Wrap(errors::New(MaskSharePassword(a.RemotePath)), "failed to generate allocate context"));
    }
    auto found = sharing_->LookupShare(c.id, c.password);
    if (!found) return errors::Fail(errors::Wrap(found.error(), "failed to generate allocate context"));
    // A lookup can succeed and still grant nothing. Reading granted() then would give an empty
    // token instead of failing, so the case is caught here.
    if (!found->has_granted()) {
      return errors::Fail(
          errors::Wrap(errors::New("no access token granted for public share"), "failed to generate allocate context"));
    }
    std::string token = found->granted().token().access_token();
    call = (*g)->NewCall(k10s, &token);
  }
  fv2::AllocateRequest req;
  req.set_path(a.RemotePath.String());
  req.set_md5(a.Checksum);
  req.set_size(a.Size);
  req.set_created_at_millis(a.CreatedAt);
  req.set_modified_at_millis(a.ModifiedAt);
  req.set_conflict_handler(fv2::AllocateConflictHandler(AllocateConflictHandler(a.ConflictHandler)));
  // Zero means that the caller asked for no particular validity; the field is then neither set nor
  // logged.
  if (a.ValidForMillis != 0) {
    req.set_valid_for_millis(a.ValidForMillis);
    log::Printf("Set ValidForMillis to {} for {} {}", a.ValidForMillis, a.RemotePath.String(), a.Checksum);
  }
  fv2::AllocateResponse res;
  grpc::Status s = (*g)->cli->Allocate(&call->ctx, req, &res);
  if (!s.ok()) {
    // The decoded AllocateErrorMessage carries file system errors such as READ_LOCKED or
    // INSUFFICIENT_CAPACITY, which is what ErrorStore sorts allocation errors by.
    Error e = Typed<fv2::AllocateResponse::AllocateErrorMessage>(**g, *call, s);
    log::Print("Allocate failed: " + e.Message());
    return errors::Fail(e);
  }
  return FromAllocateResponse(res, a, call->xid);
}

// --- streamed listings -------------------------------------------------------------------

Error FilesClient::ListStream(const concurrent::Context& ctx, const fv2::ListFolderStreamRequest& req,
                              const FolderFunc& folder, const FileFunc& file, StreamCounts* counts) {
  *counts = {};
  auto g = c_->Grpc();
  if (!g) return errors::Wrap(g.error(), "unable to create grpc client");
  if (Error e = ctx.Err()) return e;
  // The deadline covers the stream from start to end and not a single message, hence the long
  // limit.
  auto call = (*g)->NewCallUnder(ctx, k30min);
  // Read blocks until a message arrives, and the check in the loop runs just between messages, so
  // a cancellation during a quiet stream needs this guard to reach the call. It is declared after
  // call and so destroyed before it, while call->ctx still exists.
  GrpcClient::CancelOnDone cancelOnDone(ctx, call->ctx);
  auto stream = (*g)->cli->ListFolderStream(&call->ctx, req);
  fv2::ListFolderItemStreamResponse m;
  int64_t wantFiles = 0, wantFolders = 0;
  while (stream->Read(&m)) {
    // Leaving by break instead of return lets the common Finish below close the stream.
    if (ctx.Err()) {
      call->ctx.TryCancel();
      break;
    }
    // The totals are stored here and compared after the stream ends, so this message may come at
    // any point. If there are several, the last one counts; if there is none, both totals stay 0
    // and a listing with items is reported as corrupt.
    if (m.has_stats()) {
      wantFiles = m.stats().file_count();
      wantFolders = m.stats().folder_count();
    } else if (m.item().has_file()) {
      // An error from the callback stops the listing. The call is cancelled and then finished, and
      // the status of Finish is dropped because the callback's error is the one the caller needs.
      // The item that failed is not counted.
      if (Error e = file(m.item().file())) {
        call->ctx.TryCancel();
        (void)stream->Finish();
        return e;
      }
      counts->Files++;
      counts->Bytes += m.item().file().size();
    } else if (m.item().has_folder()) {
      // A folder path that does not parse is handled like an error from the callback, and folder
      // is then not called.
      auto p = remotepath::NewFromRemoteString(m.item().folder().path());
      Error e = p ? folder(*p) : p.error();
      if (e) {
        call->ctx.TryCancel();
        (void)stream->Finish();
        return e;
      }
      counts->Folders++;
    }
  }
  grpc::Status s = stream->Finish();
  if (!s.ok()) return Typed<fv2::AllocateResponse::AllocateErrorMessage>(**g, *call, s);
  // Tested before the totals, so that a cancelled listing is reported as cancelled and not as a
  // corrupt one.
  if (Error e = ctx.Err()) return e;
  // A good status alone does not prove that the listing is complete. With 3 files and 1 folder
  // announced but 2 files received, the error ends in "3!=2 || 1!=1".
  if (counts->Files != wantFiles || counts->Folders != wantFolders) {
    return errors::Errorf("EOF but corrupt result: {}!={} || {}!={}", wantFiles, counts->Files, wantFolders,
                          counts->Folders);
  }
  return {};
}

// Builds the tree in one pass over the stream. Each folder becomes an entry under its FolderKey,
// and each file is attached to its parent's entry, so the service has to send a folder before the
// files in it. The callbacks write straight into r, which is why a partial result is there to
// return with an error.
std::pair<ListStreamResult, Error> FilesClient::SimpleListTreeStream(const concurrent::Context& ctx, const RPath& p) {
  ListStreamResult r;
  fv2::ListFolderStreamRequest req;
  req.set_path(p.String());
  req.set_recursive(true);
  remotepath::Module m = p.Module();
  auto onFolder = [&](const RPath& f) -> Error {
    // A module root has no parent and stands in as its own; the conditions below then keep it out
    // of its own set of subfolders.
    RPath parent = f.IsModuleRoot() ? f : f.DirOrRoot();
    auto pk = FolderKey(parent, m);
    if (!pk) return errors::Errorf("unable to convert path: {} => {}", f.String(), pk.error().Message());
    // A parent without an entry is no error here: the folder being listed is itself the top of the
    // result, and its parent is normally outside the stream.
    if (auto it = r.Folders.find(*pk); it != r.Folders.end() && !f.IsModuleRoot() && !(parent == f)) {
      it->second.Folders.insert(f.Base());
    }
    auto k = FolderKey(f, m);
    if (!k) return errors::Errorf("unable to convert path: {} => {}", f.String(), k.error().Message());
    // Assigning replaces an entry that is already there, so a folder sent twice would lose what
    // was recorded in it. The code relies on each folder coming once and ahead of its contents.
    r.Folders[*k] = ListStreamFolder{};
    return {};
  };
  auto onFile = [&](const fv2::SimpleFile& f) -> Error {
    auto fp = remotepath::NewFromRemoteString(f.path());
    if (!fp) return fp.error();
    RPath parent = fp->DirOrRoot();
    auto pk = FolderKey(parent, m);
    if (!pk) return errors::Errorf("unable to convert path: {} => {}", parent.String(), pk.error().Message());
    auto it = r.Folders.find(*pk);
    // In contrast to a folder, a file needs its parent's entry to be attached to, so a missing one
    // fails the listing.
    if (it == r.Folders.end()) return errors::Errorf("No parent for file: {}", f.path());
    ListStreamFile lf;
    lf.Path = *pk;
    lf.Name = f.name();
    lf.Checksum = f.checksum();
    lf.Size = f.size();
    lf.Modified.Time = datetime::FromMilliseconds(f.modified_at_millis());
    // Both times come from modified_at_millis, so Created says nothing of its own about the file.
    lf.Created = lf.Modified;
    r.Files.Add(it->second, std::move(lf));
    return {};
  };
  StreamCounts c;
  Error e = ListStream(ctx, req, onFolder, onFile, &c);
  // Filled in before the error is returned, so the counts describe the partial result too. The
  // counts begin with Folders here but with Files in StreamCounts, so the order of the three
  // values matters.
  r.Stats = ListStreamStats{c.Folders, c.Files, c.Bytes};
  return {std::move(r), e};
}

std::pair<ListStreamResult, Error> FilesClient::SimpleListTreeStreamSyncRoot(const concurrent::Context& ctx) {
  return SimpleListTreeStream(ctx, RPath(remotepath::Sync, ""));
}

// Reports the folders directly under the sync root to fn, with their sizes if withBytes is set.
// Without sizes one listing is enough, and the total is 0. With sizes each folder is streamed in
// full to add up its bytes, several at a time, and fn is told of each in the order they finish.
// The calls to fn are made on the caller's own thread, so it needs no locking against the listing
// tasks.
std::pair<int64_t, Error> FilesClient::GetRemoteSyncSelectiveMetadata(bool withBytes, const SelectiveFunc& fn) {
  auto root = SimpleFolderListing(RPath(remotepath::Sync, ""));
  if (!root) return {0, root.error()};
  if (!withBytes) {
    for (const auto& c : root->Children) {
      if (c.Type != "FOLDER") continue;
      // Here the first error from fn ends the work, while the sized variant below notes such an
      // error and goes on with the other folders.
      if (Error e = fn(c.Name, true, 0)) return {0, e};
    }
    return {0, {}};
  }
  int64_t total = 0;
  std::vector<RPath> folders;
  // Files directly in the root have their sizes in this listing and go into the total at once; the
  // folders are put aside, since their sizes have to be added up from their contents.
  for (const auto& c : root->Children) {
    if (c.Type == "FOLDER") folders.push_back(remotepath::NewFromModulePath(remotepath::Sync, c.Name));
    else total += c.Size;
  }
  // One call with an empty name, not marked as a folder and with 0 bytes, comes ahead of the
  // folders, so fn has to accept it. An error from it returns before a listing task has started.
  if (Error e = fn("", false, 0)) return {0, e};
  struct Done {
    RPath path;
    ListStreamResult result;
    Error err;
  };
  // Guards done, the one object that the tasks and this thread both change. The counters, last and
  // total are touched by this thread alone and need no lock.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Done> done;
  size_t next = 0, running = 0, finished = 0;
  Error last;
  // Declared after the lock, the condition variable and the queue that its tasks refer to, so it
  // is destroyed before them.
  concurrent::TaskGroup listings;
  while (finished < folders.size()) {
    // Keeps at most six listings running: of 8 folders, six start at once and the other two as the
    // first results are taken out.
    while (running < 6 && next < folders.size()) {
      RPath f = folders[next++];
      ++running;
      (void)listings.Go([&, f] {
        // f is captured by value because the loop's variable is gone before the task ends. The
        // listing runs under the background context, so this method's caller cannot cancel it.
        auto [res, err] = SimpleListTreeStream(concurrent::Background(), f);
        // Push and notify both happen under the lock, so the waiting thread cannot take the last
        // result and go on to the end while this task has yet to signal.
        std::lock_guard lock(mu);
        done.push_back(Done{f, std::move(res), err});
        cv.notify_one();
      });
    }
    std::unique_lock lock(mu);
    // The condition is tested before waiting, so a result queued earlier is taken at once and a
    // spurious wake-up does no harm.
    cv.wait(lock, [&] { return !done.empty(); });
    Done d = std::move(done.front());
    done.pop_front();
    // Released before fn runs, so that a slow callback does not hold up tasks that want to
    // deliver.
    lock.unlock();
    --running;
    ++finished;
    // A failed folder is not passed to fn and adds nothing to the total, but the others go on. The
    // caller gets the last error seen together with the total of the folders that worked.
    if (d.err) {
      last = d.err;
      continue;
    }
    // An error from fn is kept for the return value, yet the folder's bytes still count, because
    // its listing was complete.
    if (Error e = fn(d.path.Base(), true, d.result.Stats.Bytes)) last = e;
    total += d.result.Stats.Bytes;
  }
  return {total, last};
}

// Lists a folder from the stream in the same form as the paged listing. Of the item itself just
// the path and the children are filled in, and the children stay in the order in which they
// arrive.
Result<PathItem> FilesClient::SimpleListFolderStream(remotepath::Module m, const std::string& path) {
  PathItem item;
  item.Path = RPath(m, path);
  fv2::ListFolderStreamRequest req;
  // The recursive flag stays unset, in contrast to SimpleListTreeStream, so the request is for the
  // folder's own level.
  req.set_path(item.Path.String());
  StreamCounts c;
  Error e = ListStream(
      concurrent::Background(), req,
      [&](const RPath& f) -> Error {
        // The stream may name the listed folder as well, and it must not become its own child.
        if (f.Equal(item.Path)) return {};
        PathItem child;
        child.Type = "FOLDER";
        child.Path = f;
        child.Name = f.Base();
        item.Children.push_back(std::move(child));
        return {};
      },
      [&](const fv2::SimpleFile& f) -> Error {
        auto fp = remotepath::NewFromRemoteString(f.path());
        if (!fp) return errors::Wrapf(fp.error(), "remotepath.NewFromRemoteString [{}]", f.path());
        PathItem child;
        child.Type = "FILE";
        child.Name = f.name();
        child.Path = *fp;
        child.Size = f.size();
        child.Checksum = f.checksum();
        child.ModifiedAt = f.modified_at_millis();
        item.Children.push_back(std::move(child));
        return {};
      },
      &c);
  // Children gathered before a failure are dropped here, whereas SimpleListTreeStream returns them
  // with the error.
  if (e) return errors::Fail(e);
  return item;
}

// --- content references ------------------------------------------------------------------

Result<std::string> FilesClient::ToEncodedContentRef(const RPath& p) {
  oa::ContentRef ref;
  ref.mutable_file_or_folder()->set_path(p.String());
  std::string bytes;
  if (!ref.SerializeToString(&bytes)) return errors::Fail(errors::New("cannot serialise the content reference"));
  std::string enc = base64::Encode(bytes);
  // Changes the Base64 text to the URL-safe alphabet; the next step drops the padding. The bytes
  // FB FF, for instance, encode as "+/8=" and leave as "-_8".
  for (char& c : enc) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!enc.empty() && enc.back() == '=') enc.pop_back();
  log::Printf("encoded: {} => {}", p.String(), enc);
  return enc;
}

namespace {

// Does the work for both DownloadsClient methods, which differ just in how the request names the
// content. The outcome is in the response and not in the status: a call that succeeds can still
// say not found or access denied, and each of these becomes an error with the call's identifier.
Result<std::string> Locate(Connection& c, const content::DownloadLocationRequest& req) {
  auto g = c.Grpc();
  if (!g) return errors::Fail(g.error());
  auto call = (*g)->NewCall(k10s);
  content::DownloadLocationResponse res;
  grpc::Status s = (*g)->contentcli->DownloadLocation(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail((*g)->StatusError(s));
  switch (res.result_case()) {
    case content::DownloadLocationResponse::kLocated: return res.located().url();
    case content::DownloadLocationResponse::kNotFound: return errors::Fail(NewGrpcError(call->xid, ErrGrpcNotFound()));
    case content::DownloadLocationResponse::kAccessDenied:
      return errors::Fail(NewGrpcError(call->xid, ErrGrpcAccessDenied()));
    // Also taken when the response has no result set, so an empty answer becomes an error and not
    // an empty address.
    default: return errors::Fail(NewGrpcError(call->xid, ErrGrpcUnknown()));
  }
}

}  // namespace

Result<std::string> DownloadsClient::Locate(const oa::ContentRef& ref) {
  content::DownloadLocationRequest req;
  *req.mutable_plain() = ref;
  // The namespace is needed: inside a member function the plain name would find the class's own
  // Locate first and hide the free function.
  return qftp::Locate(*c_, req);
}

Result<std::string> DownloadsClient::LocateEncodedContentRef(const std::string& encoded) {
  content::DownloadLocationRequest req;
  req.set_encoded_ref(encoded);
  return qftp::Locate(*c_, req);
}

// --- sharing over gRPC -------------------------------------------------------------------

Result<std::string> SharingClient::ShareEnable(const RPath& p, bool isFolder, const std::string& password) {
  // Photos have their own sharing call, which works on whole albums, so a path that names a single
  // photo or no album is refused.
  if (p.Module() == remotepath::Photos) {
    auto pp = photos_->NewPhotoPath(p);
    if (!pp) return errors::Fail(pp.error());
    if (!pp->PhotoName.empty()) return errors::Fail(errors::New("can't share individual photo"));
    if (pp->Album.ID.empty()) return errors::Fail(errors::New("must specify album to share"));
    return photos_->photoAlbumShareEnable(pp->Album);
  }
  // Looks the path up first, so that a missing item or a wrong isFolder is found before sharing is
  // switched on. For a folder this reads the complete listing, 100 children to a page: one with
  // 250 children takes three calls.
  auto item = files_->GrpcGetPath(p);
  if (!item) return errors::Fail(item.error());
  bool folder = item->Type == "FOLDER";
  if (isFolder && !folder) return errors::Fail(errors::New("the path isn't a folder"));
  if (!isFolder && folder) return errors::Fail(errors::New("the path isn't a file"));
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  auto call = (*g)->NewCall(k10s);
  sh::EnableShareRequest req;
  req.set_path(p.String());
  // Both branches say something about the password, so an empty one asks for an earlier password
  // to be removed instead of leaving it as it was. The share mode is tied to the same choice: VIEW
  // without a password, EDIT with one.
  if (password.empty()) {
    req.set_share_mode(sh::VIEW);
    // Called for its side effect: it marks the remove_password message as present, although
    // nothing is written into it.
    req.mutable_remove_password();
  } else {
    req.set_share_mode(sh::EDIT);
    req.mutable_set_password()->set_password(password);
  }
  sh::EnableShareResponse res;
  grpc::Status s = (*g)->sharingcli->EnablePublicShare(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail((*g)->StatusError(s));
  if (!res.has_public_share_info()) return errors::Fail(errors::New("share path not found"));
  return res.public_share_info().public_uri();
}

Error SharingClient::ShareAcceptInvite(const std::string& key) {
  auto g = c_->Grpc();
  if (!g) return errors::Wrap(g.error(), "getGrpcClient");
  auto call = (*g)->NewCall(k10s);
  sh::JoinShareRequest req;
  req.set_invite_key(key);
  sh::JoinShareResponse res;
  grpc::Status s = (*g)->sharingcli->JoinShare(&call->ctx, req, &res);
  if (!s.ok()) return (*g)->StatusError(s);
  return {};
}

// Writes the folder shares to the log and returns just whether the call worked; the shares
// themselves are not handed to the caller.
Error SharingClient::ListShares() {
  auto g = c_->Grpc();
  if (!g) return g.error();
  auto call = (*g)->NewCall(k10s);
  sh::ListFolderSharesResponse res;
  grpc::Status s = (*g)->sharingcli->ListFolderShares(&call->ctx, sh::ListFolderSharesRequest(), &res);
  if (!s.ok()) return (*g)->StatusError(s);
  // Members' addresses stay out of the log; the counts say enough.
  for (const auto& share : res.shares()) {
    log::Printf("folder share {}: {} members, {} invitations", share.path_item().path(), share.members_size(),
                share.invites_size());
  }
  log::Printf("folder shares: {}", res.shares_size());
  return {};
}

// --- chores --------------------------------------------------------------------------------

Result<std::set<std::string>> UploadsClient::GetMissing() {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  auto call = (*g)->NewCall(k10s);
  chore::GetMissingChecksumsTaskResponse res;
  grpc::Status s = (*g)->chorecli->GetMissingChecksums(&call->ctx, chore::GetMissingChecksumsTaskRequest(), &res);
  if (!s.ok()) return errors::Fail(errors::Wrap((*g)->StatusError(s), "GetMissing"));
  // Being a set, the result holds a checksum once even if the service lists it twice.
  std::set<std::string> out;
  for (const auto& c : res.checksums()) out.insert(c.checksum());
  return out;
}

Error UploadsClient::StoreReuploadStats(int64_t found, int64_t lookedFor, const std::vector<std::string>& errs,
                                        std::chrono::nanoseconds duration, const std::string& deviceID) {
  auto g = c_->Grpc();
  if (!g) return g.error();
  auto call = (*g)->NewCall(k10s);
  chore::ReportMissingChecksumsTaskResultRequest req;
  auto* r = req.mutable_report();
  r->set_device_id(deviceID);
  r->set_looked_for(lookedFor);
  r->set_found(found);
  // The cast rounds towards zero, so 1,999,999 ns is reported as 1 ms.
  r->set_duration_millis(std::chrono::duration_cast<ms>(duration).count());
  for (const auto& e : errs) r->add_errors(e);
  chore::ReportMissingChecksumsTaskResultResponse res;
  grpc::Status s = (*g)->chorecli->ReportMissingChecksumsTaskResult(&call->ctx, req, &res);
  if (!s.ok()) return errors::Wrap((*g)->StatusError(s), "ReportMissingCheckResult");
  return {};
}

Result<BackupDeviceCheckTask> DevicesClient::GetBackupDeviceCheckTask(const std::string& deviceID) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  auto call = (*g)->NewCall(k10s);
  chore::GetBackupDeviceCheckTaskRequest req;
  req.set_app_version(c_->identity().AppVersion());
  req.set_device_id(deviceID);
  chore::GetBackupDeviceCheckTaskResponse res;
  grpc::Status s = (*g)->chorecli->GetBackupDeviceCheckTask(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail(errors::Wrap((*g)->StatusError(s), "GetBackupDeviceCheckTask"));
  // An answer without a check is no error: the caller gets a default task and has to tell it from
  // a real one by its contents.
  if (!res.has_check()) return BackupDeviceCheckTask{};
  return BackupDeviceCheckTask{res.check().id(), int(res.check().type())};
}

Error DevicesClient::ReportBackupDeviceCheckResult(
    const std::string& id, const chore::ReportBackupDeviceCheckTaskResultRequest::Report& report) {
  auto g = c_->Grpc();
  if (!g) return g.error();
  auto call = (*g)->NewCall(k10s);
  chore::ReportBackupDeviceCheckTaskResultRequest req;
  // The id names the task that the report answers, as handed out by GetBackupDeviceCheckTask.
  req.set_id(id);
  *req.mutable_report() = report;
  chore::ReportBackupDeviceCheckTaskResultResponse res;
  grpc::Status s = (*g)->chorecli->ReportBackupDeviceCheckResult(&call->ctx, req, &res);
  if (!s.ok()) return errors::Wrap((*g)->StatusError(s), "ReportBackupDeviceCheckResult");
  return {};
}

}  // namespace qorsa::qftp
