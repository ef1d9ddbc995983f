/*
 * Asks the predicate before each write; a write already passed on is not interrupted.
 */
#include "pkg/network/abortwriter/abortwriter.h"

#include "pkg/network/aborterror/aborterror.h"

namespace qorsa::abortwriter {

Result<size_t> Writer::Write(std::string_view data) {
  if (abortfunc_()) return errors::Fail(aborterror::ErrAborted());
  return writer_.Write(data);
}

}  // namespace qorsa::abortwriter
