// IdSlots: the entries of one exchange-table shard, by id, in an open
// addressing array (linear probing, backward-shift removal). An entry is the
// object itself (T has id()), so adding one allocates nothing but an
// occasional doubling of the array, which then stays for the next rush.
// Not thread-safe: its shard's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace raven {

template <typename T>
class IdSlots {
public:
    using Id = std::intptr_t;

    void add(T *item) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place(item);
        ++used_;
    }

    T *find(Id id) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = home(id);; i = next(i)) {
            T *item = slots_[i];
            if (!item) return nullptr;
            if (item->id() == id) return item;
        }
    }

    // Removes the entry with this id, if any. The entries after it in its
    // run move back, so no run ever has a hole.
    void remove(Id id) {
        if (slots_.empty()) return;
        std::size_t hole = home(id);
        while (slots_[hole] && slots_[hole]->id() != id) hole = next(hole);
        if (!slots_[hole]) return;
        slots_[hole] = nullptr;
        --used_;
        for (std::size_t i = next(hole); slots_[i]; i = next(i)) {
            // An entry may fill the hole when its home is not in (hole, i].
            std::size_t h = home(slots_[i]->id());
            bool homeAfterHole = hole < i ? (h > hole && h <= i) : (h > hole || h <= i);
            if (homeAfterHole) continue;
            slots_[hole] = slots_[i];
            slots_[i] = nullptr;
            hole = i;
        }
    }

    std::size_t size() const { return used_; }

private:
    std::size_t home(Id id) const {
        // Ids come one after another: spread them over the slots.
        auto mixed = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(mixed >> 32) & (slots_.size() - 1);
    }
    std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

    void place(T *item) {
        std::size_t i = home(item->id());
        while (slots_[i]) i = next(i);
        slots_[i] = item;
    }

    void grow() {
        std::vector<T *> old(slots_.empty() ? 64 : slots_.size() * 2, nullptr);
        old.swap(slots_);
        for (T *item : old)
            if (item) place(item);
    }

    std::vector<T *> slots_;  // size a power of two, at most half full
    std::size_t used_ = 0;
};

}  // namespace raven
