/*
 * Answers a thumbnail request from the image cache, reporting a bad path before a missing cache.
 */
#include "exe/qorsad/daemon/thumbnailcalls.h"

namespace qorsa::daemon {

Result<api::GetPhotoThumbResponse> ThumbnailCalls::GetPhotoThumbnail(const api::GetPhotoThumbRequest& r) {
  // The path is checked even when only the checksum is used.
  auto p = translator_->NewRemotePath(r.remotepath());
  if (!p) return errors::Fail(p.error());
  if (!cache_) return errors::Fail(errors::New("thumbnail cache not available"));
  // Photos are looked up by checksum and suffix, albums by path, so p matters only for an album.
  // The large switch is tested first and therefore overrides the album switch.
  Result<iconcache::Thumbnail> image = r.large()          ? cache_->GetPhotoThumbnail({r.checksum(), ".l"})
                                       : r.iscollection() ? cache_->GetAlbumThumbnail(*p)
                                                          : cache_->GetPhotoThumbnail({r.checksum(), ""});
  if (!image) return errors::Fail(image.error());
  api::GetPhotoThumbResponse out;
  out.set_thumbnail(std::move(*image));
  return out;
}

}  // namespace qorsa::daemon
