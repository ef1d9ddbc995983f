// A set of texts: no order, no duplicates.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qorsa::stringset {

class StringSet {
 public:
  StringSet() = default;

  void Add(std::string_view text) { set_.emplace(text); }
  // No effect when text is absent.
  void Remove(std::string_view text) { set_.erase(std::string(text)); }
  bool Contains(std::string_view text) const { return set_.contains(std::string(text)); }
  // A separate set with the same members.
  StringSet Clone() const { return *this; }

  size_t Len() const { return set_.size(); }
  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }

 private:
  std::unordered_set<std::string> set_;
};

// A set holding the given texts.
inline StringSet New(std::initializer_list<std::string_view> texts = {}) {
  StringSet s;
  for (auto t : texts) s.Add(t);
  return s;
}
inline StringSet New(std::span<const std::string> texts) {
  StringSet s;
  for (const auto& t : texts) s.Add(t);
  return s;
}

}  // namespace qorsa::stringset
