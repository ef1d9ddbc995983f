/*
 * Serves the local API's share requests by turning public path text into remote paths and results
 * into API messages. Sharing, unsharing and the shared question go through the cache, share
 * details come straight from the service, and the list comes from the listing. A successful share
 * or unshare raises a flag that the next list takes down and turns into a forced listing.
 */
#include "exe/qorsad/daemon/sharing/sharecalls.h"

namespace qorsa::sharing {

// The cache, guard, paths and listing are kept by reference and must outlive this object; only the
// service is co-owned.
ShareCalls::ShareCalls(ShareCache& cache, std::shared_ptr<ShareService> service, localapi::Guard& guard, remote::PublicPaths& paths,
                       remote::Listing& listing)
    : cache_(cache), service_(std::move(service)), guard_(guard), paths_(paths), listing_(listing) {}

Result<api::SharePathResponse> ShareCalls::SharePath(const api::SharePathRequest& r) {
  auto p = paths_.NewRemotePath(r.path());
  if (!p) return errors::Fail(p.error());
  // Checked after the path, so a malformed path reports its own error even when the guard would
  // refuse.
  if (Error err = guard_.Check(false)) return errors::Fail(err);
  auto url = cache_.SharePath(*p, r.isdir(), r.password());
  if (!url) return errors::Fail(url.error());
  // Raised only once the service has accepted the change; a refused share leaves cached listings
  // valid.
  changed_ = true;
  api::SharePathResponse out;
  out.set_url(*url);
  return out;
}

Result<api::DisableSharePathResponse> ShareCalls::DisableSharePath(const api::DisableSharePathRequest& r) {
  auto p = paths_.NewRemotePath(r.path());
  if (!p) return errors::Fail(p.error());
  if (Error err = guard_.Check(false)) return errors::Fail(err);
  if (Error err = cache_.UnsharePath(*p)) return errors::Fail(err);
  changed_ = true;
  return api::DisableSharePathResponse();
}

Result<api::ListSharedResponse> ShareCalls::ListShared(const api::ListSharedRequest&) {
  // Reading and clearing in one step means that a change arriving after it stays flagged for the
  // next list.
  auto items = listing_.List("/shared", changed_.exchange(false), false);
  if (!items) return errors::Fail(items.error());
  api::ListSharedResponse out;
  for (const auto& item : *items) {
    auto* f = out.add_files();
    f->set_name(item.Name);
    auto pub = paths_.NewPublicPath(item.Path);
    // A path without a public form carries its error text in the path field, so one such item does
    // not fail the whole list.
    f->set_path(pub ? *pub : "error: " + pub.error().Message());
    f->set_checksum(item.Checksum);
    f->set_sharedpath(item.PublicLinkID);
  }
  return out;
}

Result<api::IsSharedResponse> ShareCalls::IsShared(const api::IsSharedRequest& r) {
  auto p = paths_.NewRemotePath(r.path());
  if (!p) return errors::Fail(p.error());
  // No guard here: asking is allowed even when sharing is refused.
  auto shared = cache_.IsShared(*p);
  if (!shared) return errors::Fail(shared.error());
  api::IsSharedResponse out;
  out.set_shared(*shared);
  return out;
}

Result<api::GetShareInfoResponse> ShareCalls::GetShareInfo(const api::GetShareInfoRequest& r) {
  auto p = paths_.NewRemotePath(r.path());
  if (!p) return errors::Fail(p.error());
  auto info = service_->Info(*p);
  if (!info) return errors::Fail(info.error());
  api::GetShareInfoResponse out;
  auto* i = out.mutable_info();
  i->set_path(info->Path);
  auto person = [](status::SharePerson* to, const qftp::SharePerson& from) {
    to->set_username(from.Username);
    to->set_email(from.Email);
    to->set_name(from.Name);
  };
  person(i->mutable_owner(), info->Owner);
  for (const auto& m : info->Members) person(i->add_members(), m);
  i->set_shareurl(info->ShareURL);
  return out;
}

}  // namespace qorsa::sharing
