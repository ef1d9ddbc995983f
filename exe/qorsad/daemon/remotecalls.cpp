/*
 * Answers the daemon's calls about remote content by turning lister results into API messages.
 * StreamRemote, GetRemoteContentRef and ListRevisions first translate the incoming path through
 * the lister's translator, and listed paths go back to public form the same way. A failed lookup
 * or listing ends the call with its error, whereas an entry whose path cannot be translated stays
 * in the answer without a path and leaves a log line. Stat stands apart: it checks local paths
 * through remote::Stat and answers with text.
 */
#include "exe/qorsad/daemon/remotecalls.h"

#include <fmt/core.h>

#include "exe/qorsad/daemon/remote/stat.h"
#include "exe/qorsad/daemon/status.h"
#include "pkg/log/log.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::daemon {

RemoteCalls::RemoteCalls(std::unique_ptr<remote::Lister> lister, bool desktop, fsenv::Env& env)
    : lister_(std::move(lister)), desktop_(desktop), env_(env) {}

Result<api::ListRemoteResponse> RemoteCalls::ListRemote(const api::ListRemoteRequest& r) {
  // The path goes in as text, with no translation here, unlike in StreamRemote.
  auto items = lister_->List(r.path(), r.forcerefresh(), r.listtrash());
  if (!items) return errors::Fail(items.error());
  auto& tr = lister_->translator();
  api::ListRemoteResponse out;
  for (const auto& item : *items) {
    std::string path;
    // On failure path stays empty and the item is kept, so one unknown device does not cost the
    // caller the whole listing.
    if (auto p = tr.NewPublicPath(item.Path)) path = *p;
    else log::Printf("unable to translate path => {}", p.error().Message());
    // Comes after NewPublicPath for a reason: that call may refresh the device list on a miss,
    // while this one only reads the current tables. In the other order, a device new to the tables
    // would get an empty name.
    std::string name = tr.NewPublicName(item.Path);
    // Any type other than FOLDER is listed as a file.
    if (item.Type == "FOLDER") {
      auto* f = out.add_folders();
      f->set_name(name);
      f->set_path(path);
      f->set_created(item.CreatedAt);
      f->set_modified(item.ModifiedAt);
      f->set_deleted(item.DeletedAt);
      f->set_size(item.Size);
      f->set_files(item.Files);
    } else {
      auto* f = out.add_files();
      f->set_name(name);
      f->set_path(path);
      f->set_checksum(item.Checksum);
      f->set_size(item.Size);
      f->set_created(item.CreatedAt);
      f->set_modified(item.ModifiedAt);
      f->set_deleted(item.DeletedAt);
    }
  }
  return out;
}

Result<api::ListRemotePagedResponse> RemoteCalls::ListRemotePaged(const concurrent::Context& ctx,
                                                                  const api::ListRemotePagedRequest& r) {
  return lister_->ListRemotePaged(ctx, r);
}

// Sends one message per page, so the client has the first items before the rest is fetched. When a
// later page fails, the messages already sent stand and the error ends the stream.
Error RemoteCalls::StreamRemote(const concurrent::Context& ctx, const api::StreamRemoteRequest& r,
                                const localapi::Sender<api::StreamRemoteResponse>& send) {
  auto& tr = lister_->translator();
  auto p = tr.NewRemotePath(r.path());
  if (!p) return p.error();
  std::string cursor;
  while (true) {
    // The context is not passed to PagedList, so this check is what stops a cancelled call before
    // the next page is requested.
    if (Error err = ctx.Err()) return err;
    auto page = lister_->PagedList(*p, cursor, 100);
    if (!page) {
      log::Printf("list paged error {}", page.error().Message());
      return page.error();
    }
    // A fresh message each turn keeps items of earlier pages from being sent again.
    api::StreamRemoteResponse msg;
    for (const auto& c : page->Items) {
      auto* item = msg.add_items();
      item->set_isfolder(c.Type == "FOLDER");
      item->set_name(c.Name);
      if (auto pub = tr.NewPublicPath(c.Path)) item->set_path(*pub);
      else log::Printf("unable to translate path => {}", pub.error().Message());
      item->set_checksum(c.Checksum);
      item->set_size(c.Size);
      item->set_created(c.CreatedAt);
      item->set_modified(c.ModifiedAt);
      item->set_deleted(c.DeletedAt);
    }
    // Sending comes before the cursor test, so the last page goes out too, and an empty folder
    // still yields one message without items.
    if (Error err = send(msg)) return err;
    if (page->Cursor.empty()) return Error();
    cursor = page->Cursor;
  }
}

Result<api::ListRemoteDevicesResponse> RemoteCalls::ListRemoteDevices(const api::ListRemoteDevicesRequest&) {
  auto devices = lister_->ListRemoteDevices();
  if (!devices) return errors::Fail(devices.error());
  api::ListRemoteDevicesResponse out;
  for (const auto& d : *devices) {
    auto* o = out.add_devices();
    o->set_id(d.ID);
    o->set_displayname(d.DisplayName);
    o->set_type(DeviceTypeFromText(d.Type));
    // A device whose path does not translate is still listed, with its remote path unset.
    if (auto p = lister_->translator().NewPublicPath(d.Path)) o->set_remotepath(*p);
    else log::Printf("unable to translate path => {}", p.error().Message());
    o->set_size(d.Size);
    o->set_lastmodifiedms(d.LastModifiedMS);
  }
  return out;
}

Result<api::GetRemoteContentRefResponse> RemoteCalls::GetRemoteContentRef(const api::GetRemoteContentRefRequest& r) {
  auto p = lister_->translator().NewRemotePath(r.remotepath());
  if (!p) return errors::Fail(p.error());
  auto ref = lister_->GetRemoteContentRef(*p);
  if (!ref) return errors::Fail(ref.error());
  api::GetRemoteContentRefResponse out;
  out.set_contentref(*ref);
  return out;
}

Result<api::ListRevisionsResponse> RemoteCalls::ListRevisions(const api::ListRevisionsRequest& r) {
  // The device is named as ls names it; its identifier is accepted too.
  auto p = lister_->translator().NewRemotePath(r.path());
  if (!p) return errors::Fail(p.error());
  // Goes straight to the lister's file source with the translated path, so the device part is an
  // identifier by now.
  auto revs = lister_->files().ListRevisions(*p);
  if (!revs) return errors::Fail(revs.error());
  api::ListRevisionsResponse out;
  for (const auto& v : revs->revisions()) {
    auto* o = out.add_revisions();
    o->set_id(v.id());
    o->set_url(v.url());
    o->set_size(v.size());
    o->set_checksum(v.checksum());
    o->set_created_at_millis(v.created_at_millis());
    o->set_modified_at_millis(v.modified_at_millis());
  }
  return out;
}

// Builds one text report for all paths. A path that fails the backup check adds its lines and the
// loop goes on, but one that cannot be parsed fails the whole call and drops the report so far.
Result<api::StatResponse> RemoteCalls::Stat(const api::StatRequest& r) {
  std::string report = fmt::format("Statting {} paths...\n", r.paths_size());
  for (const std::string& text : r.paths()) {
    auto p = localpath::NewFromPublicString(text);
    if (!p) return errors::Fail(p.error());
    // ignoreWarning is fixed to false, so here only the desktop flag can override the
    // mountable-file-system warning.
    auto [res, err] = remote::Stat(env_, *p, false, desktop_);
    if (!err) report += fmt::format("Stat ok. {} can be added to backup\n", text);
    else if (res.Exists) report += fmt::format("Stat failed : [{}] Qorsad cannot backup this path: {}\n", text, err.Message());
    else report += fmt::format("Stat failed : [{}] Qorsad cannot backup this path: Does not exist\n", text);
    // Added after failures as well. A missing path has an empty description and so adds just a
    // blank line.
    report += res.Description + "\n";
  }
  api::StatResponse out;
  out.set_result(report);
  return out;
}

}  // namespace qorsa::daemon
