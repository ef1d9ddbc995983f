#include "pkg/path/files/cmdline.h"

namespace qorsa::files {

Result<localpath::LPath> FromCommandLine(std::string_view text) {
  if (text.starts_with('/')) return localpath::NewFromAbsolute(localpath::Clean(text));
  // Relative: against the working directory, then cleaned.
  return localpath::FromBytes(text).Abs();
}

}  // namespace qorsa::files
