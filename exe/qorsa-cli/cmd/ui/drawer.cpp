/*
 * Shows the progress of an upload as a text gauge, or shows nothing. Update turns byte counts into
 * a title, a percentage and a label, and Render paints them through GaugeBox. Loop reads keys in a
 * second flow, so the state both flows touch sits behind one mutex, and Stop ends the loop by
 * interrupting its read. The silent drawer needs only that stop signal, which it passes through a
 * channel.
 */
#include "exe/qorsa-cli/cmd/ui/drawer.h"

#include <algorithm>
#include <mutex>

#include <fmt/core.h>

#include "pkg/concurrent/chan.h"

namespace qorsa::ui {

namespace {

// Colours of the 256-colour palette.
constexpr int kGreen = 2, kWhite = 7, kCyan = 6, kRed = 1;

std::string Fg(int c) { return fmt::format("\x1b[38;5;{}m", c); }
std::string Bg(int c) { return fmt::format("\x1b[48;5;{}m", c); }
const char* const kReset = "\x1b[0m";

// The first n code points of UTF-8 text, and how many it had.
std::string Cut(const std::string& s, size_t n, size_t* count) {
  // points counts characters and i counts bytes. i moves past a lead byte and its continuation
  // bytes together, so the cut never splits a character: "é1x" with n = 2 gives 3 bytes and a
  // count of 2.
  size_t points = 0, i = 0;
  while (i < s.size() && points < n) {
    ++points;
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  *count = points;
  return s.substr(0, i);
}

std::string Repeat(const char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string GaugeBox(int width, const std::string& title, int64_t percent, const std::string& text) {
  // A width below 2 counts as 2, the two borders with nothing between; a negative value would turn
  // into a huge size_t.
  const size_t inner = static_cast<size_t>(std::max(width, 2) - 2);
  size_t titleLen = 0;
  std::string cutTitle = Cut(title, inner, &titleLen);
  std::string out = Fg(kWhite) + "┌" + Fg(kCyan) + cutTitle + Fg(kWhite) + Repeat("─", inner - titleLen) + "┐" +
                    kReset + "\r\n";
  size_t labelLen = 0;
  std::string label = Cut(text, inner, &labelLen);
  // Multiplying before dividing keeps the precision: width 50 leaves 48 inner cells, and 50% fills
  // 48 * 50 / 100 = 24 of them. The clamp keeps the bar inside the box.
  const size_t filled = inner * static_cast<size_t>(std::clamp<int64_t>(percent, 0, 100)) / 100;
  const size_t labelStart = (inner - labelLen) / 2;
  std::string bar;
  // The step is in the body because the label takes several cells at once.
  for (size_t cell = 0; cell < inner;) {
    const bool inFill = cell < filled;
    std::string style = (inFill ? Bg(kGreen) : std::string(kReset)) + Fg(kRed);
    // Without the length check an empty label would add nothing and leave cell where it is, and
    // the loop would not end.
    if (cell == labelStart && labelLen > 0) {
      // The label keeps the background of the cell it starts on.
      bar += style + label;
      cell += labelLen;
      continue;
    }
    bar += style + " ";
    ++cell;
  }
  out += Fg(kWhite) + "│" + bar + kReset + Fg(kWhite) + "│" + kReset + "\r\n";
  out += Fg(kWhite) + "└" + Repeat("─", inner) + "┘" + kReset;
  return out;
}

namespace {

class GaugeDrawer final : public Drawer {
 public:
  GaugeDrawer(std::unique_ptr<Screen> screen, bool si, SizeText sizeText, const std::string& path)
      : screen_(std::move(screen)), si_(si), sizeText_(std::move(sizeText)) {
    width_ = std::max(screen_->Width(), 2);
    title_ = "  Preparing " + path;
  }
  // Gives the terminal back even when the owner drops the drawer without stopping it.
  ~GaugeDrawer() override { Stop(); }

  bool Abort() override {
    std::lock_guard lock(mu_);
    return abort_;
  }

  void Loop() override {
    char key = 0;
    // The wait for a key happens outside the lock; holding it here would block Update, Render and
    // Stop.
    while (screen_->ReadKey(&key)) {
      // Only a request: the owner of the upload decides when the drawer stops.
      if (key == kCtrlC) {
        std::lock_guard lock(mu_);
        abort_ = true;
      }
    }
  }

  void Render() override {
    std::lock_guard lock(mu_);
    // Checked under the lock that Stop holds while closing, so no frame reaches a screen already
    // given back.
    if (!stopped_) screen_->Draw(Frame());
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    screen_->Interrupt();
    screen_->Close();
  }

  void Update(const std::string& action, const std::string& path, int64_t completed, int64_t total,
              int64_t speed) override {
    std::lock_guard lock(mu_);
    title_ = "  " + action + "ing " + path;
    percent_ = Percent(completed, total);
    label_ = GaugeLabel(completed, total, speed, si_, sizeText_);
  }

 private:
  // Moves the cursor to the top left first, so each frame overwrites the last one in place. The
  // caller holds mu_.
  std::string Frame() const { return "\x1b[H" + GaugeBox(width_, title_, percent_, label_); }

  std::unique_ptr<Screen> screen_;
  const bool si_;
  const SizeText sizeText_;
  int width_ = 2;
  std::mutex mu_;
  bool abort_ = false;
  bool stopped_ = false;
  std::string title_;
  std::string label_;
  int64_t percent_ = 0;
};

class NilDrawer final : public Drawer {
 public:
  bool Abort() override { return false; }
  void Loop() override { done_.Recv(); }
  void Render() override {}
  void Stop() override {
    {
      // The flag lets a single Send through: a second one could find the slot full and wait for a
      // receiver that never comes.
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    // One slot: a Stop before the loop runs (a failure ahead of the upload) must not wait for a
    // loop that never comes; a Loop after it returns at once.
    done_.Send(true);
  }
  void Update(const std::string&, const std::string&, int64_t, int64_t, int64_t) override {}

 private:
  concurrent::Chan<bool> done_ = concurrent::Chan<bool>::Make(1);
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace

int64_t Percent(int64_t completed, int64_t total) {
  if (total <= 0) return 0;
  // The product can exceed 64 bits: 2^61 * 100 is about 2.3e20, while int64_t ends near 9.2e18.
  return static_cast<int64_t>(static_cast<__int128>(completed) * 100 / total);
}

std::string GaugeLabel(int64_t completed, int64_t total, int64_t speed, bool si, const SizeText& sizeText) {
  // Short values are padded so that the label's length changes less between updates: 5 gives "5
  // %", and a speed of "100" gives "100  /s".
  std::string label = fmt::format("{:<2}% [{}/{}] ({:<5}/s)", Percent(completed, total), sizeText(completed, si),
                                  sizeText(total, si), sizeText(speed, si));
  return fmt::format("{:<30}", label);
}

Result<std::unique_ptr<Drawer>> NewGaugeDrawer(const std::string& path, bool useSiUnits,
                                               std::unique_ptr<Screen> screen, SizeText sizeText) {
  // Runs before the drawer exists, so a failed Init does not lead to a Close through the drawer's
  // destructor.
  if (Error err = screen->Init()) return errors::Fail(err);
  auto d = std::make_unique<GaugeDrawer>(std::move(screen), useSiUnits, std::move(sizeText), path);
  return std::unique_ptr<Drawer>(std::move(d));
}

std::unique_ptr<Drawer> NewNilDrawer() { return std::make_unique<NilDrawer>(); }

}  // namespace qorsa::ui
