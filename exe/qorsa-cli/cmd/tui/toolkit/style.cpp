/*
 * Turns text and style settings into finished blocks of terminal lines, then joins or positions
 * such blocks by display width. Colours travel as text through ParseColor and on to ColorSGR,
 * which lowers them to what the profile can show. Style::Render reads that profile and the
 * background's darkness from the shared DefaultRenderer on each call, so its output depends on
 * what was stored there beforehand. It builds a block from the inside out: wrap, align, pad, fill
 * the height, frame, add margins, cut. The join functions pad with spaces to a common width, which
 * keeps columns straight when their results are joined again.
 */
#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::toolkit {

// The static is built on the first call, and the language makes that safe across threads; its
// fields are atomics, so one thread may store a profile while another renders.
Renderer& DefaultRenderer() {
  static Renderer r;
  return r;
}

// The order decides: a non-empty noColor beats everything, and an empty one counts as unset. A
// plain "xterm" without a matching colorterm falls through to the 16-colour ANSI profile.
Profile ProfileFromEnvironment(const char* term, const char* colorterm, const char* noColor) {
  if (noColor && *noColor) return Profile::NoColor;
  if (!term || !*term || std::strcmp(term, "dumb") == 0) return Profile::NoColor;
  if (colorterm && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0))
    return Profile::TrueColor;
  if (std::strstr(term, "256color") || std::strstr(term, "tmux") || std::strstr(term, "screen"))
    return Profile::ANSI256;
  return Profile::ANSI;
}

// Channels are made linear before they are weighted, so the limit is not at the middle of the 0 to
// 255 scale: grey 128 comes to about 0.22 and is dark, and greys turn light only from 188.
bool RGB::Dark() const {
  auto lin = [](int c) {
    double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b) < 0.5;
}

std::string RGB::Hex() const {
  // Eight bytes hold '#', six digits and the terminating NUL; the masks below keep each channel to
  // two digits.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r & 0xff, g & 0xff, b & 0xff);
  return buf;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Squared distance is enough because results are only compared with each other.
int Distance(const RGB& a, const RGB& b) {
  return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

// The nearest palette entry at or above from.
int NearestPalette(const RGB& c, int from, int to) {
  int best = from, bestD = Distance(c, PaletteRGB(from));
  for (int i = from + 1; i < to; ++i) {
    int d = Distance(c, PaletteRGB(i));
    // The upper bound is exclusive, and the strict comparison keeps the lowest index on a tie.
    if (d < bestD) best = i, bestD = d;
  }
  return best;
}

}  // namespace

// The kind is set only after the whole text has passed, so a bad character or length anywhere
// returns a colour of kind None, which ColorSGR turns into no codes.
ParsedColor ParseColor(std::string_view text) {
  ParsedColor c;
  if (text.empty()) return c;
  if (text[0] == '#') {
    std::string_view h = text.substr(1);
    int v[6];
    // This length check must come before the loop, since it keeps the writes within the six slots
    // of v.
    if (h.size() != 3 && h.size() != 6) return c;
    for (size_t i = 0; i < h.size(); ++i)
      if ((v[i] = HexDigit(h[i])) < 0) return c;
    c.kind = ParsedColor::True;
    if (h.size() == 6) {
      c.rgb = {v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
    } else {
      // Multiplying by 17 doubles a hex digit, as 0xf * 17 = 0xff; "#f80" becomes 255, 136, 0.
      c.rgb = {v[0] * 17, v[1] * 17, v[2] * 17};
    }
    return c;
  }
  int n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return c;
    n = n * 10 + (ch - '0');
    // Checking after each digit also keeps n from overflowing on a long run of digits.
    if (n > 255) return c;
  }
  c.kind = ParsedColor::Palette;
  c.index = n;
  c.rgb = PaletteRGB(n);
  return c;
}

RGB PaletteRGB(int i) {
  static const RGB base[16] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                               {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                               {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                               {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  if (i < 16) return base[i < 0 ? 0 : i];
  if (i < 232) {
    // Entries 16 to 231 form a 6×6×6 cube with red as the slowest digit. For 208, k is 192, giving
    // steps 5, 2 and 0, so the colour is 255, 135, 0.
    int k = i - 16;
    auto level = [](int x) { return x == 0 ? 0 : 55 + x * 40; };
    return {level(k / 36), level(k / 6 % 6), level(k % 6)};
  }
  // The last 24 entries are a grey ramp, from 8 at index 232 to 238 at index 255.
  int g = 8 + (i - 232) * 10;
  return {g, g, g};
}

std::string ColorSGR(const ParsedColor& c, bool background, Profile profile) {
  if (c.kind == ParsedColor::None || profile == Profile::NoColor) return "";
  const char* lead = background ? "48" : "38";
  if (profile == Profile::TrueColor && c.kind == ParsedColor::True)
    return std::string(lead) + ";2;" + std::to_string(c.rgb.r) + ";" + std::to_string(c.rgb.g) + ";" +
           std::to_string(c.rgb.b);
  // Palette colours keep their index even in the TrueColor profile. The search for an RGB colour
  // starts at 16 because terminals commonly let users redefine the first sixteen entries.
  int index = c.kind == ParsedColor::Palette ? c.index : NearestPalette(c.rgb, 16, 256);
  // In the ANSI profile an RGB colour is reduced twice: "#ff8000" first becomes 208, then 11, the
  // nearest of the base sixteen.
  if (profile == Profile::ANSI && index >= 16) index = NearestPalette(PaletteRGB(index), 0, 16);
  if (index < 16) {
    // Indexes 0 to 7 map to 30-37 and 8 to 15 to 90-97, with 10 more for a background; index 11
    // gives 93, or 103 as background.
    int code = (index < 8 ? 30 + index : 90 + index - 8) + (background ? 10 : 0);
    return std::to_string(code);
  }
  return std::string(lead) + ";5;" + std::to_string(index);
}

// The glyphs in these four functions are matched to Border's fields by position, so reordering the
// fields means reordering every list here.
Border NormalBorder() {
  return {"─", "─", "│", "│", "┌", "┐", "└", "┘", "├", "┤", "┼", "┬", "┴"};
}
Border RoundedBorder() {
  return {"─", "─", "│", "│", "╭", "╮", "╰", "╯", "├", "┤", "┼", "┬", "┴"};
}
Border ThickBorder() {
  return {"━", "━", "┃", "┃", "┏", "┓", "┗", "┛", "┣", "┫", "╋", "┳", "┻"};
}
Border DoubleBorder() {
  return {"═", "═", "║", "║", "╔", "╗", "╚", "╝", "╠", "╣", "╬", "╦", "╩"};
}

// Only text colours and attributes are taken over; padding, margins, border, sizes and alignment
// stay as they are here. An attribute explicitly set to false counts as set and is not replaced.
Style Style::Inherit(const Style& o) const {
  Style s = *this;
  if (!s.fg_) s.fg_ = o.fg_;
  if (!s.bg_) s.bg_ = o.bg_;
  if (!s.bold_) s.bold_ = o.bold_;
  if (!s.italic_) s.italic_ = o.italic_;
  if (!s.faint_) s.faint_ = o.faint_;
  if (!s.underline_) s.underline_ = o.underline_;
  if (!s.reverse_) s.reverse_ = o.reverse_;
  return s;
}

// Needs both glyphs and an enabled side. Sides start disabled, so BorderStyle alone draws nothing.
bool Style::HasBorder() const {
  return !border_.Empty() && (sides_[0] || sides_[1] || sides_[2] || sides_[3]);
}

int Style::HorizontalFrameSize() const {
  int n = padding_[1] + padding_[3] + margin_[1] + margin_[3];
  if (HasBorder()) {
    // An enabled side with an empty glyph still counts one cell, because Render draws a space in
    // its place.
    if (sides_[1]) n += std::max(1, StringWidth(border_.Right));
    if (sides_[3]) n += std::max(1, StringWidth(border_.Left));
  }
  return n;
}

std::string Style::Sgr(bool dark, Profile p) const {
  std::string codes;
  auto add = [&](const std::string& c) {
    if (c.empty()) return;
    if (!codes.empty()) codes += ';';
    codes += c;
  };
  if (bold_.value_or(false)) add("1");
  if (faint_.value_or(false)) add("2");
  if (italic_.value_or(false)) add("3");
  if (underline_.value_or(false)) add("4");
  if (reverse_.value_or(false)) add("7");
  // NoColor drops only the colours; bold, underline and the other attributes are still sent.
  if (p != Profile::NoColor) {
    if (fg_) add(ColorSGR(ParseColor(fg_->Resolve(dark)), false, p));
    if (bg_) add(ColorSGR(ParseColor(bg_->Resolve(dark)), true, p));
  }
  return codes;
}

namespace {

std::string Spaces(int n) { return n > 0 ? std::string(static_cast<size_t>(n), ' ') : ""; }

// Each painted piece ends with a full reset, so pieces can be concatenated without one's style
// running into the next.
std::string Paint(const std::string& codes, const std::string& text) {
  if (codes.empty() || text.empty()) return text;
  return "\x1b[" + codes + "m" + text + "\x1b[0m";
}

// Words of a line broken so that no line is wider than width; a word wider than width is cut.
std::vector<std::string> Wrap(const std::string& line, int width) {
  // A line that fits is returned untouched, with its spacing intact; a width of zero or less means
  // no wrapping.
  if (width <= 0 || StringWidth(line) <= width) return {line};
  std::vector<std::string> out;
  std::string cur;
  int curW = 0;
  size_t i = 0;
  while (i <= line.size()) {
    size_t sp = line.find(' ', i);
    if (sp == std::string::npos) sp = line.size();
    std::string word = line.substr(i, sp - i);
    int ww = StringWidth(word);
    while (ww > width) {  // hard break a long word
      // The pending line goes out first to keep the order: "ab cdefgh" at width 4 gives "ab",
      // "cdef", "gh".
      if (curW > 0) {
        out.push_back(cur);
        cur.clear();
        curW = 0;
      }
      std::string head = Truncate(word, width);
      out.push_back(head);
      word = Strip(word).substr(Strip(head).size());
      ww = StringWidth(word);
    }
    // Zero width means nothing is pending, so leading spaces of a line that has to be wrapped are
    // dropped.
    if (curW == 0) {
      cur = word;
      curW = ww;
    } else if (curW + 1 + ww <= width) {
      cur += " " + word;
      curW += 1 + ww;
    } else {
      out.push_back(cur);
      cur = word;
      curW = ww;
    }
    i = sp + 1;
  }
  out.push_back(cur);
  return out;
}

std::string Repeat(const std::string& s, int cells) {
  std::string out;
  // At least one cell per copy, or a zero-width string would loop forever. Only whole copies are
  // added, so a two-cell glyph fills 4 of 5 cells.
  int w = std::max(1, StringWidth(s));
  for (int i = 0; i + w <= cells; i += w) out += s;
  return out;
}

}  // namespace

std::string Style::Render(std::string_view in) const {
  Renderer& r = DefaultRenderer();
  bool dark = r.darkBackground.load();
  Profile p = r.profile.load();
  std::string text(text_ ? std::string_view(*text_) : in);
  // Tabs and carriage returns move the cursor by amounts the width arithmetic cannot follow, so
  // they are replaced or removed before anything is measured.
  for (size_t pos; (pos = text.find('\t')) != std::string::npos;) text.replace(pos, 1, "    ");
  for (size_t pos; (pos = text.find('\r')) != std::string::npos;) text.erase(pos, 1);
  std::string codes = Sgr(dark, p);
  // Inline output returns here, so width, height and the maximum sizes have no effect on it.
  // Newlines vanish without a space: "a\nb" becomes "ab".
  if (inline_) {
    std::string one;
    for (char c : text)
      if (c != '\n') one += c;
    return Paint(codes, one);
  }
  std::vector<std::string> lines;
  // The set width includes padding, so the text gets the rest: width 20 with 2 on each side wraps
  // at 16.
  int wrapAt = width_ > 0 ? width_ - padding_[1] - padding_[3] : 0;
  for (const auto& l : Lines(text)) {
    for (auto& w : Wrap(l, wrapAt)) lines.push_back(std::move(w));
  }
  // Align lines within the content width.
  int content = 0;
  for (const auto& l : lines) content = std::max(content, StringWidth(l));
  if (width_ > 0) content = std::max(content, wrapAt);
  std::string bgCodes;
  if (bg_ && p != Profile::NoColor) bgCodes = ColorSGR(ParseColor(bg_->Resolve(dark)), true, p);
  for (auto& l : lines) {
    int gap = content - StringWidth(l);
    // The small subtraction makes a half round down, so centring puts the odd cell on the right: a
    // gap of 3 gives 1.49, hence 1 left and 2 right.
    int left = static_cast<int>(std::lround(gap * alignH_ - 0.01));
    if (alignH_ >= 1) left = gap;
    left = std::clamp(left, 0, std::max(gap, 0));
    std::string body = Paint(codes, l);
    // Filling keeps the background colour but not the text attributes.
    l = Paint(bgCodes, Spaces(left)) + body + Paint(bgCodes, Spaces(gap - left));
  }
  // Padding.
  int innerW = content + padding_[1] + padding_[3];
  // Padding comes after alignment, so that text is aligned within the content width only.
  for (auto& l : lines) l = Paint(bgCodes, Spaces(padding_[3])) + l + Paint(bgCodes, Spaces(padding_[1]));
  std::vector<std::string> block;
  for (int i = 0; i < padding_[0]; ++i) block.push_back(Paint(bgCodes, Spaces(innerW)));
  for (auto& l : lines) block.push_back(std::move(l));
  for (int i = 0; i < padding_[2]; ++i) block.push_back(Paint(bgCodes, Spaces(innerW)));
  // Height, filled at the vertical alignment.
  if (height_ > static_cast<int>(block.size())) {
    int gap = height_ - static_cast<int>(block.size());
    // Truncation puts the odd row below: a gap of 3 at the centre gives 1 above and 2 below.
    int top = alignV_ >= 1 ? gap : static_cast<int>(gap * alignV_);
    block.insert(block.begin(), static_cast<size_t>(top), Paint(bgCodes, Spaces(innerW)));
    block.insert(block.end(), static_cast<size_t>(gap - top), Paint(bgCodes, Spaces(innerW)));
  }
  // Border.
  if (HasBorder()) {
    std::string bc;
    if (borderFg_ && p != Profile::NoColor) bc = ColorSGR(ParseColor(borderFg_->Resolve(dark)), false, p);
    auto edge = [&](const std::string& s) { return Paint(bc, s); };
    auto corner = [](const std::string& c, const std::string& fallback) { return c.empty() ? fallback : c; };
    const Border& b = border_;
    std::string leftS = sides_[3] ? corner(b.Left, " ") : "", rightS = sides_[1] ? corner(b.Right, " ") : "";
    std::vector<std::string> framed;
    if (sides_[0]) {
      std::string top = (sides_[3] ? corner(b.TopLeft, " ") : "") + Repeat(corner(b.Top, " "), innerW) +
                        (sides_[1] ? corner(b.TopRight, " ") : "");
      framed.push_back(edge(top));
    }
    // Edges are painted apart from the row, so the border takes its own foreground and not the
    // style's background.
    for (auto& l : block) framed.push_back(edge(leftS) + l + edge(rightS));
    if (sides_[2]) {
      std::string bottom = (sides_[3] ? corner(b.BottomLeft, " ") : "") + Repeat(corner(b.Bottom, " "), innerW) +
                           (sides_[1] ? corner(b.BottomRight, " ") : "");
      framed.push_back(edge(bottom));
    }
    block = std::move(framed);
  }
  // Margins, never coloured.
  if (margin_[1] || margin_[3]) {
    for (auto& l : block) l = Spaces(margin_[3]) + l + Spaces(margin_[1]);
  }
  // Measured after the side margins are added, so that blank margin rows span the full width.
  int fullW = 0;
  for (const auto& l : block) fullW = std::max(fullW, StringWidth(l));
  for (int i = 0; i < margin_[0]; ++i) block.insert(block.begin(), Spaces(fullW));
  for (int i = 0; i < margin_[2]; ++i) block.push_back(Spaces(fullW));
  if (maxWidth_ > 0)
    for (auto& l : block) l = Truncate(l, maxWidth_);
  // Rows are cut from the bottom, so a bottom border or margin is the first to go.
  if (maxHeight_ > 0 && static_cast<int>(block.size()) > maxHeight_) block.resize(static_cast<size_t>(maxHeight_));
  return JoinLines(block);
}

std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  std::vector<std::vector<std::string>> all;
  std::vector<int> widths;
  size_t height = 0;
  for (const auto& b : blocks) {
    all.push_back(Lines(b));
    widths.push_back(Width(b));
    height = std::max(height, all.back().size());
  }
  std::vector<std::string> out(height);
  for (size_t k = 0; k < all.size(); ++k) {
    auto& lines = all[k];
    size_t gap = height - lines.size();
    // Heights 5 and 2 at the centre leave a gap of 3, so the shorter block starts at row 1.
    size_t top = pos >= 1 ? gap : static_cast<size_t>(static_cast<double>(gap) * pos);
    std::vector<std::string> filled(top, "");
    filled.insert(filled.end(), lines.begin(), lines.end());
    filled.resize(height, "");
    // Filling each row to its block's width makes the next block start in the same column on every
    // row.
    for (size_t i = 0; i < height; ++i)
      out[i] += filled[i] + Spaces(widths[k] - StringWidth(filled[i]));
  }
  return JoinLines(out);
}

std::string JoinVertical(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  int width = 0;
  for (const auto& b : blocks) width = std::max(width, Width(b));
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    for (auto& l : Lines(b)) {
      // The gap is taken per line, so lines of one block are aligned individually and not moved as
      // a unit.
      int gap = width - StringWidth(l);
      int left = pos >= 1 ? gap : static_cast<int>(gap * pos);
      out.push_back(Spaces(left) + l + Spaces(gap - left));
    }
  }
  return JoinLines(out);
}

std::string PlaceHorizontal(int width, Position h, std::string_view block) {
  int w = Width(block);
  if (w >= width) return std::string(block);
  std::vector<std::string> out;
  for (auto& l : Lines(block)) {
    int gap = width - StringWidth(l);
    // Short of the end position, the offset comes from the block's width, so all lines shift
    // equally: widths 4 and 2 centred in 10 both start at 3. At the end, each line goes flush
    // right by its own gap.
    int left = h >= 1 ? gap : static_cast<int>((width - w) * h);
    out.push_back(Spaces(left) + l + Spaces(gap - left));
  }
  return JoinLines(out);
}

std::string PlaceVertical(int height, Position v, std::string_view block) {
  int hgt = Height(block);
  if (hgt >= height) return std::string(block);
  int w = Width(block);
  int gap = height - hgt;
  int top = v >= 1 ? gap : static_cast<int>(gap * v);
  std::vector<std::string> out(static_cast<size_t>(top), Spaces(w));
  for (auto& l : Lines(block)) out.push_back(l + Spaces(w - StringWidth(l)));
  // The resize adds the rows below: a block of 3 centred in 10 gets 3 above and 4 here.
  out.resize(static_cast<size_t>(height), Spaces(w));
  return JoinLines(out);
}

// The axes are independent: a block too wide for the area is still placed vertically, and one too
// tall is still placed horizontally.
std::string Place(int width, int height, Position h, Position v, std::string_view block) {
  return PlaceVertical(height, v, PlaceHorizontal(width, h, block));
}

}  // namespace qorsa::toolkit
