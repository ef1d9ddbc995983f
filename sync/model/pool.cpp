/*
 * Hands out and takes back fixed-size slots cut from mapped slabs, all under one mutex. Slabs with
 * room form a list that Take serves from the head; a full slab leaves it and returns with its
 * first freed slot. A slab is full when its free chain is empty and fresh equals slots, a test
 * that Take and Give must make alike.
 */
#include "sync/model/pool.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace qorsa::model::internal {

struct Pool::Slab {
  Slab* prev;
  Slab* next;
  void* free;           // slots given back, chained through their first word
  std::uint32_t used;   // slots out
  std::uint32_t fresh;  // slots below this index were handed out at least once
  std::uint32_t slots;
};

namespace {

constexpr std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
// Slots keep the alignment that operator new promises.
constexpr std::size_t kAlign = alignof(std::max_align_t);

}  // namespace

// A free slot stores the chain pointer in itself, so it must hold at least one. With an alignment
// of 16, a size of 20 becomes 32.
Pool::Pool(std::size_t slotSize) : slotSize_(RoundUp(slotSize < sizeof(void*) ? sizeof(void*) : slotSize, kAlign)) {}

Pool::~Pool() {
  if (spare_) ::munmap(spare_, kSlabBytes);
}

std::size_t Pool::SlotsPerSlab() const { return (kSlabBytes - RoundUp(sizeof(Slab), kAlign)) / slotSize_; }

std::size_t Pool::Slabs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slabs_;
}

Pool::Slab* Pool::NewSlab() {
  // Twice the size, cut down to the aligned part.
  void* m = ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(m);
  // Any range of two slabs contains one aligned slab: with slabs of 0x40000 and a mapping at
  // 0x7000, the slab starts at 0x40000, and 0x39000 bytes before it and 0x7000 after it are
  // unmapped.
  const std::uintptr_t aligned = RoundUp(at, kSlabBytes);
  if (aligned > at) ::munmap(m, aligned - at);
  if (const std::uintptr_t tail = at + 2 * kSlabBytes - (aligned + kSlabBytes); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + kSlabBytes), tail);
  }
  ++slabs_;
  auto* s = reinterpret_cast<Slab*>(aligned);
  *s = Slab{nullptr, nullptr, nullptr, 0, 0, static_cast<std::uint32_t>(SlotsPerSlab())};
  return s;
}

void Pool::Link(Slab* s) {
  s->prev = nullptr;
  s->next = open_;
  if (open_) open_->prev = s;
  open_ = s;
}

void Pool::Unlink(Slab* s) {
  if (s->prev) {
    s->prev->next = s->next;
  } else if (open_ == s) {
    open_ = s->next;
  }
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

void* Pool::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) Link(spare_ ? std::exchange(spare_, nullptr) : NewSlab());
  Slab* s = open_;
  void* p;
  // Returned slots go first, so no untouched page is used while one is left.
  if (s->free) {
    p = s->free;
    s->free = *static_cast<void**>(p);
  } else {
    p = reinterpret_cast<char*>(s) + RoundUp(sizeof(Slab), kAlign) + std::size_t{s->fresh++} * slotSize_;
  }
  ++s->used;
  if (!s->free && s->fresh == s->slots) Unlink(s);
  return p;
}

void Pool::Give(void* p) {
  std::lock_guard<std::mutex> lock(mu_);
  auto* s = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlabBytes - 1));
  // Tested before p joins the chain, which would make the slab look not full.
  if (!s->free && s->fresh == s->slots) Link(s);  // it was full
  *static_cast<void**>(p) = s->free;
  s->free = p;
  if (--s->used > 0) return;
  Unlink(s);
  if (spare_) {
    ::munmap(s, kSlabBytes);
    --slabs_;
    return;
  }
  // The old chain is dropped, and slots are counted out from the start again.
  s->free = nullptr;
  s->fresh = 0;
  spare_ = s;
}

}  // namespace qorsa::model::internal
