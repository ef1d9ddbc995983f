// The upload endpoint of the network diagnostics: one port served on 127.0.0.1 and on ::1, so
// that one address under "localhost" can be measured over both address families.
//
// The diagnostics share is a public share of its own (no password); allocations under its share
// token are answered with an address on this endpoint instead of the ordinary uploads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "tools/fakecloud/pki.h"

namespace qorsa::fakecloud {

class NetDiag {
 public:
  // One body that arrived.
  struct Upload {
    std::string Path;    // the allocated remote path
    std::string Family;  // "v4" or "v6": the family of the connection it came over
    std::string ContentType, Xid, UserAgent;
    bool Authorized = false;  // an Authorization header came with it
    int64_t Size = 0;
    bool ChecksumMatches = false;
    std::string Content;  // kept for bodies of at most 64 KiB
  };

  // An empty share id asks for a fresh one.
  static Result<std::unique_ptr<NetDiag>> Start(const Pki& pki, std::string shareId = {});
  virtual ~NetDiag() = default;
  virtual int Port() const = 0;
  // 35 hexadecimal digits, fresh for each fake unless one was given.
  virtual const std::string& ShareId() const = 0;
  // For the file service, for a caller holding the share's token: the upload address.
  virtual std::optional<std::string> Allocate(const std::string& user, const std::string& path,
                                              const std::string& md5, int64_t size) = 0;
  virtual std::vector<Upload> Uploads() const = 0;
  // The next n bodies are read and answered with this status instead of 200.
  virtual void AnswerNext(int n, int status) = 0;
  virtual void Stop() = 0;
};

}  // namespace qorsa::fakecloud
