// The thumbnail cache: photo and album thumbnails kept as plain files below the folder
// "iconcache" of the data folder, so that each is fetched from the cloud service once.
//
// Layout: root/<kind>/<k[0:2]>/<k[0:4]>/<k>, kind ".albums" for album covers (k the MD5 of the
// album's remote path) and the dimension for photos (k the photo's MD5). Keys become file
// names, so only a checksum of exactly 32 lower-case hexadecimal digits is accepted.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::iconcache {

// The bytes of one image, as the source sent them.
using Thumbnail = std::string;

// "" (none given: the small size), ".s" (small) or ".l" (large).
using PhotoDimension = std::string;

struct PhotoQuery {
  std::string Checksum;
  PhotoDimension Dimensions;
};

// Where thumbnails come from: the cloud service client.
class Api {
 public:
  virtual ~Api() = default;
  virtual Result<Thumbnail> GetAlbumThumbnail(const remotepath::RPath& album) = 0;
  virtual Result<Thumbnail> GetThumbnailForPhotos(const std::string& checksum, const PhotoDimension& dimension) = 0;
};

class Cache {
 public:
  // Creates folder (0700, with its missing ancestors) when it cannot be read by stat. Every
  // disk call goes through env, which outlives the cache.
  static Result<std::unique_ptr<Cache>> New(fsenv::Env& env, const localpath::LPath& folder,
                                            std::shared_ptr<Api> source);

  Result<Thumbnail> GetAlbumThumbnail(const remotepath::RPath& album);
  // A checksum or dimension of another form fails with the code 0 error "No thumbnail for file"
  // before anything touches the disk or the source.
  Result<Thumbnail> GetPhotoThumbnail(const PhotoQuery& query);

  const localpath::LPath& Root() const { return root_; }
  // The file a key of a kind lives in.
  localpath::LPath FilePath(std::string_view key, std::string_view kind) const;

 private:
  Cache(fsenv::Env& env, localpath::LPath root, std::shared_ptr<Api> api)
      : env_(env), root_(std::move(root)), api_(std::move(api)) {}
  std::optional<Thumbnail> Lookup(std::string_view key, std::string_view kind);
  Error Store(const Thumbnail& bytes, std::string_view key, std::string_view kind);

  std::mutex mu_;
  fsenv::Env& env_;
  localpath::LPath root_;
  std::shared_ptr<Api> api_;
};

// Exactly 32 lower-case hexadecimal digits.
bool IsChecksum(std::string_view s);

}  // namespace qorsa::iconcache
