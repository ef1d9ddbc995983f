/*
 * Counts the bytes read through a wrapped stream and hands the running total to a callback. New
 * builds the implementation behind the public interface; Read adds to the position, SetPosition
 * replaces it, and the inner stream's results and errors pass through unchanged.
 */
#include "pkg/measure/progressreader/progressreader.h"

namespace qorsa::progressreader {
namespace {

class reader final : public ProgressReader {
 public:
  reader(std::unique_ptr<io::ReadCloser> r, std::function<void(int64_t)> readfunc, std::function<void()> closefunc)
      : reader_(std::move(r)), readfunc_(std::move(readfunc)), closefunc_(std::move(closefunc)) {}

  Result<size_t> Read(std::span<char> buf) override {
    auto got = reader_->Read(buf);
    if (got && *got > 0) {
      n_ += static_cast<int64_t>(*got);
      if (readfunc_) readfunc_(n_);
    }
    return got;
  }

  Error Close() override {
    if (!closed_ && closefunc_) closefunc_();
    // Set before the inner Close runs, so a failure there does not let a second Close run the
    // callback again.
    closed_ = true;
    return reader_->Close();
  }

  int64_t Position() const override { return n_; }
  void SetPosition(int64_t n) override { n_ = n; }

 private:
  std::unique_ptr<io::ReadCloser> reader_;
  std::function<void(int64_t)> readfunc_;
  std::function<void()> closefunc_;
  bool closed_ = false;
  int64_t n_ = 0;
};

}  // namespace

std::unique_ptr<ProgressReader> New(std::unique_ptr<io::ReadCloser> r, std::function<void(int64_t)> readfunc,
                                    std::function<void()> closefunc) {
  return std::make_unique<reader>(std::move(r), std::move(readfunc), std::move(closefunc));
}

}  // namespace qorsa::progressreader
