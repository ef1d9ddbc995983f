// The service's gRPC answers turned into the client's values, exposed for the fuzz targets.
#pragma once

#include <optional>

#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "net/qorsa/openapi/photo/v2/collection.v2.pb.h"
#include "net/qorsa/openapi/photo/v2/photo.v2.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/proto/photos/photos.pb.h"

namespace qorsa::qftp {

// Fails when the item's path, or a child's, is not a remote path; children that are neither
// file nor folder are left out.
Result<PathItem> ToPathItem(const net::qorsa::openapi::file::v2::PathItem& in);

// None when the reference names nothing.
std::optional<photos::CollectionRef> toCollectionRef(const net::qorsa::openapi::photo::v2::CollectionRef& r);
std::optional<photos::PhotoRef> toPhotoRef(const net::qorsa::openapi::photo::v2::PhotoRef& r);
// False when the photo is absent (null).
bool toPhoto(const net::qorsa::openapi::photo::v2::Photo* p, photos::Photo* out);
void toCollection(const net::qorsa::openapi::photo::v2::Collection& c, photos::Collection* out);

}  // namespace qorsa::qftp
