// A writer that reports its running byte position, for transfer progress.
#pragma once

#include <cstdint>
#include <functional>

#include "pkg/io/io.h"

namespace qorsa::progresswriter {

using ReportInt64 = std::function<void(int64_t)>;

// Writes to a stream it does not own. report gets the new position after every write that moved
// bytes; the position starts where the creator says (the resume offset of a download).
class Writer final : public io::Writer {
 public:
  Writer(io::Writer& writer, ReportInt64 report, int64_t position = 0)
      : writer_(writer), report_(std::move(report)), position_(position) {}

  Result<size_t> Write(std::string_view data) override;

 private:
  io::Writer& writer_;
  ReportInt64 report_;
  int64_t position_;
};

}  // namespace qorsa::progresswriter
