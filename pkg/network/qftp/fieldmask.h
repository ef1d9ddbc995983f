// Field masks of the service's own schema: fields named by number, nested for message fields.
#pragma once

#include <cstdint>
#include <vector>

#include "net/qorsa/openapi/mask.pb.h"

namespace qorsa::qftp {

using Mask = net::qorsa::openapi::FieldMask;
using PhotoMask = int32_t;

class MaskBuilder {
 public:
  explicit MaskBuilder(const std::vector<PhotoMask>& top);
  // Attaches a mask of fields at path (replacing an earlier one there). A path the mask does not
  // hold is a programming error: the program stops with "No such child" and the path.
  MaskBuilder& AddChildMask(const std::vector<PhotoMask>& path, const std::vector<PhotoMask>& fields);
  const Mask& Build() const { return root_; }

 private:
  Mask root_;
};

// Collection photo listing masks, built once.
const Mask& PhotoMaskWithComment();
const Mask& PhotoMaskWithoutComment();

}  // namespace qorsa::qftp
