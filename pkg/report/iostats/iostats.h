// Counts of the files and bytes being read and written, by action (read, write) and
// source (disk, network), once for everything and once per tag, each with a current rate.
//
// Code that moves file content wraps its reader or writer: the wrapper announces the file with its
// size when it is made, counts every byte that passes and counts the file as completed when it is
// closed (or released unclosed, for WrapReader and WrapWriter). Change callbacks run after every
// counted event, outside the lock, on the task that made the change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/io/io.h"
#include "pkg/measure/rator/rator.h"
#include "pkg/proto/observation/observation.pb.h"

namespace qorsa::iostats {

enum class Action : uint8_t { Read = 1, Write = 2 };
// 3 and 4, so that a source is never mistaken for an action.
enum class Source : uint8_t { Disk = 3, Network = 4 };

std::string ToString(Action a);
std::string ToString(Source s);

using Tags = std::vector<std::string>;

// A reader that can be closed.
class ReadCloser : public io::Reader {
 public:
  virtual Error Close() = 0;
};

class IOStats;

// The handle of one wrapped file.
class Reporter {
 public:
  Reporter(IOStats& stats, Action action, Source source, Tags tags)
      : stats_(stats), action_(action), source_(source), tags_(std::move(tags)) {}
  // Counts n bytes as moved.
  void Wrote(int64_t n);
  void AddTags(const Tags& tags);
  Action action() const { return action_; }
  Source source() const { return source_; }
  const Tags& tags() const { return tags_; }

 private:
  friend class ReadWriter;
  void Completed();
  IOStats& stats_;
  Action action_;
  Source source_;
  Tags tags_;
};

// The wrapper. Reading from a wrapper without a reader (or writing to one without a writer) is an
// error.
class ReadWriter final : public io::Reader, public io::Writer {
 public:
  ReadWriter(Reporter reporter, io::Reader* r, io::Writer* w, ReadCloser* c);
  ~ReadWriter() override;
  ReadWriter(const ReadWriter&) = delete;
  ReadWriter& operator=(const ReadWriter&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> Write(std::string_view data) override;
  // The first close counts the file as completed; for WrapReadCloser it also closes the wrapped
  // reader and returns that close's error.
  Error Close();
  Reporter& reporter() { return reporter_; }

 private:
  Reporter reporter_;
  io::Reader* r_;
  io::Writer* w_;
  ReadCloser* c_;
  bool completed_ = false;
};

// The collector. The composition root makes the process's one and hands it down; tests make
// their own on a fake clock.
class IOStats {
 public:
  explicit IOStats(concurrent::Clock& clock);
  ~IOStats();
  IOStats(const IOStats&) = delete;
  IOStats& operator=(const IOStats&) = delete;

  // The wrapped streams must outlive the wrapper.
  std::unique_ptr<ReadWriter> WrapWriter(Source source, io::Writer& w, int64_t size, Tags tags = {});
  std::unique_ptr<ReadWriter> WrapReader(Source source, io::Reader& r, int64_t size, Tags tags = {});
  std::unique_ptr<ReadWriter> WrapReadCloser(Source source, ReadCloser& r, int64_t size, Tags tags = {});
  // Takes back one completed file, in All and in the tag groups that exist now.
  void RemoveFile(Action action, Source source, int64_t size, const Tags& tags);
  // Drops the tag's group; the next event with the tag starts it again from zero.
  void ClearTag(const std::string& tag);
  void Observe(std::function<void()> callback);
  observation::IOStats GetIOStats();

 private:
  friend class Reporter;
  struct Stat;
  struct StatGroup;
  enum class Change { Announce, Bytes, Complete };
  void Count(Action action, Source source, const Tags& tags, Change change, int64_t n);
  StatGroup& GroupLocked(const std::string& tag);
  void Notify();

  concurrent::Clock& clock_;
  std::shared_mutex mu_;
  std::unique_ptr<StatGroup> all_;
  std::map<std::string, std::unique_ptr<StatGroup>> perTag_;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace qorsa::iostats
