/*
 * Implements a millisecond time value and the file record, laid out so that a plain record stays
 * small. An MD5 checksum is packed into 16 bytes inside the record, while a creation time, a
 * remote name or other checksum text goes to blocks made on the first write that needs them. The
 * setters choose the storage and the getters hide it, giving a zero time or an empty string where
 * no block exists. SameAs compares the fields as stored, difffile only size, time and known
 * checksums.
 */
#include "sync/model/file.h"

#include <cstring>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/strings/strings.h"
#include "sync/model/json.h"
#include "sync/model/pool.h"

namespace qorsa::model {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::int64_t Time::UnixMilli() const {
  if (!IsZero()) return ms_;
  // Nanoseconds of year 1 in signed 64-bit arithmetic that wraps, as the stored form has it.
  constexpr std::int64_t zeroSeconds = -62135596800;
  // The multiplication is unsigned because it overflows, which is undefined for signed types. It
  // wraps to -6795364578871345152, and the division below gives -6795364578871.
  const auto ns = static_cast<std::int64_t>(static_cast<std::uint64_t>(zeroSeconds) * 1'000'000'000ULL);
  return ns / 1'000'000;
}

std::int64_t Time::Unix() const {
  if (IsZero()) return -62135596800;
  std::int64_t s = ms_ / 1000;
  // Division rounds toward zero, so a negative rest needs one step down: -1 ms gives 0 and becomes
  // -1, while -1000 ms has no rest and stays -1.
  if (ms_ % 1000 < 0) --s;
  return s;
}

bool diffTime(Time a, Time b) {
  // Unix() gives the zero time the second -62135596800, which a real time can have too, so the
  // zero time is settled before seconds are compared.
  if (a.IsZero() || b.IsZero()) return a.IsZero() && b.IsZero();
  return a.Unix() == b.Unix();
}

// The reference count is not copied: the new record starts at 0. Extra is cloned, so a change to
// one record cannot reach the other.
File::File(const File& o)
    : Name(o.Name),
      Size(o.Size),
      Mod(o.Mod),
      extra_(o.extra_ ? std::make_unique<Extra>(*o.extra_) : nullptr),
      checksumKind_(o.checksumKind_),
      cannotRename_(o.cannotRename_) {
  std::copy(std::begin(o.md5_), std::end(o.md5_), md5_);
}

File& File::operator=(const File& o) {
  if (this == &o) return *this;
  Name = o.Name;
  Size = o.Size;
  Mod = o.Mod;
  extra_ = o.extra_ ? std::make_unique<Extra>(*o.extra_) : nullptr;
  std::copy(std::begin(o.md5_), std::end(o.md5_), md5_);
  checksumKind_ = o.checksumKind_;
  cannotRename_ = o.cannotRename_;
  return *this;
}

File::~File() = default;

namespace {

// Sanitizer builds allocate each record on its own so that the address checks see them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

internal::Pool& FilePool() {
  static auto* pool = new internal::Pool(sizeof(File));  // never destroyed: records may outlive static destruction
  return *pool;
}

}  // namespace

void* File::operator new(std::size_t size) {
  // operator delete must make this same test, so that a block goes back to the allocator it came
  // from.
  if (!kPooled || size != sizeof(File)) return ::operator new(size);
  return FilePool().Take();
}

void File::operator delete(void* p, std::size_t size) {
  if (!kPooled || size != sizeof(File)) return ::operator delete(p);
  FilePool().Give(p);
}

File::Extra& File::MutableExtra() {
  if (!extra_) extra_ = std::make_unique<Extra>();
  return *extra_;
}

File::Texts& File::MutableTexts() {
  Extra& e = MutableExtra();
  if (!e.texts) e.texts = std::make_unique<Texts>();
  return *e.texts;
}

Time File::Cre() const { return extra_ ? extra_->cre : Time::Zero(); }

void File::SetCre(Time t) {
  // The stored form of the zero time reads back as an instant that writes the same number and
  // is used for nothing else, so it needs no room of its own.
  if (t.UnixMilli() == Time::Zero().UnixMilli()) t = Time::Zero();
  // With a block present the zero time must still be written, or an earlier creation time would
  // remain.
  if (t.IsZero() && !extra_) return;
  MutableExtra().cre = t;
}

std::string File::Checksum() const {
  switch (checksumKind_) {
    case kMD5: {
      static constexpr char hex[] = "0123456789abcdef";
      std::string out(32, '0');
      for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[md5_[i] >> 4];
        out[2 * i + 1] = hex[md5_[i] & 15];
      }
      return out;
    }
    case kOther:
      // kOther is set only after MutableTexts() has made both blocks, and copies clone them, so
      // neither pointer is null here.
      return extra_->texts->checksum;
    default:
      return {};
  }
}

bool File::ChecksumDiffers(const File& o) const {
  if (checksumKind_ == kNoChecksum || o.checksumKind_ == kNoChecksum) return false;
  if (checksumKind_ == kMD5 && o.checksumKind_ == kMD5) return std::memcmp(md5_, o.md5_, sizeof md5_) != 0;
  // At least one side is kept as text here. An MD5 in upper case is such a text, and it has to
  // match the packed form of the same digits.
  return !strings::EqualFoldASCII(Checksum(), o.Checksum());
}

void File::SetChecksum(std::string_view checksum) {
  if (extra_ && extra_->texts) extra_->texts->checksum.clear();
  if (checksum.empty()) {
    checksumKind_ = kNoChecksum;
    return;
  }
  // Only 32 lower-case digits are packed, because Checksum() writes lower case and must give back
  // exactly what was set.
  if (checksum.size() == 32) {
    bool hex = true;
    for (char c : checksum) hex = hex && HexValue(c) >= 0;
    if (hex) {
      for (int i = 0; i < 16; ++i) {
        md5_[i] = static_cast<std::uint8_t>(HexValue(checksum[2 * i]) << 4 | HexValue(checksum[2 * i + 1]));
      }
      checksumKind_ = kMD5;
      return;
    }
  }
  MutableTexts().checksum.assign(checksum);
  checksumKind_ = kOther;
}

const std::string& File::RemoteName() const {
  static const std::string none;
  const Texts* t = texts();
  return t ? t->remoteName : none;
}

void File::SetRemoteName(std::string_view name) {
  // This compares with the current Name, so Name has to be set before the call.
  if (name == Name) name = {};
  if (name.empty() && !texts()) return;
  MutableTexts().remoteName.assign(name);
}

bool File::SameAs(const File& o) const {
  return Name == o.Name && Size == o.Size && Mod.UnixMilli() == o.Mod.UnixMilli() && Cre().UnixMilli() == o.Cre().UnixMilli() && Checksum() == o.Checksum() &&
         RemoteName() == o.RemoteName() && cannotRename_ == o.cannotRename_;
}

FileRef NewFile() { return MakeRef<File>(); }

FileRef NewFile(std::string_view name, Time mod, std::int64_t size) {
  FileRef f = MakeRef<File>();
  f->Name = strings::ToNFC(name);
  f->Mod = mod;
  f->Size = size;
  return f;
}

FileRef Copy(const File& f) { return MakeRef<File>(f); }

bool difffile(const File& a, const File& b) {
  return a.Size == b.Size && diffTime(a.Mod, b.Mod) && !a.ChecksumDiffers(b);
}

std::string String(const File& f) {
  std::string out;
  json::WriteFile(out, f, json::Layout{" ", 0});
  return out;
}

std::string DiffString(const File& f, const File& other) {
  std::string out = fmt::format("file: {}", f.Name);
  // Differences within one second are not reported, though the line prints milliseconds.
  if (f.Mod.Unix() != other.Mod.Unix() || f.Mod.IsZero() != other.Mod.IsZero()) {
    out += fmt::format("  modified: l: {} r: {}\n", f.Mod.UnixMilli(), other.Mod.UnixMilli());
  }
  if (f.Size != other.Size) out += fmt::format("  size: l: {} r: {}\n", f.Size, other.Size);
  return out;
}

}  // namespace qorsa::model
