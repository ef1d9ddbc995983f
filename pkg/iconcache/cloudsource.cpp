/*
 * Adapts the photos client to the cache's Api, passing arguments, results and errors through
 * unchanged, so that the cache depends on the interface alone.
 */
#include "pkg/iconcache/cloudsource.h"

#include "pkg/network/qftp/photos_client.h"

namespace qorsa::iconcache {

namespace {

class CloudSource final : public Api {
 public:
  explicit CloudSource(std::shared_ptr<qftp::PhotosClient> api) : api_(std::move(api)) {}
  Result<Thumbnail> GetAlbumThumbnail(const remotepath::RPath& album) override { return api_->GetAlbumThumbnail(album); }
  Result<Thumbnail> GetThumbnailForPhotos(const std::string& checksum, const PhotoDimension& dimension) override {
    return api_->GetThumbnailForPhotos(checksum, dimension);
  }

 private:
  // Shared ownership keeps the client alive as long as this source.
  std::shared_ptr<qftp::PhotosClient> api_;
};

}  // namespace

std::shared_ptr<Api> NewCloudSource(std::shared_ptr<qftp::PhotosClient> api) {
  return std::make_shared<CloudSource>(std::move(api));
}

}  // namespace qorsa::iconcache
