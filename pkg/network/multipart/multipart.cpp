#include "pkg/network/multipart/multipart.h"

#include <algorithm>
#include <cstring>

#include "pkg/strings/randomstring/randomstring.h"

namespace qorsa::multipart {
namespace {

// Quotes a parameter value the way form parsers read it back.
std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\r' || c == '\n') continue;  // a line end would start a header of its own
    out += c;
  }
  return out + "\"";
}

std::string HeaderText(const std::vector<std::pair<std::string, std::string>>& header) {
  std::string out;
  for (const auto& [name, value] : header) {
    out += name;
    out += ": ";
    for (char c : value) {
      if (c != '\r' && c != '\n') out += c;
    }
    out += "\r\n";
  }
  return out + "\r\n";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> FormFile(std::string_view name, std::string_view filename,
                                                          std::string_view contentType) {
  return {{"Content-Disposition", "form-data; name=" + Quoted(name) + "; filename=" + Quoted(filename)},
          {"Content-Type", std::string(contentType)}};
}

std::string RandomBoundary() { return randomstring::OfLength(40); }

Body::Body(std::string boundary, std::vector<Part> parts) : boundary_(std::move(boundary)) {
  std::string pending;
  for (size_t i = 0; i < parts.size(); ++i) {
    Part& p = parts[i];
    pending += (i == 0 ? "--" : "\r\n--") + boundary_ + "\r\n" + HeaderText(p.Header);
    if (p.Reader == nullptr) {
      pending += p.Data;
      continue;
    }
    segments_.push_back({.text = std::move(pending)});
    pending.clear();
    std::string name = "part " + std::to_string(i + 1);
    segments_.push_back({.reader = p.Reader, .length = p.Length, .name = std::move(name)});
  }
  pending += (parts.empty() ? "--" : "\r\n--") + boundary_ + "--\r\n";
  segments_.push_back({.text = std::move(pending)});
  for (const Segment& s : segments_) length_ += s.reader ? s.length : int64_t(s.text.size());
}

std::string Body::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

Result<size_t> Body::Read(std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size() && at_ < segments_.size()) {
    Segment& s = segments_[at_];
    if (s.reader == nullptr) {
      size_t n = std::min(buf.size() - filled, s.text.size() - size_t(offset_));
      std::memcpy(buf.data() + filled, s.text.data() + offset_, n);
      filled += n;
      offset_ += int64_t(n);
      if (size_t(offset_) == s.text.size()) ++at_, offset_ = 0;
      continue;
    }
    if (offset_ == s.length) {
      // The reader must end exactly here.
      char probe;
      auto extra = s.reader->Read(std::span<char>(&probe, 1));
      if (!extra) return errors::Fail(extra.error());
      if (*extra != 0) return errors::Fail(errors::Errorf("{} holds more than its {} bytes", s.name, s.length));
      ++at_, offset_ = 0;
      continue;
    }
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size() - filled), s.length - offset_));
    auto got = s.reader->Read(buf.subspan(filled, want));
    if (!got) return errors::Fail(got.error());
    if (*got == 0) return errors::Fail(errors::Wrapf(io::ErrUnexpectedEOF(), "{} ended after {} of {} bytes", s.name, offset_, s.length));
    filled += *got;
    offset_ += int64_t(*got);
    // Hand back what there is rather than block for more.
    if (filled > 0) break;
  }
  return filled;
}

}  // namespace qorsa::multipart
