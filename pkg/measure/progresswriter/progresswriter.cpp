/*
 * Passes data to the inner stream and advances the position by the bytes it took, not the bytes
 * offered.
 */
#include "pkg/measure/progresswriter/progresswriter.h"

namespace qorsa::progresswriter {

Result<size_t> Writer::Write(std::string_view data) {
  auto put = writer_.Write(data);
  if (put && *put > 0) {
    position_ += static_cast<int64_t>(*put);
    if (report_) report_(position_);
  }
  return put;
}

}  // namespace qorsa::progresswriter
