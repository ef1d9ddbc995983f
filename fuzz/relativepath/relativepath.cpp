// Relative paths read back from stored records (JSON): sync trees, transfer records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/strings/strings.h"

namespace rp = qorsa::relativepath;

namespace {

// Components each after one "/", none empty.
bool WellFormed(const std::string& s) {
  return s.size() > 1 && s.front() == '/' && s.back() != '/' && s.find("//") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  rp::Path p;
  if (p.UnmarshalJSON(text)) return 0;
  const std::string& s = p.String();

  // Reading drops one trailing "/", so only a text without one is written as it was read.
  if (qorsa::strings::IsValidUTF8(s) && (s == "/" || !s.ends_with('/'))) {
    rp::Path back;
    const std::string written = p.ToJSON().dump();
    qorsa::Error err = back.UnmarshalJSON(written);
    FUZZ_CHECK(!err && back == p, "{:?} -> {:?} reads back as {:?}", text, written, back.String());
  }
  if (!WellFormed(s)) return 0;

  // The operations agree with each other on a well-formed path.
  const std::vector<std::string> parts = p.Split();
  const std::vector<rp::Path> stack = p.AsStack();
  FUZZ_CHECK(stack.size() == parts.size() && stack.back() == p, "{:?}: {} components, stack of {}", s, parts.size(),
             stack.size());
  FUZZ_CHECK(rp::Root().JoinList(parts) == p, "{:?} is not its components joined", s);
  FUZZ_CHECK(rp::Root().IsParentOf(p), "{:?} is not below the root", s);
  auto dir = p.Dir();
  FUZZ_CHECK(dir.has_value() && dir->IsParentOf(p) && !p.IsParentOf(*dir), "{:?}: parent {:?}", s,
             dir ? dir->String() : "none");
  auto rel = p.RelativeTo(*dir);
  FUZZ_CHECK(rel.has_value() && rel->String() == "/" + p.Base(), "{:?} below {:?} is {:?}", s, dir->String(),
             rel ? rel->String() : rel.error().Message());
  auto top = rp::Root().TopChildDirectory(p);
  FUZZ_CHECK(top.has_value() && *top == parts.front(), "{:?}: top child {:?}", s, top ? *top : top.error().Message());
  return 0;
}
