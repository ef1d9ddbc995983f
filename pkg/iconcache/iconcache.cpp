#include "pkg/iconcache/iconcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/log.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::iconcache {

namespace {

constexpr std::string_view kAlbums = ".albums";
constexpr std::string_view kSmall = ".s";
constexpr std::string_view kLarge = ".l";

// mkdir -p with 0700 folders; an existing folder is no error.
Error MkdirAll(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", path, ENOTDIR);
  }
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(path.substr(0, slash))) return e;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errors::PathError("mkdir", path, errno);
  return {};
}

Result<std::string> ReadAll(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return errors::Fail(errors::PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Written beside the target and renamed over it, so a reader never sees half an image.
Error WriteFileAtomic(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::PathError("open", tmp, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return errors::PathError("write", tmp, e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return errors::PathError("close", tmp, e);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return errors::LinkError("rename", tmp, path, e);
  }
  return {};
}

Error NoThumbnail() { return coded::Errorf(0, "No thumbnail for file"); }

}  // namespace

bool IsChecksum(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::unique_ptr<Cache>> Cache::New(const localpath::LPath& folder, std::shared_ptr<Api> source) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    if (Error e = MkdirAll(folder.String())) return errors::Fail(e);
  }
  return std::unique_ptr<Cache>(new Cache(folder, std::move(source)));
}

localpath::LPath Cache::FilePath(std::string_view key, std::string_view kind) const {
  return root_.Join(kind, key.substr(0, 2), key.substr(0, 4), key);
}

std::optional<Thumbnail> Cache::Lookup(std::string_view key, std::string_view kind) {
  std::lock_guard g(mu_);
  std::string path = FilePath(key, kind).String();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto bytes = ReadAll(path);
  if (bytes) return std::move(*bytes);
  log::Printf("Unable to read existing cached icon => {}", bytes.error());
  unlink(path.c_str());
  return std::nullopt;
}

Error Cache::Store(const Thumbnail& bytes, std::string_view key, std::string_view kind) {
  std::lock_guard g(mu_);
  localpath::LPath file = FilePath(key, kind);
  if (Error e = MkdirAll(file.MustDir().String())) return e;
  return WriteFileAtomic(file.String(), bytes);
}

Result<Thumbnail> Cache::GetAlbumThumbnail(const remotepath::RPath& album) {
  const std::string key = md5::Checksum(album.String());
  if (auto hit = Lookup(key, kAlbums)) return std::move(*hit);
  auto got = api_->GetAlbumThumbnail(album);
  if (!got) return got;
  if (Error e = Store(*got, key, kAlbums)) log::Printf("Unable to save album thumbnail=> {}", e);
  return got;
}

Result<Thumbnail> Cache::GetPhotoThumbnail(const PhotoQuery& query) {
  std::string_view kind = query.Dimensions.empty() ? kSmall : std::string_view(query.Dimensions);
  // The checksum and dimension arrive in an API request and become a file path.
  if (!IsChecksum(query.Checksum) || (kind != kSmall && kind != kLarge)) return errors::Fail(NoThumbnail());
  if (auto hit = Lookup(query.Checksum, kind)) return std::move(*hit);
  auto got = api_->GetThumbnailForPhotos(query.Checksum, PhotoDimension(kind));
  if (!got) return errors::Fail(NoThumbnail());
  if (Error e = Store(*got, query.Checksum, kind)) log::Printf("Unable to save Thumbnail => {}", e);
  return got;
}

}  // namespace qorsa::iconcache
