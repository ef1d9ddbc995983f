// Items a scan parked in its disk queue, read back. Reading must never crash, and what reads
// back must write out and read back to the same item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exe/qorsad/daemon/backup/queue.h"

using namespace qorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [item, err] = backup::revertQueueItem(text);
  if (err) return 0;
  const std::string once = item.JSON();
  auto [again, err2] = backup::revertQueueItem(once);
  if (err2 || again.JSON() != once) std::abort();
  for (const auto& f : again.Folder.Files) {
    if (again.Folder.Get(f->Name) == nullptr) std::abort();
  }
  return 0;
}
