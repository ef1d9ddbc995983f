// The fake's file, background-job, sharing, public-sharing and content-locator services over
// the file service's state (the chore service is in chores.cpp).
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <thread>

#include "net/qorsa/openapi/content/v2/content.v2.grpc.pb.h"
#include "net/qorsa/openapi/file/file.v2.grpc.pb.h"
#include "net/qorsa/openapi/job/v1/job.v1.grpc.pb.h"
#include "net/qorsa/openapi/sharing/v2/sharing.v2.grpc.pb.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/encode/base64/base64.h"
#include "tools/fakecloud/grpcgate.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files_state.h"

namespace qorsa::fakecloud {
namespace {

namespace oa = net::qorsa::openapi;
namespace fv2 = oa::file::v2;
namespace job = oa::job::v1;
namespace sh = oa::sharing::v2;
namespace content = oa::content::v2;
using Status = grpc::Status;

// Who is calling: an account by its token, or a public share by the token LookupShare granted.
struct Caller {
  // For a share token this is the owner of the share, so a visitor works on the owner's tree.
  std::string User;
  // A copy taken at lookup, set for share tokens alone. Its presence makes Place read request
  // paths as relative to the shared folder.
  std::optional<PublicShare> Share;
};

class Base {
 public:
  explicit Base(Files* f) : f_(f), s_(&f->state()) {}

 protected:
  // Plays a scripted fault in a fixed order: the delay, the hook, then the failing status. A fault
  // with FailNext at 0 just delays or runs its hook and lets the call go on. Handlers call this
  // before they lock the state, so a long delay does not hold up other calls.
  std::optional<Status> Fault(const std::string& method, const google::protobuf::Message& req) {
    auto f = f_->cloud()->faults().Take(method);
    if (!f) return std::nullopt;
    if (f->Delay.count() > 0) std::this_thread::sleep_for(f->Delay);
    // Runs before the handler reads any state, so what the hook changes is what the call will then
    // see.
    if (f->BeforeCall) f->BeforeCall(req);
    if (f->FailNext > 0) return Status(grpc::StatusCode(f->Status), f->Body);
    return std::nullopt;
  }

  // Tries account tokens first, then those of public shares. It locks the state's mutex itself, so
  // handlers take that lock after calling it, not before. The 7 is the length of "Bearer " with
  // its space.
  std::optional<Caller> Who(const grpc::ServerContext* ctx) {
    std::string a = Meta(ctx, "authorization");
    if (!a.starts_with("Bearer ")) return std::nullopt;
    std::string token = a.substr(7);
    if (auto name = f_->cloud()->state().UserForToken(token)) return Caller{*name, std::nullopt};
    std::lock_guard lock(s_->mu);
    for (const auto& [id, sh] : s_->publicShares) {
      // A token outlives no expiry of its share.
      if (!token.empty() && sh.Token == token && !Expired(sh)) return Caller{sh.Owner, sh};
    }
    return std::nullopt;
  }

  // Zero means no expiry. The limit itself counts as expired: a share with ExpiresMs 1000 is gone
  // at 1000, not at 1001.
  static bool Expired(const PublicShare& s) { return s.ExpiresMs != 0 && NowMs() >= s.ExpiresMs; }

  // The account's own path, or for a share token the path below the shared folder.
  static std::string Place(const Caller& c, const std::string& path) {
    // With a share of "/drive/pub", both "/a.txt" and "a.txt" become "/drive/pub/a.txt", while "/"
    // and the empty path become the folder itself with no slash at the end, the form in which
    // entries are stored.
    if (!c.Share) return NormalPath(path);
    std::string sub = path == "/" ? "" : path;
    return c.Share->Path + (sub.empty() || sub[0] == '/' ? sub : "/" + sub);
  }

  static Status Typed(grpc::StatusCode code, const google::protobuf::Message& detail, const std::string& message,
                      const grpc::ServerContext* ctx) {
    return Status(code, EncodedErrorBody(detail, message, Meta(ctx, "x-id")));
  }

  std::string Base_() const { return f_->cloud()->RestBase(); }

  // The push event's request identifier; gRPC calls name no device.
  static Actor ActorOf(const grpc::ServerContext* ctx) { return Actor{Meta(ctx, "x-id"), ""}; }

  // Turns a stored entry into the message clients get. It reads the entry in place, so the state's
  // lock must be held.
  void Fill(const Entry& e, fv2::PathItem* out) const {
    // The first letter after the slash is shown in upper case: "/drive/a.txt" goes out as
    // "/Drive/a.txt". A path of one character, the root, has no such letter and is left alone.
    out->set_path(e.Path.size() > 1 ? "/" + std::string(1, char(std::toupper(e.Path[1]))) + e.Path.substr(2) : e.Path);
    out->set_name(e.Name.empty() ? BaseOf(e.Path) : e.Name);
    out->set_kind(fv2::ItemKind(KindNumber(e)));
    out->set_type(e.Folder ? fv2::FOLDER : fv2::FILE);
    out->set_size(e.Size);
    out->set_checksum(e.Md5);
    out->set_created_at_millis(e.CreatedMs);
    out->set_modified_at_millis(e.ModifiedMs);
    out->set_deleted_at_millis(e.DeletedMs);
    out->set_mime(e.Mime);
    out->set_owner(e.Owner);
    out->set_public_link_id(e.PublicShareId);
    // The link is made from the checksum, so files with equal content share one link. Folders have
    // no content and get none.
    if (!e.Folder) out->set_download_link(Base_() + "/dl/" + e.Md5);
    for (auto a : e.Folder ? std::vector<fv2::ItemAction>{fv2::ADD_CHILD, fv2::MOVE, fv2::DELETE}
                           : std::vector<fv2::ItemAction>{fv2::COPY, fv2::MOVE, fv2::DELETE}) {
      out->add_action(a);
    }
  }

  // A job for the operation when one is scripted; else the operation is done now.
  std::optional<std::string> MaybeJob(bool allowed, std::function<void()> apply) {
    // A script is used up just when the client accepts background jobs; otherwise it waits for a
    // later call that does. With an id returned, nothing has changed yet: the change runs when
    // GetBackgroundJob has been polled often enough. In both cases it runs with the state's lock
    // held, so it must not take the lock itself.
    if (allowed && !s_->jobScripts.empty()) {
      std::string id = s_->NewId("job-");
      s_->jobs[id] = Job{s_->jobScripts.front(), 0, std::move(apply)};
      s_->jobScripts.pop_front();
      return id;
    }
    apply();
    return std::nullopt;
  }

  // A change refused while the account is write-locked, or none; under the state's lock.
  std::optional<Status> RefuseLocked(const std::string& user, const grpc::ServerContext* ctx) {
    // The quota lock is asked first and brings its own ready body. The plain write lock below
    // answers with Move's error detail, for folder creation and deletion as well.
    if (auto body = QuotaLockBody(*s_, user, Meta(ctx, "x-id"))) {
      return Status(grpc::StatusCode::PERMISSION_DENIED, *body);
    }
    if (!s_->locked.count(user)) return std::nullopt;
    fv2::MoveResponse::MoveErrorMessage d;
    d.set_file_system_error(fv2::WRITE_LOCKED);
    return Typed(grpc::StatusCode::PERMISSION_DENIED, d, "write locked", ctx);
  }

  // Both pointers are borrowed, and s_ points into what f_ owns, so the Files object must outlive
  // the services. What s_ points to is read and changed with its mu held.
  Files* f_;
  Files::State* s_;
};

// Opens a handler: the fault first, then the caller. The literals join into the full method name,
// such as "/net.qorsa.openapi.file.v2.FileService/GetPath", so both arguments must be string
// literals. It expects req and ctx in scope, declares who, and must come before the handler locks
// the state, because Who takes that lock.
#define FAULT(svc, m)                                                          \
  if (auto st = Fault("/net.qorsa.openapi." svc "/" m, *req)) return *st;      \
  auto who = Who(ctx);                                                         \
  if (!who) return Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing token")

class FileService final : public fv2::FileService::Service, Base {
 public:
  using Base::Base;

  Status GetPath(grpc::ServerContext* ctx, const fv2::GetPathRequest* req, fv2::GetPathResponse* res) override {
    FAULT("file.v2.FileService", "GetPath");
    std::lock_guard lock(s_->mu);
    // Resolve gives a pointer into the account's tree, not a copy, so it is good just while the
    // lock is held and the entry stays in place.
    Entry* e = s_->Resolve(who->User, Place(*who, req->path()));
    // A deleted item is refused just when its children are wanted without the deleted ones. A
    // plain lookup still finds it and shows its deletion time.
    if (!e || (e->DeletedMs && !req->include_deleted() && req->include_children())) {
      return Status(grpc::StatusCode::NOT_FOUND, "path not found");
    }
    Fill(*e, res->mutable_path_item());
    res->mutable_path_item()->set_name(ListedName(*f_->cloud(), who->User, *e));
    if (req->include_children() && e->Folder) {
      auto kids = s_->Children(who->User, e->Path, req->include_deleted());
      size_t from = 0;
      if (!req->cursor().empty()) {
        try {
          // Reads the number behind the colon: "c:200" gives 200. With no colon, find returns npos
          // and adding 1 wraps to 0, so the whole text is read as the number. Text that is no
          // number throws and is answered as an invalid cursor.
          from = std::stoull(req->cursor().substr(req->cursor().find(':') + 1));
        } catch (...) {
          return Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid cursor");
        }
      }
      // A limit of 0 means the state's own page size.
      size_t n = req->limit() ? req->limit() : s_->pageSize;
      for (size_t i = from; i < kids.size() && i < from + n; ++i) {
        fv2::PathItem* k = res->mutable_path_item()->add_children();
        Fill(*kids[i], k);
        k->set_name(ListedName(*f_->cloud(), who->User, *kids[i]));
      }
      // The cursor is the offset of the next page. With 250 children and a limit of 100 the calls
      // return "c:100", "c:200" and then no cursor, which ends the listing. An offset past the end
      // gives an empty page, not an error.
      if (from + n < kids.size()) res->set_cursor("c:" + std::to_string(from + n));
    }
    return Status::OK;
  }

  Status CreateFolder(grpc::ServerContext* ctx, const fv2::CreateFolderRequest* req,
                      fv2::CreateFolderResponse* res) override {
    FAULT("file.v2.FileService", "CreateFolder");
    std::lock_guard lock(s_->mu);
    std::string path = Place(*who, req->path());
    if (!SoundPath(path)) {
      return Typed(grpc::StatusCode::INVALID_ARGUMENT, fv2::CreateFolderResponse(),
                   "invalid path: a folder is made below a module, in components that are not empty, \".\" "
                   "or \"..\" and hold no NUL byte",
                   ctx);
    }
    // The lock that counts is that of the path's owner, who may be another user when the path lies
    // in a shared folder.
    if (auto refused = RefuseLocked(OwnerOf(*s_, who->User, path), ctx)) return *refused;
    // A deleted entry does not count as existing, so its path can be used again. For a live folder
    // the request chooses: reuse returns it unchanged and with no event, a new folder goes on
    // under a free name, and anything else is refused.
    if (Entry* e = s_->Resolve(who->User, path); e && !e->DeletedMs) {
      if (!e->Folder) return Typed(grpc::StatusCode::ALREADY_EXISTS, fv2::CreateFolderResponse(), "TARGET_IS_A_FILE", ctx);
      switch (req->conflict_handler()) {
        case fv2::CreateFolderRequest::REUSE_EXISTING_FOLDER:
          Fill(*e, res->mutable_folder());
          return Status::OK;
        case fv2::CreateFolderRequest::CREATE_NEW_FOLDER:
          path = s_->FreeName(who->User, e->Path);
          break;
        default:
          return Typed(grpc::StatusCode::ALREADY_EXISTS, fv2::CreateFolderResponse(), "folder exists", ctx);
      }
    }
    s_->EnsureParents(who->User, path);
    Entry e;
    e.Path = path;
    e.Folder = true;
    e.CreatedMs = e.ModifiedMs = NowMs();
    // The local entry has been moved away here, so the event and the answer use the stored one.
    const Entry& made = s_->Set(who->User, std::move(e));
    s_->Touch(who->User);
    s_->AnnounceItem(who->User, "CREATE_DIR", "CREATE_DIR", "CREATE_MP", made, ActorOf(ctx));
    Fill(made, res->mutable_folder());
    return Status::OK;
  }

  Status Move(grpc::ServerContext* ctx, const fv2::MoveRequest* req, fv2::MoveResponse* res) override {
    FAULT("file.v2.FileService", "Move");
    // The conflict handlers of Move and Copy are separate enum types, so the shared code takes the
    // bare number. It acts on 2, which picks a free name, and 3, which adds a revision to a file
    // in the way.
    return Relocate<fv2::MoveResponse::MoveErrorMessage>(ctx, who->User, req->from_path(), req->to_path(),
                                                         int(req->conflict_handler()), req->supports_background_jobs(),
                                                         false, res);
  }

  Status Copy(grpc::ServerContext* ctx, const fv2::CopyRequest* req, fv2::CopyResponse* res) override {
    FAULT("file.v2.FileService", "Copy");
    return Relocate<fv2::CopyResponse::CopyErrorMessage>(ctx, who->User, req->from_path(), req->to_path(),
                                                         int(req->conflict_handler()), req->supports_background_jobs(),
                                                         true, res);
  }

  Status Delete(grpc::ServerContext* ctx, const fv2::DeleteRequest* req, fv2::DeleteResponse* res) override {
    FAULT("file.v2.FileService", "Delete");
    std::lock_guard lock(s_->mu);
    Entry* e = s_->Resolve(who->User, Place(*who, req->path()));
    if (!e || e->DeletedMs) return Status(grpc::StatusCode::NOT_FOUND, "path not found");
    if (auto refused = RefuseLocked(who->User, ctx)) return *refused;
    // The change may run much later from a job, when the request, who and e are gone, so the
    // lambda gets values of its own instead of references.
    std::string user = who->User, path = e->Path;
    Files::State* s = s_;
    Actor actor = ActorOf(ctx);
    auto apply = [s, user, path, actor] {
      const Tree& t = s->TreeOf(user);
      auto it = t.find(path);
      // By the time a job runs, the item may have been moved or deleted; then there is nothing to
      // do and no event is sent.
      if (it == t.end() || it->second.DeletedMs) return;
      const int64_t now = NowMs();
      s->Below(user, path, [&](Entry& in) {
        // Items are marked, not erased, so listings with deleted items can still show them. One
        // timestamp serves the whole operation, and items deleted earlier keep their own time.
        if (!in.DeletedMs) in.DeletedMs = now;
      });
      s->Touch(user);
      s->AnnounceItem(user, "DELETE", "DELETE_DIR", "DELETE_MP", it->second, actor);
    };
    // A client that gets a job id has to poll for the result; an empty answer means the deletion
    // is done.
    if (auto id = MaybeJob(req->supports_background_jobs(), apply)) res->mutable_background_job()->set_id(*id);
    return Status::OK;
  }

  Status ListRevisions(grpc::ServerContext* ctx, const fv2::ListRevisionsRequest* req,
                       fv2::ListRevisionsResponse* res) override {
    FAULT("file.v2.FileService", "ListRevisions");
    std::lock_guard lock(s_->mu);
    // Deletion is not checked here, so a deleted file still shows its revisions.
    Entry* e = s_->Resolve(who->User, Place(*who, req->path()));
    if (!e) return Status(grpc::StatusCode::NOT_FOUND, "file not found");
    // A folder has no revisions: the listing is empty, not an error.
    for (const Revision& r : e->Revisions) {
      fv2::FileRevision* out = res->add_revisions();
      out->set_id(r.Id);
      out->set_url(Base_() + "/dl/" + r.Md5);
      out->set_size(r.Size);
      out->set_checksum(r.Md5);
      out->set_created_at_millis(r.CreatedMs);
      out->set_modified_at_millis(r.ModifiedMs);
    }
    return Status::OK;
  }

  Status RecentFiles(grpc::ServerContext* ctx, const fv2::RecentFilesRequest* req, fv2::RecentFilesResponse* res) override {
    FAULT("file.v2.FileService", "RecentFiles");
    std::lock_guard lock(s_->mu);
    std::vector<const Entry*> files;
    // Collects pointers into the tree instead of copies, which holds because the lock is kept
    // until the answer is filled.
    s_->Every(who->User, [&](const Entry& e) {
      if (!e.Folder && !e.DeletedMs) files.push_back(&e);
    });
    // Newest first; the stable sort leaves files with equal times in the order they were visited.
    // The answer is cut to ten after sorting, so it holds the newest ten.
    std::stable_sort(files.begin(), files.end(), [](const Entry* a, const Entry* b) { return a->ModifiedMs > b->ModifiedMs; });
    for (size_t i = 0; i < files.size() && i < 10; ++i) Fill(*files[i], res->add_items());
    return Status::OK;
  }

  Status ListFolderStream(grpc::ServerContext* ctx, const fv2::ListFolderStreamRequest* req,
                          grpc::ServerWriter<fv2::ListFolderItemStreamResponse>* w) override {
    FAULT("file.v2.FileService", "ListFolderStream");
    // The messages are made under the lock and written without it; copying whole entries (with
    // their revisions) cost more than the stream itself.
    std::vector<fv2::ListFolderItemStreamResponse> items;
    int64_t skewFiles, skewFolders;
    ListingPlan plan;
    {
      std::lock_guard lock(s_->mu);
      // The plan is taken before the folder is looked up, so a scripted refusal answers even for a
      // path that does not exist.
      plan = TakeListingPlan(*s_, who->User);
      if (plan.refused) {
        fv2::AllocateResponse::AllocateErrorMessage d;
        d.set_file_system_error(fv2::READ_LOCKED);
        return Typed(grpc::StatusCode::PERMISSION_DENIED, d, "read locked", ctx);
      }
      Entry* e = s_->Resolve(who->User, Place(*who, req->path()));
      if (!e || !e->Folder) {
        fv2::AllocateResponse::AllocateErrorMessage d;
        d.mutable_invalid_path_error();
        return Typed(grpc::StatusCode::NOT_FOUND, d, "folder not found", ctx);
      }
      auto add = [&items](const Entry& e) {
        fv2::ListFolderItemStreamResponse& m = items.emplace_back();
        std::string shown =
            e.Path.size() > 1 ? "/" + std::string(1, char(std::toupper(e.Path[1]))) + e.Path.substr(2) : e.Path;
        if (e.Folder) {
          auto* f = m.mutable_item()->mutable_folder();
          f->set_name(BaseOf(e.Path));
          f->set_path(std::move(shown));
          f->set_deleted_at_millis(e.DeletedMs);
        } else {
          auto* f = m.mutable_item()->mutable_file();
          f->set_name(BaseOf(e.Path));
          f->set_path(std::move(shown));
          f->set_checksum(e.Md5);
          f->set_modified_at_millis(e.ModifiedMs);
          f->set_deleted_at_millis(e.DeletedMs);
          f->set_size(e.Size);
          f->set_owner(e.Owner);
        }
      };
      // The folder itself is the first item of its own listing and counts in the closing
      // statistics.
      add(*e);
      const Tree& t = s_->TreeOf(who->User);
      // The slash at the end keeps siblings out: "/drive/a/" does not match "/drive/ab". The tree
      // is ordered by path, so the items below the folder lie together and the scan stops at the
      // first key without the prefix.
      std::string prefix = e->Path + "/";
      for (auto it = t.lower_bound(prefix); it != t.end() && it->first.starts_with(prefix); ++it) {
        if (it->second.DeletedMs && !req->include_deleted()) continue;
        // A further slash behind the prefix means a deeper level. Listing "/drive/a" without
        // recursion keeps "/drive/a/x" and skips "/drive/a/x/y".
        if (!req->recursive() && it->first.find('/', prefix.size()) != std::string::npos) continue;
        add(it->second);
      }
      skewFiles = s_->skewFiles;
      skewFolders = s_->skewFolders;
    }
    int64_t files = 0, folders = 0;
    // Items travel many to a write, as the service sends them: each write may wait in the
    // transport's buffer, all but the first, which opens the stream (a buffered first message
    // holds the response headers back), and the closing statistics, which flush the rest.
    grpc::WriteOptions buffered;
    buffered.set_buffer_hint();
    bool first = true;
    for (const fv2::ListFolderItemStreamResponse& m : items) {
      if (ctx->IsCancelled()) return Status(grpc::StatusCode::CANCELLED, "cancelled");
      // Counts files and folders together. With failAfter at 2, two items go out and the third is
      // replaced by the status; 0 fails before the first item, and a negative value means no
      // failure.
      if (plan.failAfter >= 0 && files + folders >= plan.failAfter) {
        return Status(grpc::StatusCode(plan.code), plan.message);
      }
      if (m.item().has_folder()) {
        ++folders;
      } else {
        ++files;
      }
      if (!w->Write(m, first ? grpc::WriteOptions() : buffered)) {
        return Status(grpc::StatusCode::CANCELLED, "client went away");
      }
      first = false;
    }
    fv2::ListFolderItemStreamResponse m;
    // A listing shorter than failAfter still fails: with three items and failAfter at 10, all
    // three are sent, then the status comes in place of the statistics.
    if (plan.failAfter >= 0) return Status(grpc::StatusCode(plan.code), plan.message);
    m.Clear();
    // The skews are added to what was really sent, so a test can make the totals disagree with the
    // items: three files with skewFiles at 1 are reported as four.
    m.mutable_stats()->set_file_count(files + skewFiles);
    m.mutable_stats()->set_folder_count(folders + skewFolders);
    w->Write(m);
    return Status::OK;
  }

  Status Allocate(grpc::ServerContext* ctx, const fv2::AllocateRequest* req, fv2::AllocateResponse* res) override {
    FAULT("file.v2.FileService", "Allocate");
    using Err = fv2::AllocateResponse::AllocateErrorMessage;
    // Read in place: a copy of the account for two numbers cost more than the rest of the call.
    int64_t seeded = 0, recorded = 0;
    f_->cloud()->state().Update(who->User, [&](const Account& a) {
      seeded = a.Customer.usage_bytes();
      recorded = a.Customer.quota_bytes();
    });
    const int64_t quota = QuotaOf(recorded);
    std::lock_guard lock(s_->mu);
    auto fsError = [&](fv2::FileSystemError e, const char* text) {
      Err d;
      d.set_file_system_error(e);
      return Typed(grpc::StatusCode::PERMISSION_DENIED, d, text, ctx);
    };
    // Uploads into a folder another user shared count against that user's account.
    const std::string payer = who->Share ? who->User : OwnerOf(*s_, who->User, NormalPath(req->path()));
    // These scripted states are checked before the request is validated, so they answer malformed
    // requests too.
    if (s_->locked.count(payer)) return fsError(fv2::WRITE_LOCKED, "write locked");
    if (s_->full.count(payer)) return fsError(fv2::INSUFFICIENT_CAPACITY, "account full");
    // Counts down by one for each refused call: with 2, two calls are told to retry and the third
    // goes on. Calls refused as locked or full do not use it up.
    if (s_->retryAfterN > 0) {
      s_->retryAfterN--;
      Err d;
      d.mutable_retry_after_error()->set_retry_after_millis(uint64_t(s_->retryAfterMs));
      return Typed(grpc::StatusCode::RESOURCE_EXHAUSTED, d, "retry later", ctx);
    }
    std::string md5 = req->md5();
    // Just 32 lower-case hex digits pass. Checksums are compared as plain text below, so an
    // upper-case spelling would count as different content.
    if (md5.size() != 32 || md5.find_first_not_of("0123456789abcdef") != std::string::npos) {
      Err d;
      d.set_allocate_error(fv2::AllocateResponse::ALLOCATE_FILE_WITH_ILLEGAL_CONTENT);
      return Typed(grpc::StatusCode::INVALID_ARGUMENT, d, "invalid checksum", ctx);
    }
    if (req->size() < 0) {
      return Status(grpc::StatusCode::INVALID_ARGUMENT,
                    LegacyErrorBody(Meta(ctx, "x-id"), "invalid size " + std::to_string(req->size()), {}));
    }
    // Uploads into the share of netdiag are handed over to it, and no upload record is made here.
    // When it returns no address, the call goes on as an ordinary allocation.
    if (auto url = who->Share && who->Share->Id == f_->cloud()->netdiag().ShareId()
                       ? f_->cloud()->netdiag().Allocate(who->User, req->path(), md5, req->size())
                       : std::nullopt) {
      res->set_state(fv2::ADDED);
      res->set_bytes(req->size());
      res->set_upload_url(*url);
      return Status::OK;
    }
    std::string path = Place(*who, req->path());
    if (!SoundPath(path)) {
      Err d;
      d.mutable_invalid_path_error();
      return Typed(grpc::StatusCode::INVALID_ARGUMENT, d, "invalid path", ctx);
    }
    // Turns false when nothing live is at the path; the history of a deleted file there is then
    // dropped instead of continued.
    bool newRevision = true;
    int64_t replaced = 0;  // bytes of the current content that this upload replaces
    if (Entry* e = s_->Resolve(who->User, path); e && !e->DeletedMs) {
      if (e->Folder) {
        Err d;
        d.set_allocate_error(fv2::AllocateResponse::ALLOCATE_FILE_ONTO_FOLDER);
        return Typed(grpc::StatusCode::ALREADY_EXISTS, d, "file onto folder", ctx);
      }
      // Goes on with the path as stored, which can be spelled differently from the request.
      path = e->Path;
      if (e->Md5 != md5) {
        switch (req->conflict_handler()) {
          // The file in the way stays, so replaced remains 0 and the whole new size counts against
          // the quota.
          case fv2::CREATE_NEW_FILE: path = s_->FreeName(who->User, path); break;
          case fv2::REJECT_CONFLICTS: {
            Err d;
            d.set_allocate_error(fv2::AllocateResponse::ALLOCATE_FILE_ONTO_FILE);
            return Typed(grpc::StatusCode::ALREADY_EXISTS, d, "file onto file", ctx);
          }
          default: replaced = e->Size; break;
        }
      } else {
        replaced = e->Size;
      }
    } else {
      newRevision = false;
    }
    // Looked up again because the path may now be a fresh name. The paths are compared as well,
    // since Resolve can return an entry whose spelling differs.
    const Entry* at = s_->Resolve(who->User, path);
    const bool same = at && at->Path == path && !at->Folder && !at->DeletedMs && at->Md5 == md5;
    // With 90 bytes used, 30 of them replaced, and 50 new, the result is 110, too much for a quota
    // of 100; with 40 replaced it is exactly 100 and fits. A negative quota means no limit, and
    // content already in place is not checked.
    if (!same && quota >= 0 && s_->Usage(who->User, seeded) - replaced + req->size() > quota) {
      return fsError(fv2::INSUFFICIENT_CAPACITY, "account full");
    }
    res->set_name(BaseOf(path));
    // A visitor of a share sees the path below the shared folder: "/drive/pub/a.txt" in the share
    // "/drive/pub" becomes "/a.txt". The account itself gets the full path with its first letter
    // in upper case.
    res->set_path(who->Share ? "/" + path.substr(who->Share->Path.size() + 1)
                             : "/" + std::string(1, char(std::toupper(path[1]))) + path.substr(2));
    res->set_bytes(req->size());
    if (same && req->conflict_handler() == fv2::CREATE_NEW_REVISION) {
      // A new revision of the very content there makes none: the file takes the request's times.
      Entry* e = s_->Resolve(who->User, path);
      // A time of 0 in the request means not given and keeps the stored one. When neither time
      // changes, nothing is touched or announced.
      const int64_t created = req->created_at_millis() != 0 ? req->created_at_millis() : e->CreatedMs;
      const int64_t modified = req->modified_at_millis() != 0 ? req->modified_at_millis() : e->ModifiedMs;
      if (created != e->CreatedMs || modified != e->ModifiedMs) {
        e->CreatedMs = created;
        e->ModifiedMs = modified;
        // The last revision describes the current content, so its times have to follow those of
        // the file.
        if (!e->Revisions.empty()) {
          e->Revisions.back().CreatedMs = created;
          e->Revisions.back().ModifiedMs = modified;
        }
        s_->Touch(who->User);
        s_->AnnounceItem(who->User, "NEW_UPLOAD", "NEW_UPLOAD", "NEW_UPLOAD", *e, ActorOf(ctx));
      }
    }
    // Content the account already holds is stored at once: nothing to upload.
    if (const Held* held = s_->HeldContent(who->User, md5); held && held->Size == req->size()) {
      if (!same) {
        Entry e;
        // Starts from the entry already at the path, deleted or not, so that fields not set below,
        // such as its public share id, are kept.
        if (at && at->Path == path) e = *at;
        e.Path = path;
        e.Folder = false;
        e.Size = req->size();
        e.Md5 = md5;
        e.CreatedMs = req->created_at_millis();
        e.ModifiedMs = req->modified_at_millis();
        e.DeletedMs = 0;
        // Nothing live was there, so the revisions of a deleted predecessor must not show up in
        // the new file's history.
        if (!newRevision) e.Revisions.clear();
        e.Revisions.push_back(Revision{s_->NewId("rev-"), md5, "", e.Size, e.CreatedMs, e.ModifiedMs});
        s_->EnsureParents(who->User, path);
        const Entry& stored = s_->Set(who->User, std::move(e));
        s_->Touch(who->User);
        s_->AnnounceItem(who->User, "NEW_UPLOAD", "NEW_UPLOAD", "NEW_UPLOAD", stored, ActorOf(ctx));
      }
      res->set_state(fv2::COMPLETED);
      res->set_resume_position(req->size());
      return Status::OK;
    }
    // One upload exists for each user, path and checksum, so asking again for the same content
    // finds it and can resume. Other content for the same path gets an upload of its own.
    std::string key = UploadKey(who->User, path, md5);
    Upload* u = nullptr;
    if (auto k = s_->uploadIds.find(key); k != s_->uploadIds.end()) u = &s_->uploads[k->second];
    fv2::FileState state = fv2::INCOMPLETE;
    if (!u) {
      std::string id = s_->NewId("up-");
      u = &s_->uploads[id];
      u->Id = id;
      u->Username = who->User;
      u->Path = path;
      u->Md5 = md5;
      s_->uploadIds[key] = id;
      state = fv2::ADDED;
    } else if (u->Corrupt) {
      // Reported once and then cleared, so the next call for this upload is answered as an
      // ordinary one.
      state = fv2::CORRUPT;
      u->Corrupt = false;
    } else if (!u->Busy && u->Have + u->Sunk > req->size()) {
      // Announced smaller than before: what arrived cannot be part of it.
      if (s_->bodies) (void)s_->bodies->TruncateUpload(u->Id, 0);
      // With 300 bytes received and 200 now announced, the client starts again at 0. Have and Sunk
      // together make up what arrived, so both are reset.
      u->Have = u->Sunk = 0;
    } else if (!u->Busy && u->Have + u->Sunk == req->size()) {
      state = fv2::PROCESSING;  // held by HoldProcessing
    }
    // Size, times and conflict choice are set on each call, so a resumed upload finishes under the
    // latest request and not the first.
    u->Size = req->size();
    u->CreatedMs = req->created_at_millis();
    u->ModifiedMs = req->modified_at_millis();
    u->NewRevision = newRevision;
    u->NeverReplace = req->conflict_handler() != fv2::CREATE_NEW_REVISION;
    res->set_state(state);
    res->set_upload_id(u->Id);
    std::string base = Base_();
    // Swaps the text after the last colon for the sink's port, so the base address must end in its
    // port.
    if (s_->sinkUploads && s_->sinkPort != 0) base = base.substr(0, base.rfind(':') + 1) + std::to_string(s_->sinkPort);
    // Replaces the scheme and host but keeps the colon and port. It runs after the sink step, so
    // both settings can be combined and the sink's port survives.
    if (!s_->uploadHost.empty()) base = "https://" + s_->uploadHost + base.substr(base.rfind(':'));
    res->set_upload_url(base + "/upload/" + u->Id);
    // The number of bytes that have arrived so far, from which the client goes on; 0 for a new
    // upload.
    res->set_resume_position(u->Have + u->Sunk);
    return Status::OK;
  }

 private:
  // Shared by Move and Copy; Detail is the error message of the calling method. Checks run before
  // anything changes. A new revision is then stored at once, even when the client accepts jobs,
  // while the other cases go through MaybeJob.
  template <class Detail, class Response>
  Status Relocate(grpc::ServerContext* ctx, const std::string& user, const std::string& fromRaw,
                  const std::string& toRaw, int handler, bool jobs, bool copy, Response* res) {
    std::lock_guard lock(s_->mu);
    // Numbers shared by the move and copy errors, bar the last two of each.
    auto fail = [&](int moveErr, int copyErr, const char* text) {
      Detail d;
      if constexpr (std::is_same_v<Detail, fv2::MoveResponse::MoveErrorMessage>) {
        d.set_move_error(fv2::MoveResponse::MoveError(moveErr));
      } else {
        d.set_copy_error(fv2::CopyResponse::CopyError(copyErr));
      }
      return Typed(grpc::StatusCode::FAILED_PRECONDITION, d, text, ctx);
    };
    // Just a move is refused by the quota lock; a copy passes here but is still stopped by the
    // write lock below.
    if (auto body = copy ? std::nullopt : QuotaLockBody(*s_, user, Meta(ctx, "x-id"))) {
      return Status(grpc::StatusCode::PERMISSION_DENIED, *body);
    }
    if (s_->locked.count(user)) {
      Detail d;
      d.set_file_system_error(fv2::WRITE_LOCKED);
      return Typed(grpc::StatusCode::PERMISSION_DENIED, d, "write locked", ctx);
    }
    Entry* src = s_->Resolve(user, fromRaw);
    if (!src || src->DeletedMs) return Status(grpc::StatusCode::NOT_FOUND, "source not found");
    std::string from = src->Path, to = NormalPath(toRaw);
    // Compared with the stored spelling, so a rename that changes just the letter case counts as a
    // different path and goes on.
    if (from == to) return fail(4, 4, "paths are equal");
    // The added slash lets "/drive/a" move to "/drive/ab" while "/drive/a/b" is refused.
    if (to.starts_with(from + "/")) return fail(5, 5, "folder into itself");
    if (auto refused = copy ? std::nullopt : RefuseMove(*s_, user, from, to)) {
      return fail(refused->Error, refused->Error, refused->Text.c_str());
    }
    if (!SoundPath(to)) return fail(6, 6, "invalid mount point");
    // A change of letter case finds the source itself there, which is no item in the way.
    if (Entry* dst = s_->Resolve(user, to); dst && dst != src && !dst->DeletedMs) {
      // A revision needs files on both sides. When a folder is involved, handler 3 ends in the
      // same errors as a plain conflict.
      bool revision = handler == 3 && !src->Folder && !dst->Folder;
      if (handler == 2) {
        to = s_->FreeName(user, dst->Path);
      } else if (revision) {
        to = dst->Path;
      } else if (src->Folder) {
        return dst->Folder ? fail(8, 7, "folder onto folder") : fail(1, 1, "folder onto file");
      } else {
        return dst->Folder ? fail(2, 2, "file onto folder") : fail(9, 8, "file onto file");
      }
      if (revision) {
        // Copied before the source is erased, because src points into the tree.
        Entry moved = *src;
        std::vector<Revision> history = dst->Revisions;
        // The target's revisions come first and the source's last, so the newest revision belongs
        // to the content now in place. Three on the target and two on the source make five.
        history.insert(history.end(), moved.Revisions.begin(), moved.Revisions.end());
        moved.Revisions = history;
        moved.Path = to;
        if (!copy) s_->Erase(user, from);
        const Entry& stored = s_->Set(user, std::move(moved));
        s_->Touch(user);
        Entry was = stored;
        // The event describes the item at its old place and names the new one separately.
        was.Path = from;
        s_->AnnounceItem(user, copy ? "COPY" : "MOVE_FILE", "", "", was, ActorOf(ctx), to);
        Fill(stored, res->mutable_path_item());
        return Status::OK;
      }
    }
    Files::State* s = s_;
    Actor actor = ActorOf(ctx);
    auto apply = [s, user, from, to, copy, actor] {
      const Tree& t = s->TreeOf(user);
      auto it = t.find(from);
      // The source may be gone when a job runs this later; then nothing is moved or announced.
      if (it == t.end()) return;
      // Copied first, because Relocate can remove the entry the iterator points to and the event
      // still needs its old path.
      Entry was = it->second;
      s->Relocate(user, from, to, copy);
      const char* file = copy ? "COPY" : "MOVE_FILE";
      const char* dir = copy ? "COPY_DIR" : "MOVE_DIR";
      s->AnnounceItem(user, file, dir, dir, was, actor, to);
    };
    if (auto id = MaybeJob(jobs, apply)) {
      res->mutable_background_job()->set_id(*id);
      return Status::OK;
    }
    const Tree& t = s_->TreeOf(user);
    // Reached when the change has already been made, so the item is read at its new place.
    if (auto it = t.find(to); it != t.end()) Fill(it->second, res->mutable_path_item());
    return Status::OK;
  }
};

class JobService final : public job::BackgroundJobService::Service, Base {
 public:
  using Base::Base;
  Status GetBackgroundJob(grpc::ServerContext* ctx, const job::GetBackgroundJobRequest* req,
                          job::GetBackgroundJobResponse* res) override {
    FAULT("job.v1.BackgroundJobService", "GetBackgroundJob");
    std::lock_guard lock(s_->mu);
    auto it = s_->jobs.find(req->job_id());
    // An unknown id is no gRPC error: the status is OK and the answer itself says not found.
    if (it == s_->jobs.end()) {
      res->mutable_not_found();
      return Status::OK;
    }
    Job& j = it->second;
    // With InProgressPolls at 2, the first two polls report progress and the third settles the
    // job; with 0 the first one does.
    if (j.Polls < j.Script.InProgressPolls) {
      j.Polls++;
      res->mutable_in_progress();
    } else if (j.Script.Fail) {
      // A job scripted to fail drops its change: the stored operation is not run, so the files
      // stay as they were.
      res->mutable_failed();
    } else {
      // The stored change is cleared as it is taken, so later polls report success without doing
      // it twice. It runs under the lock held here, as MaybeJob requires.
      if (j.Apply) std::exchange(j.Apply, nullptr)();
      if (j.Script.Forget) {
        // The change has been made although the answer says not found, and later polls no longer
        // find the job. The reference j is dead after the erase and must not be used.
        res->mutable_not_found();
        s_->jobs.erase(it);
      } else {
        res->mutable_success();
      }
    }
    return Status::OK;
  }
};

class SharingService final : public sh::SharingService::Service, Base {
 public:
  using Base::Base;

  Status EnablePublicShare(grpc::ServerContext* ctx, const sh::EnableShareRequest* req,
                           sh::EnableShareResponse* res) override {
    FAULT("sharing.v2.SharingService", "EnablePublicShare");
    std::lock_guard lock(s_->mu);
    Entry* e = s_->Resolve(who->User, req->path());
    if (!e || e->DeletedMs) return Status(grpc::StatusCode::NOT_FOUND, "path not found");
    PublicShare share;
    // An item shared before keeps its id, so links already handed out stay the same.
    share.Id = e->PublicShareId.empty() ? s_->NewId("S") : e->PublicShareId;
    // Starts from the existing share, so its token, password and expiry survive; owner, path and
    // mode are then set anew.
    if (auto old = s_->publicShares.find(share.Id); old != s_->publicShares.end()) share = old->second;
    share.Owner = who->User;
    share.Path = e->Path;
    share.Mode = int(req->share_mode());
    // With both password fields present the removal wins, as it comes second. With neither, the
    // password stays as it was.
    if (req->has_set_password()) share.Password = req->set_password().password();
    if (req->has_remove_password()) share.Password.clear();
    if (share.Token.empty()) share.Token = s_->NewId("share-token-");
    s_->publicShares[share.Id] = share;
    e->PublicShareId = share.Id;
    s_->AnnounceItem(who->User, "SHARE_FILE", "SHARE_FOLDER", "SHARE_FOLDER", *e, ActorOf(ctx));
    std::string uri = f_->cloud()->Endpoints().WebShare + share.Id;
    res->set_public_uri(uri);
    auto* info = res->mutable_public_share_info();
    info->set_public_uri(uri);
    info->set_share_id(share.Id);
    info->set_share_mode(req->share_mode());
    info->set_has_password(!share.Password.empty());
    return Status::OK;
  }

  Status JoinShare(grpc::ServerContext* ctx, const sh::JoinShareRequest* req, sh::JoinShareResponse* res) override {
    FAULT("sharing.v2.SharingService", "JoinShare");
    std::lock_guard lock(s_->mu);
    for (auto& [user, shares] : s_->folderShares) {
      for (auto& fs : shares) {
        // Used invitations have an empty key, so without the first test a request with no key
        // would match one of them.
        if (!req->invite_key().empty() && fs.InviteKey == req->invite_key()) {
          // An invitation works once: a second call with the same key no longer finds it.
          fs.InviteKey.clear();
          res->mutable_share_info()->mutable_share_owner()->set_username(fs.Owner.Username);
          return Status::OK;
        }
      }
    }
    return Status(grpc::StatusCode::NOT_FOUND, "no such invitation");
  }

  Status ListFolderShares(grpc::ServerContext* ctx, const sh::ListFolderSharesRequest* req,
                          sh::ListFolderSharesResponse* res) override {
    FAULT("sharing.v2.SharingService", "ListFolderShares");
    std::lock_guard lock(s_->mu);
    // The subscript adds an empty list for a user without shares, so this reading call also writes
    // to the map and needs the lock. The answer is then empty, not an error.
    for (const auto& fs : s_->folderShares[who->User]) {
      auto* out = res->add_shares();
      out->mutable_path_item()->set_path(fs.Path);
      out->mutable_share_owner()->set_username(fs.Owner.Username);
      out->mutable_share_owner()->set_email(fs.Owner.Email);
      for (const auto& m : fs.Members) {
        auto* u = out->add_members();
        u->set_username(m.Username);
        u->set_email(m.Email);
        u->set_name(m.Name);
      }
    }
    return Status::OK;
  }
};

// Answers without looking at any metadata: the lookup is how a caller without an account gets
// a token.
class PublicSharingService final : public sh::PublicSharingService::Service, Base {
 public:
  using Base::Base;
  Status LookupShare(grpc::ServerContext*, const sh::LookupShareRequest* req, sh::LookupShareResponse* res) override {
    // Checks the fault directly because the FAULT macro would also demand a caller. The outcomes
    // below are told inside the answer with status OK, so clients must look at its contents.
    if (auto st = Fault("/net.qorsa.openapi.sharing.v2.PublicSharingService/LookupShare", *req)) return *st;
    std::lock_guard lock(s_->mu);
    auto it = s_->publicShares.find(req->share_id());
    if (it == s_->publicShares.end()) {
      res->mutable_errors()->set_error_kind(sh::LookupShareResponse::LookupShareError::NOT_FOUND);
      return Status::OK;
    }
    const PublicShare& s = it->second;
    // Expiry is checked before the password, so a visitor learns of it without having one.
    if (Expired(s)) {
      res->mutable_errors()->set_error_kind(sh::LookupShareResponse::LookupShareError::SHARE_EXPIRED);
      return Status::OK;
    }
    // Missing credentials read as an empty password, so the first lookup gets the challenge. A
    // wrong password gets the same challenge again, not an error of its own.
    if (!s.Password.empty() && req->credentials().password() != s.Password) {
      res->mutable_challenge()->add_requested_challenges(sh::PASSWORD);
      return Status::OK;
    }
    auto* g = res->mutable_granted();
    // Visitors of a share receive the same token, the one Who compares, and not one made for each
    // lookup.
    g->mutable_token()->set_access_token(s.Token);
    const int64_t now = NowMs();
    // A grant lasts an hour, 3600000 ms, but not past the share itself: one that expires in ten
    // minutes gives 600000. The clock is read once for both fields, so the duration and the end
    // time agree.
    const int64_t until = s.ExpiresMs != 0 ? std::min(s.ExpiresMs, now + 3600000) : now + 3600000;
    g->mutable_token()->set_expires_in_millis(until - now);
    g->mutable_token()->set_expires_at_millis(until);
    g->set_share_owner_name(s.Owner);
    return Status::OK;
  }
};

class ContentService final : public content::ContentLocatorService::Service, Base {
 public:
  using Base::Base;
  Status DownloadLocation(grpc::ServerContext* ctx, const content::DownloadLocationRequest* req,
                          content::DownloadLocationResponse* res) override {
    FAULT("content.v2.ContentLocatorService", "DownloadLocation");
    oa::ContentRef ref;
    if (req->has_plain()) {
      ref = req->plain();
    } else {
      std::string enc = req->encoded_ref();
      // Changes the URL form of base64 into the standard one; the padding added next fills up to a
      // multiple of four, so 22 characters get two "=". What still fails to decode or parse is
      // answered as not supported.
      for (char& c : enc) c = c == '-' ? '+' : c == '_' ? '/' : c;
      while (enc.size() % 4) enc += '=';
      auto bytes = base64::Decode(enc);
      if (!bytes || !ref.ParseFromString(*bytes)) {
        res->mutable_not_supported();
        return Status::OK;
      }
    }
    std::lock_guard lock(s_->mu);
    if (s_->locked.count(who->User)) {
      res->mutable_account_locked();
      return Status::OK;
    }
    const Entry* e = nullptr;
    if (ref.has_file_or_folder()) {
      e = s_->Resolve(who->User, ref.file_or_folder().path());
    } else if (ref.has_file_revision()) {
      // A reference to a revision names its user, and just the caller's own name is accepted.
      if (ref.file_revision().username() != who->User) {
        res->mutable_access_denied();
        return Status::OK;
      }
      // A revision is found by its checksum and needs no path; the size comes from the held
      // content.
      const Held* held = s_->HeldContent(who->User, ref.file_revision().checksum());
      if (!held) {
        res->mutable_not_found();
        return Status::OK;
      }
      Locate(ref.file_revision().checksum(), held->Size, who->User, res);
      return Status::OK;
    } else {
      res->mutable_not_supported();
      return Status::OK;
    }
    // Covers a path that resolves to nothing as well as folders and deleted files, none of which
    // can be downloaded by path.
    if (!e || e->Folder || e->DeletedMs) {
      res->mutable_not_found();
      return Status::OK;
    }
    Locate(e->Md5, e->Size, who->User, res);
    return Status::OK;
  }

 private:
  void Locate(const std::string& md5, int64_t size, const std::string& owner, content::DownloadLocationResponse* res) {
    auto* l = res->mutable_located();
    l->set_url(Base_() + "/dl/" + md5);
    l->set_size(size);
    l->set_md5(md5);
    l->set_owner(owner);
  }
};

#undef FAULT

}  // namespace

// The caller owns the services and has to keep them as long as the gRPC server runs, since the
// server does not take ownership of what is registered. Each one holds a pointer back to this
// object, which must therefore outlive them.
std::vector<std::unique_ptr<grpc::Service>> Files::GrpcServices() {
  std::vector<std::unique_ptr<grpc::Service>> out;
  out.push_back(std::make_unique<FileService>(this));
  out.push_back(std::make_unique<JobService>(this));
  out.push_back(std::make_unique<SharingService>(this));
  out.push_back(std::make_unique<PublicSharingService>(this));
  out.push_back(NewChoreService(this));
  out.push_back(std::make_unique<ContentService>(this));
  return out;
}

}  // namespace qorsa::fakecloud
