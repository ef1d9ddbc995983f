// A writer that stops between two writes once its predicate says the transfer is cancelled.
#pragma once

#include <functional>

#include "pkg/io/io.h"

namespace qorsa::abortwriter {

// Writes to a stream it does not own.
class Writer final : public io::Writer {
 public:
  Writer(io::Writer& writer, std::function<bool()> abortfunc) : writer_(writer), abortfunc_(std::move(abortfunc)) {}

  // ErrAborted and nothing written once abortfunc is true.
  Result<size_t> Write(std::string_view data) override;

 private:
  io::Writer& writer_;
  std::function<bool()> abortfunc_;
};

}  // namespace qorsa::abortwriter
