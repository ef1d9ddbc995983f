// The file-system API's XML records: mount points and the list stream of the sync area, and the
// tree listing result that the streamed gRPC listing fills as well.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/datetime/datetime.h"
#include "pkg/errors/errors.h"

namespace qorsa::qftp {

// A time read from RFC 3339 text without fractions, kept in local time.
struct XMLTime {
  datetime::Time Time;
  std::string ToJSON() const;  // the RFC 3339 text in double quotes
};
Result<XMLTime> ParseXMLTime(std::string_view text);

struct ListStreamFile {
  std::string Path;  // the folder holding the file
  std::string Name;
  std::string Checksum;
  int64_t Size = 0;
  XMLTime Modified, Created;
  std::string String() const;
};

struct ListStreamFolder {
  std::map<std::string, ListStreamFile> Files;
  std::set<std::string> Folders;
};

struct ListStreamStats {
  int64_t Folders = 0, Files = 0, Bytes = 0;
};

struct ListStreamResult {
  std::map<std::string, ListStreamFolder> Folders;
  std::vector<ListStreamFile> Files;
  ListStreamStats Stats;
  std::string String() const;
};

// Reads a whole list stream; a document that is malformed, truncated or whose counts disagree
// with its stats fails.
Result<ListStreamResult> DecodeListStream(std::string_view xml);

struct MountFile {
  std::string Uuid;
  int64_t Number = 0;
  std::string Name, Abspath, Modified, Updated;
  int64_t Size = 0;
  std::string State, Md5, Mime, Path, Created, Mstyle;
};

struct MountFolder {
  std::vector<MountFile> Files;
  std::vector<MountFolder> Folders;
  std::string Path, Abspath, Name;
};

struct MountPoint {
  std::string Abspath, Device, Host, User, Time, Name, Path, Size, Modified;
  std::vector<MountFolder> Folders;
  std::vector<MountFile> Files;
};

Result<MountPoint> DecodeMountPoint(std::string_view xml);

}  // namespace qorsa::qftp
