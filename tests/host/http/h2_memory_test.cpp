// A session's allocator: large blocks are mappings of their own, so pages
// nothing wrote hold no memory and a freed block leaves nothing mapped;
// what is stored survives a resize whichever side of the bound it lands on.
#include "host/http/h2_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace raven::engine {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Which of the block's pages are resident; empty when the range is not mapped.
std::vector<bool> residentPages(void *block, std::size_t size) {
    std::vector<unsigned char> pages((size + kPage - 1) / kPage);
    if (::mincore(block, size, pages.data()) != 0) return {};
    std::vector<bool> resident;
    for (unsigned char p : pages) resident.push_back((p & 1) != 0);
    return resident;
}

TEST(H2Memory, ALargeBlockHoldsOnlyThePagesWrittenAndIsGoneOnceReleased) {
    H2Memory memory;
    const std::size_t size = 16394;  // the library's frame buffer
    auto *block = static_cast<char *>(memory.allocate(size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kPage, 0u);
    std::memset(block, 'f', 200);  // a small frame at the start
    EXPECT_EQ(residentPages(block, size), (std::vector<bool>{true, false, false, false, false}));
    EXPECT_EQ(memory.mappedBlocks(), 1u);
    memory.release(block);
    EXPECT_EQ(memory.mappedBlocks(), 0u);
    std::vector<unsigned char> page(1);
    EXPECT_EQ(::mincore(block, kPage, page.data()), -1);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(H2Memory, AResizeKeepsWhatWasStoredAcrossTheBound) {
    const std::size_t big = H2Memory::kMappedFrom;
    struct Case {
        std::size_t from, to, mappedAfter;
    } cases[] = {{100, 200, 0}, {100, big + 10, 1}, {big, 3 * big, 1}, {2 * big, 100, 0}, {big + 1, big + 1, 1}};
    for (const Case &c : cases) {
        H2Memory memory;
        auto *block = static_cast<unsigned char *>(memory.resize(nullptr, c.from));
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < c.from; ++i) block[i] = static_cast<unsigned char>(i * 7);
        auto *moved = static_cast<unsigned char *>(memory.resize(block, c.to));
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(memory.mappedBlocks(), c.mappedAfter) << c.from << " -> " << c.to;
        for (std::size_t i = 0; i < std::min(c.from, c.to); ++i)
            ASSERT_EQ(moved[i], static_cast<unsigned char>(i * 7)) << c.from << " -> " << c.to << " at " << i;
        memory.release(moved);
        EXPECT_EQ(memory.mappedBlocks(), 0u);
    }
}

TEST(H2Memory, ZeroedBlocksAreZeroAndAnOverflowingCountIsRefused) {
    H2Memory memory;
    for (std::size_t count : {16u, 4096u}) {
        auto *block = static_cast<unsigned char *>(memory.allocateZeroed(count, 16));
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < count * 16; ++i) ASSERT_EQ(block[i], 0) << count << " at " << i;
        memory.release(block);
    }
    EXPECT_EQ(memory.allocateZeroed(SIZE_MAX / 8, 16), nullptr);
    memory.release(nullptr);
    EXPECT_EQ(memory.mappedBlocks(), 0u);
}

}  // namespace
}  // namespace raven::engine
