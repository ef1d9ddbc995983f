// A last-in-first-out stack over a growable array; the top is the last element.
// No lock: a stack belongs to the one task that uses it.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace qorsa::container {

template <class T>
class Stack {
 public:
  Stack() = default;
  explicit Stack(std::vector<T> items) : items_(std::move(items)) {}

  void Push(T v) { items_.push_back(std::move(v)); }

  // The top value, removed; nullopt on an empty stack.
  std::optional<T> Pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.back()));
    items_.pop_back();
    return v;
  }

  std::size_t Len() const { return items_.size(); }
  bool IsEmpty() const { return items_.empty(); }

 private:
  std::vector<T> items_;
};

}  // namespace qorsa::container
