// A reader that stops between two reads once its predicate says the transfer is cancelled.
#pragma once

#include <functional>
#include <memory>

#include "pkg/io/io.h"

namespace qorsa::abortreader {

class Reader final : public io::ReadCloser {
 public:
  Reader(std::unique_ptr<io::ReadCloser> reader, std::function<bool()> abortfunc)
      : reader_(std::move(reader)), abortfunc_(std::move(abortfunc)) {}

  // ErrAborted and no bytes, without touching the inner stream, once abortfunc is true.
  Result<size_t> Read(std::span<char> buf) override;
  Error Close() override { return reader_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> reader_;
  std::function<bool()> abortfunc_;
};

}  // namespace qorsa::abortreader
