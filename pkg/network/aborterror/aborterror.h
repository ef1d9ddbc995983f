// The one error by which every part of the daemon recognises a cancelled transfer.
#pragma once

#include "pkg/errors/errors.h"

namespace qorsa::aborterror {

// "Aborted"; compared by identity.
const Error& ErrAborted();

// True when err is ErrAborted or wraps it.
bool IsAborted(const Error& err);

}  // namespace qorsa::aborterror
