/*
 * Block indices circulate between the consumer and one task: the task takes an index from free_,
 * fills that block and queues it in filled_, and Next hands it out. The mutex guards both queues
 * and the flags. Next looks at ended_ and err_ only once filled_ is empty.
 */
#include "pkg/io/readahead/readahead.h"

#include <span>

namespace qorsa::readahead {

BlockReader::BlockReader(io::Reader& src, size_t block) : src_(src), block_(block) {
  for (auto& b : blocks_) b = std::make_unique_for_overwrite<char[]>(block);
  for (int i = 0; i < kBlocks; ++i) free_.push_back(i);
  task_ = std::thread([this] { run(); });
}

BlockReader::~BlockReader() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  task_.join();
}

Result<std::string_view> BlockReader::Next() {
  std::unique_lock lock(mu_);
  if (held_ >= 0) {
    free_.push_back(held_);
    held_ = -1;
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return !filled_.empty() || ended_; });
  if (filled_.empty()) {
    if (err_) return errors::Fail(err_);
    return std::string_view();
  }
  auto [i, n] = filled_.front();
  filled_.pop_front();
  held_ = i;
  return std::string_view(blocks_[size_t(i)].get(), n);
}

void BlockReader::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !free_.empty() || stop_; });
    if (stop_) break;
    int i = free_.front();
    free_.pop_front();
    // Reading unlocked lets Next go on taking filled blocks; index i is in neither queue
    // meanwhile, so only this task touches its block.
    lock.unlock();
    auto n = src_.Read(std::span<char>(blocks_[size_t(i)].get(), block_));
    lock.lock();
    if (!n || *n == 0) {
      if (!n) err_ = n.error();
      break;
    }
    filled_.emplace_back(i, *n);
    cv_.notify_all();
  }
  ended_ = true;
  cv_.notify_all();
}

}  // namespace qorsa::readahead
