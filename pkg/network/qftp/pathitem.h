// PathItem: the client's record of one remote file or folder, and its JSON form, in which the
// newer REST API answers and the daemon's cache stores listings. Sizes and times are written as
// decimal numbers inside JSON strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::qftp {

struct PathItem {
  remotepath::RPath Path;
  std::string Name;
  std::string Kind;  // the schema's item kind name ("COLLABORATION_FOLDER")
  std::string Type;  // "FILE" or "FOLDER"
  std::string DownloadLink;
  int64_t Size = 0;
  std::string Checksum;
  int64_t CreatedAt = 0, ModifiedAt = 0, DeletedAt = 0;  // ms since the epoch
  std::string Mime;
  std::vector<PathItem> Children;
  std::string PublicLinkID;
  std::vector<std::string> Action;
  std::string ThumbLink;
  std::string CommentItemID;
  std::string CommentAuthToken;
  std::string Owner;
  int64_t Files = 0;  // filled in by callers; not in the JSON form
  std::string Cursor;

  bool IsFolder() const { return Type == "FOLDER"; }
  bool IsCollaborationFolder() const { return Kind == "COLLABORATION_FOLDER"; }

  nlohmann::ordered_json ToJSON() const;
  // Keys match exactly, else without regard to case; unknown keys are ignored and null leaves a
  // field as it is. A size or time that is not a string holding an integer fails.
  static Result<PathItem> FromJSON(const nlohmann::json& j);
};

struct GetPathRequest {
  remotepath::RPath Path;
  std::string Sort = "NAME_ASC";
  int64_t Limit = 0;
  bool IncludeChildren = false;
  bool IncludeDeleted = false;
  std::string Cursor;  // left out when empty
  bool IncludeThumb = false;
  std::string ToJSON() const;
};

struct GetPathResponse {
  PathItem Item;
  std::string Cursor;
};
// Reads the answer of the path lookup: "path_item" and "cursor".
Result<GetPathResponse> DecodeGetPathResponse(std::string_view body);

// The value of key in a JSON object: the exact key, else the first one equal without regard to
// ASCII case; null when neither is there.
const nlohmann::json* JsonField(const nlohmann::json& obj, std::string_view key);
// Reads a text field into out; absent and null leave out unchanged; anything else fails.
Error JsonText(const nlohmann::json& obj, std::string_view key, std::string* out);
Error JsonBool(const nlohmann::json& obj, std::string_view key, bool* out);

}  // namespace qorsa::qftp
