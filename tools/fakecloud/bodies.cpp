/*
 * Keeps file contents on disk: finished ones in bodies, named by the checksum the caller gives,
 * and growing ones in uploads, named by upload id. An UploadWriter appends to an upload's file,
 * and Adopt later renames that file into bodies without copying it. PlainName decides which
 * strings may become file names.
 */
#include "tools/fakecloud/bodies.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/file/fsenv/fsenv.h"
#include "pkg/crypto/md5/md5.h"

namespace qorsa::fakecloud {
namespace {

namespace fs = std::filesystem;

Error Errno(const std::string& what, const std::string& path) {
  return errors::Errorf("fakecloud: {} {}: {}", what, path, std::strerror(errno));
}

// Only a file that cannot be opened gives nullopt; an empty file gives an empty string.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

// Checksums and upload ids become file names: anything but a plain name is refused.
bool PlainName(const std::string& s) {
  // The two dot names are folders, and a zero byte would cut the name short where it is passed on
  // as a C string.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

// Shared by every store in the process, so two Store calls at the same time, even for the same
// checksum, write to different temporary files.
std::atomic<uint64_t> tmpCounter{0};

}  // namespace

Result<std::unique_ptr<Bodies>> Bodies::Open(const std::string& dir, bool keep) {
  std::unique_ptr<Bodies> b(new Bodies(dir + "/fakecloud-data", keep));
  std::error_code ec;
  // Without keep, leftovers of an earlier run go first; a missing folder is no error. With keep,
  // the calls below accept the folders that are already there.
  if (!keep) fs::remove_all(b->dir_, ec);
  for (const char* sub : {"/bodies", "/uploads"}) {
    fs::create_directories(b->dir_ + sub, ec);
    if (ec) return errors::Fail(errors::Errorf("fakecloud: cannot make {}{}: {}", b->dir_, sub, ec.message()));
  }
  return b;
}

Bodies::~Bodies() {
  if (keep_) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// A refused name maps to "-" in the same folder: "../x" gives <dir>/bodies/-.
std::string Bodies::ContentPath(const std::string& md5) const {
  return dir_ + "/bodies/" + (PlainName(md5) ? md5 : "-");
}

std::string Bodies::UploadPath(const std::string& id) const { return dir_ + "/uploads/" + (PlainName(id) ? id : "-"); }

// The content is written beside its target and then renamed over it, so a reader finds the old
// body or the new one, not a half-written one.
Error Bodies::Store(const std::string& md5, std::string_view content) {
  if (!PlainName(md5)) return errors::Errorf("fakecloud: {:?} cannot name a body", md5);
  std::string tmp = dir_ + "/bodies/.tmp" + std::to_string(tmpCounter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    if (!out) return errors::Errorf("fakecloud: cannot write {}", tmp);
  }
  if (std::rename(tmp.c_str(), ContentPath(md5).c_str()) != 0) return Errno("cannot store", tmp);
  return {};
}

bool Bodies::Has(const std::string& md5) const { return PlainName(md5) && ::access(ContentPath(md5).c_str(), F_OK) == 0; }

std::optional<std::string> Bodies::Read(const std::string& md5) const {
  if (!PlainName(md5)) return std::nullopt;
  return ReadWhole(ContentPath(md5));
}

// The content is not compared with md5 here; UploadChecksum gives the real sum beforehand.
// Afterwards the upload has no file, and UploadSize gives 0 for it.
Error Bodies::Adopt(const std::string& uploadId, const std::string& md5) {
  if (!PlainName(md5) || !PlainName(uploadId)) return errors::New("fakecloud: bad body name");
  if (std::rename(UploadPath(uploadId).c_str(), ContentPath(md5).c_str()) != 0) return Errno("cannot store", uploadId);
  return {};
}

int64_t Bodies::UploadSize(const std::string& id) const {
  std::error_code ec;
  auto n = fs::file_size(UploadPath(id), ec);
  return ec ? 0 : int64_t(n);
}

std::optional<std::string> Bodies::ReadUpload(const std::string& id) const { return ReadWhole(UploadPath(id)); }

void Bodies::DropUpload(const std::string& id) { ::unlink(UploadPath(id).c_str()); }

Error Bodies::TruncateUpload(const std::string& id, int64_t n) {
  std::string path = UploadPath(id);
  // Opened without O_TRUNC, since the first n bytes must survive. With n = 4 a file of 10 bytes
  // keeps its first 4, and a new file becomes 4 zero bytes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("cannot open", path);
  int rc = ::ftruncate(fd, n);
  ::close(fd);
  if (rc != 0) return Errno("cannot cut", path);
  return {};
}

Result<std::string> Bodies::UploadChecksum(const std::string& id) const {
  auto r = md5::ChecksumFileWithError(fsenv::Default(), localpath::NewFromAbsolute(UploadPath(id)));
  if (!r) return errors::Fail(r.error());
  return *r;
}

UploadWriter::~UploadWriter() { (void)Close(); }

Error UploadWriter::Open(const std::string& path, int64_t from) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return Errno("cannot open", path);
  // A fresh descriptor stands at 0. With from = 100 the file is cut to 100 bytes and the next
  // write lands at offset 100.
  if (::ftruncate(fd_, from) != 0 || ::lseek(fd_, from, SEEK_SET) != from) return Errno("cannot position", path);
  return {};
}

Error UploadWriter::Write(std::string_view piece) {
  // write may take less than it was given: of 10 bytes with 6 taken, the last 4 go round again. An
  // interrupted call is repeated unchanged.
  while (!piece.empty()) {
    ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::Errorf("fakecloud: cannot write an upload: {}", std::strerror(errno));
    piece.remove_prefix(size_t(n));
  }
  return {};
}

Error UploadWriter::Close() {
  // Closing twice is harmless, so the destructor can follow an explicit Close. Only the explicit
  // call lets the caller see an error.
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return errors::Errorf("fakecloud: cannot close an upload: {}", std::strerror(errno));
  return {};
}

}  // namespace qorsa::fakecloud
