// The progress drawers of a single-file upload: a gauge that takes over the terminal and lets
// the user ask to abort with Ctrl-C, and a silent one.
//
// Two flows share a drawer: one runs Loop, the other calls Update, Render and finally Stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"

namespace qorsa::ui {

class Drawer {
 public:
  virtual ~Drawer() = default;
  // Whether the user asked to abort.
  virtual bool Abort() = 0;
  // Runs until Stop.
  virtual void Loop() = 0;
  virtual void Render() = 0;
  // Ends the loop and gives the screen back; later calls do nothing.
  virtual void Stop() = 0;
  virtual void Update(const std::string& action, const std::string& path, int64_t completed, int64_t total,
                      int64_t speed) = 0;
};

// The terminal as the gauge uses it.
class Screen {
 public:
  virtual ~Screen() = default;
  // Takes the terminal over (raw keys, the alternate screen).
  virtual Error Init() = 0;
  virtual int Width() = 0;
  // Replaces what is shown with frame (escape sequences included).
  virtual void Draw(const std::string& frame) = 0;
  // Waits for one key, or kResize after the terminal changed its size; false once Interrupt was
  // called.
  virtual bool ReadKey(char* key) = 0;
  virtual void Interrupt() = 0;
  // Gives the terminal back as it was; once.
  virtual void Close() = 0;
};

// The process's terminal: keys from standard input, frames to standard output.
std::unique_ptr<Screen> NewTerminalScreen();

inline constexpr char kCtrlC = 0x03;
// Not a key: the terminal's size changed.
inline constexpr char kResize = 0x00;

// A byte count as the user's unit system writes it.
using SizeText = std::function<std::string(int64_t bytes, bool si)>;

// Sets the screen up (its failure is returned) and shows an empty gauge labelled with path.
Result<std::unique_ptr<Drawer>> NewGaugeDrawer(const std::string& path, bool useSiUnits,
                                               std::unique_ptr<Screen> screen, SizeText sizeText);
std::unique_ptr<Drawer> NewNilDrawer();

// The gauge's inner text: "50% [512bytes/1.00KiB] (100bytes/s)", at least 30 characters. A
// total of 0 shows 0%.
std::string GaugeLabel(int64_t completed, int64_t total, int64_t speed, bool si, const SizeText& sizeText);
// A bordered gauge of three rows (no line end after the last): title in the top border, a
// green bar filled to percent with text in its middle.
std::string GaugeBox(int width, const std::string& title, int64_t percent, const std::string& text);
// The percentage, fraction dropped, 0 for a total of 0.
int64_t Percent(int64_t completed, int64_t total);

}  // namespace qorsa::ui
