/*
 * Answers the local API's calls on the trash, the database dump and the recent files, translating
 * between the caller's public paths and the cloud's remote ones. Purge and restore check the login
 * first and reach the cloud through RemoteTrash, which CloudTrash passes on to the shared files
 * client; the dump goes through a guard instead. Purge and dump stream their answers through send
 * and end at the first error.
 */
#include "exe/qorsad/daemon/trashcalls/trashcalls.h"

#include <algorithm>

#include "pkg/log/log.h"
#include "pkg/network/qftp/files.h"

namespace qorsa::trashcalls {

namespace {

Error NotLoggedIn() { return errors::New("Not logged in"); }

class CloudTrash final : public RemoteTrash {
 public:
  explicit CloudTrash(std::shared_ptr<qftp::FilesClient> files) : files_(std::move(files)) {}
  Result<std::vector<qftp::PathItem>> TrashTop() override {
    auto top = files_->FolderListingCustomizable(remotepath::RPath(remotepath::Trash, ""), true, false, false);
    if (!top) return errors::Fail(top.error());
    return std::move(top->Children);
  }
  Error PermanentlyDelete(const remotepath::RPath& p) override { return files_->DeletePermanently(p); }
  Error Restore(const remotepath::RPath& p) override { return files_->Restore(p); }
  Result<std::vector<net::qorsa::openapi::file::v2::PathItem>> RecentFiles() override {
    return files_->RecentFiles();
  }

 private:
  std::shared_ptr<qftp::FilesClient> files_;
};

}  // namespace

std::shared_ptr<RemoteTrash> NewRemoteTrash(std::shared_ptr<qftp::FilesClient> files) {
  return std::make_shared<CloudTrash>(std::move(files));
}

// guard and paths are kept as references and must outlive this object; the other collaborators are
// shared.
TrashCalls::TrashCalls(std::shared_ptr<loop::Feed<bool>> loggedIn, localapi::Guard& guard, remote::PublicPaths& paths,
                       std::shared_ptr<RemoteTrash> cloud, std::shared_ptr<RecordDump> database)
    : loggedIn_(std::move(loggedIn)),
      guard_(guard),
      paths_(paths),
      cloud_(std::move(cloud)),
      database_(std::move(database)) {}

Error TrashCalls::PurgeTrash(const concurrent::Context& ctx, const api::PurgeTrashRequest& r,
                             const localapi::Sender<api::PurgeTrashResponse>& send) {
  // The feed is read once per call, so a logout affects the next call and not a purge already
  // running.
  if (!*loggedIn_->Get()) return NotLoggedIn();
  // The purge works from this one listing; what enters the trash later is left alone.
  auto top = cloud_->TrashTop();
  if (!top) return top.error();
  if (!r.pathtopurge().empty()) {
    auto p = paths_.NewRemotePath(r.pathtopurge());
    if (!p) return p.error();
    // The service deletes whatever lives at the path: a mistyped live path would be lost for good.
    const bool trashed =
        std::any_of(top->begin(), top->end(), [&](const qftp::PathItem& item) { return item.Path.Equal(*p); });
    // Only items of the top level match: with /old in the trash, /old/inner.txt is refused.
    if (!trashed) {
      return errors::Errorf("{} is not in the trash: purge takes a 'Restore path' from 'qorsa-cli trash list -l'",
                            r.pathtopurge());
    }
    // Purging one path sends no message; the empty error is the whole answer.
    return cloud_->PermanentlyDelete(*p);
  }
  for (const auto& child : *top) {
    // The client may go away in the middle; what is deleted by then stays deleted.
    if (Error err = ctx.Err()) return err;
    // Deleting comes before translating, so an item without a public path is still deleted; it is
    // logged and not reported.
    if (Error err = cloud_->PermanentlyDelete(child.Path)) return err;
    auto text = paths_.NewPublicPath(child.Path);
    if (!text) {
      log::Printf("purgetrash.translatepath.error => {}", text.error().Message());
      continue;
    }
    api::PurgeTrashResponse m;
    m.set_pathpurged(child.IsFolder() ? *text + "/" : *text);
    // When this fails the purge ends, with the current item already deleted although its report
    // did not get through.
    if (Error err = send(m)) return err;
  }
  return {};
}

Result<api::RestoreTrashResponse> TrashCalls::RestoreTrash(const api::RestoreTrashRequest& r) {
  if (!*loggedIn_->Get()) return errors::Fail(NotLoggedIn());
  auto p = paths_.NewRemotePath(r.path());
  if (!p) return errors::Fail(p.error());
  if (Error err = cloud_->Restore(*p)) return errors::Fail(err);
  api::RestoreTrashResponse out;
  // Echoes the caller's own text, not the translated path.
  out.set_pathrestored(r.path());
  return out;
}

Error TrashCalls::Dump(const concurrent::Context& ctx, const api::DumpRequest&,
                       const localapi::Sender<api::DumpResponse>& send) {
  if (Error err = guard_.Check(false)) return err;
  Error err = database_->Dump([&](std::string_view chunk) -> Error {
    // Checked for each record; returning the error tells the dump to end.
    if (Error done = ctx.Err()) return done;
    api::DumpResponse m;
    m.set_chunk(std::string(chunk));
    return send(m);
  });
  if (err) return err;
  // Sent only after a complete dump, so a stream without this mark was cut short.
  api::DumpResponse last;
  last.set_last(true);
  return send(last);
}

Result<api::RecentFilesResponse> TrashCalls::RecentFiles(const api::RecentFilesRequest&) {
  auto items = cloud_->RecentFiles();
  if (!items) return errors::Fail(items.error());
  api::RecentFilesResponse out;
  for (const auto& in : *items) {
    auto* p = out.add_items();
    p->set_path(in.path());
    p->set_name(in.name());
    // Kind and type are converted by number, so both enums must give the same number the same
    // meaning.
    p->set_kind(static_cast<pathitem::ItemKind>(in.kind()));
    p->set_type(static_cast<pathitem::ItemType>(in.type()));
    p->set_download_link(in.download_link());
    p->set_size(in.size());
    p->set_checksum(in.checksum());
    p->set_modified_at_millis(in.modified_at_millis());
    p->set_thumb_link(in.thumb_link());
  }
  return out;
}

}  // namespace qorsa::trashcalls
