// An embedded, ordered, transactional key/value store with named (and nested) buckets, one
// writer at a time and one file per database, over LMDB; or the same held in memory, for tests
// and throw-away stores (OpenMemory), where "file" below means the MemoryFile.
//
// Files: the database is the file at the given path; LMDB keeps its reader table in a sidecar
// "<path>-lock" beside it (both created with Options::mode, 0600 by default). An exclusive
// flock(2) on the database file itself keeps other processes out: Open polls it until
// Options::lock_timeout and then fails with ErrTimeout, or waits for ever when no time-out is
// given. A second Open of the same file in one process fails at once with ErrDatabaseOpen.
//
// Keys and bucket names are any non-empty byte strings of any length, ordered by plain byte
// comparison (a prefix sorts first). Long keys, which LMDB cannot hold (511 bytes), are split
// into ordered overflow levels internally; callers never see that.
//
// Transactions: any number of View (read) transactions run beside one Update (write)
// transaction. A non-nil Error from the function rolls the write back. When the map runs full
// the store grows it and runs the Update function again from the start, so an Update function
// must not have effects outside its transaction that cannot be repeated. Transactions must not
// be nested on one thread, and buckets, cursors and values must not outlive their transaction.
// A View reads the state left by every Update that has returned, in any thread; Views in a row
// with no commit between them share one kept LMDB snapshot, which is let go before the next
// write so that it never keeps the writer from reusing freed pages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::kv {

// Errors, compared with errors::Is.
const Error& ErrTimeout();            // "timeout": the file lock was not obtained in time
const Error& ErrDatabaseOpen();       // "database already open": same file, same process
const Error& ErrDatabaseNotOpen();    // "database not open"
const Error& ErrDatabaseReadOnly();   // "database is in read-only mode"
const Error& ErrTxNotWritable();      // "tx not writable"
const Error& ErrBucketNotFound();     // "bucket not found"
const Error& ErrBucketExists();       // "bucket already exists"
const Error& ErrBucketNameRequired(); // "bucket name required"
const Error& ErrKeyRequired();        // "key required"
const Error& ErrIncompatibleValue();  // "incompatible value": a value where a bucket is, or back

// Asked before each commit of a store's write transaction (that of the format mark a new store
// gets at its open included): an error rolls the write back and is what Update returns. The
// seam through which a test's file system fails a store's writes.
class CommitCheck {
 public:
  virtual ~CommitCheck() = default;
  virtual Error BeforeCommit() = 0;
};

struct Options {
  // How long Open waits for the file lock; no value waits as long as it takes.
  std::optional<std::chrono::milliseconds> lock_timeout;
  // Commits are not flushed to disk (for throw-away stores): a crash may lose recent commits.
  bool no_sync = false;
  // Initial size of the memory map in bytes; it grows on demand either way.
  std::size_t map_size_hint = 0;
  // Open an existing file for reading only (a shared lock; Update fails).
  bool read_only = false;
  // Permission bits of a newly created file (before the file-mode mask).
  mode_t mode = 0600;
  // None: every write commits unasked.
  std::shared_ptr<CommitCheck> commit_check;
};

// The content of a store held in memory, kept between its opens as a file's is (memory.cpp).
class MemoryFile;
std::shared_ptr<MemoryFile> NewMemoryFile();

namespace raw {
class Store;
}

class ReadTx;
class WriteTx;
class Cursor;
struct TxState;

// One entry of a bucket: a value, or (is_bucket) the name of a nested bucket with no value.
struct Entry {
  std::string key;
  std::string value;
  bool is_bucket = false;
};

struct BucketStats {
  // Keys directly in the bucket: values and nested bucket names.
  std::int64_t KeyN = 0;
};

// A handle to a bucket inside one transaction. Cheap to copy.
class Bucket {
 public:
  // The value under key; nothing when missing or when key names a nested bucket.
  std::optional<std::string> Get(std::string_view key) const;
  // Get for a value read once, such as a disk queue's record: the file pages it was read from
  // are unmapped from this process afterwards (they stay in the file), so reading a large
  // store through once does not leave all of it resident in the process.
  std::optional<std::string> ReadOnce(std::string_view key) const;
  Error Put(std::string_view key, std::string_view value);
  // Removing a missing key is no error.
  Error Delete(std::string_view key);

  std::optional<Bucket> GetBucket(std::string_view name) const;
  Result<Bucket> CreateBucket(std::string_view name);
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);

  BucketStats Stats() const;
  Cursor NewCursor() const;
  // Calls fn for every entry in key order; a non-nil Error from fn stops the walk and is returned.
  Error ForEach(const std::function<Error(const Entry&)>& fn) const;

  bool Writable() const;

 private:
  friend class ReadTx;
  friend class WriteTx;
  friend class Cursor;
  Bucket(TxState* tx, std::uint64_t ns) : tx_(tx), ns_(ns) {}
  std::optional<std::string_view> RawValue(std::string_view key) const;
  TxState* tx_;
  std::uint64_t ns_;
};

// An ordered cursor over one bucket. Entries of nested buckets have is_bucket set. The cursor
// stays correct when the bucket changes under it: it continues from the key it was on.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  std::optional<Entry> First();
  std::optional<Entry> Last();
  std::optional<Entry> Next();
  std::optional<Entry> Prev();
  // The first entry whose key is >= key.
  std::optional<Entry> Seek(std::string_view key);
  // Removes the entry the cursor is on (a value or a nested bucket with all it holds).
  Error Delete();

  struct Impl;

 private:
  friend class Bucket;
  friend class ReadTx;
  explicit Cursor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A read transaction. Top-level buckets are reached through it.
class ReadTx {
 public:
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;
  virtual ~ReadTx();

  std::optional<Bucket> GetBucket(std::string_view name) const;
  // Top-level buckets in name order.
  Error ForEach(const std::function<Error(std::string_view name, Bucket& bucket)>& fn) const;
  // A cursor over the top-level bucket names.
  Cursor NewCursor() const;
  bool Writable() const;

 protected:
  friend class DB;
  explicit ReadTx(TxState* state) : state_(state) {}
  Bucket Root() const;
  TxState* state_;
};

class WriteTx : public ReadTx {
 public:
  Result<Bucket> CreateBucket(std::string_view name);
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);

 private:
  friend class DB;
  explicit WriteTx(TxState* state) : ReadTx(state) {}
};

class DB {
 public:
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& options = {});
  // A store over content held in memory, which outlives the store; one open at a time
  // (ErrDatabaseOpen). path only names it. The lock time-out, no_sync, the map size and the
  // mode mean nothing there; read_only holds.
  static Result<std::unique_ptr<DB>> OpenMemory(std::shared_ptr<MemoryFile> file, const std::string& path,
                                                const Options& options = {});
  // An empty store in memory of its own.
  static std::unique_ptr<DB> OpenInMemory();
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Error View(const std::function<Error(ReadTx&)>& fn);
  Error Update(const std::function<Error(WriteTx&)>& fn);
  // Waits for running transactions; later calls fail with ErrDatabaseNotOpen.
  Error Close();

  const std::string& Path() const { return path_; }
  // Current size of the memory map (grows on demand).
  std::size_t MapSize() const;
  // Unmaps the pages of the file that reads faulted into this process. The map is shared and
  // never written through, so they stay in the page cache and a later read faults them in again.
  void ReleaseMappedPages();

  struct Impl;

 private:
  explicit DB(std::string path);
  static Result<std::unique_ptr<DB>> Finish(const std::string& path, Result<std::unique_ptr<raw::Store>> store,
                                            const Options& options);
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

// True when the error, or its text, says "bad file descriptor": the store's file was closed under
// the process.
bool IsBadFileDescriptor(const Error& err);

// The write retry of a store kept open for long: when attempt fails with a bad file descriptor,
// reopen replaces the store and attempt runs again, three attempts in all. A failed reopen ends
// the retry with its error. Logs "Error reopening database <err>" and "Retrying query on
// error<err>".
Error UpdateWithReopen(const std::function<Error()>& attempt, const std::function<Error()>& reopen);

}  // namespace qorsa::kv
