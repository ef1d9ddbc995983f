/*
 * Turns the listing of the cloud's sync root into a filtered model tree, and keeps a tree, its
 * count and its cursor in a cache folder. RemoteScanner::GetRemoteTree fetches the listing, lets
 * SettleNameTwins trash or rename files whose names differ only in Unicode form, and hands the
 * corrected listing to ParseRemoteToTree, which uses it up. Settling has to come before parsing,
 * because paths in the tree are in NFC and two spellings would meet in one. The cache is separate
 * from that path: its cursor tells which state the stored tree belongs to, so it is written last.
 */
#include "sync/source/remote.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/push.h"
#include "pkg/strings/strings.h"
#include "sync/errors/errors.h"
#include "sync/source/namechange/namechange.h"

namespace qorsa::source {

namespace {

// Shares ownership of both clients and forwards to them: the cursor comes from the push client,
// everything else from the files client. Both pointers must be set, as the calls dereference them
// unchecked.
class ClientAPI final : public RemoteAPI {
 public:
  ClientAPI(std::shared_ptr<qftp::FilesClient> files, std::shared_ptr<qftp::PushClient> push)
      : c_(std::move(files)), push_(std::move(push)) {}
  Result<CursorAnswer> Cursor(const std::string& prev) override {
    auto a = push_->Cursor(prev);
    if (!a) return errors::Fail(a.error());
    return CursorAnswer{.Cursor = a->Cursor, .Changed = a->Changed};
  }
  Result<qftp::PathItem> SimpleFolderListing(const remotepath::RPath& p) override { return c_->SimpleFolderListing(p); }
  std::pair<qftp::ListStreamResult, Error> SimpleListTreeStreamSyncRoot(const concurrent::Context& ctx) override {
    return c_->SimpleListTreeStreamSyncRoot(ctx);
  }
  Error Trash(const concurrent::Context& ctx, const remotepath::RPath& p) override { return c_->Delete(ctx, p); }
  // Takes no context, unlike Trash, and passes on only the error, dropping what the client says
  // about the moved item.
  Error Move(const remotepath::RPath& from, const remotepath::RPath& to) override {
    auto moved = c_->Move(from, to, "");
    return moved ? Error() : moved.error();
  }

 private:
  std::shared_ptr<qftp::FilesClient> c_;
  std::shared_ptr<qftp::PushClient> push_;
};

// ASCII text is already in NFC, so the conversion is spared for it.
std::string NFCName(std::string_view s) { return strings::IsASCII(s) ? std::string(s) : strings::ToNFC(s); }

model::Time ModelTime(const qftp::XMLTime& t) { return model::Time::FromUnixNano(t.Time.UnixNano()); }

// The stored tree and its count, under names of their own.
class CursorCache final : public Cache {
 public:
  CursorCache(fsenv::Env& env, localpath::LPath folder) : env_(env), folder_(std::move(folder)) {}

  // Prefers the value from Set and otherwise reads the file, again on each call, since the result
  // is not remembered. A file that cannot be read and one that is rejected both give an empty
  // string; only the second is logged.
  std::string Cursor() override {
    if (!cursor_.empty()) return cursor_;
    auto bytes = fsenv::ReadFile(env_, cursorPath());
    if (!bytes) return {};
    auto c = ParseCursorFile(*bytes);
    if (!c) {
      log::Printf("cache.cursor.Load => {}", c.error().Message());
      return {};
    }
    return *c;
  }

  // The tree is essential and the count is not: a count that fails to load is logged and the call
  // goes on, while a tree that fails to load fails the call.
  Result<TreeResult> Get(const relativepath::Path& root) override {
    TreeResult r{.tree = model::Tree(root), .count = {}};
    if (Error e = loadCount(r.count)) log::Printf("cache.count.Load => {}", e.Message());
    if (Error e = r.tree.Load(env_, treePath())) return errors::Fail(e);
    r.textFile = treePath();
    return r;
  }

  Result<localpath::LPath> Set(const std::string& cursor, const model::Tree& tree,
                               const measure::Count& count) override {
    // Set even when empty: Cursor() then falls back to the stored file, which belongs to the older
    // tree that is kept.
    cursor_ = cursor;
    // Without a cursor the stored tree could not be told from an older one: keep the old three.
    if (cursor.empty()) return errors::Fail(errors::New("no cursor to store the tree under"));
    if (Error e = fsutil::EnsureExists(folder_, env_)) return errors::Fail(e);
    auto wrote = tree_.Replace(treePath(), env_, [&](const fsutil::PieceSink& sink) { return tree.WriteText(sink); });
    if (!wrote) return errors::Fail(wrote.error());
    // A failure here is only logged, in line with Get, which can do without the count.
    if (Error e = fsutil::SafeReplaceFile(countPath(), count.ToJSON().dump() + "\n", env_)) {
      log::Printf("cache.count.Save => {}", e.Message());
    }
    // The cursor goes last. A failure to write the tree returns earlier and leaves the previous
    // cursor on disk, so a new cursor never stands beside an older tree.
    if (Error e = fsutil::SafeReplaceFile(cursorPath(), cursor, env_)) return errors::Fail(e);
    return treePath();
  }

  // Drops what an earlier run left: tree files named by older cursors, scratch copies.
  void RemoveOld() {
    // Without a usable cursor nothing is removed.
    if (Cursor().empty()) return;
    auto entries = env_.ReadDir(folder_);
    if (!entries) return;
    for (const auto& e : *entries) {
      // Everything but these three names is deleted, whole subfolders included, so the folder must
      // belong to the cache alone and a new kind of file needs its name added here.
      if (e.name == kCursorFile || e.name == kTreeFile || e.name == kCountFile) continue;
      if (Error err = fsenv::RemoveAll(env_, folder_.Join(e.name))) {
        log::Printf("cache.cursor.remove-old => {}", err.Message());
      }
    }
  }

 private:
  localpath::LPath cursorPath() const { return folder_.Join(std::string(kCursorFile)); }
  localpath::LPath countPath() const { return folder_.Join(std::string(kCountFile)); }
  localpath::LPath treePath() const { return folder_.Join(std::string(kTreeFile)); }
  Error loadCount(measure::Count& c) {
    auto bytes = fsenv::ReadFile(env_, countPath());
    if (!bytes) return bytes.error();
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // tested next.
    auto j = nlohmann::ordered_json::parse(*bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return errors::New("count file is not a JSON object");
    return c.FromJSON(j);
  }

  // Held by reference: the environment must outlive the cache.
  fsenv::Env& env_;
  localpath::LPath folder_;
  // Empty means that the file has to be asked.
  std::string cursor_;
  fsutil::ChangedContentWriter tree_;
};

// Logs each excluded path once, at the top of what it excludes.
class FilteredReport {
 public:
  // Works only when parents come first: once /a is reported, /a/b finds it among its ancestors and
  // stays silent, but in the reverse order both would be logged. ParseRemoteToTree sorts its
  // folders accordingly.
  void Add(const relativepath::Path& p) {
    for (const auto& q : AncestorsAndSelf(p)) {
      if (seen_.contains(q)) return;
    }
    log::Printf("remote.filtered {}", p.String());
    seen_.insert(p.String());
  }

 private:
  static std::vector<std::string> AncestorsAndSelf(const relativepath::Path& p) {
    std::vector<std::string> out;
    for (const auto& a : p.AsStack()) out.push_back(a.String());
    return out;
  }
  std::set<std::string> seen_;
};

}  // namespace

std::shared_ptr<RemoteAPI> NewRemoteAPI(std::shared_ptr<qftp::FilesClient> files, std::shared_ptr<qftp::PushClient> push) {
  return std::make_shared<ClientAPI>(std::move(files), std::move(push));
}

// The whole content is the cursor and nothing is trimmed, so even a trailing newline is refused as
// a control character; Set therefore writes none. An empty file passes and gives an empty cursor.
Result<std::string> ParseCursorFile(std::string_view bytes) {
  if (bytes.size() > kMaxCursorBytes) return errors::Fail(errors::Errorf("stored cursor of {} bytes is too long", bytes.size()));
  if (!strings::IsValidUTF8(bytes)) return errors::Fail(errors::New("stored cursor is not UTF-8"));
  // The bytes are read as unsigned because a signed char would make those from 0x80 up negative,
  // and non-ASCII text would fail the test against 0x20.
  for (unsigned char c : bytes) {
    if (c < 0x20 || c == 0x7f) return errors::Fail(errors::New("stored cursor holds a control character"));
  }
  return std::string(bytes);
}

// The cache is returned even when its folder cannot be created, with the error beside it, so a
// caller can go on with it. Old files are cleared only after the folder is known to exist.
CursorCacheResult NewCursorCache(fsenv::Env& env, const localpath::LPath& dataFolder) {
  localpath::LPath folder = dataFolder.Join(std::string(kCacheFolder));
  auto cache = std::make_shared<CursorCache>(env, folder);
  if (Error e = fsutil::EnsureExists(folder, env)) {
    return {cache, errors::Wrapf(e, "sync.cursorCache.EnsureExists [{}]", folder.String())};
  }
  cache->RemoveOld();
  return {cache, {}};
}

// Leaves the name unset, because AddRemoteFile receives the service's spelling as a separate
// argument.
model::FileRef NewRemoteFile(int64_t size, model::Time mod, model::Time cre, std::string_view checksum) {
  model::FileRef file = model::NewFile();
  file->Size = size;
  file->Mod = mod;
  file->SetCre(cre);
  file->SetChecksum(checksum);
  return file;
}

// Takes the listing by value and empties it while building the tree. The count covers the whole
// listing before filtering, so it can be larger than the numbers of the tree itself.
TreeResult ParseRemoteToTree(qftp::ListStreamResult listing, pathfilter::Filter& filter) {
  TreeResult r{.tree = model::Tree(relativepath::Root()), .count = {}};
  // The delivery list refers to the folders' tables, which go one by one below.
  listing.Files = {};
  using Folders = std::map<std::string, qftp::ListStreamFolder>;
  // Iterators of a std::map stay valid when other nodes are extracted, so this order survives the
  // loop below.
  std::vector<Folders::iterator> keys;
  keys.reserve(listing.Folders.size());
  for (auto it = listing.Folders.begin(); it != listing.Folders.end(); ++it) keys.push_back(it);
  // A parent's key is shorter than its subfolders' keys.
  std::stable_sort(keys.begin(), keys.end(), [](auto a, auto b) { return a->first.size() < b->first.size(); });
  FilteredReport report;
  const relativepath::Path none;
  for (auto at : keys) {
    // The node is owned by this round and freed at its end, so the listing shrinks as the tree
    // grows.
    const Folders::node_type node = listing.Folders.extract(at);
    const qftp::ListStreamFolder& listed = node.mapped();
    r.count.Folders++;
    for (const auto& [name, f] : listed.Files) r.count.AddFile(f.Size);
    relativepath::Path path = relativepath::FromText(NFCName(node.key()));
    // An excluded folder was usually reported already, when its parent's list of subfolders was
    // filtered, and then the report stays silent here.
    if (filter.Check(path, none, true).filtered) {
      report.Add(path);
      continue;
    }
    // Two keys with one NFC form: the parent holds a name error for them and is left alone.
    if (r.tree.Contains(path)) continue;
    model::FolderRef folder = model::NewFolder(path);
    // The filter is asked about the NFC path, while the folder is given the name as the service
    // spells it.
    for (const auto& [name, f] : listed.Files) {
      relativepath::Path fp = path.Join(NFCName(name));
      if (filter.Check(fp, none, true).filtered) {
        report.Add(fp);
        continue;
      }
      (void)folder->AddRemoteFile(NewRemoteFile(f.Size, ModelTime(f.Modified), ModelTime(f.Created), f.Checksum), name);
    }
    for (const std::string& name : listed.Folders) {
      relativepath::Path sp = path.Join(NFCName(name));
      if (filter.Check(sp, none, true).filtered) {
        report.Add(sp);
        continue;
      }
      (void)folder->AddRemoteFolder(name);
    }
    r.tree.Add(std::move(folder));
  }
  return r;
}

// Groups the non-ASCII names of one folder by NFC form, such as an é stored as one code point and
// as e plus a combining accent. In each group one file stays; the others are trashed if their
// content is the same, or moved to a free name. Only changes that the service accepted are
// returned; a failed one is logged and its file stays as listed.
SettledTwins SettleNameTwins(RemoteAPI& api, const concurrent::Context& ctx, const remotepath::RPath& folder,
                             const relativepath::Path& path, const std::vector<ListedName>& files,
                             const std::vector<std::string>& subfolders, pathfilter::Filter& filter) {
  SettledTwins out;
  // An ASCII name is its own NFC form and no other spelling has it.
  std::map<std::string, std::vector<const ListedName*>> byNFC;
  for (const ListedName& f : files) {
    // The groups point into files, which must not change while they are in use.
    if (!strings::IsASCII(f.name)) byNFC[strings::ToNFC(f.name)].push_back(&f);
  }
  std::set<std::string> taken;
  bool twins = false;
  for (const auto& [nfc, spellings] : byNFC) twins = twins || spellings.size() > 1;
  // The common case ends here, before any name is collected or any call reaches the service.
  if (!twins) return out;
  // Holds files and subfolders alike in NFC, so a new name cannot meet either of them in any
  // spelling.
  for (const ListedName& f : files) taken.insert(NFCName(f.name));
  for (const std::string& name : subfolders) taken.insert(NFCName(name));
  const relativepath::Path none;
  for (const auto& [nfc, spellings] : byNFC) {
    if (spellings.size() < 2 || filter.Check(path.Join(nfc), none, true).filtered) continue;
    // The spelling already in NFC stays if there is one, otherwise the first listed.
    const ListedName* kept = spellings.front();
    for (const ListedName* s : spellings) {
      if (s->name == nfc) kept = s;
    }
    for (const ListedName* s : spellings) {
      if (s == kept) continue;
      const remotepath::RPath from = folder.Join(s->name);
      // An empty checksum proves nothing, so such a file is moved rather than trashed, and the
      // size has to agree as well.
      if (!s->checksum.empty() && s->checksum == kept->checksum && s->size == kept->size) {
        if (Error e = api.Trash(ctx, from)) {
          log::Printf("remote.twin.trash {} => {}", from.String(), e.Message());
          continue;
        }
        log::Printf("remote.twin.trashed {}: the same content as {}", from.String(), folder.Join(kept->name).String());
        out.trashed.push_back(s->name);
        continue;
      }
      auto [base, ext] = namechange::SplitExtension(nfc);
      std::string to;
      // The empty start value forces the first round. The first try carries no number and the
      // second has 2, so a third spelling in a group becomes "(Unicode conflict 2)" when the plain
      // form is taken.
      for (int i = 1; to.empty() || taken.contains(to); ++i) {
        to = i == 1 ? fmt::format("{} (Unicode conflict){}", base, ext)
                    : fmt::format("{} (Unicode conflict {}){}", base, i, ext);
      }
      if (Error e = api.Move(from, folder.Join(to))) {
        log::Printf("remote.twin.move {} => {}", from.String(), e.Message());
        continue;
      }
      log::Printf("remote.twin.moved {} => {}", from.String(), folder.Join(to).String());
      // Recorded only after the move succeeded, so a name that was refused stays free for the next
      // twin.
      taken.insert(to);
      out.moved.emplace_back(s->name, to);
    }
  }
  return out;
}

// Settles each folder in turn and repeats the accepted changes in the listing, so that it matches
// the cloud without being fetched again. Only files are settled; subfolders merely reserve their
// names.
void SettleNameTwins(RemoteAPI& api, const concurrent::Context& ctx, const remotepath::RPath& root,
                     qftp::ListStreamResult& listing, pathfilter::Filter& filter) {
  // The delivery list refers to the tables, which change here.
  listing.Files = {};
  const relativepath::Path none;
  for (auto& [key, folder] : listing.Folders) {
    // A folder whose file names are all ASCII cannot hold twins, so it is skipped before anything
    // is copied.
    bool ascii = true;
    for (const auto& [name, f] : folder.Files) ascii = ascii && strings::IsASCII(name);
    if (ascii) continue;
    relativepath::Path path = relativepath::FromText(NFCName(key));
    if (filter.Check(path, none, true).filtered) continue;
    std::vector<ListedName> files;
    for (const auto& [name, f] : folder.Files) files.push_back({.name = name, .checksum = f.Checksum, .size = f.Size});
    std::vector<std::string> subfolders(folder.Folders.begin(), folder.Folders.end());
    // The remote path uses the key as the service spells it; the NFC path serves the filter.
    SettledTwins settled = SettleNameTwins(api, ctx, root.Join(key), path, files, subfolders, filter);
    for (const std::string& name : settled.trashed) folder.Files.erase(name);
    for (const auto& [from, to] : settled.moved) {
      // Extracting the node allows its key to change without copying the entry. The new name was
      // chosen outside the names taken, so the insertion meets no other file.
      auto node = folder.Files.extract(from);
      if (node.empty()) continue;
      node.key() = to;
      // The entry repeats its key as Name, and the two have to agree.
      node.mapped().Name = to;
      folder.Files.insert(std::move(node));
    }
  }
}

// Recognises the failure by its text, case included, so code that wraps such an error must keep
// the original message. No error gives false.
bool IsAuthenticationFailed(const Error& err) {
  return err && err.Message().find("Authentication failed") != std::string::npos;
}

// Reading the tree can change the cloud, since twins are settled on the way.
Result<TreeResult> RemoteScanner::GetRemoteTree(const concurrent::Context& ctx) {
  auto [listing, err] = api_->SimpleListTreeStreamSyncRoot(ctx);
  if (err) {
    // Tested before the general wrapping, so that a lock reaches the caller as a blocking error
    // with its own code.
    if (apierror::IsLockError(err)) {
      return errors::Fail(syncerrors::NewBlockingError(syncerrors::SyncFileErrorCode::Locked, err.Message()));
    }
    return errors::Fail(errors::Wrap(err, "failed to list tree"));
  }
  // Without this check a listing that lacks its root would parse into a tree without one, and a
  // broken answer would pass for a real state of the cloud.
  if (!listing.Folders.contains("/")) {
    return errors::Fail(errors::New("failed to list tree: the listing holds no root folder"));
  }
  SettleNameTwins(*api_, ctx, remotepath::RPath(remotepath::Sync, ""), listing, *filter_);
  return ParseRemoteToTree(std::move(listing), *filter_);
}

}  // namespace qorsa::source
