#include "vfs/memfs/memfs.h"

namespace qorsa::memfs {
namespace {

// The Env is made before the OsFS that refers to it and goes after it.
struct Holder {
  explicit Holder(memenv::Options o) : env(o) {}
  memenv::MemEnv env;
};

class MemFS final : private Holder, public vfs::OsFS {
 public:
  explicit MemFS(memenv::Options o) : Holder(o), vfs::OsFS(env) {}
};

}  // namespace

std::shared_ptr<vfs::Filesystem> Create(memenv::Options options) { return std::make_shared<MemFS>(options); }

}  // namespace qorsa::memfs
