// The local photo-browsing service: each photos.Photos call goes to the photo service of the
// cloud's photo client with the caller's context; a call fails with the error of making that
// service's connection.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/network/qftp/photos_client.h"

namespace qorsa::daemon {

std::unique_ptr<localapi::PhotosApi> NewPhotosCalls(std::shared_ptr<qftp::PhotosClient> photos);

}  // namespace qorsa::daemon
