// Splits of spatial, temporal and pattern pages: agglomerative grouping of the pooled entries of
// two pages into two balanced groups.
//
// The merge phase repeatedly joins the pair of groups (A before B in list order) with the
// smallest joined volume, ties going to the pair met first (A, then B, in list order); A keeps
// its place in the list and B leaves it.  Groups therefore stay in the order of their first
// entries, and "met first" means the smallest (A, B) by entry number.  Three forms compute the
// same sequence of merges:
//   direct     every pair at every step;
//   neighbour  per group the best later partner (volume, then position); after a merge only
//              the merged group and the groups whose partner was one of the two are rescanned,
//              the others compare their partner with the merged group alone;
//   queue      every pair in a binary heap ordered by (volume, A, B); a merge pushes the merged
//              group's new pairs, and a popped pair counts only while both groups live and its
//              volume is still the current one (a changed pair always has a newer entry).
#include "index/spatial.h"

#include "core/metadata.h"
#include "core/result.h"
#include "core/atomic.h"
#include "core/freespace.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

SplitMethod g_splitMethod = SplitMethod::AUTOMATIC;
uint64_t g_splitBudget = 0; // 0: the default budget of the automatic choice

// Entries pooled in the frame's own work records; more allocate.
constexpr uint32_t FRAME_RECORDS = 100;

constexpr uint32_t PATTERN2D_TYPE = 12;
constexpr uint32_t MULTI_ENTRY_FLAG = 2;

// Exclusive maximum of an inclusive one: plus 1, INT32_MAX wrapping to INT32_MIN.
inline int32_t ExclusiveMax(int32_t max) {
    return static_cast<int32_t>(static_cast<uint32_t>(max) + 1u);
}

// ----- Metrics ---------------------------------------------------------------------------------
//
// A metric turns keys into group bounds, ranks the join of two groups (smaller is better) and
// ranks a member for the balance step.  Ranks are compared as unsigned numbers.

struct BoxBounds {
    int32_t minimum[3];
    int32_t exclusive[3];
};

// Boxes of spatial pages and of the internal pages of pattern indexes: key = minima, maxima.
struct BoxMetric {
    using Bounds = BoxBounds;
    uint32_t dims;

    Bounds FromKey(const uint8_t* key) const {
        Bounds b{};
        for (uint32_t k = 0; k < dims; ++k) {
            b.minimum[k] = le::Get<int32_t>(key + 4 * k);
            b.exclusive[k] = ExclusiveMax(le::Get<int32_t>(key + 4 * (dims + k)));
        }
        return b;
    }
    uint64_t JoinRank(const Bounds& a, const Bounds& b) const {
        uint64_t volume = 1;
        for (uint32_t k = 0; k < dims; ++k) {
            const int32_t high = std::max(a.exclusive[k], b.exclusive[k]);
            const int32_t low = std::min(a.minimum[k], b.minimum[k]);
            volume *= static_cast<uint32_t>(static_cast<uint32_t>(high) - static_cast<uint32_t>(low));
        }
        return volume;
    }
    void Join(Bounds& a, const Bounds& b) const {
        for (uint32_t k = 0; k < dims; ++k) {
            a.minimum[k] = std::min(a.minimum[k], b.minimum[k]);
            a.exclusive[k] = std::max(a.exclusive[k], b.exclusive[k]);
        }
    }
    uint64_t PickRank(const Bounds& group, const Bounds& member) const { return JoinRank(group, member); }
};

// Points of pattern leaves: a group starts as the point with exclusive maxima point + 1; the
// balance step ranks a point by its distance from half of the group's extent on each axis.
struct PointMetric : BoxMetric {
    Bounds FromKey(const uint8_t* key) const {
        Bounds b{};
        for (uint32_t k = 0; k < dims; ++k) {
            b.minimum[k] = le::Get<int32_t>(key + 4 * k);
            b.exclusive[k] = ExclusiveMax(b.minimum[k]);
        }
        return b;
    }
    uint64_t PickRank(const Bounds& group, const Bounds& member) const {
        uint64_t sum = 0;
        for (uint32_t k = 0; k < dims; ++k) {
            const int64_t half = (int64_t{group.exclusive[k]} - int64_t{group.minimum[k]}) >> 1;
            const int64_t difference = int64_t{member.minimum[k]} - half;
            sum += static_cast<uint64_t>(difference < 0 ? -difference : difference);
        }
        return sum;
    }
};

struct IntervalBounds {
    uint64_t start;
    uint64_t finish;
};

// Intervals of temporal pages: u32 or u64 start and finish, compared unsigned.
struct IntervalMetric {
    using Bounds = IntervalBounds;
    bool wide; // 16-byte keys of u64 values

    Bounds FromKey(const uint8_t* key) const {
        if (wide) return {le::Get<uint64_t>(key), le::Get<uint64_t>(key + 8)};
        return {le::Get<uint32_t>(key), le::Get<uint32_t>(key + 4)};
    }
    uint64_t JoinRank(const Bounds& a, const Bounds& b) const {
        return std::max(a.finish, b.finish) - std::min(a.start, b.start);
    }
    void Join(Bounds& a, const Bounds& b) const {
        a.start = std::min(a.start, b.start);
        a.finish = std::max(a.finish, b.finish);
    }
    uint64_t PickRank(const Bounds& group, const Bounds& member) const { return JoinRank(group, member); }
};

// ----- Work records ----------------------------------------------------------------------------

constexpr uint32_t MAX_KEY = 24;

template <class Metric> struct SplitWork {
    using Bounds = typename Metric::Bounds;

    struct Entry {
        uint8_t key[MAX_KEY];
        uint64_t pointer;
        Bounds bounds; // the entry as a group of its own
        int32_t next;  // next member of its group, -1 at the end
    };
    struct Group {
        Bounds bounds;
        int32_t count;
        int32_t head;
        int32_t tail;
        bool alive;
    };

    const Metric& metric;
    uint32_t n = 0;
    Entry* entries = nullptr;
    Group* groups = nullptr;
    uint32_t alive = 0;

    Entry frameEntries[FRAME_RECORDS];
    Group frameGroups[FRAME_RECORDS];
    std::vector<Entry> moreEntries;
    std::vector<Group> moreGroups;

    SplitWork(const Metric& m, uint32_t count) : metric(m), n(count) {
        if (count <= FRAME_RECORDS) {
            entries = frameEntries;
            groups = frameGroups;
        } else {
            moreEntries.resize(count);
            moreGroups.resize(count);
            entries = moreEntries.data();
            groups = moreGroups.data();
        }
    }

    void Add(uint32_t i, const uint8_t* key, uint32_t keySize, uint64_t pointer) {
        Entry& e = entries[i];
        std::memset(e.key, 0, sizeof e.key);
        std::memcpy(e.key, key, keySize);
        e.pointer = pointer;
        e.bounds = metric.FromKey(key);
        e.next = -1;
        groups[i] = {e.bounds, 1, static_cast<int32_t>(i), static_cast<int32_t>(i), true};
    }

    uint64_t Rank(uint32_t a, uint32_t b) const {
        return metric.JoinRank(groups[a].bounds, groups[b].bounds);
    }

    // A absorbs B.
    void Merge(uint32_t a, uint32_t b) {
        Group& ga = groups[a];
        Group& gb = groups[b];
        metric.Join(ga.bounds, gb.bounds);
        entries[ga.tail].next = gb.head;
        ga.tail = gb.tail;
        ga.count += gb.count;
        gb.alive = false;
        --alive;
    }

    void MergeDirect();
    bool MergeNeighbour(uint64_t budget);
    void MergeQueue();
    void Balance();
};

template <class Metric> void SplitWork<Metric>::MergeDirect() {
    while (alive >= 3) {
        bool found = false;
        uint64_t bestRank = 0;
        uint32_t bestA = 0, bestB = 0;
        for (uint32_t a = 0; a < n; ++a) {
            if (!groups[a].alive) continue;
            for (uint32_t b = a + 1; b < n; ++b) {
                if (!groups[b].alive) continue;
                const uint64_t r = Rank(a, b);
                if (!found || r < bestRank) {
                    found = true;
                    bestRank = r;
                    bestA = a;
                    bestB = b;
                }
            }
        }
        Merge(bestA, bestB);
    }
}

// Stops when `budget` rank evaluations (0: no limit) did not finish the phase; false then.
template <class Metric> bool SplitWork<Metric>::MergeNeighbour(uint64_t budget) {
    // partner[i]: the later group with the smallest (rank, position); -1 when none.
    int32_t partnerFrame[FRAME_RECORDS];
    uint64_t rankFrame[FRAME_RECORDS];
    std::vector<int32_t> partnerMore;
    std::vector<uint64_t> rankMore;
    int32_t* partner = partnerFrame;
    uint64_t* best = rankFrame;
    if (n > FRAME_RECORDS) {
        partnerMore.resize(n);
        rankMore.resize(n);
        partner = partnerMore.data();
        best = rankMore.data();
    }
    uint64_t spent = 0;
    auto rescan = [&](uint32_t i) {
        partner[i] = -1;
        spent += n - i;
        for (uint32_t j = i + 1; j < n; ++j) {
            if (!groups[j].alive) continue;
            const uint64_t r = Rank(i, j);
            if (partner[i] < 0 || r < best[i]) {
                partner[i] = static_cast<int32_t>(j);
                best[i] = r;
            }
        }
    };
    for (uint32_t i = 0; i < n; ++i) rescan(i);
    while (alive >= 3) {
        if (budget && spent > budget) return false;
        int32_t a = -1;
        for (uint32_t i = 0; i < n; ++i) {
            if (!groups[i].alive || partner[i] < 0) continue;
            if (a < 0 || best[i] < best[a]) a = static_cast<int32_t>(i);
        }
        const uint32_t ua = static_cast<uint32_t>(a);
        const uint32_t ub = static_cast<uint32_t>(partner[a]);
        Merge(ua, ub);
        rescan(ua);
        for (uint32_t i = 0; i < n; ++i) {
            if (!groups[i].alive || i == ua) continue;
            if (partner[i] == a || partner[i] == static_cast<int32_t>(ub)) {
                rescan(i);
            } else if (i < ua) {
                // Only the pair (i, A) changed among i's pairs.
                const uint64_t r = Rank(i, ua);
                if (r < best[i] || (r == best[i] && a < partner[i])) {
                    partner[i] = a;
                    best[i] = r;
                }
            }
        }
    }
    return true;
}

template <class Metric> void SplitWork<Metric>::MergeQueue() {
    struct Pair {
        uint64_t rank;
        uint32_t a;
        uint32_t b;
    };
    // std::push_heap keeps the largest on top: "after" puts the smallest (rank, a, b) there.
    auto after = [](const Pair& x, const Pair& y) {
        if (x.rank != y.rank) return x.rank > y.rank;
        if (x.a != y.a) return x.a > y.a;
        return x.b > y.b;
    };
    std::vector<Pair> heap;
    auto rebuild = [&]() {
        heap.clear();
        for (uint32_t a = 0; a < n; ++a) {
            if (!groups[a].alive) continue;
            for (uint32_t b = a + 1; b < n; ++b)
                if (groups[b].alive) heap.push_back({Rank(a, b), a, b});
        }
        std::make_heap(heap.begin(), heap.end(), after);
    };
    heap.reserve(static_cast<size_t>(n) * (n - 1) / 2);
    rebuild();
    while (alive >= 3) {
        // Stale entries pile up as merged groups push their new pairs: start afresh when they
        // outnumber the live pairs, which keeps the heap within twice the pairs.
        const uint64_t livePairs = uint64_t{alive} * (alive - 1) / 2;
        if (heap.size() > 2 * livePairs + n) rebuild();
        const Pair top = heap.front();
        std::pop_heap(heap.begin(), heap.end(), after);
        heap.pop_back();
        if (!groups[top.a].alive || !groups[top.b].alive || Rank(top.a, top.b) != top.rank) continue;
        Merge(top.a, top.b);
        for (uint32_t c = 0; c < n; ++c) {
            if (c == top.a || !groups[c].alive) continue;
            const uint32_t a = std::min(c, top.a), b = std::max(c, top.a);
            heap.push_back({Rank(a, b), a, b});
            std::push_heap(heap.begin(), heap.end(), after);
        }
    }
}

template <class Metric> void SplitWork<Metric>::Balance() {
    uint32_t first = 0;
    while (!groups[first].alive) ++first;
    uint32_t second = first + 1;
    while (!groups[second].alive) ++second;
    Group* small = &groups[second];
    Group* large = &groups[first];
    if (groups[first].count < groups[second].count) std::swap(small, large);
    // The last member of the larger group never moves, so that no page is left empty.
    while ((small->count < large->count - 1 || small->count == 1) && large->count > 1) {
        int32_t pick = -1, pickPrevious = -1, previous = -1;
        uint64_t pickRank = 0;
        for (int32_t m = large->head; m >= 0; previous = m, m = entries[m].next) {
            const uint64_t r = metric.PickRank(small->bounds, entries[m].bounds);
            if (pick < 0 || r < pickRank) {
                pick = m;
                pickPrevious = previous;
                pickRank = r;
            }
        }
        Entry& e = entries[pick];
        if (pickPrevious < 0)
            large->head = e.next;
        else
            entries[pickPrevious].next = e.next;
        if (large->tail == pick) large->tail = pickPrevious;
        e.next = -1;
        entries[small->tail].next = pick;
        small->tail = pick;
        metric.Join(small->bounds, e.bounds);
        ++small->count;
        --large->count;
    }
}

// ----- Pages -----------------------------------------------------------------------------------

struct PageView {
    uint8_t* page;
    uint32_t length;
    uint32_t count;
    uint32_t width; // pointer width
};

bool ReadView(uint8_t* page, uint32_t keySize, uint32_t idWidth, PageView* view) {
    view->page = page;
    view->length = le::Get<uint32_t>(page);
    const uint16_t tag = le::Get<uint16_t>(page + 4);
    view->count = le::Get<uint16_t>(page + 6);
    view->width = tag == PAGE_TAG_LEAF && idWidth == 2 ? 4 : 8;
    return view->length >= PAGE_HEADER_SIZE &&
           uint64_t{view->count} * (keySize + view->width) + PAGE_HEADER_SIZE <= view->length;
}

uint64_t ReadPointer(const uint8_t* at, uint32_t width) {
    return width == 4 ? le::Get<uint32_t>(at) : le::Get<uint64_t>(at);
}

void WritePointer(uint8_t* at, uint32_t width, uint64_t value) {
    if (width == 4)
        le::Put<uint32_t>(at, static_cast<uint32_t>(value));
    else
        le::Put<uint64_t>(at, value);
}

// The whole split of two pages with the metric; 0 or the bare UNCLASSIFIED.
template <class Metric>
uint32_t SplitPages(const Metric& metric, uint8_t* first, uint8_t* second, uint32_t idWidth,
                    uint32_t keySize) {
    PageView views[2];
    if (!ReadView(first, keySize, idWidth, &views[0]) || !ReadView(second, keySize, idWidth, &views[1]))
        return NO_SPLIT;
    if (le::Get<uint16_t>(first + 4) != le::Get<uint16_t>(second + 4)) return NO_SPLIT;
    const uint32_t n = views[0].count + views[1].count;
    if (n < 2) return NO_SPLIT;

    SplitWork<Metric> work(metric, n);
    uint32_t i = 0;
    for (const PageView& v : views)
        for (uint32_t e = 0; e < v.count; ++e, ++i)
            work.Add(i, v.page + PAGE_HEADER_SIZE + e * keySize, keySize,
                     ReadPointer(v.page + v.length - (e + 1) * v.width, v.width));
    work.alive = n;

    switch (g_splitMethod) {
        case SplitMethod::DIRECT:
            work.MergeDirect();
            break;
        case SplitMethod::NEIGHBOUR:
            work.MergeNeighbour(0);
            break;
        case SplitMethod::QUEUE:
            work.MergeQueue();
            break;
        case SplitMethod::AUTOMATIC: {
            // The neighbour form needs about 2 n^2 rank evaluations on ordinary pages; when
            // n^2 log2 n of them do not finish the phase, the queue form takes over from the
            // groups as they stand, which bounds the whole at O(n^2 log n).
            uint64_t budget = g_splitBudget;
            if (budget == 0) {
                uint32_t bits = 1;
                while ((n >> bits) != 0) ++bits;
                budget = uint64_t{n} * n * bits;
            }
            if (!work.MergeNeighbour(budget)) work.MergeQueue();
            break;
        }
    }
    work.Balance();

    // The groups in list order, the first into the first page.
    const typename SplitWork<Metric>::Group* groups[2] = {};
    for (uint32_t g = 0, k = 0; g < n && k < 2; ++g)
        if (work.groups[g].alive) groups[k++] = &work.groups[g];
    for (uint32_t k = 0; k < 2; ++k)
        if (uint64_t(groups[k]->count) * (keySize + views[k].width) + PAGE_HEADER_SIZE > views[k].length)
            return NO_SPLIT;
    for (uint32_t k = 0; k < 2; ++k) {
        PageView& v = views[k];
        std::memset(v.page + PAGE_HEADER_SIZE, 0, v.length - PAGE_HEADER_SIZE);
        uint32_t slot = 0;
        for (int32_t m = groups[k]->head; m >= 0; m = work.entries[m].next, ++slot) {
            std::memcpy(v.page + PAGE_HEADER_SIZE + slot * keySize, work.entries[m].key, keySize);
            WritePointer(v.page + v.length - (slot + 1) * v.width, v.width, work.entries[m].pointer);
        }
        le::Put<uint16_t>(v.page + 6, static_cast<uint16_t>(slot));
    }
    return 0;
}

uint64_t BareResult(MetaData* record, uint32_t code) {
    return code ? FormatEngineError(record, ENGINE_UNCLASSIFIED) : 0;
}

} // namespace

void engine_test::SetSplitMethod(SplitMethod method, uint64_t budget) {
    g_splitMethod = method;
    g_splitBudget = budget;
}

uint64_t SplitSpatialPage(MetaData* record, uint8_t* first, uint8_t* second, uint32_t idWidth,
                          uint32_t keySize) {
    if (keySize != 16 && keySize != 24) return FormatEngineError(record, ENGINE_UNCLASSIFIED);
    const BoxMetric metric{keySize / 8};
    return BareResult(record, SplitPages(metric, first, second, idWidth, keySize));
}

uint64_t SplitPatternLeafPage(MetaData* record, uint32_t patternType, uint8_t indexFlags, uint8_t* first,
                              uint8_t* second, uint32_t idWidth) {
    PointMetric metric;
    metric.dims = patternType == PATTERN2D_TYPE ? 2 : 3;
    const uint32_t keySize = 4 * metric.dims + ((indexFlags & MULTI_ENTRY_FLAG) ? 4 : 0);
    try {
        return BareResult(record, SplitPages(metric, first, second, idWidth, keySize));
    } catch (const std::bad_alloc&) {
        return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    }
}

uint32_t SplitTemporalPage(MetaData*, uint8_t* first, uint8_t* second, uint32_t idWidth, uint32_t keySize) {
    if (keySize != 8 && keySize != 16) return NO_SPLIT;
    const IntervalMetric metric{keySize == 16};
    return SplitPages(metric, first, second, idWidth, keySize);
}
