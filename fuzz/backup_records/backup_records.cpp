// Records read back from the backup database: folder, root and exclude records and the JSON
// text under them. Decoding must never crash, and what decodes must write out and read back to
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exe/qorsad/daemon/exclude/e2/exclude.h"
#include "exe/qorsad/daemon/model/model.h"
#include "pkg/encode/bytejson/bytejson.h"

using namespace qorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto j = bytejson::Parse(text)) {
    auto again = bytejson::Parse(bytejson::Marshal(*j));
    if (!again || *again != *j) std::abort();
    backupmodel::Root r;
    if (!r.FromJSON(*j)) {
      backupmodel::Root back;
      if (back.FromJSON(*bytejson::Parse(r.JSON())) || !(back == r)) std::abort();
    }
  }

  backupmodel::Folder f = backupmodel::NewFolder(localpath::NewFromAbsolute("/r"));
  if (!f.Load(text)) {
    // The record's own reader and writer are never more lenient than, or different from, the
    // general ones.
    if (!bytejson::Parse(text)) std::abort();
    if (f.JSON() != bytejson::MarshalIndent(f.ToJSON(), "", " ")) std::abort();
    backupmodel::Folder back;
    if (back.Load(f.JSON()) || back.JSON() != f.JSON()) std::abort();
    for (const auto& e : f.Files) {
      if (f.Get(e->Name) == nullptr) std::abort();
    }
  }

  exclude::ModelData m;
  (void)exclude::ReadModel(text, m);
  (void)exclude::PatchNFCData(text);
  return 0;
}
