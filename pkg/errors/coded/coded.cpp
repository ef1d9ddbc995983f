/*
 * Builds the records behind coded errors and converts them to and from Base64 text. MakeRecord
 * repairs the message and info texts, and both Encode and the CodedError constructor pass their
 * record through it again by way of Clean, so what gets serialized is valid UTF-8. Decode returns
 * what it parsed without that step. ToQerror recognises a coded error by its node's dynamic type,
 * and MessageOf builds on that.
 */
#include "pkg/errors/coded/coded.h"

#include <memory>

#include "pkg/encode/base64/base64.h"

namespace qorsa::coded {

namespace {

// Replaces every byte that is not part of a well-formed UTF-8 sequence with U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    size_t len = 0;
    // These bounds apply to the second byte alone; E0, ED, F0 and F4 narrow them, while later
    // bytes may use the full 80 to BF.
    uint8_t lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t j = 1; ok && j < len; ++j) {
      const uint8_t b = static_cast<uint8_t>(s[i + j]);
      ok = j == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Skipping just one byte lets the next be judged afresh: in C3 followed by x, the C3 is
      // replaced and the x survives.
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

qerror::Error Clean(const qerror::Error& record) {
  return MakeRecord(record.code(), record.message(), {record.info().begin(), record.info().end()});
}

}  // namespace

// packed_ is computed from record_, so record_ must stay declared first in the class: members are
// initialised in declaration order.
CodedError::CodedError(qerror::Error record)
    : record_(Clean(record)), packed_(base64::Encode(record_.SerializeAsString())) {}

std::string CodedError::Message() const { return "rpc error: code = Unknown desc = " + packed_; }

qerror::Error MakeRecord(int32_t code, std::string message, std::vector<std::string> info) {
  qerror::Error record;
  // Open enum: a number without a name is kept as it is.
  record.set_code(static_cast<qerror::Error_Code>(code));
  record.set_message(ValidUTF8(message));
  for (const std::string& s : info) record.add_info(ValidUTF8(s));
  return record;
}

std::string Encode(const qerror::Error& record) { return base64::Encode(Clean(record).SerializeAsString()); }

std::optional<qerror::Error> Decode(std::string_view packed) {
  auto bytes = base64::Decode(packed);
  if (!bytes) return std::nullopt;
  qerror::Error record;
  if (!record.ParseFromString(*bytes)) return std::nullopt;
  return record;
}

errors::Error MakeError(qerror::Error record) {
  return errors::Error(std::make_shared<CodedError>(std::move(record)));
}

std::optional<qerror::Error> ToQerror(const errors::Error& err) {
  if (auto* c = dynamic_cast<const CodedError*>(err.node())) return c->record();
  if (auto* q = dynamic_cast<const QerrWrapper*>(err.node())) return q->record();
  return std::nullopt;
}

std::string MessageOf(const errors::Error& err) {
  if (!err) return {};
  auto rec = ToQerror(err);
  // A record with an empty message yields "" here, not the packed status text that Message() would
  // give.
  return rec ? rec->message() : err.Message();
}

}  // namespace qorsa::coded
