#include "pkg/io/readahead/readahead.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

namespace qorsa::readahead {
namespace {
namespace readahead_test {

// Gives data in pieces of the scripted sizes (cut to the caller's buffer), then fails with err
// when one is set, else ends.
class Scripted final : public io::Reader {
 public:
  Scripted(std::string data, std::vector<size_t> sizes, Error err = {})
      : data_(std::move(data)), sizes_(std::move(sizes)), err_(std::move(err)) {}
  Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    if (pos_ == data_.size()) {
      if (err_) return errors::Fail(err_);
      return size_t(0);
    }
    size_t n = std::min({sizes_[next_++ % sizes_.size()], buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::atomic<int> reads{0};

 private:
  std::string data_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0, next_ = 0;
  Error err_;
};

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 31 + i / 251);
  return s;
}

TEST(BlockReader, PiecesArriveInOrderAndStayPutWhileHeld) {
  const std::string data = Bytes(50'000);
  Scripted src(data, {1000, 17, 999, 1000, 3});
  BlockReader r(src, 1000);
  std::string got;
  for (;;) {
    auto piece = r.Next();
    ASSERT_TRUE(piece) << piece.error().Message();
    if (piece->empty()) break;
    std::string copy(*piece);
    // The task reads on meanwhile; the held block must not be among the ones it fills.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(*piece, copy);
    got += copy;
  }
  EXPECT_EQ(got, data);
  auto again = r.Next();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(BlockReader, FailureComesAfterThePiecesReadBeforeIt) {
  Scripted src("abcdefgh", {3}, errors::New("disk gone"));
  BlockReader r(src, 64);
  std::string got;
  Error err;
  for (int i = 0; i < 10; ++i) {
    auto piece = r.Next();
    if (!piece) {
      err = piece.error();
      break;
    }
    ASSERT_FALSE(piece->empty()) << "ended without the failure";
    got += *piece;
  }
  EXPECT_EQ(got, "abcdefgh");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk gone");
  EXPECT_FALSE(r.Next());
}

TEST(BlockReader, ReadsAtMostThreeBlocksAheadAndNothingAfterItGoes) {
  Scripted src(Bytes(1'000'000), {100});
  int after;
  {
    BlockReader r(src, 100);
    auto piece = r.Next();
    ASSERT_TRUE(piece);
    ASSERT_EQ(piece->size(), 100u);
    // The held block and two more: the task waits for a free block, reading no fourth meanwhile.
    EXPECT_TRUE(testsupport::Eventually([&] { return src.reads.load() >= 3; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a fourth read would be done by now
    EXPECT_EQ(src.reads.load(), 3);
  }
  after = src.reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // as would a read after the reader went
  EXPECT_EQ(src.reads.load(), after);
}

}  // namespace readahead_test
}  // namespace
}  // namespace qorsa::readahead
