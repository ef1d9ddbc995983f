// Inside the model, an inconsistent input (a path missing from a tree, a folder missing from a
// list) stops the whole computation; the entry points turn the stop into an ordinary error.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/path/relativepath/relativepath.h"

namespace qorsa::model {
class Tree;
class Folder;
}

namespace qorsa::model::internal {

struct Abort {
  Error err;
};

[[noreturn]] inline void Stop(std::string message) { throw Abort{errors::New(std::move(message))}; }

// The record at path, or a stop with "No such path:<path>".
Folder& MustGet(const Tree& t, const relativepath::Path& path);

// Runs f, turning a stop into its error.
template <class F>
auto Recover(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Abort& a) {
    return errors::Fail(a.err);
  }
}
template <class F>
Error RecoverError(F&& f) {
  try {
    return f();
  } catch (const Abort& a) {
    return a.err;
  }
}

// Deep enough for any real folder tree; deeper chains come only from garbage records.
inline constexpr unsigned kMaxDepth = 4096;

// The size of text a dump hands on at a time, so that it never holds the whole text.
inline constexpr std::size_t kTextPiece = 1 << 20;

}  // namespace qorsa::model::internal
