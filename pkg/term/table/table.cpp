/*
 * Lays out a text table in two passes: Tabulate measures the widest cell of each column over
 * headers and rows, then writes the header block and the rows with those widths. Writing stops at
 * the first stream failure found, so part of a table may already be out when an Error comes back.
 */
#include "pkg/term/table/table.h"

namespace qorsa::table {
namespace {

Error WriteFailed() { return errors::New("write failed"); }

Error writeRow(std::ostream& w, const std::vector<size_t>& widths, const Row& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    w << row[i];
    size_t n = CharCount(row[i]);
    size_t width = (i < widths.size() ? widths[i] : n) + 2;
    if (n < width) w << std::string(width - n, ' ');
    if (!w) return WriteFailed();
  }
  w << '\n';
  return w ? Error() : WriteFailed();
}

}  // namespace

size_t CharCount(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9 and counts
    // once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

Error Table::renderHeaders(std::ostream& w, const std::vector<size_t>& widths) const {
  if (Headers.empty()) return Error();
  if (Error err = writeRow(w, widths, Headers)) return err;
  // Runs over widths, not Headers, so columns that appear just in the rows are underlined too.
  for (size_t width : widths) w << std::string(width, '-') << "  ";
  w << '\n';
  return w ? Error() : WriteFailed();
}

Error Table::Tabulate(std::ostream& w, const std::vector<Row>& rows) const {
  std::vector<size_t> widths;
  for (const std::string& h : Headers) widths.push_back(CharCount(h));
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      size_t n = CharCount(row[i]);
      if (i >= widths.size()) {
        // Cells are visited left to right, so i equals widths.size() here and the new entry is
        // column i.
        widths.push_back(n);
      } else if (n > widths[i]) {
        widths[i] = n;
      }
    }
  }
  if (Error err = renderHeaders(w, widths)) return err;
  for (const Row& row : rows) {
    if (Error err = writeRow(w, widths, row)) return err;
  }
  return Error();
}

}  // namespace qorsa::table
