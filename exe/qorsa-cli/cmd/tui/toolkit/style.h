// Styled blocks of terminal text: colours, borders, padding, margins, widths, alignment, joins
// and placement. A style renders a text into a block of lines; blocks are joined and placed by
// their display widths.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorsa::toolkit {

// What the terminal can show.
enum class Profile { NoColor, ANSI, ANSI256, TrueColor };

// The renderer's view of the terminal; process-wide, set once the terminal has been asked.
struct Renderer {
  std::atomic<Profile> profile{Profile::TrueColor};
  std::atomic<bool> darkBackground{true};
};
Renderer& DefaultRenderer();
// NoColor for TERM=dumb (or unset) and when NO_COLOR is set; TrueColor when COLORTERM says so;
// else 256 colours.
Profile ProfileFromEnvironment(const char* term, const char* colorterm, const char* noColor);

struct RGB {
  int r = 0, g = 0, b = 0;
  bool operator==(const RGB&) const = default;
  // Relative luminance below one half.
  bool Dark() const;
  std::string Hex() const;  // "#rrggbb"
};

// A colour text as the styles take it: a palette number ("13", "240") or "#rgb"/"#rrggbb".
// Anything else is no colour (the terminal's default).
struct ParsedColor {
  enum Kind { None, Palette, True } kind = None;
  int index = 0;
  RGB rgb;
};
ParsedColor ParseColor(std::string_view text);
// The palette entry's RGB value (xterm's table).
RGB PaletteRGB(int index);
// The SGR parameters ("38;5;13", "48;2;1;2;3", "31") for the colour in the profile; "" for none.
std::string ColorSGR(const ParsedColor& c, bool background, Profile profile);

// A colour that may depend on the background's darkness: light on a light background, dark on a
// dark one. A plain colour has both the same.
struct Color {
  std::string light, dark;
  Color() = default;
  Color(const char* c) : light(c), dark(c) {}
  Color(std::string c) : light(c), dark(std::move(c)) {}
  static Color Adaptive(std::string light, std::string dark) {
    Color c;
    c.light = std::move(light);
    c.dark = std::move(dark);
    return c;
  }
  bool Empty() const { return light.empty() && dark.empty(); }
  const std::string& Resolve(bool darkBackground) const { return darkBackground ? dark : light; }
};

struct Border {
  std::string Top, Bottom, Left, Right, TopLeft, TopRight, BottomLeft, BottomRight;
  std::string MiddleLeft, MiddleRight, Middle, MiddleTop, MiddleBottom;
  bool Empty() const { return Top.empty() && Bottom.empty() && Left.empty() && Right.empty(); }
};
Border NormalBorder();   // ─ │ ┌ ┐ └ ┘ ├ ┤ ┼ ┬ ┴
Border RoundedBorder();  // the same with ╭ ╮ ╰ ╯
Border ThickBorder();
Border DoubleBorder();

// Positions along an axis: 0 is the start (left, top), 1 the end, 0.5 the centre.
using Position = double;
inline constexpr Position Left = 0, Top = 0, Center = 0.5, Right = 1, Bottom = 1;

class Style {
 public:
  Style& Foreground(Color c) { fg_ = std::move(c); return *this; }
  Style& Background(Color c) { bg_ = std::move(c); return *this; }
  Style& Bold(bool on = true) { bold_ = on; return *this; }
  Style& Italic(bool on = true) { italic_ = on; return *this; }
  Style& Faint(bool on = true) { faint_ = on; return *this; }
  Style& Underline(bool on = true) { underline_ = on; return *this; }
  Style& Reverse(bool on = true) { reverse_ = on; return *this; }
  // Top, right, bottom, left, CSS-like with one, two or four values.
  Style& Padding(int all) { return Padding(all, all, all, all); }
  Style& Padding(int v, int h) { return Padding(v, h, v, h); }
  Style& Padding(int t, int r, int b, int l) { padding_ = {t, r, b, l}; return *this; }
  Style& PaddingTop(int n) { padding_[0] = n; return *this; }
  Style& PaddingRight(int n) { padding_[1] = n; return *this; }
  Style& PaddingBottom(int n) { padding_[2] = n; return *this; }
  Style& PaddingLeft(int n) { padding_[3] = n; return *this; }
  Style& Margin(int all) { return Margin(all, all, all, all); }
  Style& Margin(int v, int h) { return Margin(v, h, v, h); }
  Style& Margin(int t, int r, int b, int l) { margin_ = {t, r, b, l}; return *this; }
  Style& MarginTop(int n) { margin_[0] = n; return *this; }
  Style& MarginLeft(int n) { margin_[3] = n; return *this; }
  // The border on the given sides (all four when none are named).
  Style& SetBorder(Border b, bool top = true, bool right = true, bool bottom = true, bool left = true) {
    border_ = std::move(b);
    sides_ = {top, right, bottom, left};
    return *this;
  }
  Style& BorderStyle(Border b) { border_ = std::move(b); return *this; }
  Style& BorderTop(bool on) { sides_[0] = on; return *this; }
  Style& BorderRight(bool on) { sides_[1] = on; return *this; }
  Style& BorderBottom(bool on) { sides_[2] = on; return *this; }
  Style& BorderLeft(bool on) { sides_[3] = on; return *this; }
  Style& BorderForeground(Color c) { borderFg_ = std::move(c); return *this; }
  // The block's width and least height, padding included and border and margins not.
  Style& Width(int w) { width_ = w; return *this; }
  Style& Height(int h) { height_ = h; return *this; }
  // Cuts the rendered block (borders and margins included).
  Style& MaxWidth(int w) { maxWidth_ = w; return *this; }
  Style& MaxHeight(int h) { maxHeight_ = h; return *this; }
  Style& Align(Position h) { alignH_ = h; return *this; }
  Style& AlignVertical(Position v) { alignV_ = v; return *this; }
  // One line, no padding, margins or borders.
  Style& Inline(bool on = true) { inline_ = on; return *this; }
  // A fixed text rendered instead of the argument, when set.
  Style& SetString(std::string s) { text_ = std::move(s); return *this; }

  // This style with the properties of other that this one leaves unset.
  Style Inherit(const Style& other) const;

  const Border& GetBorder() const { return border_; }
  int GetPaddingLeft() const { return padding_[3]; }
  int GetPaddingRight() const { return padding_[1]; }
  int GetMarginTop() const { return margin_[0]; }
  bool HasBorder() const;
  // Horizontal room the frame takes: padding, border and margins on both sides.
  int HorizontalFrameSize() const;

  std::string Render(std::string_view text) const;
  std::string Render() const { return Render(""); }
  // Rendered as one line, without padding, margins or borders.
  std::string RenderInline(std::string_view text) const {
    Style s = *this;
    return s.Inline().Render(text);
  }
  std::string String() const { return Render(text_.value_or("")); }

 private:
  std::string Sgr(bool dark, Profile p) const;
  std::optional<Color> fg_, bg_, borderFg_;
  std::optional<bool> bold_, italic_, faint_, underline_, reverse_;
  std::array<int, 4> padding_{0, 0, 0, 0}, margin_{0, 0, 0, 0};
  Border border_;
  std::array<bool, 4> sides_{false, false, false, false};
  int width_ = 0, height_ = 0, maxWidth_ = 0, maxHeight_ = 0;
  Position alignH_ = Left, alignV_ = Top;
  bool inline_ = false;
  std::optional<std::string> text_;
};

// Blocks side by side, lined up at pos (Top, Center, Bottom) and filled to equal height.
std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks);
// Blocks stacked, each line lined up at pos (Left, Center, Right) within the widest.
std::string JoinVertical(Position pos, const std::vector<std::string>& blocks);
// The block in an area of width × height at the positions; a larger block is not cut.
std::string Place(int width, int height, Position h, Position v, std::string_view block);
std::string PlaceHorizontal(int width, Position h, std::string_view block);
std::string PlaceVertical(int height, Position v, std::string_view block);

}  // namespace qorsa::toolkit
