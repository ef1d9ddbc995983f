// The thumbnail cache's source in the daemon: the cloud service client's two thumbnail calls.
#pragma once

#include <memory>

#include "pkg/iconcache/iconcache.h"

namespace qorsa::qftp {
class PhotosClient;
}

namespace qorsa::iconcache {

std::shared_ptr<Api> NewCloudSource(std::shared_ptr<qftp::PhotosClient> api);

}  // namespace qorsa::iconcache
