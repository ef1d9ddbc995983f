// Pool: fixed-size slots for the records a tree holds by the hundred thousand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qorsa::model::internal {

// Slots come from slabs aligned to their size, so that a slot finds its slab by masking its
// address. A slab whose slots are all given back goes back to the system at once, but for one
// kept for the next slots: trees dropped at the end of a round leave no memory behind. Slots
// never handed out are never touched, so a slab costs only the pages its slots fill.
class Pool {
 public:
  explicit Pool(std::size_t slotSize);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Slabs with slots still out stay mapped.
  ~Pool();

  // Throws std::bad_alloc when the system has no memory to give, as operator new does.
  void* Take();
  void Give(void* p);

  // Slabs mapped, the kept empty one included.
  std::size_t Slabs() const;
  std::size_t SlotsPerSlab() const;

  static constexpr std::size_t kSlabBytes = std::size_t{1} << 18;

 private:
  struct Slab;
  Slab* NewSlab();
  void Link(Slab* s);
  void Unlink(Slab* s);

  const std::size_t slotSize_;
  mutable std::mutex mu_;
  Slab* open_ = nullptr;   // slabs with room, most recently given room first
  Slab* spare_ = nullptr;  // the one empty slab kept
  std::size_t slabs_ = 0;
};

}  // namespace qorsa::model::internal
