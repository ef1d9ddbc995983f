// The path text of a push event: "/<user>/Qorsa/<Module>/<path>" for the service's modules,
// "/<user>/<device name>/<path>" for a device's backup.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "pkg/path/relativepath/relativepath.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::qnotepath {

class QnotePath {
 public:
  QnotePath() = default;
  QnotePath(std::string text) : text_(std::move(text)) {}  // NOLINT: a path is its text
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const QnotePath&, const QnotePath&) = default;

  // The device name becomes the backup path's first component as it is.
  std::optional<remotepath::RPath> RemotePath() const;
  // Backup paths need translate to turn the device name into its identifier; without one they
  // do not convert.
  std::optional<remotepath::RPath> TryConvertToRemote(const remotepath::Translate& translate = nullptr) const;
  std::optional<relativepath::Path> TryConvertToRelativeTo(remotepath::Module m) const;

 private:
  std::string text_;
};

}  // namespace qorsa::qnotepath
