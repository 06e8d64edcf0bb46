// Fixed-size slots for objects that live as long as a connection, on pages of
// their own. In glibc's arenas a connection's object shares its pages with
// memory that outlives it (Asio keeps each socket's reactor state for reuse),
// so those pages stay resident after the close, trim or not. Here a slab whose
// slots are all free goes back to the system at once; one empty slab is kept
// so that a connection opened and closed at a slab's edge does not map and
// unmap each time. One lock per pool, taken once at a connection's creation
// and once at its end: nothing on the request path.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

namespace raven::engine {

class SlabPool {
public:
    explicit SlabPool(std::size_t slotSize);  // slots of at least slotSize bytes, 16-byte aligned
    ~SlabPool();                              // unmaps the empty slab; slots still in use must be gone
    SlabPool(const SlabPool &) = delete;
    SlabPool &operator=(const SlabPool &) = delete;

    std::size_t slotSize() const { return slotSize_; }
    void *allocate();          // any thread; nullptr when the system has no memory
    void release(void *slot);  // any thread; a slot from this pool's allocate
    std::size_t slabs() const;  // slabs mapped now, the kept empty one included

    static constexpr std::size_t kSlabBytes = 64 * 1024;
    static constexpr std::size_t kSlotAlign = 16;

private:
    struct Slab;
    static const std::size_t kHeader;  // a slab's header, before its slots
    Slab *mapSlab();
    static void unmapSlab(Slab *slab);
    void unlink(Slab *slab);

    const std::size_t slotSize_;
    const std::size_t slotsPerSlab_;
    mutable std::mutex mutex_;  // guards everything below and every slab's header
    Slab *partial_ = nullptr;   // slabs with a free slot and one in use at least
    Slab *empty_ = nullptr;     // the one empty slab kept, or none
    std::size_t mapped_ = 0;
};

// Allocator for std::allocate_shared: the object with its control block in a
// slot of Tag's pool, one pool per Tag for the process. A request larger than
// a slot, or a stricter alignment, goes to operator new instead.
template <class Tag, class T>
class SlabAllocator {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = SlabAllocator<Tag, U>;
    };

    SlabAllocator() = default;
    template <class U>
    SlabAllocator(const SlabAllocator<Tag, U> &) noexcept {}

    T *allocate(std::size_t n) {
        if (fits(n)) {
            if (void *p = pool().allocate()) return static_cast<T *>(p);
            throw std::bad_alloc();
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, std::size_t n) noexcept {
        if (fits(n)) pool().release(p);
        else std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const SlabAllocator<Tag, U> &) const noexcept { return true; }

private:
    // Room for the control block beside the object (two words in libstdc++).
    static constexpr std::size_t kSlot = sizeof(Tag) + 2 * SlabPool::kSlotAlign;
    static bool fits(std::size_t n) { return alignof(T) <= SlabPool::kSlotAlign && n * sizeof(T) <= kSlot; }
    // Never destroyed: a connection may end after static destruction began.
    static SlabPool &pool() {
        static SlabPool *p = new SlabPool(kSlot);
        return *p;
    }
};

}  // namespace raven::engine
