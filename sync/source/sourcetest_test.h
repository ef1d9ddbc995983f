// What the tree-source tests share: a filter that excludes paths with what lies below them, a
// tracer and a process log that keep their lines, and a scripted cloud.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/report/trace/trace.h"
#include "sync/pathfilter/pathfilter.h"
#include "sync/source/remote.h"

namespace qorsa::source::testing {

inline relativepath::Path P(const std::string& s) { return relativepath::FromText(s); }

class ExcludeFilter final : public pathfilter::Filter {
 public:
  explicit ExcludeFilter(std::set<std::string> paths) : paths_(std::move(paths)) {}
  pathfilter::Answer Check(const relativepath::Path& path, const relativepath::Path&, bool remote) override {
    std::lock_guard lock(mu_);
    // Noted before the answer is known, so filtered paths are in the record too.
    asked.push_back({path.String(), remote});
    // The stack holds the path's ancestors as well, so with /a in the set /a/b is filtered.
    for (const auto& a : path.AsStack()) {
      if (paths_.contains(a.String())) return {.filtered = true};
    }
    return {};
  }
  std::vector<std::pair<std::string, bool>> asked;

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
};

// Takes no lock, so lines must come from one task at a time.
class KeepTracer final : public trace::Tracer {
 public:
  void ErrorLine(std::string line) override { errors.push_back(std::move(line)); }
  void Line(std::string line) override { lines.push_back(std::move(line)); }
  std::vector<std::string> lines, errors;
};

// Captures the process log while it lives.
class LogLines {
 public:
  LogLines() {
    flags_ = log::GetFlags();
    log::SetFlags(0);
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  // The output is cleared, not set back to an earlier one, so only one of these should live at a
  // time: an inner one would end the capture of an outer one.
  ~LogLines() {
    log::SetOutput(nullptr);
    log::SetFlags(flags_);
  }
  // Counts lines that hold the needle; a line that holds it twice counts once.
  size_t Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int flags_ = 0;
};

// The cloud calls answered from a script.
class ScriptedRemote final : public RemoteAPI {
 public:
  // With the default cursor c1, a prev of c1 answers unchanged and an empty prev answers changed.
  // prev is noted even when cursorErr makes the call fail.
  Result<CursorAnswer> Cursor(const std::string& prev) override {
    std::lock_guard lock(mu_);
    prevs.push_back(prev);
    if (cursorErr) return errors::Fail(cursorErr);
    return CursorAnswer{.Cursor = cursor, .Changed = prev != cursor};
  }
  Result<qftp::PathItem> SimpleFolderListing(const remotepath::RPath&) override {
    return errors::Fail(errors::New("not scripted"));
  }
  // Each call uses up one entry of listingErrs: with two failures in it the first two calls fail
  // and the third succeeds. The failed ones count in listings as well and still carry the scripted
  // listing beside the error.
  std::pair<qftp::ListStreamResult, Error> SimpleListTreeStreamSyncRoot(const concurrent::Context&) override {
    std::lock_guard lock(mu_);
    ++listings;
    if (listingErrs.empty()) return {listing, {}};
    Error e = listingErrs.front();
    listingErrs.erase(listingErrs.begin());
    return {listing, e};
  }

  // The path is noted before trashErr is returned, so a refused call shows in trashed too; Move
  // does the same with moveErr.
  Error Trash(const concurrent::Context&, const remotepath::RPath& p) override {
    std::lock_guard lock(mu_);
    trashed.push_back(p.String());
    return trashErr;
  }
  Error Move(const remotepath::RPath& from, const remotepath::RPath& to) override {
    std::lock_guard lock(mu_);
    moved.emplace_back(from.String(), to.String());
    return moveErr;
  }

  std::string cursor = "c1";
  Error cursorErr;
  std::vector<std::string> trashed;
  std::vector<std::pair<std::string, std::string>> moved;
  Error trashErr, moveErr;
  std::vector<std::string> prevs;
  qftp::ListStreamResult listing;
  std::vector<Error> listingErrs;  // the next listings fail with these, in order
  int listings = 0;

 private:
  std::mutex mu_;
};

}  // namespace qorsa::source::testing
