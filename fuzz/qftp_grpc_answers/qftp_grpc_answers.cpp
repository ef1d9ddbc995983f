// The file and photo services' gRPC answers as the client turns them into its own values: a path
// item with its children, photo and collection references, photos and collections. The first
// byte picks the message, the rest is its wire form. A path item read keeps no more children
// than the answer had, and a reference is read exactly when the answer names one.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "pkg/network/qftp/grpcanswers.h"

namespace fv2 = net::qorsa::openapi::file::v2;
namespace pv2 = net::qorsa::openapi::photo::v2;
using namespace qorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const void* wire = data + 1;
  const int n = int(size - 1);
  switch (data[0] % 5) {
    case 0: {
      fv2::PathItem in;
      if (!in.ParseFromArray(wire, n)) return 0;
      if (auto item = qftp::ToPathItem(in)) {
        FUZZ_CHECK(item->Children.size() <= size_t(in.children_size()), "{} children from {}", item->Children.size(),
                   in.children_size());
        (void)item->ToJSON().dump();
      }
      break;
    }
    case 1: {
      pv2::PhotoRef in;
      if (!in.ParseFromArray(wire, n)) return 0;
      const bool names = !in.md5().empty() || in.has_in_collection();
      FUZZ_CHECK(qftp::toPhotoRef(in).has_value() == names, "{}", in.ShortDebugString());
      break;
    }
    case 2: {
      pv2::CollectionRef in;
      if (!in.ParseFromArray(wire, n)) return 0;
      const bool names = !in.collection_id().empty() || !in.share_id().empty() || in.well_known_collection() != 0;
      FUZZ_CHECK(qftp::toCollectionRef(in).has_value() == names, "{}", in.ShortDebugString());
      break;
    }
    case 3: {
      pv2::Photo in;
      if (!in.ParseFromArray(wire, n)) return 0;
      photos::Photo out;
      FUZZ_CHECK(qftp::toPhoto(&in, &out), "a photo that is there was taken as absent");
      (void)out.SerializeAsString();
      break;
    }
    case 4: {
      pv2::Collection in;
      if (!in.ParseFromArray(wire, n)) return 0;
      photos::Collection out;
      qftp::toCollection(in, &out);
      (void)out.SerializeAsString();
      break;
    }
  }
  return 0;
}
