#include "host/http/slab_pool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdint>

namespace raven::engine {

// At the start of each slab, which is aligned to its own size: a slot's slab
// is its address rounded down.
struct SlabPool::Slab {
    Slab *prev = nullptr;  // in partial_
    Slab *next = nullptr;
    void *freed = nullptr;   // released slots, linked through their first bytes
    std::size_t used = 0;    // slots handed out
    std::size_t carved = 0;  // slots ever handed out; the rest were never touched
};

namespace {

constexpr std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

const std::size_t SlabPool::kHeader = roundUp(sizeof(Slab), kSlotAlign);

SlabPool::SlabPool(std::size_t slotSize)
    : slotSize_(roundUp(slotSize < sizeof(void *) ? sizeof(void *) : slotSize, kSlotAlign)),
      slotsPerSlab_((kSlabBytes - kHeader) / slotSize_) {}

SlabPool::~SlabPool() {
    if (empty_) unmapSlab(empty_);
}

// A free slot is poisoned for AddressSanitizer, so a connection used after
// its end is caught as it would be in malloc's memory; the slab is made clean
// again before it goes, as the next mapping may land on it. Without the
// sanitizer these are no-ops.
void SlabPool::unmapSlab(Slab *slab) {
    ASAN_UNPOISON_MEMORY_REGION(slab, kSlabBytes);
    ::munmap(slab, kSlabBytes);
}

// Maps twice the size and keeps the aligned half.
SlabPool::Slab *SlabPool::mapSlab() {
    void *raw = ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(raw);
    auto aligned = roundUp(start, kSlabBytes);
    if (aligned > start) ::munmap(raw, aligned - start);
    std::size_t tail = start + 2 * kSlabBytes - (aligned + kSlabBytes);
    if (tail > 0) ::munmap(reinterpret_cast<void *>(aligned + kSlabBytes), tail);
    ++mapped_;
    return new (reinterpret_cast<void *>(aligned)) Slab;
}

void SlabPool::unlink(Slab *slab) {
    if (slab->prev) slab->prev->next = slab->next;
    else partial_ = slab->next;
    if (slab->next) slab->next->prev = slab->prev;
    slab->prev = slab->next = nullptr;
}

void *SlabPool::allocate() {
    if (slotsPerSlab_ == 0) return nullptr;
    std::lock_guard lock(mutex_);
    Slab *slab = partial_;
    if (!slab) {
        slab = empty_ ? empty_ : mapSlab();
        if (!slab) return nullptr;
        empty_ = nullptr;
        slab->next = partial_;
        if (partial_) partial_->prev = slab;
        partial_ = slab;
    }
    void *slot;
    if (slab->freed) {
        slot = slab->freed;
        ASAN_UNPOISON_MEMORY_REGION(slot, slotSize_);
        slab->freed = *static_cast<void **>(slot);
    } else {
        slot = reinterpret_cast<char *>(slab) + kHeader + slab->carved++ * slotSize_;
    }
    if (++slab->used == slotsPerSlab_) unlink(slab);
    return slot;
}

void SlabPool::release(void *slot) {
    auto *slab = reinterpret_cast<Slab *>(reinterpret_cast<std::uintptr_t>(slot) & ~(kSlabBytes - 1));
    std::lock_guard lock(mutex_);
    *static_cast<void **>(slot) = slab->freed;
    slab->freed = slot;
    ASAN_POISON_MEMORY_REGION(slot, slotSize_);
    if (slab->used-- == slotsPerSlab_) {  // was full: has a free slot again
        slab->next = partial_;
        if (partial_) partial_->prev = slab;
        partial_ = slab;
    }
    if (slab->used > 0) return;
    unlink(slab);
    if (!empty_) {
        // Its slots are carved afresh next time.
        ASAN_UNPOISON_MEMORY_REGION(slab, kSlabBytes);
        *slab = Slab{};
        empty_ = slab;
        return;
    }
    unmapSlab(slab);
    --mapped_;
}

std::size_t SlabPool::slabs() const {
    std::lock_guard lock(mutex_);
    return mapped_;
}

}  // namespace raven::engine
