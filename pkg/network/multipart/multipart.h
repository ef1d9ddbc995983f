// Multipart form bodies that are read while they are sent: each part's header is made up front,
// each part's content is given as bytes or as a reader of a known length, and nothing but the
// headers is held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/io/io.h"

namespace qorsa::multipart {

struct Part {
  // Header fields in the order they are written.
  std::vector<std::pair<std::string, std::string>> Header;
  // The content: Data, or exactly Length bytes of Reader when Reader is set.
  std::string Data;
  io::Reader* Reader = nullptr;  // not owned
  int64_t Length = 0;
};

// The header of a form field: Content-Disposition form-data with its name and file name, and
// the content type.
std::vector<std::pair<std::string, std::string>> FormFile(std::string_view name, std::string_view filename,
                                                          std::string_view contentType);

// 40 random letters.
std::string RandomBoundary();

// One form body. A reader that ends before its Length fails the read with "unexpected EOF"; one
// that holds more than its Length fails it too, so a wrong length is never sent as if it were right.
class Body final : public io::Reader {
 public:
  Body(std::string boundary, std::vector<Part> parts);
  // Bytes the whole body holds.
  int64_t Length() const { return length_; }
  // "multipart/form-data; boundary=<boundary>"
  std::string ContentType() const;
  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct Segment {
    std::string text;              // written as it stands, unless reader is set
    io::Reader* reader = nullptr;  // then exactly length bytes of it
    int64_t length = 0;
    std::string name;              // for errors
  };
  std::string boundary_;
  std::vector<Segment> segments_;
  int64_t length_ = 0;
  size_t at_ = 0;       // the segment being read
  int64_t offset_ = 0;  // bytes of it already read
};

}  // namespace qorsa::multipart
