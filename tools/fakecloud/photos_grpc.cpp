// The fake's photo services over gRPC: collections with their photo stream and segments, single
// photos, thumbnails and albums.
#include <grpcpp/grpcpp.h>

#include <thread>
#include <variant>

#include "net/qorsa/openapi/photo/v2/album.v2.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/collection.v2.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/photo.v2.grpc.pb.h"
#include "net/qorsa/openapi/thumb/v1/thumb.grpc.pb.h"
#include "tools/fakecloud/grpcgate.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/photos_state.h"

namespace qorsa::fakecloud {
namespace {

namespace oa = net::qorsa::openapi;
namespace pv2 = oa::photo::v2;
namespace tv1 = oa::thumb::v1;

// What the four services have in common: admission of a call, conversion of a photo to its message
// and lookup of a collection. Each service holds its own copy, but the pointers lead to one cloud
// and one state, neither owned here, so both must outlive the services.
struct PhotoGate {
  FakeCloud* cloud;
  Photos::State* s;
  std::string restBase;

  // The fault script, then the caller; a status to answer, or the caller's name.
  std::variant<grpc::Status, std::string> Enter(const grpc::ServerContext* ctx, const std::string& method) {
    Gate gate{cloud};
    // A scripted fault comes before the token check, so it also answers calls that carry no valid
    // token.
    if (auto f = gate.Fault(method)) return *f;
    auto who = gate.Caller(ctx);
    if (!who) return Unauthenticated();
    return who->Username;
  }

  // Takes no lock: p must be a copy, or the caller must hold s->mu while p points into the
  // timeline.
  void ToPhoto(const FakePhoto& p, const std::string& user, pv2::Photo* out) const {
    out->mutable_ref()->set_md5(p.Md5);
    out->set_id_deprecated(p.Id);
    out->set_md5(p.Md5);
    out->set_state(p.Hidden ? pv2::Photo::HIDDEN : pv2::Photo::VISIBLE);
    // The address is one the REST route /thumbs/ serves; its .s ending selects the small size
    // there.
    out->set_expiring_small_thumb_url(restBase + "/thumbs/" + p.Md5 + ".s");
    out->set_timestamp_nanos(p.TimestampNanos);
    out->set_file_size(uint64_t(p.Size));
    out->set_file_name(p.FileName);
    // The library stores no dimensions, so every photo reports 640 by 480, the same numbers
    // GetThumb gives as the base size.
    out->set_width(640);
    out->set_height(480);
    out->set_owner(user);
    out->set_encoded_content_ref(EncodedPhotoRef(user, p.Md5));
  }

  // The photos a reference stands for; nullopt for an unknown collection. Caller holds s->mu.
  std::optional<std::vector<FakePhoto>> Resolve(const std::string& user, const pv2::CollectionRef& ref) const {
    // Indexing creates an empty library for a user not seen before, so the timeline of such an
    // account resolves to an empty list and not to nullopt.
    auto& lib = s->users[user];
    std::vector<FakePhoto> out;
    switch (ref.ref_case()) {
      case pv2::CollectionRef::kWellKnownCollection:
        if (ref.well_known_collection() == pv2::TIMELINE || ref.well_known_collection() == pv2::HIDDEN) {
          // The two well-known collections split the timeline between them: a photo is in HIDDEN
          // if its flag is set, otherwise in TIMELINE. Other well-known values count as unknown.
          bool hidden = ref.well_known_collection() == pv2::HIDDEN;
          for (const auto& p : lib.timeline) {
            if (p.Hidden == hidden) out.push_back(p);
          }
          return out;
        }
        return std::nullopt;
      case pv2::CollectionRef::kCollectionId:
        // Unlike the timeline case, this does not look at Hidden, so a hidden photo still shows up
        // in a collection that lists it. Both cases return copies ordered by timestamp, which the
        // segment methods need.
        if (const FakeCollection* c = s->CollectionById(user, ref.collection_id())) return s->PhotosOf(user, *c);
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
};

grpc::Status NotFound() { return grpc::Status(grpc::StatusCode::NOT_FOUND, "collection not found"); }

// Keeps only the fields of the photo that the mask names (no mask: all of them).
void ApplyMask(const oa::FieldMask& mask, pv2::GetCollectionPhotosMaskedResponse* res) {
  // Field 1 of the response is the photo, and its child mask picks fields inside it. Three
  // outcomes follow: a mask without field 1 drops the photo, field 1 with no child mask or an
  // empty one keeps it whole, and otherwise the loop below clears the fields not named.
  if (mask.includes_size() == 0) return;
  const oa::FieldMask* photoMask = nullptr;
  bool photo = false;
  for (const auto& inc : mask.includes()) {
    if (inc.field_number() == 1) {
      photo = true;
      if (inc.has_child_mask()) photoMask = &inc.child_mask();
    }
  }
  if (!photo) {
    res->clear_photo();
    return;
  }
  if (!photoMask || photoMask->includes_size() == 0) return;
  pv2::Photo* p = res->mutable_photo();
  const auto* d = p->GetDescriptor();
  const auto* r = p->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    bool keep = false;
    // Compares field numbers one level deep; a mask nested below a photo field is not followed, so
    // that field is kept whole.
    for (const auto& inc : photoMask->includes()) keep = keep || inc.field_number() == f->number();
    if (!keep) r->ClearField(p, f);
  }
}

// Serves collections and their contents. Its methods pass through the gate first, then read the
// state under its mutex; a reference that cannot be resolved becomes NOT_FOUND.
class CollectionService final : public pv2::CollectionService::Service {
 public:
  explicit CollectionService(PhotoGate g) : g_(std::move(g)) {}

  grpc::Status GetCollections(grpc::ServerContext* ctx, const pv2::GetCollectionsRequest* req,
                              pv2::GetCollectionsResponse* res) override {
    auto who = g_.Enter(ctx, "/net.qorsa.openapi.photo.v2.CollectionService/GetCollections");
    if (auto* st = std::get_if<grpc::Status>(&who)) return *st;
    const std::string& user = std::get<std::string>(who);
    std::lock_guard lock(g_.s->mu);
    for (const auto& c : g_.s->users[user].collections) {
      // Without a type in the request, collections of every type are listed, in the order they
      // were added.
      if (req->has_type() && int(req->type()) != c.Type) continue;
      auto* o = res->add_collections();
      o->mutable_collection_ref()->set_collection_id(c.Id);
      o->set_title(c.Title);
      o->set_type(pv2::CollectionType(c.Type));
      // PhotosOf sorts by timestamp, so the cover is the oldest photo. With no photo found, the
      // cover field stays unset.
      auto ps = g_.s->PhotosOf(user, c);
      if (!ps.empty()) g_.ToPhoto(ps.front(), user, o->mutable_cover_photo());
    }
    return grpc::Status::OK;
  }

  // Works in two steps: it selects copies of the photos under the lock, then streams them after
  // releasing it. Write can block on a slow client, and holding the mutex meanwhile would stall
  // the other gRPC calls and the REST routes that need it.
  grpc::Status GetCollectionPhotosMasked(grpc::ServerContext* ctx, const pv2::GetCollectionPhotosMaskedRequest* req,
                                         grpc::ServerWriter<pv2::GetCollectionPhotosMaskedResponse>* w) override {
    auto who = g_.Enter(ctx, "/net.qorsa.openapi.photo.v2.CollectionService/GetCollectionPhotosMasked");
    if (auto* st = std::get_if<grpc::Status>(&who)) return *st;
    const std::string& user = std::get<std::string>(who);
    std::vector<FakePhoto> sel;
    {
      std::lock_guard lock(g_.s->mu);
      auto ps = g_.Resolve(user, req->collection_ref());
      if (!ps) return NotFound();
      bool desc = req->has_scan() && req->scan().order() == pv2::DESC;
      // Reversing before the filters makes the limit count from the newest photo. Photos with
      // equal timestamps come out in reverse order of adding.
      if (desc) std::reverse(ps->begin(), ps->end());
      for (const auto& p : *ps) {
        if (req->has_scan()) {
          const auto& sc = req->scan();
          int64_t t = p.TimestampNanos;
          if (sc.start_case() == pv2::GetCollectionPhotosMaskedRequest::Scan::kStartExclusiveTimestampNanos) {
            // Keeps what lies beyond the start in the direction of the scan. With photos at 10, 20
            // and 30 and a start of 20, ascending gives 30 and descending gives 10.
            int64_t s0 = sc.start_exclusive_timestamp_nanos();
            // A zero start of a descending scan starts at the newest photo.
            if (desc ? (s0 != 0 && t >= s0) : t <= s0) continue;
          } else if (sc.start_case() == pv2::GetCollectionPhotosMaskedRequest::Scan::kStartInclusiveTimestampNanos) {
            // The same comparison, but a photo exactly at the start stays: from 20, ascending
            // gives 20 and 30, descending gives 20 and 10.
            int64_t s0 = sc.start_inclusive_timestamp_nanos();
            if (desc ? (s0 != 0 && t > s0) : t < s0) continue;
          }
        } else if (req->has_range()) {
          // Both ends are excluded: a range from 10 to 30 over photos at 10, 20 and 30 selects 20
          // alone. A range is considered only when the request has no scan.
          if (p.TimestampNanos <= req->range().start_exclusive_timestamp_nanos() ||
              p.TimestampNanos >= req->range().stop_exclusive_timestamp_nanos()) {
            continue;
          }
        }
        sel.push_back(p);
        // Checked after the filters, so skipped photos do not use up the limit. A limit of 0 means
        // no limit.
        if (req->has_limit() && req->limit() > 0 && sel.size() == req->limit()) break;
      }
    }
    for (const auto& p : sel) {
      if (ctx->IsCancelled()) return grpc::Status::CANCELLED;
      pv2::GetCollectionPhotosMaskedResponse m;
      g_.ToPhoto(p, user, m.mutable_photo());
      ApplyMask(req->mask(), &m);
      // Write returns false once the stream is broken, and further messages would be pointless.
      if (!w->Write(m)) break;
    }
    return grpc::Status::OK;
  }

  // Makes one segment per year in a single pass. Because Resolve returns photos by timestamp, a
  // year's photos are adjacent and comparing with the last year is enough: 2022, 2022, 2024 gives
  // two segments. The cover is the year's oldest photo.
  grpc::Status ListYearSegments(grpc::ServerContext* ctx, const pv2::ListYearSegmentsRequest* req,
                                pv2::ListYearSegmentsResponse* res) override {
    auto who = g_.Enter(ctx, "/net.qorsa.openapi.photo.v2.CollectionService/ListYearSegments");
    if (auto* st = std::get_if<grpc::Status>(&who)) return *st;
    const std::string& user = std::get<std::string>(who);
    std::lock_guard lock(g_.s->mu);
    auto ps = g_.Resolve(user, req->collection_ref());
    if (!ps) return NotFound();
    // No photo can have the year -1, since int64_t nanoseconds reach only from 1677 to 2262, so
    // the first photo opens a segment.
    int last = -1;
    for (const auto& p : *ps) {
      int y = YearMonth(p.TimestampNanos).first;
      if (y == last) continue;
      last = y;
      auto* o = res->add_years();
      o->set_year(uint32_t(y));
      g_.ToPhoto(p, user, o->mutable_cover_photo());
    }
    return grpc::Status::OK;
  }

  grpc::Status ListMonthSegments(grpc::ServerContext* ctx, const pv2::ListMonthSegmentsRequest* req,
                                 pv2::ListMonthSegmentsResponse* res) override {
    auto who = g_.Enter(ctx, "/net.qorsa.openapi.photo.v2.CollectionService/ListMonthSegments");
    if (auto* st = std::get_if<grpc::Status>(&who)) return *st;
    const std::string& user = std::get<std::string>(who);
    std::lock_guard lock(g_.s->mu);
    auto ps = g_.Resolve(user, req->collection_ref());
    if (!ps) return NotFound();
    int last = -1;
    for (const auto& p : *ps) {
      auto [y, m] = YearMonth(p.TimestampNanos);
      // Photos of other years are skipped before last changes, so it holds months of the requested
      // year alone. A year without photos gives an empty list and OK.
      if (y != int(req->year()) || m == last) continue;
      last = m;
      auto* o = res->add_months();
      o->set_month(oa::Month(m));
      g_.ToPhoto(p, user, o->mutable_cover_photo());
    }
    return grpc::Status::OK;
  }

 private:
  PhotoGate g_;
};

// Looks up single photos by MD5 in the caller's own timeline, hidden ones included.
class PhotoService final : public pv2::PhotoService::Service {
 public:
  explicit PhotoService(PhotoGate g) : g_(std::move(g)) {}
  grpc::Status GetPhoto(grpc::ServerContext* ctx, const pv2::GetPhotoRequest* req, pv2::GetPhotoResponse* res) override {
    auto who = g_.Enter(ctx, "/net.qorsa.openapi.photo.v2.PhotoService/GetPhoto");
    if (auto* st = std::get_if<grpc::Status>(&who)) return *st;
    const std::string& user = std::get<std::string>(who);
    std::lock_guard lock(g_.s->mu);
    // The pointer leads into the timeline vector, where a later AddPhoto may move the elements, so
    // it must not be used after the lock is released. References through a collection are answered
    // as not found.
    const FakePhoto* p = req->ref().has_in_collection() ? nullptr : g_.s->ByMd5(user, req->ref().md5());
    if (!p) return grpc::Status(grpc::StatusCode::NOT_FOUND, "photo not found");
    g_.ToPhoto(*p, user, res->mutable_photo());
    return grpc::Status::OK;
  }

 private:
  PhotoGate g_;
};

class ThumbService final : public tv1::ThumbService::Service {
 public:
  explicit ThumbService(PhotoGate g) : g_(std::move(g)) {}
  // An unknown photo or an unsupported thumbnail is a variant of the response with status OK, not
  // a gRPC error. The lookup comes first, so an MD5 marked as not supported still answers
  // not_found if the caller has no such photo.
  grpc::Status GetThumb(grpc::ServerContext* ctx, const tv1::GetThumbRequest* req, tv1::GetThumbResponse* res) override {
    auto who = g_.Enter(ctx, "/net.qorsa.openapi.thumb.v1.ThumbService/GetThumb");
    if (auto* st = std::get_if<grpc::Status>(&who)) return *st;
    const std::string& user = std::get<std::string>(who);
    std::lock_guard lock(g_.s->mu);
    const std::string md5 = req->photo_ref().md5();
    const FakePhoto* p = req->has_photo_ref() ? g_.s->ByMd5(user, md5) : nullptr;
    if (!p) {
      res->mutable_not_found();
      return grpc::Status::OK;
    }
    if (g_.s->notSupported.contains(md5)) {
      res->mutable_not_supported();
      return grpc::Status::OK;
    }
    // The data names the requested size so that a client's request can be told from the bytes: a
    // custom 200 by 100 for "abc" gives "thumb:abc:200x100", preset value 2 gives
    // "thumb:abc:preset2", and no size gives "thumb:abc:none".
    std::string size = "none";
    if (req->has_size()) {
      size = req->size().has_custom()
                 ? std::to_string(req->size().custom().width()) + "x" + std::to_string(req->size().custom().height())
                 : "preset" + std::to_string(int(req->size().preset()));
    }
    auto* f = res->mutable_found();
    f->set_data("thumb:" + md5 + ":" + size);
    f->set_base_thumb_width(640);
    f->set_base_thumb_height(480);
    return grpc::Status::OK;
  }

 private:
  PhotoGate g_;
};

// Shows collections as albums, from the same records the REST album and share routes use.
class AlbumService final : public pv2::AlbumService::Service {
 public:
  explicit AlbumService(PhotoGate g) : g_(std::move(g)) {}
  grpc::Status GetAlbums(grpc::ServerContext* ctx, const pv2::GetAlbumsRequest*, pv2::GetAlbumsResponse* res) override {
    auto who = g_.Enter(ctx, "/net.qorsa.openapi.photo.v2.AlbumService/GetAlbums");
    if (auto* st = std::get_if<grpc::Status>(&who)) return *st;
    const std::string& user = std::get<std::string>(who);
    std::lock_guard lock(g_.s->mu);
    for (const auto& c : g_.s->users[user].collections) {
      // Other collection types are left out here, though GetCollections lists them.
      if (c.Type != pv2::NORMAL_ALBUM) continue;
      Fill(c, user, res->add_album());
    }
    return grpc::Status::OK;
  }
  grpc::Status GetAlbum(grpc::ServerContext* ctx, const pv2::GetAlbumRequest* req, pv2::GetAlbumResponse* res) override {
    auto who = g_.Enter(ctx, "/net.qorsa.openapi.photo.v2.AlbumService/GetAlbum");
    if (auto* st = std::get_if<grpc::Status>(&who)) return *st;
    const std::string& user = std::get<std::string>(who);
    std::lock_guard lock(g_.s->mu);
    const FakeCollection* c = g_.s->CollectionById(user, req->album_id_or_share_id());
    if (!c) return grpc::Status(grpc::StatusCode::NOT_FOUND, "album not found");
    Fill(*c, user, res->mutable_album());
    return grpc::Status::OK;
  }

 private:
  // Reads c in place, so the callers keep the state locked. share_id is set only while the album
  // has a share address, so sharing or unsharing over REST shows in the next answer.
  static void Fill(const FakeCollection& c, const std::string& user, pv2::Album* a) {
    a->set_id(c.Id);
    a->mutable_collection_ref()->set_collection_id(c.Id);
    a->set_title(c.Title);
    if (!c.ShareUri.empty()) a->set_share_id(c.ShareUri);
    a->set_owner(user);
  }
  PhotoGate g_;
};

}  // namespace

// The caller owns the returned services and must keep them alive while a server uses them, because
// gRPC does not take ownership on registration. They point into this object's state, so it must
// live at least as long. The REST base is read once here and must be final by then.
std::vector<std::unique_ptr<grpc::Service>> Photos::GrpcServices() {
  PhotoGate g{cloud_, s_.get(), cloud_->RestBase()};
  std::vector<std::unique_ptr<grpc::Service>> out;
  out.push_back(std::make_unique<CollectionService>(g));
  out.push_back(std::make_unique<PhotoService>(g));
  out.push_back(std::make_unique<ThumbService>(g));
  out.push_back(std::make_unique<AlbumService>(g));
  return out;
}

}  // namespace qorsa::fakecloud
