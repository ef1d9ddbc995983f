/*
 * Builds nested field masks from a flat list of field numbers by hanging child masks at given
 * paths. AddChildMask walks its path from the root, one field number per level, and sets the mask
 * at the end. The two photo masks are built on first use and handed out by reference.
 */
#include "pkg/network/qftp/fieldmask.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qorsa::qftp {
namespace {

Mask Of(const std::vector<PhotoMask>& fields) {
  Mask m;
  for (PhotoMask f : fields) m.add_includes()->set_field_number(f);
  return m;
}

[[noreturn]] void NoSuchChild(const std::vector<PhotoMask>& path) {
  std::string s = "No such child";
  for (PhotoMask p : path) s += " " + std::to_string(p);
  std::fprintf(stderr, "%s\n", s.c_str());
  std::abort();
}

void AddToChild(Mask* m, const std::vector<PhotoMask>& full, size_t at, const Mask& child) {
  // Reached with an empty path, since the recursion ends at the last element.
  if (at >= full.size()) NoSuchChild(full);
  for (auto& inc : *m->mutable_includes()) {
    if (inc.field_number() != full[at]) continue;
    if (at + 1 == full.size()) {
      *inc.mutable_child_mask() = child;
    } else {
      // A missing level is not created: path {1, 4} on a mask of just field 1 stops here.
      if (!inc.has_child_mask()) NoSuchChild(full);
      AddToChild(inc.mutable_child_mask(), full, at + 1, child);
    }
    return;
  }
  NoSuchChild(full);
}

const std::vector<PhotoMask> kPhotoFields = {4, 5, 6, 7, 8, 9, 2, 19};

}  // namespace

MaskBuilder::MaskBuilder(const std::vector<PhotoMask>& top) : root_(Of(top)) {}

MaskBuilder& MaskBuilder::AddChildMask(const std::vector<PhotoMask>& path, const std::vector<PhotoMask>& fields) {
  AddToChild(&root_, path, 0, Of(fields));
  return *this;
}

const Mask& PhotoMaskWithComment() {
  static const Mask m = MaskBuilder({1, 2}).AddChildMask({1}, kPhotoFields).Build();
  return m;
}

const Mask& PhotoMaskWithoutComment() {
  static const Mask m = MaskBuilder({1}).AddChildMask({1}, kPhotoFields).Build();
  return m;
}

}  // namespace qorsa::qftp
