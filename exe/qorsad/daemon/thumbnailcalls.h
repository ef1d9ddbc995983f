// The daemon's thumbnail call of the local API: photo and album images through the thumbnail
// cache, which fetches each from the cloud service once.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/remote/translator.h"
#include "pkg/iconcache/iconcache.h"

namespace qorsa::daemon {

class ThumbnailCalls final : public localapi::ThumbnailApi {
 public:
  // translator is not owned and outlives the calls; cache is none outside the desktop edition.
  ThumbnailCalls(remote::PathTranslator* translator, std::shared_ptr<iconcache::Cache> cache)
      : translator_(translator), cache_(std::move(cache)) {}

  Result<api::GetPhotoThumbResponse> GetPhotoThumbnail(const api::GetPhotoThumbRequest& r) override;

 private:
  remote::PathTranslator* translator_;
  std::shared_ptr<iconcache::Cache> cache_;
};

}  // namespace qorsa::daemon
