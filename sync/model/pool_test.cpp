#include "sync/model/pool.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace qorsa::model::internal {
namespace pool_test {

constexpr std::size_t kSlot = 80;

// Each live slot is filled with its own number; a slot handed out twice or overlapping another
// shows as a changed number.
void Fill(void* p, std::uint64_t n) { std::memset(p, int(n & 0xff), kSlot); }
bool Holds(const void* p, std::uint64_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < kSlot; ++i) {
    if (b[i] != (n & 0xff)) return false;
  }
  return true;
}

TEST(Pool, SlotsAreDistinctAlignedAndInsideTheirSlab) {
  Pool pool(kSlot);
  const std::size_t n = 3 * pool.SlotsPerSlab() + 7;
  std::vector<void*> slots;
  std::set<std::uintptr_t> seen;
  for (std::size_t i = 0; i < n; ++i) {
    void* p = pool.Take();
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    ASSERT_EQ(at % alignof(std::max_align_t), 0u);
    // The whole slot lies in the slab its address masks to.
    ASSERT_EQ(at / Pool::kSlabBytes, (at + kSlot - 1) / Pool::kSlabBytes);
    ASSERT_TRUE(seen.insert(at).second);
    Fill(p, i);
    slots.push_back(p);
  }
  EXPECT_EQ(pool.Slabs(), 4u);
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(Holds(slots[i], i)) << i;
  for (void* p : slots) pool.Give(p);
}

TEST(Pool, EmptySlabsGoBackButOne) {
  Pool pool(kSlot);
  const std::size_t per = pool.SlotsPerSlab();
  std::vector<void*> slots;
  for (std::size_t i = 0; i < 4 * per; ++i) slots.push_back(pool.Take());
  ASSERT_EQ(pool.Slabs(), 4u);

  // One slot out keeps its slab; the other emptied slabs go but one.
  for (std::size_t i = 1; i < slots.size(); ++i) pool.Give(slots[i]);
  EXPECT_EQ(pool.Slabs(), 2u);
  pool.Give(slots[0]);
  EXPECT_EQ(pool.Slabs(), 1u);

  // The kept slab serves the next slots before any new one is mapped.
  slots.clear();
  for (std::size_t i = 0; i < per; ++i) slots.push_back(pool.Take());
  EXPECT_EQ(pool.Slabs(), 1u);
  slots.push_back(pool.Take());
  EXPECT_EQ(pool.Slabs(), 2u);
  for (void* p : slots) pool.Give(p);
  EXPECT_EQ(pool.Slabs(), 1u);
}

TEST(Pool, SlotsGivenBackAreReusedWhileOthersStayIntact) {
  Pool pool(kSlot);
  const std::size_t n = 2 * pool.SlotsPerSlab();
  std::vector<void*> slots(n);
  for (std::size_t i = 0; i < n; ++i) Fill(slots[i] = pool.Take(), i);
  // Every other slot back, full slabs becoming open again, then taken anew.
  for (std::size_t i = 0; i < n; i += 2) pool.Give(slots[i]);
  std::set<void*> given;
  for (std::size_t i = 0; i < n; i += 2) given.insert(slots[i]);
  for (std::size_t i = 0; i < n; i += 2) {
    slots[i] = pool.Take();
    ASSERT_EQ(given.erase(slots[i]), 1u) << "a new slab was used while freed slots were left";
    Fill(slots[i], i);
  }
  EXPECT_EQ(pool.Slabs(), 2u);
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(Holds(slots[i], i)) << i;
  for (void* p : slots) pool.Give(p);
  EXPECT_EQ(pool.Slabs(), 1u);
}

}  // namespace pool_test
}  // namespace qorsa::model::internal
