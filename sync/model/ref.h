// Ref<T>: a counted reference to a record that several holders share (a file in a tree, in a
// difference and in an action). The count lives in the record itself, which keeps a file
// record small; it is atomic so that actions may be dropped on another thread than the tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace qorsa::model {

// A counted record holds, as its last member so that it packs into the padding:
//   mutable std::atomic<std::uint32_t> refs_{0};  template <class> friend class Ref;
// and leaves it out of its copies.

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  explicit Ref(T* p) : p_(p) { Retain(); }
  Ref(const Ref& o) : p_(o.p_) { Retain(); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(const Ref& o) {
    Ref(o).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).swap(*this);
    return *this;
  }
  ~Ref() { Release(); }

  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
  T* get() const { return p_; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  void Retain() {
    if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() {
    if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  }
  T* p_ = nullptr;
};

template <class T, class... A>
Ref<T> MakeRef(A&&... args) {
  return Ref<T>(new T(std::forward<A>(args)...));
}

}  // namespace qorsa::model
