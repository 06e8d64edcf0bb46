#include "host/http/slab_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace raven::engine {
namespace {

TEST(SlabPool, SlotsAreDistinctAlignedAndWholeAndEmptySlabsGoBack) {
    SlabPool pool(1000);
    std::vector<void *> slots;
    for (int i = 0; i < 500; ++i) {  // several slabs' worth
        void *p = pool.allocate();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % SlabPool::kSlotAlign, 0u);
        std::memset(p, i & 0xff, 1000);
        slots.push_back(p);
    }
    EXPECT_EQ(std::set<void *>(slots.begin(), slots.end()).size(), slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i)  // no slot overlaps another
        EXPECT_EQ(static_cast<unsigned char *>(slots[i])[999], i & 0xff);
    std::size_t mapped = pool.slabs();
    EXPECT_GE(mapped * (SlabPool::kSlabBytes / 1000), slots.size());
    for (void *p : slots) pool.release(p);
    EXPECT_EQ(pool.slabs(), 1u);  // the one kept empty
}

// A slab emptied in the middle of others is given back, and a slot freed in
// a full slab is taken again before a new slab is mapped.
TEST(SlabPool, ReusesFreedSlotsAndUnmapsEachEmptySlab) {
    SlabPool pool(4000);
    std::vector<void *> slots;
    for (int i = 0; i < 64; ++i) slots.push_back(pool.allocate());
    std::size_t mapped = pool.slabs();
    ASSERT_GE(mapped, 4u);
    void *again = slots[3];
    pool.release(again);
    EXPECT_EQ(pool.allocate(), again);
    EXPECT_EQ(pool.slabs(), mapped);
    // Every other slot first: no slab empties; then the rest.
    for (std::size_t i = 0; i < slots.size(); i += 2) pool.release(slots[i]);
    EXPECT_EQ(pool.slabs(), mapped);
    for (std::size_t i = 1; i < slots.size(); i += 2) pool.release(slots[i]);
    EXPECT_EQ(pool.slabs(), 1u);
}

#if defined(__SANITIZE_ADDRESS__)
// A connection touched after its end must be caught as in malloc's memory:
// the pool poisons a released slot, and a slab handed back clean does not
// leave poison for the next mapping.
TEST(SlabPoolDeathTest, AReleasedSlotIsPoisonedAndATakenOneIsNot) {
    SlabPool pool(256);
    void *keep = pool.allocate();  // the slab stays in use
    auto *p = static_cast<volatile char *>(pool.allocate());
    p[255] = 1;
    pool.release(const_cast<char *>(p));
    EXPECT_DEATH(p[100] = 2, "use-after-poison");
    auto *again = static_cast<volatile char *>(pool.allocate());
    ASSERT_EQ(again, p);
    again[100] = 3;  // taken again: usable
    EXPECT_EQ(again[100], 3);
    pool.release(const_cast<char *>(again));
    pool.release(keep);
}
#endif

struct Big {
    char bytes[3000] = {};
    std::uint64_t mark = 0;
};

TEST(SlabAllocator, SharedObjectsFromSeveralThreadsLiveAndDieInThePool) {
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::vector<std::shared_ptr<Big>>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto b = std::allocate_shared<Big>(SlabAllocator<Big, Big>());
                b->mark = static_cast<std::uint64_t>(t) * kEach + i;
                made[t].push_back(std::move(b));
            }
        });
    for (auto &t : threads) t.join();
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(made[t][i]->mark, static_cast<std::uint64_t>(t) * kEach + i);
    // Released on other threads than those that made them.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { made[(t + 1) % kThreads].clear(); });
    for (auto &t : threads) t.join();
    // Only the kept empty slab is left mapped: a new object takes it again.
    auto one = std::allocate_shared<Big>(SlabAllocator<Big, Big>());
    auto two = std::allocate_shared<Big>(SlabAllocator<Big, Big>());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(one.get()) & ~(SlabPool::kSlabBytes - 1),
              reinterpret_cast<std::uintptr_t>(two.get()) & ~(SlabPool::kSlabBytes - 1));
}

}  // namespace
}  // namespace raven::engine
