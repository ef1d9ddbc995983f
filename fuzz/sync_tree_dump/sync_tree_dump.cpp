// Tree dumps read back (the sync runner's dumps, the remote listing's cursor cache): whatever
// loads must dump and load to the same tree, and the model's operations on it must end in a
// value or an error, never a crash, however inconsistent the records are.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "sync/model/diff.h"
#include "sync/model/tree.h"

namespace model = qorsa::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qorsa::fuzz::Text(data, size);
  model::Tree t;
  if (t.LoadFromBytes(text)) return 0;
  std::string dump = t.String();
  model::Tree again;
  FUZZ_CHECK(!again.LoadFromBytes(dump), "{:?}: its dump does not load", text);
  FUZZ_CHECK(again.String() == dump, "{:?}: the dump changed on the way back", text);

  auto ctx = model::DefaultContext();
  model::Tree empty;
  for (bool noRename : {false, true}) {
    (void)model::Diff(ctx, t, again, noRename);
    (void)model::Diff(ctx, empty, t, noRename);
    (void)model::Diff(ctx, t, empty, noRename);
  }
  (void)model::minimalDiff(ctx, empty, t);
  (void)t.Checksum();
  (void)t.ReloadStats();
  (void)t.FilePaths();
  for (const auto& [path, f] : t.Folders()) {
    (void)model::Sanity(f);
    (void)model::GetAllEmptySubfolders(f, t);
    (void)t.SubTree(path);
  }
  return 0;
}
