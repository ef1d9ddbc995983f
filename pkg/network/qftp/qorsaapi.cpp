/*
 * Builds the area clients over one connection and returns them behind a single shared pointer;
 * photos comes before files, files before sharing and sharing before uploads, because each later
 * one is handed the earlier.
 */
#include "pkg/network/qftp/qorsaapi.h"

namespace qorsa::qftp {

QorsaApi::QorsaApi(std::shared_ptr<Connection> conn)
    : conn_(std::move(conn)),
      photos_(std::make_shared<PhotosClient>(conn_)),
      files_(std::make_shared<FilesClient>(conn_, photos_)),
      sharing_(std::make_shared<SharingClient>(conn_, files_, photos_)),
      uploads_(std::make_shared<UploadsClient>(conn_, sharing_)),
      downloads_(std::make_shared<DownloadsClient>(conn_, files_, photos_)),
      account_(std::make_shared<AccountClient>(conn_)),
      devices_(std::make_shared<DevicesClient>(conn_)),
      push_(std::make_shared<PushClient>(conn_)) {}

std::shared_ptr<QorsaApi> QorsaApi::New(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock) {
  // std::make_shared could not reach the private constructor, so a member calls new itself.
  return std::shared_ptr<QorsaApi>(new QorsaApi(Connection::New(std::move(auth), std::move(e), clock)));
}

}  // namespace qorsa::qftp
