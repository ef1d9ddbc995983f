/*
 * Writes log data to a rotating file and hands the same data to the joined followers. The logger's
 * lock orders writes, joins and leaves, while each follower has its own lock for its queue, so a
 * reader waiting in Next never holds the logger up. A write takes the logger's lock first and then
 * each follower's in turn.
 */
#include "exe/qorsad/daemon/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

namespace qorsa::daemonlog {

Follower::Status Follower::Next(std::string& line, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so a zero timeout simply polls the queue.
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; })) return Status::kTimeout;
  // The queue is looked at before the closed flag, so lines queued before a Leave are still
  // delivered.
  if (queue_.empty()) return Status::kClosed;
  line = *queue_.front();
  queue_.pop_front();
  return Status::kLine;
}

void Follower::Offer(const std::shared_ptr<const std::string>& line) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1);
      return;
    }
    queue_.push_back(line);
  }
  cv_.notify_one();
}

void Follower::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Logger::Logger(LoggerOptions opts) : opts_(std::move(opts)), path_(opts_.file.path) {
  if (!opts_.diag) {
    opts_.diag = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  }
  file_ = std::make_unique<RotatingFile>(opts_.file);
}

void Logger::Diag(const std::string& s) const { opts_.diag(s); }

Result<size_t> Logger::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Reporting the full length keeps callers from seeing a short write.
  if (closed_) return data.size();
  auto r = file_->Write(data);
  size_t n = r ? *r : 0;
  if (!r) Diag(fmt::format("Error writing to log: {}", r.error().Message()));
  if (!followers_.empty()) {
    // Only the n bytes written are shared; a failed write gives n = 0, so followers get an empty
    // line.
    auto copy = std::make_shared<const std::string>(data.substr(0, n));
    for (auto& f : followers_) f->Offer(copy);
  }
  return r;
}

std::shared_ptr<Follower> Logger::Join() {
  auto f = std::make_shared<Follower>(opts_.follower_queue);
  std::lock_guard lock(mu_);
  followers_.push_back(f);
  // The notice goes out with the lock held, so a diag callback that calls back into the logger
  // would deadlock.
  Diag(fmt::format("log.attached  {} [{} now]\n", static_cast<const void*>(f.get()), followers_.size()));
  return f;
}

void Logger::Leave(const std::shared_ptr<Follower>& f) {
  std::lock_guard lock(mu_);
  auto it = std::find(followers_.begin(), followers_.end(), f);
  if (it == followers_.end()) return;
  followers_.erase(it);
  Diag(fmt::format("log.detatched {} [{} now]\n", static_cast<const void*>(f.get()), followers_.size()));
  f->Close();
}

size_t Logger::Followers() const {
  std::lock_guard lock(mu_);
  return followers_.size();
}

Error Logger::Close() {
  std::lock_guard lock(mu_);
  // Followers stay joined and open; their Next drains the queue and then times out until they
  // Leave.
  closed_ = true;
  return file_->Close();
}

Error Logger::Clean() {
  std::lock_guard lock(mu_);
  if (closed_) return errors::New("logger is closed");
  return file_->Reset();
}

std::shared_ptr<Logger> NewLogger(const localpath::LPath& path, concurrent::Clock& clock, fsenv::Env& env) {
  std::printf("[%d] creating logger @ %s\n", static_cast<int>(getpid()), path.c_str());
  std::fflush(stdout);
  LoggerOptions opts;
  opts.file.path = path;
  opts.file.clock = &clock;
  opts.file.env = &env;
  return std::make_shared<Logger>(std::move(opts));
}

}  // namespace qorsa::daemonlog
