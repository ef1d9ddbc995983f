/*
 * Turns tallies into text and JSON and back, and shortens strings for display. Load reads a file
 * and passes it to LoadText, which parses one value and gives it to FromJSON; both FromJSON
 * overloads share CountFromJSON. Reading merges into the Count it is called on, so a caller who
 * wants only the stored values must start from a fresh one.
 */
#include "pkg/measure/measure.h"

#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/encode/gojson/gojson.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::measure {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The JSON type names Go's decoder uses in its messages.
template <class Json>
std::string GoKind(const Json& v) {
  if (v.is_number()) return "number " + v.dump();
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

// A template because the two JSON types differ in key order: ordered_json walks keys as written,
// json walks them sorted, which decides which bad field is reported.
template <class Json>
Error CountFromJSON(Count& c, const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return errors::Errorf("json: cannot unmarshal {} into Go value of type measure.Count", value.type_name());
  }
  struct Field {
    const char* name;
    int64_t* dst;
  } fields[] = {{"Files", &c.Files}, {"Bytes", &c.Bytes}, {"Folders", &c.Folders}};
  Error first;
  for (auto it = value.begin(); it != value.end(); ++it) {
    Field* target = nullptr;
    for (auto& f : fields) {
      if (it.key() == f.name) target = &f;
    }
    // The case-blind pass runs only when no exact name matched, so "files" still reaches Files.
    if (!target) {
      for (auto& f : fields) {
        if (EqualFoldASCII(it.key(), f.name)) target = &f;
      }
    }
    if (!target) continue;
    const auto& v = it.value();
    if (v.is_null()) continue;
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 (INT64_MAX + 1)
    // must be refused here before the conversion would wrap it. Fractions fail the integer test.
    if (v.is_number_integer() && (!v.is_number_unsigned() || v.template get<uint64_t>() <= INT64_MAX)) {
      *target->dst = v.template get<int64_t>();
      continue;
    }
    // Later problems are dropped, but the loop goes on so that good fields are still stored.
    if (!first) {
      first = errors::Errorf("json: cannot unmarshal {} into Go struct field Count.{} of type int64", GoKind(v),
                             target->name);
    }
  }
  return first;
}

}  // namespace

std::string Count::String() const { return fmt::format("{} files {}", Files, SizeCalc(Bytes)); }

nlohmann::ordered_json Count::ToJSON() const {
  nlohmann::ordered_json j;
  j["Files"] = Files;
  j["Bytes"] = Bytes;
  // A saved 0 leaves no key, so loading it over a count with Folders 7 keeps the 7.
  if (Folders != 0) j["Folders"] = Folders;
  return j;
}

Error Count::FromJSON(const nlohmann::ordered_json& value) { return CountFromJSON(*this, value); }

Error Count::FromJSON(const nlohmann::json& value) { return CountFromJSON(*this, value); }

Error Count::Save(fsenv::Env& env, const localpath::LPath& path) const {
  auto f = env.Create(path, {.perm = 0666, .noFollow = false});
  if (!f) return f.error();
  std::string text = gojson::Marshal(ToJSON());
  text.push_back('\n');
  if (Error err = (*f)->Append(text)) return err;
  // The closing result is not part of the outcome.
  (void)(*f)->Close();
  return {};
}

Error Count::Load(fsenv::Env& env, const localpath::LPath& path) {
  auto read = fsenv::ReadFile(env, path);
  if (!read) return read.error();
  return LoadText(*read);
}

Error Count::LoadText(std::string_view content) {
  // Tested before parsing, so that callers can tell a blank text from a malformed one, which gives
  // a "json:" error.
  if (content.find_first_not_of(" \t\r\n") == std::string_view::npos) return errors::ErrEOF();
  // Only the first value counts; whatever follows it is not read.
  std::istringstream in{std::string(content)};
  nlohmann::ordered_json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("json: {}", e.what());
  }
  // Reached only after a complete parse, so a syntax error leaves the count untouched.
  return FromJSON(value);
}

nlohmann::ordered_json Diff::ToJSON() const {
  nlohmann::ordered_json j;
  j["deleted"] = Deleted.ToJSON();
  j["added"] = Added.ToJSON();
  return j;
}

std::string Diff::String() const { return gojson::MarshalIndent(ToJSON(), "", " "); }

std::string SizeCalc(int64_t b) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;
  auto d = static_cast<double>(b);
  // Negative values of any size end here and print as plain bytes.
  if (b < kKiB) return fmt::format("{}bytes", b);
  // Units are chosen on the exact integer, before rounding, so 1048575 prints as "1024.00KiB" and
  // not "1.00MiB".
  if (b < kMiB) return fmt::format("{:.2f}KiB", d / static_cast<double>(kKiB));
  if (b < kGiB) return fmt::format("{:.2f}MiB", d / static_cast<double>(kMiB));
  if (b >= kTiB) return fmt::format("{:.2f}TiB", d / static_cast<double>(kTiB));
  return fmt::format("{:.2f}GiB", d / static_cast<double>(kGiB));
}

std::string TruncateStringCenter(std::string_view text, size_t limit) {
  if (text.size() < limit) return std::string(text);
  // Limit 30 keeps 13 bytes at each end, 29 with the dots. Below 3 the unsigned subtraction would
  // wrap, so nothing is kept and the result is "...".
  size_t keep = limit >= 3 ? (limit - 3) / 2 : 0;
  std::string out(text.substr(0, keep));
  out += "...";
  out.append(text.substr(text.size() - keep));
  return out;
}

}  // namespace qorsa::measure
