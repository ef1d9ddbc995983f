// Local paths read back from stored records (JSON) and typed into settings and the command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "fuzz/pathcheck.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/strings/strings.h"

namespace lp = qorsa::localpath;
namespace str = qorsa::strings;

namespace {

// Reads the text as a JSON path, writes it and reads it again; the two paths must be equal. Text
// that does not read is skipped.
void Stored(std::string_view text) {
  lp::LPath p;
  if (p.UnmarshalJSON(text)) return;
  FUZZ_CHECK(p.String().find('\\') == std::string::npos, "{:?} read as {:?}, which still holds a \\", text, p.String());
  // dump() throws on a string that is not valid UTF-8, so such a path cannot be taken through the
  // written form.
  if (!str::IsValidUTF8(p.String())) return;
  const std::string written = p.ToJSON().dump();
  lp::LPath back;
  qorsa::Error err = back.UnmarshalJSON(written);
  FUZZ_CHECK(!err, "{:?} -> {:?} does not read back: {}", text, written, err.Message());
  FUZZ_CHECK(back == p, "{:?} -> {:?} reads back as {:?}", text, written, back.String());
}

// Checks that typing is settled after one pass: the result is in normal form, and typing that
// result again leaves it unchanged.
void Typed(std::string_view text) {
  auto p = lp::NewFromPublicString(text);
  if (!p) return;
  const std::string& s = p->String();
  FUZZ_CHECK(qorsa::fuzz::IsNormalLocalPath(s), "{:?} typed gives {:?}, which is not in normal form", text, s);
  auto again = lp::NewFromPublicString(s);
  FUZZ_CHECK(again.has_value() && again->String() == s, "{:?} -> {:?} moves when typed again", text, s);
  // A normal path is below its parent, and the parent chain ends at the root.
  if (!p->IsRoot()) {
    auto dir = p->Dir();
    // Also guards the dereference of dir in the next step.
    FUZZ_CHECK(dir.has_value() && dir->IsParentOf(*p), "{:?}: parent {:?}", s, dir ? dir->String() : "none");
    auto rel = p->RelativeTo(*dir);
    // For "/a/b" the last name is "b" and the relative path must be "/b". The normal form lets
    // names of invalid UTF-8 through without NFC, hence the conversion here.
    const std::string last = str::ToNFC(s.substr(s.rfind('/') + 1));
    FUZZ_CHECK(rel.has_value() && rel->String() == "/" + last, "{:?} below {:?} is {:?}", s, dir->String(),
               rel ? rel->String() : rel.error().Message());
  }
}

}  // namespace

// Fixes HOME before the first input, replacing any value already set, so that results do not
// depend on who runs the target.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", "/home/fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  Stored(text);
  Typed(text);
  return 0;
}
