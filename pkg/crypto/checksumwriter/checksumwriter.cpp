#include "pkg/crypto/checksumwriter/checksumwriter.h"

#include <algorithm>

namespace qorsa::checksumwriter {

Result<size_t> Writer::Write(std::string_view data) {
  auto n = w_->Write(data);
  if (!n) return n;
  // An inner writer that claims more than it was given is not trusted beyond the buffer.
  size_t accepted = std::min(*n, data.size());
  h_.Update(data.substr(0, accepted));
  n_ += static_cast<int64_t>(accepted);
  return n;
}

}  // namespace qorsa::checksumwriter
