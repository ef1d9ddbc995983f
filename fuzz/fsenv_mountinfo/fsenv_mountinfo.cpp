// The mount table the file-system seam reads from /proc/self/mountinfo.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "pkg/file/fsenv/fsenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = qorsa::fuzz::Text(data, size);
  using namespace qorsa;
  auto path = localpath::NewFromAbsolute("/home/me/a file");
  auto m = fsenv::FindMount(in, path, 0);
  if (m) {
    // The mount found holds the path.
    const std::string& p = path.String();
    FUZZ_CHECK(m->point == "/" || p == m->point || p.starts_with(m->point + "/"), "{} is not below {}", p, m->point);
  }
  return 0;
}
