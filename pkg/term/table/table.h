// Plain text tables: left-aligned columns under an optional header row with a hyphen underline.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::table {

using Row = std::vector<std::string>;

struct Table {
  std::vector<std::string> Headers;

  // Writes the header block (when there are headers) and every row. Widths count characters
  // (code points), and every cell is filled to its column's width plus two blanks. Rows need not
  // have the same number of cells; cells beyond the headers make columns of their own.
  Error Tabulate(std::ostream& w, const std::vector<Row>& rows) const;

 private:
  Error renderHeaders(std::ostream& w, const std::vector<size_t>& widths) const;
};

// The number of code points of UTF-8 text.
size_t CharCount(const std::string& text);

}  // namespace qorsa::table
