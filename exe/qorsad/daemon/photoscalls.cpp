#include "exe/qorsad/daemon/photoscalls.h"

namespace qorsa::daemon {

namespace {

class PhotosCalls final : public localapi::PhotosApi {
 public:
  explicit PhotosCalls(std::shared_ptr<qftp::PhotosClient> photos) : photos_(std::move(photos)) {}

  Result<photos::ListYearSegmentsResponse> GetYears(const concurrent::Context& ctx,
                                                   const photos::ListYearSegmentsRequest& r) override {
    return Forward(&qftp::PhotosService::GetYears, ctx, r);
  }
  Result<photos::ListMonthSegmentsResponse> GetMonthsForYear(const concurrent::Context& ctx,
                                                            const photos::ListMonthSegmentsRequest& r) override {
    return Forward(&qftp::PhotosService::GetMonthsForYear, ctx, r);
  }
  Result<photos::ListCollectionsResponse> ListCollections(const concurrent::Context& ctx,
                                                         const photos::ListCollectionsRequest& r) override {
    return Forward(&qftp::PhotosService::ListCollections, ctx, r);
  }
  Result<photos::ListCollectionPhotosResponse> ListCollectionPhotos(
      const concurrent::Context& ctx, const photos::ListCollectionPhotosRequest& r) override {
    return Forward(&qftp::PhotosService::ListCollectionPhotos, ctx, r);
  }
  Result<photos::GetThumbResponse> GetThumb(const concurrent::Context& ctx, const photos::GetThumbRequest& r) override {
    return Forward(&qftp::PhotosService::GetThumb, ctx, r);
  }
  Result<photos::GetPhotoResponse> GetPhoto(const concurrent::Context& ctx, const photos::GetPhotoRequest& r) override {
    return Forward(&qftp::PhotosService::GetPhoto, ctx, r);
  }

 private:
  template <class Res, class Req>
  Result<Res> Forward(Result<Res> (qftp::PhotosService::*call)(const concurrent::Context&, const Req&),
                      const concurrent::Context& ctx, const Req& r) {
    auto svc = photos_->PhotosServer();
    if (!svc) return errors::Fail(svc.error());
    return ((*svc)->*call)(ctx, r);
  }

  const std::shared_ptr<qftp::PhotosClient> photos_;
};

}  // namespace

std::unique_ptr<localapi::PhotosApi> NewPhotosCalls(std::shared_ptr<qftp::PhotosClient> photos) {
  return std::make_unique<PhotosCalls>(std::move(photos));
}

}  // namespace qorsa::daemon
