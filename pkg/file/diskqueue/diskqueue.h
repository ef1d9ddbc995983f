// A first-in, first-out queue of byte records in a file of its own ("queue.<n>.q"), where a
// scan parks the work it cannot keep in memory. The counters live in memory only: nothing
// survives the process, and Close deletes the file. Records already read are deleted in
// batches, so the store reuses their pages and the file grows only to the largest backlog,
// not to everything that ever passed through it.
//
// One task owns a queue; the lock only makes each store transaction exclusive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/kv/kv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::diskqueue {

using localpath::LPath;

// Compared by identity.
const Error& ErrQueueEmpty();    // "Queue is empty"
const Error& ErrNotBehaving();   // "The database is not behaving :("

class Persistable {
 public:
  virtual ~Persistable() = default;
  virtual std::string JSON() const = 0;
};

class Queue {
 public:
  // Opens the first of "queue.<first>.q" .. "queue.<first+255>.q" in dir whose lock it gets
  // within a second; the error of the last attempt when none opens.
  static Result<std::unique_ptr<Queue>> New(fsenv::Env& env, const LPath& dir, int64_t first);
  ~Queue();

  Error Enqueue(const Persistable& item);
  // A copy of the oldest waiting record.
  Result<std::string> Dequeue();
  int64_t Len() const { return tail_ - head_; }
  // Closes the store (on failure the file stays), then removes the file.
  Error Close();
  const LPath& Path() const { return path_; }

 private:
  Queue(fsenv::Env& env, LPath path, std::unique_ptr<kv::DB> db)
      : env_(env), path_(std::move(path)), db_(std::move(db)) {}
  fsenv::Env& env_;
  LPath path_;
  // Deletes the records before head_ that are still stored.
  Error reclaimLocked();

  int64_t tail_ = 0;
  int64_t head_ = 0;
  int64_t reclaimed_ = 0;  // records below this are deleted
  int64_t readBytes_ = 0;  // read since the last reclaim
  std::mutex mu_;
  std::unique_ptr<kv::DB> db_;
};

}  // namespace qorsa::diskqueue
