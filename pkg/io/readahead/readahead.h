// Reads a source on a task of its own into a few blocks, so that the reads (disk or network)
// overlap the consumer's work, hashing for one, instead of taking turns with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/io/io.h"

namespace qorsa::readahead {

// The source is read only on the reader's task until the reader goes; going waits for a read
// in flight. At most three blocks are read ahead.
class BlockReader {
 public:
  BlockReader(io::Reader& src, size_t block);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next piece, valid until the next call; empty at the end. The source's failure comes
  // after the pieces read before it.
  Result<std::string_view> Next();

 private:
  static constexpr int kBlocks = 3;
  void run();

  io::Reader& src_;
  const size_t block_;
  std::unique_ptr<char[]> blocks_[kBlocks];
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> free_;
  std::deque<std::pair<int, size_t>> filled_;
  int held_ = -1;
  bool stop_ = false, ended_ = false;
  Error err_;
  std::thread task_;
};

}  // namespace qorsa::readahead
