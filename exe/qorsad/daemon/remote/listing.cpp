#include "exe/qorsad/daemon/remote/listing.h"

#include <nlohmann/json.hpp>

#include "pkg/cache/cache.h"
#include "pkg/encode/jsondump/jsondump.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/devices.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/files.h"

namespace qorsa::remote {

namespace fv2 = net::qorsa::openapi::file::v2;
using nlohmann::ordered_json;
using remotepath::RPath;

namespace {

// Forwards to the two clients: the device list goes to devices_, the rest to api_.
class CloudFiles final : public RemoteFiles {
 public:
  CloudFiles(std::shared_ptr<qftp::FilesClient> files, std::shared_ptr<qftp::DevicesClient> devices)
      : api_(std::move(files)), devices_(std::move(devices)) {}
  Result<qftp::PathItem> FolderListing(const RPath& p, bool includeDeleted) override {
    return api_->FolderListingCustomizable(p, true, includeDeleted, false);
  }
  Result<bool> PathIsFile(const RPath& p) override { return api_->PathIsFile(p); }
  Result<qftp::GetPathResponse> PagedFolderListing(const RPath& p, const std::string& cursor, int64_t limit) override {
    return api_->PagedFolderListing(p, cursor, limit);
  }
  Result<Page> GetPathPaged(const concurrent::Context& ctx, const RPath& p, const std::string& cursor, uint32_t limit,
                            fv2::GetPathRequest::Sort sort) override {
    auto r = api_->GetPathPaged(ctx, p, cursor, limit, sort);
    if (!r) return errors::Fail(r.error());
    // Only the item and the cursor of the reply are handed on.
    return Page{std::move(r->Item), std::move(r->Cursor)};
  }
  Result<std::vector<qftp::Device>> ListDevices() override { return devices_->ListDevices(); }
  Result<std::string> ToEncodedContentRef(const RPath& p) override { return api_->ToEncodedContentRef(p); }
  Result<fv2::ListRevisionsResponse> ListRevisions(const RPath& p) override { return api_->ListRevisions(p); }

 private:
  std::shared_ptr<qftp::FilesClient> api_;
  std::shared_ptr<qftp::DevicesClient> devices_;
};

// Lets a lister be built without cloud clients: its callers meet an ordinary error on the usual
// path and need no null check.
class NoFiles final : public RemoteFiles {
  static Error Err() { return errors::New("cloud service client not available"); }

 public:
  Result<qftp::PathItem> FolderListing(const RPath&, bool) override { return errors::Fail(Err()); }
  Result<bool> PathIsFile(const RPath&) override { return errors::Fail(Err()); }
  Result<qftp::GetPathResponse> PagedFolderListing(const RPath&, const std::string&, int64_t) override {
    return errors::Fail(Err());
  }
  Result<Page> GetPathPaged(const concurrent::Context&, const RPath&, const std::string&, uint32_t,
                            fv2::GetPathRequest::Sort) override {
    return errors::Fail(Err());
  }
  Result<std::vector<qftp::Device>> ListDevices() override { return errors::Fail(Err()); }
  Result<std::string> ToEncodedContentRef(const RPath&) override { return errors::Fail(Err()); }
  Result<fv2::ListRevisionsResponse> ListRevisions(const RPath&) override { return errors::Fail(Err()); }
};

// Lets the cache hold a plain string. The bytes pass through unchanged both ways, so Load accepts
// any content, and judging it is left to DecodeListing and DecodeDevices.
class Text final : public cache::Cacheable {
 public:
  std::string value;
  std::string Save() const override { return value; }
  Error Load(std::string_view bytes) override {
    value = std::string(bytes);
    return Error();
  }
};

class CacheStore final : public Store {
 public:
  explicit CacheStore(std::shared_ptr<cache::Cache> c) : c_(std::move(c)) {}
  Error Save(const std::string& key, const std::string& value) override {
    Text t;
    t.value = value;
    return c_->Save(key, t);
  }
  Result<std::string> Load(const std::string& key) override {
    Text t;
    // An Error is true when it holds a failure, the reverse of a Result, which is true on success.
    if (Error err = c_->Load(key, t)) return errors::Fail(err);
    return t.value;
  }

 private:
  std::shared_ptr<cache::Cache> c_;
};

}  // namespace

std::shared_ptr<RemoteFiles> NewCloudFiles(std::shared_ptr<qftp::FilesClient> files,
                                           std::shared_ptr<qftp::DevicesClient> devices) {
  return std::make_shared<CloudFiles>(std::move(files), std::move(devices));
}
std::shared_ptr<RemoteFiles> NewUnavailableFiles() { return std::make_shared<NoFiles>(); }
std::shared_ptr<Store> NewCacheStore(std::shared_ptr<cache::Cache> c) {
  // A null store is a valid outcome: the code that uses it, Lister::list and ListDevices, tests
  // the pointer before each use.
  if (!c) return nullptr;
  return std::make_shared<CacheStore>(std::move(c));
}

std::string EncodeListing(const std::vector<qftp::PathItem>& items) {
  ordered_json arr = ordered_json::array();
  for (const auto& i : items) arr.push_back(i.ToJSON());
  return jsondump::Text(arr, 1);
}

Result<std::vector<qftp::PathItem>> DecodeListing(std::string_view text) {
  // The last argument turns exceptions off: broken text gives a discarded value, which has to be
  // tested for before anything else is read.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !(j.is_array() || j.is_null())) return errors::Fail(errors::New("invalid stored listing"));
  std::vector<qftp::PathItem> out;
  if (j.is_null()) return out;
  for (const auto& e : j) {
    auto item = qftp::PathItem::FromJSON(e);
    // One bad item refuses the whole text, so a caller does not mistake part of a folder for all
    // of it.
    if (!item) return errors::Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

std::string EncodeDevices(const std::vector<qftp::Device>& devices) {
  ordered_json arr = ordered_json::array();
  for (const auto& d : devices) {
    // Ordered JSON writes the keys in the order they are set here. DecodeDevices finds them by
    // exact spelling, capitals included; a key renamed on one side alone would raise no error but
    // read back as empty or zero.
    ordered_json o;
    o["id"] = d.ID;
    o["installation_id"] = d.InstallationID;
    o["display_name"] = d.DisplayName;
    o["type"] = d.Type;
    o["path"] = d.Path.ToJSON();
    o["Size"] = d.Size;
    o["LastModifiedMS"] = d.LastModifiedMS;
    arr.push_back(std::move(o));
  }
  return jsondump::Text(arr, 1);
}

Result<std::vector<qftp::Device>> DecodeDevices(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !(j.is_array() || j.is_null())) return errors::Fail(errors::New("invalid stored device list"));
  std::vector<qftp::Device> out;
  if (j.is_null()) return out;
  // A missing or null key reads as an empty string. A value of another type is an error, so an id
  // of 3 without quotes refuses the list.
  auto text_of = [](const nlohmann::json& o, const char* key) -> Result<std::string> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return errors::Fail(errors::Errorf("invalid {} in stored device", key));
    return it->get<std::string>();
  };
  // A missing or null key reads as 0. Only JSON integers pass: 7 is taken, while "7" and 7.0 are
  // refused.
  auto number_of = [](const nlohmann::json& o, const char* key) -> Result<int64_t> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) return errors::Fail(errors::Errorf("invalid {} in stored device", key));
    return it->get<int64_t>();
  };
  for (const auto& e : j) {
    // Needed because find on a value that is no object just finds nothing: without this check the
    // list [1] would yield a device with empty fields.
    if (!e.is_object()) return errors::Fail(errors::New("invalid stored device"));
    qftp::Device d;
    // Each pair joins a key to the member that receives its value. The first one spells out
    // std::pair so that the element type can be deduced for the others.
    for (auto [key, field] : {std::pair{"id", &d.ID}, {"installation_id", &d.InstallationID},
                              {"display_name", &d.DisplayName}, {"type", &d.Type}}) {
      auto v = text_of(e, key);
      if (!v) return errors::Fail(v.error());
      *field = std::move(*v);
    }
    // A missing path leaves the default RPath; one that is there must satisfy RPath::FromJSON, or
    // the whole list is refused.
    if (auto it = e.find("path"); it != e.end()) {
      auto p = RPath::FromJSON(*it);
      if (!p) return errors::Fail(p.error());
      d.Path = std::move(*p);
    }
    for (auto [key, field] : {std::pair{"Size", &d.Size}, {"LastModifiedMS", &d.LastModifiedMS}}) {
      auto v = number_of(e, key);
      if (!v) return errors::Fail(v.error());
      *field = *v;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Made without asking the service. Each item's path is the root of its module, and the order of
// the loop is the order the caller sees.
std::vector<qftp::PathItem> TopLevel() {
  std::vector<qftp::PathItem> out;
  for (remotepath::Module m : {remotepath::Archive, remotepath::Backup, remotepath::Photos, remotepath::Sync,
                               remotepath::Trash}) {
    qftp::PathItem item;
    item.Path = RPath(m, "/");
    item.Name = m.Name();
    item.Kind = "MODULE";
    item.Type = "FOLDER";
    out.push_back(std::move(item));
  }
  return out;
}

// The clock is held by reference and has to outlive the lister; the other parts are shared.
Lister::Lister(std::shared_ptr<RemoteFiles> files, std::shared_ptr<Store> cache, concurrent::Clock& clock,
               std::shared_ptr<loop::Feed<bool>> loggedIn, std::shared_ptr<loop::Feed<Error>> authError,
               std::shared_ptr<BackupFolders> backups, std::shared_ptr<PathTranslator> translator)
    : files_(std::move(files)),
      store_(std::move(cache)),
      clock_(clock),
      loggedIn_(std::move(loggedIn)),
      authError_(std::move(authError)),
      backups_(std::move(backups)),
      translator_(std::move(translator)) {}

namespace {

// The device list as ListDevices gives it, the stored one when the service cannot be asked.
class ListedDevices final : public DeviceSource {
 public:
  ListedDevices(std::shared_ptr<RemoteFiles> files, std::shared_ptr<Store> cache)
      : files_(std::move(files)), cache_(std::move(cache)) {}
  Result<std::vector<qftp::Device>> Devices() override { return ListDevices(*files_, cache_.get()); }

 private:
  const std::shared_ptr<RemoteFiles> files_;
  const std::shared_ptr<Store> cache_;
};

}  // namespace

std::shared_ptr<PathTranslator> NewPathTranslator(std::shared_ptr<RemoteFiles> files, std::shared_ptr<Store> cache) {
  return std::make_shared<PathTranslator>(std::make_shared<ListedDevices>(std::move(files), std::move(cache)));
}

const Error& ErrNotAFolder() {
  // One object for the whole process, built on first use, which callers look for in an error chain
  // with errors::Is.
  static const Error err = errors::NewSentinel("not a folder");
  return err;
}

Result<std::vector<qftp::PathItem>> Lister::List(const std::string& text, bool forceRefresh, bool includeDeleted) {
  // Tested before the top level and the cache, so that a listing cached while logged in is not
  // handed out after a logout.
  if (!*loggedIn_->Get()) return errors::Fail(errors::New("Not logged in"));
  if (text.empty() || text == "/") return TopLevel();
  if (!forceRefresh && !includeDeleted) {
    // The lock ends with this block, so a slow service call does not hold up other callers. Two
    // callers that both find nothing may both ask the service; the result stored last stays.
    std::lock_guard lock(mu_);
    auto it = cache_.find(text);
    if (it != cache_.end()) {
      // The limit itself counts as stale: an entry aged 4.9 s is served, one aged exactly 5 s is
      // dropped and asked for again.
      if (clock_.Now() - it->second.age < kListingFresh) return it->second.items;
      cache_.erase(it);
    }
  }
  // A listing that fails is an error, never an empty folder: only a folder that is there and
  // holds nothing lists empty.
  auto p = translator_->NewRemotePath(text);
  if (!p) {
    // The outer message is for the user. The sentinel sits deeper in the chain, where errors::Is
    // finds it without changing the text.
    return errors::Fail(errors::WithInner(fmt::format("cannot list {}: {}", text, p.error().Message()),
                                          errors::WithInner(p.error().Message(), ErrNotAFolder())));
  }
  auto items = list(*p, includeDeleted);
  if (!items) {
    // Keeps the original error as the inner one, so a caller can still find ErrNotAFolder in the
    // chain when list put it there.
    return errors::Fail(errors::WithInner(fmt::format("cannot list {}: {}", text, items.error().Message()), items.error()));
  }
  std::lock_guard lock(mu_);
  // The key is the text as given, so /archive/x and /archive/x/ are separate entries. Failures
  // return earlier and are not cached, so the next call asks again.
  cache_[text] = Node{clock_.Now(), *items};
  return items;
}

// When the service call fails, the order of the checks decides the answer: first the stored copy
// for the backup root, then not found, then a timeout, and last whether the path is a file.
Result<std::vector<qftp::PathItem>> Lister::list(const RPath& p, bool includeDeleted) {
  const bool backupTop = p.Module() == remotepath::Backup && p.IsModuleRoot();
  auto folder = files_->FolderListing(p, includeDeleted);
  if (!folder) {
    // Comes before the not-found check, so the stored copy serves whatever the failure was. A copy
    // that is absent or cannot be decoded is logged, and the service's error is then handled as
    // for any other folder.
    if (backupTop) {
      Result<std::string> stored = store_ ? store_->Load("ls.devices")
                                            : Result<std::string>(errors::Fail(errors::New("cache not available")));
      if (stored) {
        auto items = DecodeListing(*stored);
        if (items) return items;
        log::Printf("could not load ls.devices => {}", items.error().Message());
      } else {
        log::Printf("could not load ls.devices => {}", stored.error().Message());
      }
    }
    if (qftp::ErrorIsNotFound(folder.error())) {
      // An empty backup root is never created at the service, yet it is there to the user.
      if (backups_->KnowsRemoteFolder(p)) return std::vector<qftp::PathItem>{};
      return errors::Fail(errors::WithInner("no such folder", ErrNotAFolder()));
    }
    // A service that did not answer is not asked again whether the path is a file.
    const auto* net = errors::As<httputil::NetErrorNode>(folder.error());
    if (net && net->Timeout()) return errors::Fail(folder.error());
    auto isFile = files_->PathIsFile(p);
    if (!isFile) return errors::Fail(isFile.error());
    // Neither missing nor a file: the listing's own error goes back without ErrNotAFolder, so
    // callers can tell it from a wrong path.
    if (!*isFile) return errors::Fail(folder.error());
    return errors::Fail(errors::WithInner("it is a file, not a folder", ErrNotAFolder()));
  }
  if (backupTop) {
    // The service names each device's folder by the device: the listing alone names the devices.
    std::vector<qftp::Device> devices;
    for (const auto& child : folder->Children) {
      // Only folders stand for devices. The ID is taken from the child's path, the display name
      // from its name.
      if (child.Type != "FOLDER") continue;
      qftp::Device d;
      auto id = child.Path.ExtractDeviceID();
      if (!id) log::Printf("ls.pathtranslation.error => {}", id.error().Message());
      else d.ID = *id;
      d.DisplayName = child.Name;
      devices.push_back(std::move(d));
    }
    // A root without folders leaves the stored copy and the translator's devices as they were.
    if (!devices.empty()) {
      // The full list of children is stored, not just the devices, because the fallback above
      // returns it as the listing. A failed save is logged and does not fail the call.
      Error err = store_ ? store_->Save("ls.devices", EncodeListing(folder->Children))
                           : errors::New("cache not available");
      if (err) log::Printf("could not save ls.devices => {}", err.Message());
      translator_->UpdateDeviceList(devices);
    }
  }
  // Children is a part of folder and not a local variable of its own, so without the move it would
  // be copied.
  return std::move(folder->Children);
}

Result<api::ListRemotePagedResponse> Lister::ListRemotePaged(const concurrent::Context& ctx,
                                                             const api::ListRemotePagedRequest& r) {
  auto p = translator_->NewRemotePath(r.path());
  if (!p) {
    log::Printf("could not create remotePath from {} {}", r.path(), p.error().Message());
    return errors::Fail(p.error());
  }
  // The cast relies on both Sort enums using the same numbers. The range check looks at the
  // request's value, and one outside NAME_ASC to SIZE_DESC is replaced by NAME_DESC with a
  // warning, not refused.
  auto sort = static_cast<fv2::GetPathRequest::Sort>(r.sorting());
  if (r.sorting() < api::ListRemotePagedRequest::NAME_ASC || r.sorting() > api::ListRemotePagedRequest::SIZE_DESC) {
    log::Printf("warning: invalid sort {}", static_cast<int>(r.sorting()));
    sort = fv2::GetPathRequest::NAME_DESC;
  }
  auto page = files_->GetPathPaged(ctx, *p, r.cursor(), r.limit(), sort);
  if (!page) {
    log::Printf("GetPathPaged failed {}", page.error().Message());
    return errors::Fail(page.error());
  }
  api::ListRemotePagedResponse out;
  for (const auto& c : page->Item.children()) {
    std::string path = p->Join(c.name()).String();
    // Whatever is not a folder goes out as a file, and only files carry a checksum.
    if (c.type() == fv2::FOLDER) {
      auto* f = out.add_folders();
      f->set_name(c.name());
      f->set_path(path);
      f->set_created(c.created_at_millis());
      f->set_modified(c.modified_at_millis());
      f->set_deleted(c.deleted_at_millis());
      f->set_size(c.size());
    } else {
      auto* f = out.add_files();
      f->set_name(c.name());
      f->set_path(path);
      f->set_created(c.created_at_millis());
      f->set_modified(c.modified_at_millis());
      f->set_deleted(c.deleted_at_millis());
      f->set_size(c.size());
      f->set_checksum(c.checksum());
    }
  }
  out.set_cursor(page->Cursor);
  // Repeats the order the caller asked for, even where NAME_DESC was sent in its place.
  out.set_sorting(r.sorting());
  out.set_path(p->String());
  return out;
}

Result<Lister::PageResult> Lister::PagedList(const RPath& p, const std::string& cursor, int64_t limit) {
  auto page = files_->PagedFolderListing(p, cursor, limit);
  if (!page) {
    // Read only after the page has failed, so a stored error does not block a page that succeeds.
    // When there is one it replaces the page's error.
    if (Error stored = *authError_->Get()) return errors::Fail(stored);
    return errors::Fail(page.error());
  }
  return PageResult{std::move(page->Item.Children), std::move(page->Cursor)};
}

Result<std::vector<qftp::Device>> Lister::ListRemoteDevices() { return ListDevices(*files_, store_.get()); }

Result<std::vector<qftp::Device>> ListDevices(RemoteFiles& files, Store* cache) {
  auto devices = files.ListDevices();
  if (devices) {
    Error err = cache ? cache->Save("devices", EncodeDevices(*devices)) : errors::New("cache not available");
    // A failed save costs the later fallback, not this answer: the fresh list is returned all the
    // same.
    if (err) log::Printf("unable to save devicelist => {}", err.Message());
    return devices;
  }
  Result<std::string> stored = cache ? cache->Load("devices")
                                     : Result<std::string>(errors::Fail(errors::New("cache not available")));
  if (stored) {
    auto list = DecodeDevices(*stored);
    if (list) return list;
    log::Printf("unable to load deviceslist => {}", list.error().Message());
  } else {
    log::Printf("unable to load deviceslist => {}", stored.error().Message());
  }
  // The caller gets the reason the service failed; what went wrong with the stored copy is only
  // logged.
  return errors::Fail(devices.error());
}

Result<std::string> Lister::GetRemoteContentRef(const RPath& p) { return files_->ToEncodedContentRef(p); }

}  // namespace qorsa::remote
