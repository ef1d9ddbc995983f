// File: one file of a folder in one of the three trees of a sync root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/ref.h"

namespace qorsa::model {

// A modification or creation time as the sync model keeps it: milliseconds since the Unix epoch,
// the precision of the stored form, or the zero time (unknown). The zero time is written as
// -6795364578871, which reads back as an instant in 1754 that writes the same number again.
class Time {
 public:
  constexpr Time() = default;  // the zero time
  static constexpr Time Zero() { return Time(); }
  static constexpr Time FromUnixMilli(std::int64_t ms) { return Time(ms == kZero ? kZero + 1 : ms); }
  // Truncated toward zero to whole milliseconds.
  static constexpr Time FromUnixNano(std::int64_t ns) { return FromUnixMilli(ns / 1'000'000); }
  static constexpr Time FromUnix(std::int64_t s) { return FromUnixMilli(s * 1000); }
  // A file system's time (seconds and nanoseconds, as a stat gives it), truncated toward zero.
  static constexpr Time FromUnixParts(std::int64_t s, std::int64_t ns) {
    std::int64_t ms = s * 1000 + ns / 1'000'000;
    if (s < 0 && ns > 0 && ns % 1'000'000 != 0) ms += 1;  // toward zero, as one count of nanoseconds would be
    return FromUnixMilli(ms);
  }

  constexpr bool IsZero() const { return ms_ == kZero; }
  // The stored form.
  std::int64_t UnixMilli() const;
  // Whole seconds since the epoch, rounded down.
  std::int64_t Unix() const;

  friend constexpr bool operator==(Time a, Time b) { return a.ms_ == b.ms_; }

 private:
  static constexpr std::int64_t kZero = INT64_MIN;
  constexpr explicit Time(std::int64_t ms) : ms_(ms) {}
  std::int64_t ms_ = kZero;
};

// True when both times fall into the same whole second; the zero time equals only itself.
bool diffTime(Time a, Time b);

class File {
 public:
  File() = default;
  File(const File& o);
  File& operator=(const File& o);
  ~File();
  // Records come from a pool of slots of their exact size: a million of them is a tree.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size);

  // One path component, in NFC.
  std::string Name;
  std::int64_t Size = 0;
  Time Mod;

  // The creation time; the zero time while unknown.
  Time Cre() const;
  void SetCre(Time t);

  // The content checksum as the tree source gives it (MD5 in hexadecimal); empty when unknown.
  std::string Checksum() const;
  bool HasChecksum() const { return checksumKind_ != kNoChecksum; }
  // Both records carry a checksum and the two differ.
  bool ChecksumDiffers(const File& o) const;
  void SetChecksum(std::string_view checksum);

  // The service's own spelling of a remote name where it differs from Name (which is NFC);
  // remote calls use it. Empty otherwise.
  const std::string& RemoteName() const;
  void SetRemoteName(std::string_view name);
  // The name to hand the service.
  const std::string& ServiceName() const { return RemoteName().empty() ? Name : RemoteName(); }

  // Set by conflict resolution on an added file that must not be matched as a move.
  bool CannotRename() const { return cannotRename_; }
  void SetCannotRename(bool v) { cannotRename_ = v; }

  // Same fields as the stored form has them (the zero time and the instant it reads back as
  // are one), CannotRename included.
  bool SameAs(const File& o) const;

 private:
  // Kept out of line: most files have neither.
  struct Texts {
    std::string remoteName;
    std::string checksum;  // one that is not 32 lower-case hexadecimal digits
  };
  // Out of line as well, and small: a local file has a creation time, and a tree holds many.
  struct Extra {
    Time cre;
    std::unique_ptr<Texts> texts;
    Extra() = default;
    Extra(const Extra& o) : cre(o.cre), texts(o.texts ? std::make_unique<Texts>(*o.texts) : nullptr) {}
  };
  Extra& MutableExtra();
  Texts& MutableTexts();
  const Texts* texts() const { return extra_ ? extra_->texts.get() : nullptr; }
  enum : std::uint8_t { kNoChecksum, kMD5, kOther };
  std::unique_ptr<Extra> extra_;
  std::uint8_t md5_[16] = {};
  std::uint8_t checksumKind_ = kNoChecksum;
  bool cannotRename_ = false;
  template <class>
  friend class Ref;
  mutable std::atomic<std::uint32_t> refs_{0};
};

using FileRef = Ref<File>;
using FileSlice = std::vector<FileRef>;

// An empty record for the caller to fill.
FileRef NewFile();
// A record for a listed file: the name in NFC, no creation time, no checksum.
FileRef NewFile(std::string_view name, Time mod, std::int64_t size);
FileRef Copy(const File& f);

// True when the sizes are equal, the modification times fall into the same second and the
// checksums do not differ where both are known: a rewrite within the second that kept the size
// is a change.
bool difffile(const File& a, const File& b);

// The JSON form with a one-space indent.
std::string String(const File& f);
// How the two versions differ: "file: <name>" and a line per differing time and size.
std::string DiffString(const File& f, const File& other);

}  // namespace qorsa::model
