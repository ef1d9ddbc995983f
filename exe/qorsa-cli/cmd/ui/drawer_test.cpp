/*
 * Runs both drawers without a terminal. The drawer owns its FakeScreen, so the test keeps hold of
 * the shared State behind it, puts keys in and reads frames and the close count out. Type returns
 * once the loop has come back for another key, which makes a check right after it reliable without
 * sleeping. Plain strips the escape sequences so that frames compare as text.
 */
#include "exe/qorsa-cli/cmd/ui/drawer.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace qorsa::ui {
namespace {
namespace drawer_test {

// The suffix shows which unit flag arrived: "B" for true, "b" for false.
std::string Size(int64_t n, bool si) { return fmt::format("{}{}", n, si ? "B" : "b"); }

// A terminal the test types into and reads frames from.
class FakeScreen final : public Screen {
 public:
  // Held through a shared pointer apart from the screen, so it can be read whatever becomes of the
  // drawer that owns the screen.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<char> keys;
    std::vector<std::string> frames;
    bool interrupted = false;
    int closed = 0;
    bool initFails = false;
    int width = 60;
    // Keys the loop has dealt with: it came back for the next one.
    int handled = 0, typed = 0;
    // True from handing out a key until the next ReadKey call.
    bool holding = false;
  };
  explicit FakeScreen(std::shared_ptr<State> s) : s_(std::move(s)) {}

  Error Init() override { return s_->initFails ? errors::New("no terminal") : Error(); }
  int Width() override { return s_->width; }
  void Draw(const std::string& frame) override {
    std::lock_guard lock(s_->mu);
    s_->frames.push_back(frame);
  }
  bool ReadKey(char* key) override {
    std::unique_lock lock(s_->mu);
    // A key counts as handled when the loop asks for another, not when it is handed out. Only then
    // has the loop finished with it, for instance stored the abort request.
    if (s_->holding) {
      s_->holding = false;
      ++s_->handled;
      s_->cv.notify_all();
    }
    s_->cv.wait(lock, [&] { return s_->interrupted || !s_->keys.empty(); });
    // An interrupt wins over keys still in the queue.
    if (s_->interrupted) return false;
    *key = s_->keys.front();
    s_->keys.pop_front();
    s_->holding = true;
    return true;
  }
  void Interrupt() override {
    std::lock_guard lock(s_->mu);
    s_->interrupted = true;
    s_->cv.notify_all();
  }
  void Close() override {
    std::lock_guard lock(s_->mu);
    ++s_->closed;
  }

 private:
  std::shared_ptr<State> s_;
};

// Needs a loop running on another thread; without one the wait below does not end.
void Type(FakeScreen::State& s, char key) {
  std::unique_lock lock(s.mu);
  s.keys.push_back(key);
  // The number of keys typed so far, this one included: the second key waits for handled to reach
  // 2.
  const int want = ++s.typed;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.handled == want; });
}

std::string Plain(const std::string& frame) {
  std::string out;
  for (size_t i = 0; i < frame.size(); ++i) {
    // Skips to the letter that ends the sequence, and the for loop's own step then passes that
    // letter. "\x1b[38;5;7m" vanishes whole.
    if (frame[i] == '\x1b') {
      while (i < frame.size() && !std::isalpha(static_cast<unsigned char>(frame[i]))) ++i;
      continue;
    }
    out += frame[i];
  }
  return out;
}

TEST(GaugeLabelTest, PercentAndWidth) {
  auto sizeText = [](int64_t n, bool) { return std::to_string(n); };
  std::string label = GaugeLabel(512, 1024, 100, false, sizeText);
  EXPECT_TRUE(label.starts_with("50%")) << label;
  EXPECT_GE(label.size(), 30u);
  // The text itself is 24 characters long, so six spaces bring it to 30.
  EXPECT_EQ(label, fmt::format("{:<30}", "50% [512/1024] (100  /s)"));
  struct {
    int64_t completed, total, percent;
  } cases[] = {{0, 0, 0}, {5, 0, 0}, {0, 10, 0}, {1, 3, 33}, {2, 3, 66}, {10, 10, 100},
               // no overflow on the multiplication
               {int64_t{1} << 61, int64_t{1} << 62, 50}};
  for (const auto& c : cases) EXPECT_EQ(Percent(c.completed, c.total), c.percent) << c.completed << "/" << c.total;
  EXPECT_TRUE(GaugeLabel(5, 10, 0, false, sizeText).starts_with("50% [5/10] (0    /s)"));
  // The unit system goes to every size.
  EXPECT_TRUE(GaugeLabel(1, 2, 3, true, Size).starts_with("50% [1B/2B] (3B   /s)"));
}

TEST(GaugeDrawerTest, ShowsPreparingThenTheActionAndTheBar) {
  auto state = std::make_shared<FakeScreen::State>();
  state->width = 50;
  auto d = NewGaugeDrawer("/home/u/f.txt", false, std::make_unique<FakeScreen>(state), Size);
  ASSERT_TRUE(d.has_value());
  (*d)->Render();
  (*d)->Update("Upload", "/home/u/f.txt", 512, 1024, 100);
  (*d)->Render();
  (*d)->Stop();
  (*d)->Render();  // after Stop nothing more is drawn
  // Render ran three times, but the call after Stop left no frame.
  ASSERT_EQ(state->frames.size(), 2u);
  std::string first = Plain(state->frames[0]);
  EXPECT_NE(first.find("┌  Preparing /home/u/f.txt─"), std::string::npos) << first;
  std::string second = Plain(state->frames[1]);
  EXPECT_NE(second.find("┌  Uploading /home/u/f.txt─"), std::string::npos) << second;
  EXPECT_NE(second.find("50% [512b/1024b] (100b /s)"), std::string::npos) << second;
  // Half of the 48 inner cells are green.
  const std::string green = "\x1b[48;5;2m";
  size_t greenCells = 0;
  for (size_t at = state->frames[1].find(green); at != std::string::npos; at = state->frames[1].find(green, at + 1)) {
    ++greenCells;
  }
  // The label carries one background sequence for all its cells, so fewer than 24 matches are
  // expected. Here it is 30 wide and starts at cell 9, which gives nine single cells and one
  // label, 10 in all.
  EXPECT_GT(greenCells, 0u);
  EXPECT_LE(greenCells, 24u);
  // Every row is exactly as wide as the terminal.
  for (size_t start = 0; start < second.size();) {
    size_t end = second.find("\r\n", start);
    std::string row = second.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t points = 0;
    // Counts the bytes that start a character, since a border character takes three bytes but one
    // cell. The last row has no line end, which is what ends the outer loop.
    for (unsigned char c : row) points += (c & 0xC0) != 0x80;
    EXPECT_EQ(points, 50u) << row;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(state->closed, 1);
}

TEST(GaugeDrawerTest, CtrlCOnlyAsksToAbort) {
  auto state = std::make_shared<FakeScreen::State>();
  auto d = NewGaugeDrawer("f", true, std::make_unique<FakeScreen>(state), Size);
  ASSERT_TRUE(d.has_value());
  Drawer* drawer = d->get();
  // Set on the loop's thread and read on this one, hence atomic.
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    drawer->Loop();
    ended = true;
  });
  // A key other than Ctrl-C must leave the abort request unset.
  Type(*state, 'x');
  EXPECT_FALSE(drawer->Abort());
  Type(*state, kCtrlC);
  EXPECT_TRUE(drawer->Abort());
  // Type has returned, so the loop has already dealt with Ctrl-C and gone back to reading: the
  // request did not end it.
  EXPECT_FALSE(ended.load());
  // Has to come before the join, as the loop leaves ReadKey only when interrupted.
  drawer->Stop();
  loop.join();
  EXPECT_TRUE(ended.load());
  drawer->Stop();
  // Stopping twice still closes the screen once.
  EXPECT_EQ(state->closed, 1);
}

TEST(GaugeDrawerTest, ScreenFailureIsReturned) {
  auto state = std::make_shared<FakeScreen::State>();
  state->initFails = true;
  auto d = NewGaugeDrawer("f", false, std::make_unique<FakeScreen>(state), Size);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "no terminal");
}

// Stop may run before or after the thread reaches Loop. The join returns either way, because the
// signal stays in the channel until it is received.
TEST(NilDrawerTest, StopHandsOverToTheLoopOnce) {
  auto d = NewNilDrawer();
  EXPECT_FALSE(d->Abort());
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    d->Loop();
    ended = true;
  });
  d->Update("Upload", "p", 1, 2, 3);
  d->Render();
  d->Stop();
  loop.join();
  EXPECT_TRUE(ended.load());
  // A second Stop returns at once, with no loop waiting.
  d->Stop();
}

TEST(NilDrawerTest, AStopBeforeTheLoopReturnsAndTheLoopThenEndsAtOnce) {
  auto d = NewNilDrawer();
  // A failure ahead of the upload stops the drawer before its loop runs.
  d->Stop();
  // Runs on the test's own thread, with nobody left to wake it, so it returns only because the
  // earlier Stop left its signal in the slot.
  d->Loop();
  d->Stop();
}

}  // namespace drawer_test
}  // namespace
}  // namespace qorsa::ui
