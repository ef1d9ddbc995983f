// The photo calls over gRPC: the local photo-browsing service translated to the service's
// collection, photo and thumbnail calls, with their retry.
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/network/qftp/fieldmask.h"
#include "pkg/network/qftp/grpcanswers.h"
#include "pkg/network/qftp/grpcclient.h"
#include "pkg/network/qftp/photos.h"
#include "pkg/network/qftp/photos_client.h"

namespace qorsa::qftp {

namespace pv2 = oa::photo::v2;
namespace tv1 = oa::thumb::v1;

namespace {

// Serves the log lines only, so the conversion status is dropped rather than handed to callers.
std::string AsJson(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.add_whitespace = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

// Picks the first identifier that is set, in the order collection id, share id, well-known
// collection. An empty id or a zero enum value counts as not set. With nothing set it gives
// nullopt, and the callers then send their request without a collection reference.
std::optional<pv2::CollectionRef> fromCollectionRef(const photos::CollectionRef& r) {
  pv2::CollectionRef out;
  if (!r.collection_id().empty()) {
    out.set_collection_id(r.collection_id());
  } else if (!r.share_id().empty()) {
    out.set_share_id(r.share_id());
  } else if (r.well_known_collection() != 0) {
    out.set_well_known_collection(pv2::WellKnownCollection(r.well_known_collection()));
  } else {
    return std::nullopt;
  }
  return out;
}

// The md5 wins over a position in a collection: a reference with a non-empty md5 is sent by md5
// alone. With neither, the result is nullopt and the request's reference stays unset.
std::optional<pv2::PhotoRef> fromPhotoRef(const photos::PhotoRef& r) {
  pv2::PhotoRef out;
  if (!r.md5().empty()) {
    out.set_md5(r.md5());
  } else if (r.has_in_collection()) {
    auto* c = out.mutable_in_collection();
    c->set_collection_id_or_share_id(r.in_collection().collection_id_or_share_id());
    c->set_owner(r.in_collection().owner());
    c->set_index(r.in_collection().index());
  } else {
    return std::nullopt;
  }
  return out;
}

// A custom size is used only when the request has a size and that size holds custom dimensions.
// Otherwise a preset is sent, and a request with no size at all becomes preset 0.
tv1::Size fromSize(const photos::GetThumbRequest& r) {
  tv1::Size out;
  if (r.has_size() && r.size().has_custom()) {
    auto* c = out.mutable_custom();
    c->set_height(r.size().custom().height());
    c->set_width(r.size().custom().width());
    c->set_mode(tv1::Size::Custom::Mode(r.size().custom().mode()));
  } else {
    out.set_preset(tv1::Size::Preset(r.has_size() ? r.size().preset() : 0));
  }
  return out;
}

// The retry check searches the wrapped error for its gRPC status with errors::As, so the wrap has
// to keep the cause reachable.
Error WithXid(const std::string& xid, const Error& err) { return errors::Wrapf(err, "xid: {}", xid); }

// The capitalised methods run a private single-attempt method of similar name under Retry. Each
// attempt translates the local request to the service's message, makes one call and translates the
// answer back, so nothing is carried over from one attempt to the next.
class GrpcPhotos final : public PhotosService {
 public:
  explicit GrpcPhotos(GrpcClient* g) : g_(g) {}

  Result<photos::ListYearSegmentsResponse> GetYears(const concurrent::Context& ctx,
                                                   const photos::ListYearSegmentsRequest& r) override {
    return Retry<photos::ListYearSegmentsResponse>("ListYearSegments", [&] { return getYears(ctx, r); });
  }
  Result<photos::ListMonthSegmentsResponse> GetMonthsForYear(const concurrent::Context& ctx,
                                                            const photos::ListMonthSegmentsRequest& r) override {
    return Retry<photos::ListMonthSegmentsResponse>("ListMonthSegments", [&] { return getMonthsForYear(ctx, r); });
  }
  Result<photos::ListCollectionsResponse> ListCollections(const concurrent::Context& ctx,
                                                         const photos::ListCollectionsRequest& r) override {
    return Retry<photos::ListCollectionsResponse>("ListCollections", [&] { return listCollections(ctx, r); });
  }
  Result<photos::ListCollectionPhotosResponse> ListCollectionPhotos(
      const concurrent::Context& ctx, const photos::ListCollectionPhotosRequest& r) override {
    return Retry<photos::ListCollectionPhotosResponse>("ListCollectionPhotos",
                                                       [&] { return listCollectionPhotos(ctx, r, false); });
  }
  // Differs from ListCollectionPhotos only in that a photo exactly at the cursor is included. Both
  // log their retries under the same name.
  Result<photos::ListCollectionPhotosResponse> ListCollectionPhotosFrom(
      const concurrent::Context& ctx, const photos::ListCollectionPhotosRequest& r) override {
    return Retry<photos::ListCollectionPhotosResponse>("ListCollectionPhotos",
                                                       [&] { return listCollectionPhotos(ctx, r, true); });
  }
  Result<photos::GetPhotoResponse> GetPhoto(const concurrent::Context& ctx, const photos::GetPhotoRequest& r) override {
    return Retry<photos::GetPhotoResponse>("GetPhoto", [&] { return getPhoto(ctx, r); });
  }
  Result<photos::GetThumbResponse> GetThumb(const concurrent::Context& ctx, const photos::GetThumbRequest& r) override {
    return Retry<photos::GetThumbResponse>("GetThumb", [&] { return getThumb(ctx, r); });
  }

  // Unlike the other public methods this one makes a single attempt; ListCollections is the same
  // call with retries.
  Result<photos::ListCollectionsResponse> listCollections(const concurrent::Context& ctx,
                                                          const photos::ListCollectionsRequest& r) override {
    // Tested at the start of each attempt, so a context that has ended between two tries stops the
    // next one before a request is sent.
    if (Error e = ctx.Err()) return errors::Fail(e);
    // Each attempt needs a call of its own, because a gRPC client context can't be used for a
    // second RPC.
    auto call = g_->NewCallUnder(ctx, k10s);
    // Declared after call so that it is destroyed first, while the call->ctx it was given still
    // exists.
    GrpcClient::CancelOnDone guard(ctx, call->ctx);
    pv2::GetCollectionsRequest req;
    req.set_type(pv2::CollectionType(r.type()));
    pv2::GetCollectionsResponse res;
    grpc::Status s = g_->collectionscli->GetCollections(&call->ctx, req, &res);
    if (!s.ok()) {
      Error e = g_->StatusError(s);
      log::Printf("Error ListCollections {}", e.Message());
      return errors::Fail(WithXid(call->xid, e));
    }
    photos::ListCollectionsResponse out;
    for (const auto& c : res.collections()) toCollection(c, out.add_collections());
    return out;
  }

 private:
  // Runs the attempt once, then again for as long as shouldRetryGrpcError accepts the latest
  // error. That function refuses once n is 3, so there are at most four attempts. If two fail with
  // a retryable error and the third succeeds, the log shows retries 1 and 2 and then success after
  // 2 retries. There is no pause between tries, and the last error is the one returned.
  template <class R>
  Result<R> Retry(const char* name, const std::function<Result<R>()>& attempt) {
    Result<R> r = attempt();
    if (r) return r;
    int n = 0;
    while (shouldRetryGrpcError(r.error(), n)) {
      ++n;
      log::Printf("Retry {} of {} after err: {}", n, name, r.error().Message());
      r = attempt();
      if (r) {
        log::Printf("OK after {} retries", n);
        return r;
      }
    }
    log::Printf("Error: {} => {}", name, r.error().Message());
    return r;
  }

  Result<photos::ListYearSegmentsResponse> getYears(const concurrent::Context& ctx,
                                                    const photos::ListYearSegmentsRequest& r) {
    if (Error e = ctx.Err()) return errors::Fail(e);
    auto call = g_->NewCallUnder(ctx, k10s);
    GrpcClient::CancelOnDone guard(ctx, call->ctx);
    pv2::ListYearSegmentsRequest req;
    if (auto ref = fromCollectionRef(r.collection_ref())) *req.mutable_collection_ref() = *ref;
    pv2::ListYearSegmentsResponse res;
    grpc::Status s = g_->collectionscli->ListYearSegments(&call->ctx, req, &res);
    if (!s.ok()) return errors::Fail(WithXid(call->xid, g_->StatusError(s)));
    photos::ListYearSegmentsResponse out;
    for (const auto& y : res.years()) {
      auto* o = out.add_years();
      o->set_year(y.year());
      // The presence test matters because mutable_cover_photo would create an empty cover and make
      // the field look set.
      if (y.has_cover_photo()) toPhoto(&y.cover_photo(), o->mutable_cover_photo());
    }
    return out;
  }

  Result<photos::ListMonthSegmentsResponse> getMonthsForYear(const concurrent::Context& ctx,
                                                             const photos::ListMonthSegmentsRequest& r) {
    if (Error e = ctx.Err()) return errors::Fail(e);
    auto call = g_->NewCallUnder(ctx, k10s);
    GrpcClient::CancelOnDone guard(ctx, call->ctx);
    pv2::ListMonthSegmentsRequest req;
    if (auto ref = fromCollectionRef(r.collection_ref())) *req.mutable_collection_ref() = *ref;
    req.set_year(r.year());
    pv2::ListMonthSegmentsResponse res;
    grpc::Status s = g_->collectionscli->ListMonthSegments(&call->ctx, req, &res);
    if (!s.ok()) return errors::Fail(WithXid(call->xid, g_->StatusError(s)));
    photos::ListMonthSegmentsResponse out;
    for (const auto& m : res.months()) {
      auto* o = out.add_months();
      // The number is carried over unchanged, so the local and the service's month enums must keep
      // the same values.
      o->set_month(photos::MonthEnum(m.month()));
      if (m.has_cover_photo()) toPhoto(&m.cover_photo(), o->mutable_cover_photo());
      // The year is taken from the request, since the call covers that one year only.
      o->set_year(r.year());
    }
    return out;
  }

  // Reads a server stream to its end and returns the photos as one answer. The cursor is a
  // timestamp in nanoseconds: in ascending order with cursor 100, the inclusive form can return a
  // photo stamped 100, while the exclusive form starts after it.
  Result<photos::ListCollectionPhotosResponse> listCollectionPhotos(const concurrent::Context& ctx,
                                                                    const photos::ListCollectionPhotosRequest& r,
                                                                    bool inclusive) {
    if (Error e = ctx.Err()) return errors::Fail(e);
    auto call = g_->NewCallUnder(ctx, k20s);
    GrpcClient::CancelOnDone guard(ctx, call->ctx);
    pv2::GetCollectionPhotosMaskedRequest req;
    auto ref = fromCollectionRef(r.collectionref());
    if (ref) *req.mutable_collection_ref() = *ref;
    // The case is tested before the value because the getter gives a default when the reference
    // holds an id instead.
    bool timeline = ref && ref->ref_case() == pv2::CollectionRef::kWellKnownCollection &&
                    ref->well_known_collection() == pv2::TIMELINE;
    const Mask& mask = timeline ? PhotoMaskWithoutComment() : PhotoMaskWithComment();
    *req.mutable_mask() = mask;
    auto* scan = req.mutable_scan();
    scan->set_order(r.descending() ? pv2::DESC : pv2::ASC);
    if (inclusive) {
      scan->set_start_inclusive_timestamp_nanos(r.cursor());
    } else {
      scan->set_start_exclusive_timestamp_nanos(r.cursor());
    }
    req.set_limit(r.limit());
    auto reader = g_->collectionscli->GetCollectionPhotosMasked(&call->ctx, req);
    photos::ListCollectionPhotosResponse out;
    pv2::GetCollectionPhotosMaskedResponse msg;
    // Read returns false both at the normal end and on a failure; only Finish below tells the two
    // apart.
    while (reader->Read(&msg)) {
      photos::Photo p;
      // A message without a photo is skipped and not treated as an error, so the answer can hold
      // fewer photos than the stream had messages.
      if (!toPhoto(msg.has_photo() ? &msg.photo() : nullptr, &p)) continue;
      *p.mutable_collection_ref() = r.collectionref();
      // A photo without a reference is logged but still returned, so callers can't count on ref
      // being set.
      if (!p.has_ref()) {
        log::Printf("Nil ref for listCollectionPhotos {} {} fieldMask {}", AsJson(msg), ref ? AsJson(*ref) : "null",
                    AsJson(mask));
      }
      *out.add_photos() = std::move(p);
    }
    grpc::Status s = reader->Finish();
    // On failure the photos read so far are dropped. A retry starts again from the same cursor
    // with an empty list, so it can't produce duplicates.
    if (!s.ok()) {
      Error e = g_->StatusError(s);
      log::Printf("Error ListCollectionPhotos.stream {}", e.Message());
      return errors::Fail(WithXid(call->xid, e));
    }
    return out;
  }

  Result<photos::GetPhotoResponse> getPhoto(const concurrent::Context& ctx, const photos::GetPhotoRequest& r) {
    if (Error e = ctx.Err()) return errors::Fail(e);
    auto call = g_->NewCallUnder(ctx, k10s);
    GrpcClient::CancelOnDone guard(ctx, call->ctx);
    pv2::GetPhotoRequest req;
    if (auto ref = fromPhotoRef(r.ref())) *req.mutable_ref() = *ref;
    pv2::GetPhotoResponse res;
    grpc::Status s = g_->photocli->GetPhoto(&call->ctx, req, &res);
    if (!s.ok()) return errors::Fail(WithXid(call->xid, g_->StatusError(s)));
    photos::GetPhotoResponse out;
    // An answer without a photo still counts as success; callers must check has_photo.
    if (res.has_photo()) toPhoto(&res.photo(), out.mutable_photo());
    return out;
  }

  Result<photos::GetThumbResponse> getThumb(const concurrent::Context& ctx, const photos::GetThumbRequest& r) {
    if (Error e = ctx.Err()) return errors::Fail(e);
    auto call = g_->NewCallUnder(ctx, k10s);
    GrpcClient::CancelOnDone guard(ctx, call->ctx);
    tv1::GetThumbRequest req;
    if (auto ref = fromPhotoRef(r.ref())) *req.mutable_photo_ref() = *ref;
    *req.mutable_size() = fromSize(r);
    tv1::GetThumbResponse res;
    grpc::Status s = g_->thumbscli->GetThumb(&call->ctx, req, &res);
    if (!s.ok()) {
      Error e = g_->StatusError(s);
      log::Printf("GetThumb {}", e.Message());
      return errors::Fail(apierror::FromGrpc(call->xid, e, std::make_unique<tv1::GetThumbResponse>()));
    }
    // The service can report a missing or unsupported thumbnail inside an answer whose gRPC status
    // is OK, so these cases are turned into errors here.
    switch (res.response_case()) {
      case tv1::GetThumbResponse::kFound: {
        photos::GetThumbResponse out;
        out.set_data(res.found().data());
        // Zero means that the service gave no base dimension.
        out.set_base_thumb_width(res.found().has_base_thumb_width() ? res.found().base_thumb_width() : 0);
        out.set_base_thumb_height(res.found().has_base_thumb_height() ? res.found().base_thumb_height() : 0);
        return out;
      }
      case tv1::GetThumbResponse::kNotFound:
        return errors::Fail(WithXid(call->xid, ErrGrpcNotFound()));
      case tv1::GetThumbResponse::kNotSupported:
        return errors::Fail(WithXid(call->xid, ErrGrpcNotSupported()));
      // Also reached when the answer has no case set.
      default:
        return errors::Fail(WithXid(call->xid, ErrGrpcUnknown()));
    }
  }

  // Not owned; it must stay valid for as long as this object is used.
  GrpcClient* g_;
};

}  // namespace

// The argument retries counts those already made, so 0, 1 and 2 may allow another and 3 does not.
// An error without a gRPC status is never retried, and for the two codes below the message must
// match as well. UNAVAILABLE with any other text is therefore final.
bool shouldRetryGrpcError(const Error& err, int retries) {
  if (retries >= 3 || !err) return false;
  const auto* st = errors::As<rpcerror::StatusError>(err);
  if (!st) return false;
  // The text may carry the xid prefix, hence a substring search and not a comparison. Rewording
  // these messages on the way here would switch the retries off.
  std::string text = err.Message();
  if (st->code() == grpc::StatusCode::UNAVAILABLE) {
    return text.find("upstream connect error or disconnect/reset before headers") != std::string::npos;
  }
  if (st->code() == grpc::StatusCode::INTERNAL) {
    return text.find("stream terminated by RST_STREAM with error code: NO_ERROR") != std::string::npos;
  }
  return false;
}

// The connection is asked for its client on every call, so its error is returned even when the
// service object already exists. The returned pointer belongs to photos_, and callers must not
// delete it.
Result<PhotosService*> PhotosClient::PhotosServer() {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  // Covers both the test and the creation, so that two first callers can't each build a service
  // object.
  std::lock_guard lock(photosMu_);
  if (!photos_) photos_ = std::make_unique<GrpcPhotos>(*g);
  return photos_.get();
}

// --- the service's answers ----------------------------------------------------------------

std::optional<photos::CollectionRef> toCollectionRef(const pv2::CollectionRef& r) {
  photos::CollectionRef out;
  // Same order of preference as fromCollectionRef, in the other direction.
  if (!r.collection_id().empty()) {
    out.set_collection_id(r.collection_id());
  } else if (!r.share_id().empty()) {
    out.set_share_id(r.share_id());
  } else if (r.well_known_collection() != 0) {
    out.set_well_known_collection(photos::WellKnownCollection(r.well_known_collection()));
  } else {
    return std::nullopt;
  }
  return out;
}

// The reverse of fromPhotoRef, again with md5 first; nullopt makes toPhoto log the photo and leave
// its ref unset.
std::optional<photos::PhotoRef> toPhotoRef(const pv2::PhotoRef& r) {
  photos::PhotoRef out;
  if (!r.md5().empty()) {
    out.set_md5(r.md5());
  } else if (r.has_in_collection()) {
    auto* c = out.mutable_in_collection();
    c->set_collection_id_or_share_id(r.in_collection().collection_id_or_share_id());
    c->set_owner(r.in_collection().owner());
    c->set_index(r.in_collection().index());
  } else {
    return std::nullopt;
  }
  return out;
}

// Returns false only for a null photo, leaving out untouched. A missing reference is logged, yet
// the other fields are still filled and the result is true.
bool toPhoto(const pv2::Photo* p, photos::Photo* out) {
  if (!p) {
    log::Print("NIL PHOTO");
    return false;
  }
  if (auto ref = toPhotoRef(p->ref())) {
    *out->mutable_ref() = *ref;
  } else {
    log::Printf("NIL REF {}", AsJson(*p));
  }
  out->set_md5(p->md5());
  out->set_state(photos::Photo::State(p->state()));
  out->set_expiring_small_thumb_url(p->expiring_small_thumb_url());
  out->set_timestamp_nanos(p->timestamp_nanos());
  // A photo without a duration gets 0.
  out->set_video_duration_seconds(p->has_video_duration_seconds() ? p->video_duration_seconds() : 0);
  out->set_file_size(p->file_size());
  out->set_file_name(p->file_name());
  out->set_encoded_content_ref(p->encoded_content_ref());
  return true;
}

// Fills an element the caller has already added, so a collection is kept even when its reference
// is missing. An absent title and an empty one look the same afterwards.
void toCollection(const pv2::Collection& c, photos::Collection* out) {
  if (auto ref = toCollectionRef(c.collection_ref())) *out->mutable_collection_ref() = *ref;
  out->set_title(c.has_title() ? c.title() : "");
  out->set_type(photos::CollectionType(c.type()));
  if (c.has_cover_photo()) toPhoto(&c.cover_photo(), out->mutable_cover_photo());
}

}  // namespace qorsa::qftp
