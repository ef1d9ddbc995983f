/*
 * Copies text byte by byte, putting one "?" in place of a control character; text not meant for a
 * terminal comes back unchanged.
 */
#include "exe/qorsa-cli/cmd/termtext.h"

namespace qorsa::cmd {

std::string TerminalText(std::string_view text, bool terminal) {
  if (!terminal) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';  // U+0080..U+009F, among them the single-byte CSI
      // Without this step the second byte would be copied alone: C2 9B would give "?" and then a
      // bare 9B.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace qorsa::cmd
