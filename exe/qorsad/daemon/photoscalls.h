// The local photo-browsing service: each photos.Photos call goes to the cloud client's photo
// service with the caller's context.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/network/qftp/photos.h"

namespace qorsa::daemon {

// Gives the cloud client's photo service, or the error of making its connection.
using PhotosServerFunc = std::function<Result<qftp::PhotosService*>()>;

std::unique_ptr<localapi::PhotosApi> NewPhotosCalls(PhotosServerFunc server);

}  // namespace qorsa::daemon
