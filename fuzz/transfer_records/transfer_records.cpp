// Records of the transfer manager read back from disk: queue items and history entries (JSON).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/network/transfer/records.h"
#include "pkg/network/transfer/transferqueue/transferqueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto item = qorsa::transferqueue::DecodeItem(in)) {
    // What is accepted is written back in a form that reads back the same.
    auto again = qorsa::transferqueue::DecodeItem(qorsa::transferqueue::EncodeItem(*item));
    if (!again || again->RemotePath != item->RemotePath || again->Size != item->Size ||
        again->Errors != item->Errors || again->StatusKey() != item->StatusKey()) {
      std::abort();
    }
  }
  if (auto st = qorsa::transfer::DecodeState(in)) {
    auto again = qorsa::transfer::DecodeState(qorsa::transfer::EncodeState(*st));
    if (!again || again->TransferID != st->TransferID || again->Errors.size() != st->Errors.size()) std::abort();
  }
  (void)qorsa::transferqueue::StatusFromValue(std::string(in));
  return 0;
}
