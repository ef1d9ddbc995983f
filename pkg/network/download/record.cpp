// The partial file beside a destination and the record of what it was started for.
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/network/download/download.h"

namespace qorsa::download {

namespace {

// Hidden beside the destination; a name too long for the folder falls back to its MD5.
std::string PartialName(const LPath& dest) {
  std::string name = "." + dest.Base() + ".qorsa-partial";
  if (name.size() + 5 > 255) name = ".qorsa-" + md5::Checksum(dest.Base()) + ".partial";
  return name;
}

}  // namespace

LPath PartialPath(const LPath& dest) { return dest.MustDir().Join(PartialName(dest)); }

LPath PartialRecordPath(const LPath& dest) { return dest.MustDir().Join(PartialName(dest) + ".rec"); }

std::string EncodePartialRecord(const PartialRecord& r) {
  return nlohmann::json{{"checksum", r.Checksum}, {"size", r.Size}}.dump();
}

Result<PartialRecord> ParsePartialRecord(std::string_view bytes) {
  auto bad = [](std::string_view why) { return errors::Fail(errors::Errorf("partial-file record: {}", why)); };
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  auto c = j.find("checksum");
  auto s = j.find("size");
  if (c == j.end() || !c->is_string() || !md5::IsChecksum(c->get_ref<const std::string&>())) {
    return bad("no valid checksum");
  }
  if (s == j.end() || !s->is_number_integer()) return bad("no valid size");
  PartialRecord r{c->get<std::string>(), 0};
  if (s->is_number_unsigned()) {
    if (s->get<uint64_t>() > uint64_t(INT64_MAX)) return bad("no valid size");
    r.Size = int64_t(s->get<uint64_t>());
  } else {
    r.Size = s->get<int64_t>();
  }
  if (r.Size < 0) return bad("no valid size");
  return r;
}

}  // namespace qorsa::download
