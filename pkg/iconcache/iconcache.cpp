/*
 * Both getters take the same path: look on disk, ask the source on a miss, store what came back
 * and return it. The disk is only an aid, so an unreadable file counts as a miss and a failed
 * store is logged while the caller still gets the image. The mutex covers a single Lookup or Store
 * but not the fetch between them, so two callers missing at once may both fetch, and the later
 * rename wins.
 */
#include "pkg/iconcache/iconcache.h"

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/log.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::iconcache {

namespace {

constexpr std::string_view kAlbums = ".albums";
constexpr std::string_view kSmall = ".s";
constexpr std::string_view kLarge = ".l";

Error NoThumbnail() { return coded::Errorf(0, "No thumbnail for file"); }

}  // namespace

bool IsChecksum(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::unique_ptr<Cache>> Cache::New(fsenv::Env& env, const localpath::LPath& folder,
                                          std::shared_ptr<Api> source) {
  if (!env.Stat(folder)) {
    if (Error e = fsenv::MakeDirAll(env, folder, 0700)) return errors::Fail(e);
  }
  return std::unique_ptr<Cache>(new Cache(env, folder, std::move(source)));
}

// Key 0a1b2c3d... of kind ".s" gives root/.s/0a/0a1b/0a1b2c3d..., which spreads the files over
// many folders.
localpath::LPath Cache::FilePath(std::string_view key, std::string_view kind) const {
  return root_.Join(kind, key.substr(0, 2), key.substr(0, 4), key);
}

std::optional<Thumbnail> Cache::Lookup(std::string_view key, std::string_view kind) {
  std::lock_guard g(mu_);
  const localpath::LPath path = FilePath(key, kind);
  // Lstat looks at the link itself, so even a dangling link goes on to the failing read and is
  // removed, rather than passing for a missing file.
  if (!env_.Lstat(path)) return std::nullopt;
  // Never through a link planted in the cache's place.
  auto bytes = fsenv::ReadFile(env_, path, true);
  if (bytes) return std::move(*bytes);
  log::Printf("Unable to read existing cached icon => {}", bytes.error());
  (void)env_.Remove(path);
  return std::nullopt;
}

Error Cache::Store(const Thumbnail& bytes, std::string_view key, std::string_view kind) {
  std::lock_guard g(mu_);
  localpath::LPath file = FilePath(key, kind);
  if (Error e = fsenv::MakeDirAll(env_, file.MustDir(), 0700)) return e;
  // Written beside the target and renamed over it, so a reader never sees half an image.
  return fsenv::ReplaceFile(env_, file, bytes, 0600, ".tmp");
}

// Any album path is accepted because only its MD5 reaches the disk. A source error is returned as
// it came, unlike in GetPhotoThumbnail.
Result<Thumbnail> Cache::GetAlbumThumbnail(const remotepath::RPath& album) {
  const std::string key = md5::Checksum(album.String());
  if (auto hit = Lookup(key, kAlbums)) return std::move(*hit);
  auto got = api_->GetAlbumThumbnail(album);
  if (!got) return got;
  if (Error e = Store(*got, key, kAlbums)) log::Printf("Unable to save album thumbnail=> {}", e);
  return got;
}

Result<Thumbnail> Cache::GetPhotoThumbnail(const PhotoQuery& query) {
  // The default is settled before the lookup, so "" and ".s" share one file and the source is
  // asked for ".s" in both cases.
  std::string_view kind = query.Dimensions.empty() ? kSmall : std::string_view(query.Dimensions);
  // The checksum and dimension arrive in an API request and become a file path.
  if (!IsChecksum(query.Checksum) || (kind != kSmall && kind != kLarge)) return errors::Fail(NoThumbnail());
  if (auto hit = Lookup(query.Checksum, kind)) return std::move(*hit);
  auto got = api_->GetThumbnailForPhotos(query.Checksum, PhotoDimension(kind));
  // Callers get the same fixed error as for a malformed query, in place of the source's own.
  if (!got) return errors::Fail(NoThumbnail());
  if (Error e = Store(*got, query.Checksum, kind)) log::Printf("Unable to save Thumbnail => {}", e);
  return got;
}

}  // namespace qorsa::iconcache
