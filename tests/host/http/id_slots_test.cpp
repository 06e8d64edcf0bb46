// The exchange table's slots against a plain map: long runs of ids that
// follow one another, removals from the middle of runs (the entries behind
// move back), growth past the first array, and ids gone before they are asked for.
#include "host/http/id_slots.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace raven {
namespace {

struct Item {
    std::intptr_t key;
    std::intptr_t id() const { return key; }
};

TEST(IdSlots, AgreesWithAPlainMapThroughGrowthAndRemovals) {
    IdSlots<Item> slots;
    std::map<std::intptr_t, std::unique_ptr<Item>> model;
    std::mt19937 random(7);
    std::intptr_t nextId = 1;
    for (int step = 0; step < 20000; ++step) {
        // Adds outweigh removals for the first half (the array grows), then removals win.
        int addPercent = step < 10000 ? 70 : 30;
        if (model.empty() || static_cast<int>(random() % 100) < addPercent) {
            auto item = std::make_unique<Item>(Item{nextId++});
            slots.add(item.get());
            model.emplace(item->key, std::move(item));
        } else {
            auto it = model.begin();
            std::advance(it, random() % model.size());
            slots.remove(it->first);
            model.erase(it);
        }
        if (step % 97 == 0) {
            ASSERT_EQ(slots.size(), model.size()) << "step " << step;
            for (const auto &[key, item] : model) ASSERT_EQ(slots.find(key), item.get()) << "id " << key;
        }
    }
    // Ids never added, removed ones, and removing what is not there.
    EXPECT_EQ(slots.find(nextId), nullptr);
    EXPECT_EQ(slots.find(0), nullptr);
    for (std::intptr_t id = 1; id < nextId; ++id) {
        if (!model.count(id)) {
            ASSERT_EQ(slots.find(id), nullptr) << "id " << id;
        }
    }
    std::size_t before = slots.size();
    slots.remove(nextId + 5);
    EXPECT_EQ(slots.size(), before);
}

TEST(IdSlots, EmptySlotsFindAndRemoveNothing) {
    IdSlots<Item> slots;
    EXPECT_EQ(slots.find(1), nullptr);
    slots.remove(1);
    EXPECT_EQ(slots.size(), 0u);
}

}  // namespace
}  // namespace raven
