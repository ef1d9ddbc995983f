/*
 * Asks the predicate before each read; a read already passed on is not interrupted.
 */
#include "pkg/network/abortreader/abortreader.h"

#include "pkg/network/aborterror/aborterror.h"

namespace qorsa::abortreader {

Result<size_t> Reader::Read(std::span<char> buf) {
  if (abortfunc_()) return errors::Fail(aborterror::ErrAborted());
  return reader_->Read(buf);
}

}  // namespace qorsa::abortreader
