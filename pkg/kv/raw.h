// The flat ordered byte store under the buckets: one key space in plain byte order, read
// transactions beside one write transaction, and cursors. The buckets, nested buckets and long
// keys of kv.h are laid out over it (kv.cpp); LMDB on a file (lmdb.cpp) and a map held in
// memory (memory.cpp) give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/kv/kv.h"

namespace qorsa::kv::raw {

// What the calls answer: kOk, kNotFound, kKeyExists, or another code that Txn::Describe names.
inline constexpr int kOk = 0;
inline constexpr int kNotFound = -1;
inline constexpr int kKeyExists = -2;

// Views handed out stay valid until the next change in the transaction or its end.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // The first entry whose key is >= key.
  virtual int SetRange(std::string_view key, std::string_view& k, std::string_view& v) = 0;
  // The entry of exactly key.
  virtual int SetKey(std::string_view key, std::string_view& k, std::string_view& v) = 0;
  virtual int Next(std::string_view& k, std::string_view& v) = 0;
  virtual int Prev(std::string_view& k, std::string_view& v) = 0;
  virtual int Last(std::string_view& k, std::string_view& v) = 0;
  // Removes the entry the cursor is on; Next then gives the one after it.
  virtual int Delete() = 0;
};

// Top-level bucket ids found in one kept snapshot.
using KnownBuckets = std::vector<std::pair<std::string, std::uint64_t>>;

class Txn {
 public:
  virtual ~Txn() = default;
  virtual int Get(std::string_view key, std::string_view& v) = 0;
  // Stores the byte tag followed by payload under key. With noOverwrite an existing entry is
  // left as it is: kKeyExists, and existing views its value.
  virtual int Put(std::string_view key, char tag, std::string_view payload, bool noOverwrite,
                  std::string_view& existing) = 0;
  // kNotFound when missing.
  virtual int Delete(std::string_view key) = 0;
  virtual int OpenCursor(std::unique_ptr<Cursor>& out) = 0;
  virtual std::string Describe(int rc) const = 0;
  // A value that was read once and will not be read again soon; a store that maps its file lets
  // go of the pages behind it.
  virtual void Forget(std::string_view value) { (void)value; }
  // Where a snapshot kept between reads remembers bucket ids; null when it keeps none.
  virtual KnownBuckets* Known() { return nullptr; }
};

class Store {
 public:
  virtual ~Store() = default;
  // fn reads the newest committed state.
  virtual Error View(const std::function<Error(Txn&)>& fn) = 0;
  // fn runs in the one write transaction, which commits when fn returns no error. A store that
  // ran out of room grows and runs fn again from the start.
  virtual Error Update(const std::function<Error(Txn&)>& fn) = 0;
  // Waits for running transactions; later calls fail with ErrDatabaseNotOpen.
  virtual Error Close() = 0;
  virtual std::size_t MapSize() const { return 0; }
  virtual void ReleaseMappedPages() {}
};

Result<std::unique_ptr<Store>> OpenLmdb(const std::string& path, const Options& options);
Result<std::unique_ptr<Store>> OpenMemory(std::shared_ptr<MemoryFile> file, const Options& options);

}  // namespace qorsa::kv::raw
