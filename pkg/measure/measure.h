// Counts of files and bytes, and the one way sizes are printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::fsenv {
class Env;
}  // namespace qorsa::fsenv

namespace qorsa::measure {

// A running tally. Fields may go negative: no bound is checked.
// JSON form: {"Files": n, "Bytes": n} plus "Folders" when it is not 0.
struct Count {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Folders = 0;  // where the counting party counts them

  void AddFile(int64_t size) {
    ++Files;
    Bytes += size;
  }
  void SubFile(int64_t size) {
    --Files;
    Bytes -= size;
  }
  Count Add(const Count& o) {
    Files += o.Files;
    Bytes += o.Bytes;
    Folders += o.Folders;
    return *this;
  }
  Count Sub(const Count& o) {
    Files -= o.Files;
    Bytes -= o.Bytes;
    Folders -= o.Folders;
    return *this;
  }
  // "3 files 1.50KiB"
  std::string String() const;

  nlohmann::ordered_json ToJSON() const;
  // Reads one JSON object into the count. Keys are matched like Go's decoder (exact name, else
  // ignoring ASCII case); a missing key leaves its field as it was, other keys are ignored, null
  // changes nothing. A value that is not an int64 is skipped and the first such problem is
  // returned after the other fields are read (the first in the text's order with ordered_json).
  Error FromJSON(const nlohmann::ordered_json& value);
  Error FromJSON(const nlohmann::json& value);

  // Creates or truncates the file and writes the JSON form and a newline.
  Error Save(fsenv::Env& env, const localpath::LPath& path) const;
  // Reads the first JSON value of the file into the count, as LoadText does.
  Error Load(fsenv::Env& env, const localpath::LPath& path);
  // Reads the first JSON value of the text into the count, as FromJSON does; whatever follows it
  // is not read. A text of white space only is ErrEOF.
  Error LoadText(std::string_view content);

  bool operator==(const Count&) const = default;
};

// A pair of counts. JSON form: {"deleted": Count, "added": Count}.
struct Diff {
  Count Deleted;
  Count Added;

  void Add(const Diff& o) {
    Deleted.Add(o.Deleted);
    Added.Add(o.Added);
  }
  // The JSON form indented with one space per level.
  std::string String() const;
  nlohmann::ordered_json ToJSON() const;

  bool operator==(const Diff&) const = default;
};

// "512bytes", "1.50KiB", "1024.00MiB", "1.00GiB", "3.20TiB" (binary units, two decimals).
std::string SizeCalc(int64_t bytes);

// A text shorter than limit bytes unchanged; otherwise its first and last (limit - 3) / 2
// bytes around "..." (29 bytes for the limit 30). Cuts count bytes and may split a character.
std::string TruncateStringCenter(std::string_view text, size_t limit);

}  // namespace qorsa::measure
