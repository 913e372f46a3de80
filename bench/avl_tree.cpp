// One million random u64 keys inserted, found and removed in a UInt64AVLTree (an object-ID
// set) and in a std::set; the counters give the time per operation of each and their ratio
// (tree time / std::set time, below 1 where the tree is faster).
#include "shared/avl.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

// Each round fills a container from one shared key set, looks up each key and removes each key,
// with the three phases timed apart. RandomKeys builds the keys once, and RunTree and RunStdSet
// walk the same three orders, so both containers get the same work. Each returns its seconds per
// phase; the benchmark function sums them over the rounds and turns the sums into counters.
constexpr size_t kKeys = 1000000;

struct Keys {
    std::vector<uint64_t> insertOrder, findOrder, removeOrder;
};

// The static local is filled by the first call, which the benchmark makes before its loop, so
// building the keys falls into no timed phase.
const Keys& RandomKeys() {
    static const Keys keys = [] {
        Keys k;
        std::mt19937_64 rng(20240601);
        k.insertOrder.resize(kKeys);
        for (auto& v : k.insertOrder) v = rng();
        // Sorting puts equal values side by side, as std::unique needs. Duplicates must go: at the
        // second occurrence of a key RunStdSet would pass end() to erase. The vector may therefore
        // end up shorter than kKeys.
        std::sort(k.insertOrder.begin(), k.insertOrder.end());
        k.insertOrder.erase(std::unique(k.insertOrder.begin(), k.insertOrder.end()), k.insertOrder.end());
        std::shuffle(k.insertOrder.begin(), k.insertOrder.end(), rng);
        k.findOrder = k.insertOrder;
        std::shuffle(k.findOrder.begin(), k.findOrder.end(), rng);
        k.removeOrder = k.insertOrder;
        std::shuffle(k.removeOrder.begin(), k.removeOrder.end(), rng);
        return k;
    }();
    return keys;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

struct Phases {
    double insert = 0, find = 0, remove = 0;
};

Phases RunTree(const Keys& keys) {
    Phases t;
    UInt64AVLTree* root = nullptr;
    auto start = Clock::now();
    // The node pointer is not kept. The constructor gets the address of root, and the later phases
    // reach the nodes through root alone.
    for (uint64_t k : keys.insertOrder) new UInt64AVLTree(&root, k);
    t.insert = Seconds(start);

    start = Clock::now();
    size_t found = 0;
    for (uint64_t k : keys.findOrder) found += UInt64AVLTree::Find(root, k) != nullptr;
    benchmark::DoNotOptimize(found);
    t.find = Seconds(start);

    start = Clock::now();
    for (uint64_t k : keys.removeOrder) {
        UInt64AVLTree* n = UInt64AVLTree::Find(root, k);
        // Remove needs the node itself, so delete has to follow it. Freeing is part of the timed
        // phase because std::set::erase frees its node too.
        UInt64AVLTree::Remove(n, &root);
        delete n;
    }
    t.remove = Seconds(start);
    benchmark::DoNotOptimize(root);
    return t;
}

Phases RunStdSet(const Keys& keys) {
    Phases t;
    std::set<uint64_t> set;
    auto start = Clock::now();
    for (uint64_t k : keys.insertOrder) set.insert(k);
    t.insert = Seconds(start);

    start = Clock::now();
    size_t found = 0;
    for (uint64_t k : keys.findOrder) found += set.find(k) != set.end();
    benchmark::DoNotOptimize(found);
    t.find = Seconds(start);

    start = Clock::now();
    // Finding first and erasing by iterator mirrors the Find and Remove pair of RunTree.
    for (uint64_t k : keys.removeOrder) set.erase(set.find(k));
    t.remove = Seconds(start);
    benchmark::DoNotOptimize(set);
    return t;
}

void BM_UInt64AVLTreeVersusStdSet(benchmark::State& state) {
    const Keys& keys = RandomKeys();
    Phases tree, set;
    bool treeFirst = true;
    for (auto _ : state) {
        // Alternate which runs first: the second run finds the allocator warmed by the first.
        Phases a, b;
        if (treeFirst) {
            a = RunTree(keys);
            b = RunStdSet(keys);
        } else {
            b = RunStdSet(keys);
            a = RunTree(keys);
        }
        treeFirst = !treeFirst;
        tree.insert += a.insert, tree.find += a.find, tree.remove += a.remove;
        set.insert += b.insert, set.find += b.find, set.remove += b.remove;
    }
    // Operations in units of 1e9, so that seconds divided by it give nanoseconds: 1,000,000 keys
    // in 4 rounds make 0.004, and 0.8 s in all then reads as 200 ns.
    double ops = double(keys.insertOrder.size()) * double(state.iterations()) / 1e9; // per ns
    state.counters["tree_insert_ns"] = tree.insert / ops;
    state.counters["tree_find_ns"] = tree.find / ops;
    state.counters["tree_remove_ns"] = tree.remove / ops;
    state.counters["set_insert_ns"] = set.insert / ops;
    state.counters["set_find_ns"] = set.find / ops;
    state.counters["set_remove_ns"] = set.remove / ops;
    state.counters["ratio_insert"] = tree.insert / set.insert;
    state.counters["ratio_find"] = tree.find / set.find;
    state.counters["ratio_remove"] = tree.remove / set.remove;
    state.counters["ratio_total"] =
        (tree.insert + tree.find + tree.remove) / (set.insert + set.find + set.remove);
}

// With an even number of rounds each container runs first equally often, here twice.
BENCHMARK(BM_UInt64AVLTreeVersusStdSet)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

BENCHMARK_MAIN();
