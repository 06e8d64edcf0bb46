#include "host/http/h2_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace raven::engine {
namespace {

H2Memory &of(void *user) { return *static_cast<H2Memory *>(user); }

}  // namespace

H2Memory::H2Memory()
    : mem_{this,
           [](std::size_t size, void *user) { return of(user).allocate(size); },
           [](void *block, void *user) { of(user).release(block); },
           [](std::size_t count, std::size_t size, void *user) { return of(user).allocateZeroed(count, size); },
           [](void *block, std::size_t size, void *user) { return of(user).resize(block, size); }} {}

H2Memory::~H2Memory() {
    for (const Mapped &m : mapped_) ::munmap(m.at, m.size);
}

std::size_t H2Memory::findMapped(const void *block) const {
    auto it = std::find_if(mapped_.begin(), mapped_.end(), [block](const Mapped &m) { return m.at == block; });
    return static_cast<std::size_t>(it - mapped_.begin());
}

// Falls back on the heap when the mapping fails (the process's mapping
// count is bounded): the block then only costs more of its pages. Called
// from the library's C code: nothing may throw out of it.
void *H2Memory::map(std::size_t size) {
    void *at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return std::malloc(size);
    try {
        mapped_.push_back({at, size});
    } catch (const std::bad_alloc &) {
        ::munmap(at, size);
        return nullptr;
    }
    return at;
}

void *H2Memory::allocate(std::size_t size) {
    return size < kMappedFrom ? std::malloc(size) : map(size);
}

void *H2Memory::allocateZeroed(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    std::size_t total = count * size;
    if (total < kMappedFrom) return std::calloc(count, size);
    void *block = map(total);
    // A fresh mapping is zero; the heap's fallback is not.
    if (block && findMapped(block) == mapped_.size()) std::memset(block, 0, total);
    return block;
}

void *H2Memory::resize(void *block, std::size_t size) {
    if (!block) return allocate(size);
    std::size_t i = findMapped(block);
    if (i == mapped_.size() && size < kMappedFrom) return std::realloc(block, size);
    std::size_t old = i == mapped_.size() ? ::malloc_usable_size(block) : mapped_[i].size;
    void *moved = allocate(size);
    if (!moved) return nullptr;  // the old block stays, as realloc leaves it
    std::memcpy(moved, block, std::min(old, size));
    release(block);
    return moved;
}

void H2Memory::release(void *block) {
    if (!block) return;
    std::size_t i = findMapped(block);
    if (i == mapped_.size()) {
        std::free(block);
        return;
    }
    ::munmap(mapped_[i].at, mapped_[i].size);
    mapped_[i] = mapped_.back();
    mapped_.pop_back();
}

}  // namespace raven::engine
