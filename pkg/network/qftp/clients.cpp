/*
 * Wires the area clients together around one connection and gives the device client its listing of
 * the backup root. The overloads that take an Auth make the connection and end in the one that
 * takes a ready connection, which does the building. Clients that need others get shared pointers
 * to them.
 */
#include "pkg/network/qftp/clients.h"

namespace qorsa::qftp {

namespace {

// The backup area's root, every page, as the device listing's modification times: the REST path
// lookup with children.
DevicesClient::RootLister BackupRootLister(std::shared_ptr<FilesClient> files) {
  return [files]() -> Result<std::vector<std::pair<remotepath::RPath, int64_t>>> {
    std::vector<std::pair<remotepath::RPath, int64_t>> out;
    std::string cursor;
    do {
      // The first call passes an empty cursor, each later one the cursor of the page before, until
      // a page returns an empty one. One failed page fails the whole listing, and the children
      // already read are dropped.
      auto page = files->GetPath(remotepath::RPath(remotepath::Backup, ""), "NAME_ASC", 0, true, false, cursor, false);
      if (!page) return errors::Fail(page.error());
      for (const auto& child : page->Item.Children) out.emplace_back(child.Path, child.ModifiedAt);
      cursor = page->Cursor;
    } while (!cursor.empty());
    return out;
  };
}

}  // namespace

Clients NewClients(std::shared_ptr<Connection> c) {
  Clients k;
  // c is moved from here, so the lines below use k.connection. Their order matters: photos, files
  // and sharing must exist before the clients that take them, which would otherwise get null
  // pointers.
  k.connection = std::move(c);
  k.photos = std::make_shared<PhotosClient>(k.connection);
  k.files = std::make_shared<FilesClient>(k.connection, k.photos);
  k.sharing = std::make_shared<SharingClient>(k.connection, k.files, k.photos);
  k.uploads = std::make_shared<UploadsClient>(k.connection, k.sharing);
  k.downloads = std::make_shared<DownloadsClient>(k.connection, k.files, k.photos);
  k.account = std::make_shared<AccountClient>(k.connection);
  k.devices = std::make_shared<DevicesClient>(k.connection, BackupRootLister(k.files));
  k.push = std::make_shared<PushClient>(k.connection);
  return k;
}

Clients NewClients(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock,
                   std::shared_ptr<const Identity> identity) {
  return NewClients(Connection::New(std::move(auth), std::move(e), clock, std::move(identity)));
}

Clients NewClients(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock) {
  return NewClients(std::move(auth), std::move(e), clock, std::make_shared<Identity>("0.0.2", false));
}

}  // namespace qorsa::qftp
