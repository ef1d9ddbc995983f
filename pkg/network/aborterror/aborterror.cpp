/*
 * Keeps one shared abort error, built on first use, and matches other errors against it.
 */
#include "pkg/network/aborterror/aborterror.h"

namespace qorsa::aborterror {

const Error& ErrAborted() {
  static const Error err = errors::NewSentinel("Aborted");
  return err;
}

bool IsAborted(const Error& err) { return errors::Is(err, ErrAborted()); }

}  // namespace qorsa::aborterror
