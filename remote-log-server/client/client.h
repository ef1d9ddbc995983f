// The client of the diagnostics log collector: tree and database dumps as multipart forms,
// key/value messages and missing-file reports, each one POST. A client holds only its settings,
// so several tasks may post through one at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/io/io.h"
#include "pkg/network/httputil/httputil.h"

namespace qorsa::client {

// One item of a tree upload. Its content is Data when that is not empty, else all of Reader,
// which must hold exactly Size bytes.
struct File {
  std::string Username;
  std::unique_ptr<io::ReadCloser> Reader;
  int64_t Size = 0;
  uint8_t FileType = 0;
  std::string Name;
  std::string Checksum;  // MD5, hexadecimal
  std::string Data;
  std::string Bucket;

  bool HasReader() const { return Reader != nullptr; }
  // Sets FileType from the name: 1 for "*.tree", 2 for "db" and "database", 3 for "*.json".
  Error Valid();
  // "<user> <name> (<size>) <checksum>"
  std::string String() const;
};

struct MissingFile {
  std::string Path, Username, Checksum;
};

struct Options {
  std::shared_ptr<httputil::Client> Http;  // required
  concurrent::Clock* Clock = nullptr;      // required: times the requests' limit
  std::string UserAgent;
  std::string ApiKey;
  std::string Username;
  // The collector, without a trailing "/" (the diagnostics endpoint).
  std::string Base;
  // The longest one post may take.
  std::chrono::milliseconds Timeout = std::chrono::minutes(5);
};

class Client {
 public:
  explicit Client(Options o);

  // Posts the files as one form, skipping those without content. Every reader given is closed,
  // whatever the outcome. Only 200 succeeds.
  Error UploadTrees(const concurrent::Context& ctx, std::vector<File> files);
  // Posts {"remote-log-object": {"Key": key, "Value": value}, "username": ...}. Only 200 succeeds.
  Error Messagef(const concurrent::Context& ctx, const std::string& key, const nlohmann::json& value);
  // Posts the report without the client's own headers. Any 2xx answer succeeds.
  Error ReportMissingFile(const concurrent::Context& ctx, const MissingFile& report);
  // Points all three addresses at host (with scheme) on the collector's own port 13423.
  // Not while posts are under way.
  void Overridehost(const std::string& host);

  const std::string& treeurl() const { return treeurl_; }
  const std::string& messageurl() const { return messageurl_; }
  const std::string& missingurl() const { return missingurl_; }

 private:
  void Stamp(httputil::Request& req) const;
  Result<httputil::Response> Send(const concurrent::Context& ctx, httputil::Request& req) const;

  Options o_;
  std::string treeurl_, messageurl_, missingurl_;
};

}  // namespace qorsa::client
