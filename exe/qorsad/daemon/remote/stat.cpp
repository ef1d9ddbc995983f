/*
 * Decides whether a local folder may be added to a backup and describes the file system it lies
 * on. Stat checks in a fixed order: existence, file system lookup, folder, file system validity,
 * then the path rules. The first failing check ends the run unless it is an overridden warning,
 * and results leave through one lambda that logs failures. The path rules work on text alone and
 * touch no disk.
 */
#include "exe/qorsad/daemon/remote/stat.h"

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/strings/strings.h"

namespace qorsa::remote {

namespace {

// The size check keeps "/" from shrinking to an empty string.
std::string TrimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const Error& ErrMountableFilesystem() {
  static const Error e = errors::NewSentinel("Warning: Mountable filesystem");
  return e;
}

Error checkIfRootError(const std::string& path) {
  if (path == "/") return errors::Errorf("you cannot add [{}], but you can add subfolders ", path);
  return Error();
}

Error shouldRejectPathAdd(const std::string& path) {
  if (Error err = checkIfRootError(path)) return err;
  const std::string plain = strings::ToLowerASCII(TrimSlash(path));
  // The exact match ignores case and trailing slashes, so /TMP and /tmp/ are refused. The prefix
  // test takes the path as given, and its added slash lets /tmpfoo pass.
  for (const char* loc : {"/dev", "/proc", "/sys", "/tmp", "/run", "/boot"}) {
    if (plain == loc || path.starts_with(std::string(loc) + "/")) {
      return errors::Errorf("You cannot add [{}] or subfolders of it", loc);
    }
  }
  for (const char* loc : {"/System", "/mnt", "/media", "/private"}) {
    if (plain == strings::ToLowerASCII(loc)) {
      return errors::Errorf("You cannot add [{}], but you can add subfolders ", loc);
    }
  }
  return Error();
}

std::pair<StatResult, Error> Stat(fsenv::Env& env, const localpath::LPath& path, bool ignoreWarning, bool desktop) {
  auto done = [&](StatResult r, Error err) {
    if (err) log::Printf("stat of {} failed: {}", path.String(), err.Message());
    return std::pair{std::move(r), std::move(err)};
  };
  // Only ENOENT counts as missing. Any other Lstat failure falls through, and the file system
  // lookup decides.
  if (auto st = env.Lstat(path); !st && errors::ErrnoOf(st.error()) == ENOENT) {
    return done(StatResult{}, errors::New("path does not exist"));
  }
  auto fs = filesysteminfo::GetFilesystem(env, path);
  if (!fs) return done(StatResult{true, filesysteminfo::String(nullptr), std::nullopt}, fs.error());
  StatResult r{true, filesysteminfo::String(&*fs), *fs};
  if (!fs->Dir(env)) return done(std::move(r), errors::New("path is not a folder"));
  if (Error err = fs->IsValidFileSystem()) {
    bool overridden = (ignoreWarning || desktop) && err.Message().find("Warning: Mountable filesystem") != std::string::npos;
    if (!overridden) return done(std::move(r), err);
    log::Printf("Overriding warning to add backup {} {}", path.String(), err.Message());
  }
  return done(std::move(r), shouldRejectPathAdd(path.String()));
}

}  // namespace qorsa::remote
