// The ignore service: the per-root rules of package exclude, the rule that nothing inside the
// daemon's data folder is backed up, and the exclude records kept in step with the stored
// backup roots.
//
// The data folder is recognised by its device and inode numbers as well as by its text, so a
// symbolic link to it or another spelling of its path (a backed-up folder reached through a
// link) never gets the token store uploaded; the folder itself is then left out too.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exe/qorsad/daemon/db/db.h"
#include "exe/qorsad/daemon/exclude/e2/exclude.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/proto/ignores/ignores.pb.h"

namespace qorsa::ignores {

using localpath::LPath;

// What the tree scanner asks about every entry it lists.
class Ignorer {
 public:
  virtual ~Ignorer() = default;
  virtual bool CheckIgnoreFile() = 0;
  // (ignored, reason) for the entry at path below root.
  virtual std::pair<bool, std::string> Ignore(const LPath& path, const LPath& root, const fsenv::FileInfo& info) = 0;
};

// The exclude records in the backup database.
class DB : public exclude::Database {
 public:
  explicit DB(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}
  Result<std::string> Get(std::string_view key) override;
  Result<std::vector<std::string>> List() override;
  Error Remove(std::string_view key) override;
  Error Save(std::string_view key, std::string_view data) override;
  // The stored backup roots' paths.
  Result<std::set<std::string>> ListRoots();
  // The keys of the exclude records.
  Result<std::set<std::string>> ListExcludeRoots();

 private:
  std::shared_ptr<database::Database> db_;
};

struct Config {
  LPath Appdata;
  std::shared_ptr<database::Database> Database;
  bool IgnoreHiddenFiles = false;
  // For finding the data folder's device and inode numbers; required.
  fsenv::Env* Env = nullptr;
};

// The service (its operation Ignore gives it its own type name).
class Service : public Ignorer {
 public:
  // "Appdata not set" without a data folder; otherwise builds the service and loads.
  static Result<std::shared_ptr<Service>> New(Config config);

  Error Reload();
  std::pair<bool, std::string> Ignore(const LPath& path, const LPath& root, const fsenv::FileInfo& info) override;
  bool CheckIgnoreFile() override { return false; }
  // The roots the registry holds, in the given order.
  std::vector<::ignores::Root> List(const std::vector<LPath>& roots);

  // Passed to the registry; nothing happens while none is loaded.
  Error AddRoot(const LPath& root);
  Error RemoveRoot(const LPath& root);
  Error AddPattern(std::string_view pattern, const LPath& root);
  Error RemovePattern(std::string_view pattern, const LPath& root);
  Error IgnoreHiddenFiles(bool on);
  // Stores the switch and applies it; a failure is only logged.
  Service& SetIgnoreHiddenFiles(bool on);

  std::shared_ptr<exclude::Root> Registry();

 private:
  explicit Service(Config config);
  Error load();

  Config config_;
  std::shared_ptr<DB> db_;
  bool haveAppdataID_ = false;
  dev_t appdataDev_ = 0;
  ino_t appdataIno_ = 0;
  std::mutex mu_;  // guards registry_
  std::shared_ptr<exclude::Root> registry_;
};

// An ignorer that ignores nothing, for counting a tree.
class NoIgnore : public Ignorer {
 public:
  bool CheckIgnoreFile() override { return false; }
  std::pair<bool, std::string> Ignore(const LPath&, const LPath&, const fsenv::FileInfo&) override { return {false, ""}; }
};

}  // namespace qorsa::ignores
