// A reader that reports its running byte position, for transfer progress.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/io/io.h"

namespace qorsa::progressreader {

class ProgressReader : public io::ReadCloser {
 public:
  virtual int64_t Position() const = 0;
  // After a seek, so that the reported position counts the bytes skipped.
  virtual void SetPosition(int64_t n) = 0;
};

// readfunc gets the new position after every read that moved bytes; closefunc runs on the first
// Close only, while every Close closes the inner stream.
std::unique_ptr<ProgressReader> New(std::unique_ptr<io::ReadCloser> reader, std::function<void(int64_t)> readfunc,
                                    std::function<void()> closefunc);

}  // namespace qorsa::progressreader
