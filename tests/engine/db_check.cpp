// The database checker of the commit, replay and crash tests (db_check.h).
#include "engine/db_check.h"

#include "core/memfile_check.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/ixf_test_util.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"
#include "core/tablefile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

namespace db_check {
namespace {

// Reads a little-endian number of width bytes, so bytes 34 12 with width 2 give 0x1234. A read
// past the end gives 0 and no finding, so callers must treat 0 as a bad value: a free block size
// read there fails the test for at least 20.
uint64_t Get(const Bytes& b, uint64_t at, unsigned width) {
    uint64_t v = 0;
    if (at + width > b.size()) return 0;
    for (unsigned i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
    return v;
}

// Collects what a check finds, one line per finding. An empty Str() is how the checks here say
// that they found nothing, so a caller tests only for empty text.
struct Findings {
    std::ostringstream text;
    // Goes on counting past the 20 findings that are written; the 21st and later ones leave no
    // text.
    unsigned count = 0;
    // Streams the parts in order into one shared stream, so a format flag such as std::hex stays
    // set for later findings until a part resets it. It returns void, which lets void functions
    // report and leave with "return f.Add(...)".
    template <typename... Parts> void Add(const Parts&... parts) {
        if (++count > 20) return; // the first findings tell the story
        ((text << parts), ...);
        text << "\n";
    }
    std::string Str() const { return text.str(); }
};

// An extent of a file and what lies there, for the tiling checks.
struct Extent {
    uint64_t offset, length;
    std::string what;
};

// Checks that the extents cover [start, end) with no hole and no byte used twice. For 112 to 472,
// {112, 320} and {432, 40} pass; were the second at 440, it would be reported as a gap, expected
// 432. The list is taken by value because it is sorted here.
void CheckTiling(std::vector<Extent> extents, uint64_t start, uint64_t end, Findings& f) {
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    uint64_t at = start;
    for (const Extent& e : extents) {
        if (e.offset != at)
            f.Add(e.offset < at ? "overlap" : "gap", " before ", e.what, " at ", e.offset, " (expected ", at, ")");
        // The maximum keeps the furthest end reached: after [100, 200) an extent [120, 130) is an
        // overlap, but the next one is still expected at 200 and not at 130. After a gap the walk
        // goes on from the extent's own end, so one gap gives one finding.
        at = std::max(at, e.offset + e.length);
    }
    if (at != end) f.Add("the extents end at ", at, ", the area at ", end);
}

// Every B+Tree of the index file sound and holding the model's entries; the file's space tiled
// by the header area, the trees and the free chain when every index is a B+Tree (the pages of
// the other kinds are not walked here).
void CheckIndexes(const std::string& path, MetaData* record, Table* table, const ixf_test::Model& model,
                  Findings& f, TableContents* contents) {
    // contents is written through without a null test, so the caller must pass one. Each way out
    // after the file is opened must close the handle.
    const std::string name = ctl_test::U8(table->name);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (OpenDataFile(ctl_test::U16(path).c_str(), OPEN_EXISTING, &file)) return f.Add("index file of ", name, " does not open");
    const uint32_t n = table->indexCount;
    IndexFileHeader_tag header{};
    std::vector<uint64_t> journalRoots(n), roots(n);
    // An empty file is one whose creation starts again (its build was cut off before the
    // header was written): the next open builds it from the table file.
    uint64_t size = 0;
    // Leaves indexEntries as it was, so comparing this table with one whose B+Trees were read
    // reports that the index counts differ.
    if (FileSize(file, &size) == 0 && size == 0) {
        CloseHandle(file);
        return;
    }
    // The header's 80 bytes are followed by two arrays of n 8-byte roots, the journal's first.
    // With two indexes the journal roots lie at 80 to 95 and the current roots at 96 to 111.
    if (ReadFileAt(file, 0, &header, 80) || ReadFileAt(file, 80, journalRoots.data(), 8 * n) ||
        ReadFileAt(file, 80 + 8ull * n, roots.data(), 8 * n)) {
        CloseHandle(file);
        return f.Add("index file of ", name, " is short");
    }
    // A creation cut off before its end (a new end and no journal) is a state of its own: the
    // next open of the index file empties it and builds it again from the table file.
    if (header.journalNewEnd != 0 && header.journalEnd == 0) {
        CloseHandle(file);
        return;
    }
    // Bytes 32 to 79 must be zero when no update is pending; the first nonzero byte is enough for
    // the finding.
    for (uint32_t i = 32; i < 80; ++i)
        if (reinterpret_cast<const uint8_t*>(&header)[i]) {
            f.Add("index file of ", name, ": pending journal");
            break;
        }
    AtomicManager manager(record, table);
    manager.Attach(file, &header, INVALID_HANDLE_VALUE, nullptr);
    std::vector<integrity::PageExtent> pages;
    bool allTrees = true;
    for (uint32_t i = 0; i < n; ++i) {
        if (table->schema->indexes[i].type != CQuarnix::B_TREE) {
            // One index of another kind turns off the space check for the whole file, since its
            // unwalked pages would be missing from the list of pages in use.
            allTrees = false;
            continue;
        }
        const integrity::TreeReport report = integrity::CheckBTree(&manager, false, roots[i], ixf_test::ShapeOf(*table, i));
        if (!report.error.empty()) f.Add("table ", name, " index ", i, ": ", report.error);
        pages.insert(pages.end(), report.pages.begin(), report.pages.end());
        // An entry is the key together with the object ID, so two objects with the same key stay
        // two entries. As sets, the two sides compare equal whatever order their entries were
        // gathered in.
        std::set<std::pair<std::vector<uint32_t>, uint64_t>> want, have;
        for (const auto& e : model.indexes[i]) want.insert({e.key, e.id});
        for (const auto& e : report.entries) have.insert({e.key, e.id});
        // Sized for all indexes at the first B+Tree met, so the position stays the index number;
        // an index of another kind keeps an empty set.
        contents->indexEntries.resize(n);
        contents->indexEntries[i] = have;
        // The sets are compared by content and the message gives only their sizes, so equal
        // numbers in it mean that the entries themselves differ.
        if (want != have)
            f.Add("table ", name, " index ", i, ": ", have.size(), " entries, the objects give ", want.size());
    }
    if (allTrees) {
        const std::string space = integrity::CheckSpace(&manager, false, IndexHeaderArea(n, header.pageSize), pages);
        if (!space.empty()) f.Add("index file of ", name, ": ", space);
    }
    CloseHandle(file);
}

} // namespace

// Checks a table file from its bytes alone: header, ID table, deleted list, then the records area,
// which live records and free blocks must fill exactly. Returns the findings, empty when there are
// none. When the header fields do not fit together it returns early, because later offsets are
// computed from them, and out is then left as the caller passed it.
std::string CheckTableImage(const Bytes& file, bool wideIds, TableContents* out) {
    Findings f;
    // Must come first: the header copy and the journal loop below read up to this size without a
    // test of their own.
    if (file.size() < TABLE_HEADER_SIZE) return "table file shorter than its header\n";
    TableHeader_tag h;
    std::memcpy(&h, file.data(), sizeof h);
    if (std::memcmp(h.magic, "QRNT", 4) != 0) f.Add("table magic");
    for (uint32_t i = 80; i < TABLE_HEADER_SIZE; ++i)
        if (file[i]) {
            f.Add("pending table journal (byte ", i, ")");
            break;
        }
    // Past the records end may lie what an update left when its process ended before the last
    // cut (its journal, the old end of a shrunk area): the next update writes over it and cuts.
    if (h.recordsEnd > file.size()) f.Add("records end ", h.recordsEnd, " but file size ", file.size());
    const uint64_t base = h.objectIdBase;
    if (base + 12 > h.recordsStart || h.recordsStart > h.recordsEnd || h.recordsEnd > file.size())
        return f.Str() + "header fields out of order\n";
    // The ID table has an unused entry 0, so n issued IDs take 12 * (n + 1) bytes. With base 200
    // and 3 IDs it ends at 248, and the records may not start before that.
    if (base + 12 * (h.objectIdsIssued + 1) > h.recordsStart) return f.Str() + "issued IDs beyond the ID table\n";
    // Equal sizes mean that records lie side by side without a frame; otherwise each record sits
    // in a block that carries its own size.
    const bool fixed = h.fixedSize == h.minimumSize;
    const unsigned idWidth = wideIds ? 8 : 4;
    // An object starts with a 2-byte signature and its ID, 6 bytes in all or 10 with wide IDs.
    const uint32_t objectHeader = 2 + idWidth;
    TableContents local;
    TableContents& c = out ? *out : local;
    c = TableContents{};
    c.issued = h.objectIdsIssued;
    std::vector<Extent> extents;
    std::set<uint64_t> deletedEntries;
    for (uint64_t id = 1; id <= h.objectIdsIssued; ++id) {
        // An entry is an 8-byte word and a 4-byte stamp. The word is the record's offset or, with
        // DELETED_ID_BIT set, the next ID of the deleted list.
        const uint64_t entry = base + 12 * id;
        const uint64_t word = Get(file, entry, 8);
        const uint32_t stamp = static_cast<uint32_t>(Get(file, entry + 8, 4));
        if (word & DELETED_ID_BIT) {
            deletedEntries.insert(id);
            if (stamp) f.Add("deleted ID ", id, " has stamp ", stamp);
            continue;
        }
        if (word == 0) {
            f.Add("issued ID ", id, " has an empty entry");
            continue;
        }
        // Stamps are only collected here; whether they count as a finding is up to CheckDatabase
        // and its allowStamps.
        if (stamp) c.stamps[id] = stamp;
        uint64_t objectAt = word, objectLength = h.fixedSize, block = h.fixedSize;
        if (!fixed) {
            // A block is its size, the object's length, the object, and the size again in the last
            // 4 bytes, 12 bytes more than the object. A block of 48 at 1000 has its object at 1008
            // and the second size at 1044, and holds an object of at most 36 bytes.
            block = Get(file, word, 4);
            objectLength = Get(file, word + 4, 4);
            objectAt = word + 8;
            if (block < 12 || word + block > h.recordsEnd || Get(file, word + block - 4, 4) != block ||
                objectLength + 12 > block || Get(file, word + 4, 4) == 0xFFFFFFFF) {
                f.Add("object ", id, ": bad record block at ", word);
                continue;
            }
        }
        // This test also covers fixed records, which skipped the block test above. Since the
        // records end lies within the file, the copy of the object below stays inside the bytes.
        if (word < h.recordsStart || word + block > h.recordsEnd) {
            f.Add("object ", id, ": record at ", word, " outside the records area");
            continue;
        }
        if (objectLength < objectHeader) {
            f.Add("object ", id, ": record shorter than the object header");
            continue;
        }
        if (Get(file, objectAt, 2) == 0) f.Add("object ", id, ": signature 0");
        // The ID stored in the record must match the entry that led here, which catches entries
        // that point at each other's records.
        if (Get(file, objectAt + 2, idWidth) != id)
            f.Add("object ", id, ": record names ID ", Get(file, objectAt + 2, idWidth));
        c.objects[id] = Bytes(file.begin() + static_cast<std::ptrdiff_t>(objectAt),
                              file.begin() + static_cast<std::ptrdiff_t>(objectAt + objectLength));
        // Only records that passed the bounds tests get an extent, so a rejected one usually shows
        // a second time, as a gap in the tiling.
        extents.push_back({word, block, "object " + std::to_string(id)});
    }
    // Entries past the last issued ID must be all zero up to the start of the records; a remainder
    // shorter than 12 bytes is not looked at.
    for (uint64_t at = base + 12 * (h.objectIdsIssued + 1); at + 12 <= h.recordsStart; at += 12)
        if (Get(file, at, 8) || Get(file, at + 8, 4)) {
            f.Add("unused object-ID entry ", (at - base) / 12, " not zero");
            break;
        }
    // The deleted-ID list.
    std::set<uint64_t> listed;
    uint64_t previous = 0;
    // Follows the list through the entries' words: 2, 5, 9 means that entry 2 holds 5, entry 5
    // holds 9 and entry 9 holds 0, each with the deleted bit set. An ID of 0 ends it.
    for (uint64_t id = h.firstDeletedId; id; ) {
        if (id > h.objectIdsIssued || !deletedEntries.count(id)) {
            f.Add("deleted list reaches ID ", id, " which is not a deleted entry");
            break;
        }
        // The ascending order is a rule of the list and also what ends this loop: a list that led
        // back to an earlier ID would stop here.
        if (id <= previous) {
            f.Add("deleted list not ascending at ", id);
            break;
        }
        listed.insert(id);
        c.deleted.push_back(id);
        previous = id;
        id = Get(file, base + 12 * id, 8) & ~DELETED_ID_BIT;
    }
    // Each listed ID is a deleted entry and is listed once, so equal counts mean that the list
    // reaches them all.
    if (listed.size() != deletedEntries.size())
        f.Add("deleted list holds ", listed.size(), " of ", deletedEntries.size(), " deleted entries");
    if (h.deletedIdCount != listed.size()) f.Add("field 48 is ", h.deletedIdCount, ", the list holds ", listed.size());
    // Free chain and the records area.
    if (fixed) {
        if (h.firstFreeBlock) f.Add("fixed records with a free chain");
        // Fixed records leave no holes: 3 objects of 40 bytes need an area of exactly 120.
        if ((h.recordsEnd - h.recordsStart) != uint64_t{h.fixedSize} * c.objects.size())
            f.Add("fixed records area of ", h.recordsEnd - h.recordsStart, " bytes for ", c.objects.size(), " objects");
        // The division is by a nonzero size, because a record shorter than the object header never
        // got an extent.
        for (const Extent& e : extents)
            if ((e.offset - h.recordsStart) % h.fixedSize) f.Add(e.what, " not on a record slot");
    } else {
        uint64_t last = 0, steps = 0;
        // A free block holds its size, the mark 0xFFFFFFFF where a record has its length, the next
        // block's offset and the size again, hence at least 20 bytes. The chain must ascend, so it
        // cannot loop.
        for (uint64_t at = h.firstFreeBlock; at; ++steps) {
            const uint64_t size = Get(file, at, 4);
            if (steps > file.size() / 20 || at <= last || at < h.recordsStart || size < 20 ||
                at + size > h.recordsEnd || Get(file, at + 4, 4) != 0xFFFFFFFF || Get(file, at + size - 4, 4) != size) {
                f.Add("bad free block at ", at);
                break;
            }
            extents.push_back({at, size, "free block"});
            last = at;
            at = Get(file, at + 8, 8);
        }
    }
    // Live records and free blocks are tiled together, so space that belongs to neither shows as a
    // gap, and a free block over a live record as an overlap.
    CheckTiling(extents, h.recordsStart, h.recordsEnd, f);
    return f.Str();
}

// Checks a log file from its bytes: the header, the index tree that leads to the blocks, the free
// chain, and that these fill the file from 112 to the end of data. blocks may be null; otherwise
// it receives the blocks in index order, but stays untouched when the header already stops the
// check.
std::string CheckLogImage(const Bytes& file, bool numbered, std::vector<LogBlock>* blocks) {
    Findings f;
    if (file.size() < 112) return "log file shorter than its header\n";
    // The two kinds of log differ in their magic and in the smallest block allowed, 32 bytes in a
    // numbered log and 320 in the single one.
    const uint32_t minimum = numbered ? 32 : 320;
    if (std::memcmp(file.data(), numbered ? "QRNO" : "QRNL", 4) != 0) f.Add("log magic");
    if (file[4] != 1 || file[5] != 0) f.Add("log version");
    for (unsigned i = 32; i < 112; ++i)
        if (file[i]) {
            f.Add("pending log journal (byte ", i, ")");
            break;
        }
    const uint64_t root = Get(file, 8, 8), firstFree = Get(file, 16, 8), end = Get(file, 24, 8);
    // Past the end of data may lie the records of an update that was never armed: the next
    // update writes over them and cuts the file.
    if (end > file.size()) f.Add("end of data ", end, " but file size ", file.size());
    // The tree walk and the free chain use end as their upper bound, so neither may start with an
    // end outside the file.
    if (end > file.size() || end < 112) return f.Str() + "end of data out of range\n";
    std::vector<Extent> extents;
    std::vector<LogBlock> local;
    std::vector<LogBlock>& found = blocks ? *blocks : local;
    found.clear();
    std::set<uint64_t> seen;
    // -1 until the first leaf is met; that leaf's depth is then required of the others.
    int leafDepth = -1;
    // Descends page at with the keys bounded by [low, high) (high 0: none).
    struct Walker {
        // The references make all levels of the recursion add to the same findings, extents and
        // blocks; only the page, its key bounds and its depth are passed down.
        const Bytes& file;
        uint64_t end;
        uint32_t minimum;
        Findings& f;
        std::vector<Extent>& extents;
        std::vector<LogBlock>& found;
        std::set<uint64_t>& seen;
        int& leafDepth;
        // A page is 320 bytes: an 8-byte size, a 2-byte tag, a 2-byte count, 25 keys of 4 bytes
        // from 12 and 26 offsets of 8 bytes from 112, which end at 320.
        void Walk(uint64_t at, uint64_t low, uint64_t high, int depth) {
            if (depth > 32) return f.Add("index deeper than 32");
            // The page enters seen only when it lies inside the data. A page reached twice is
            // reported and not walked again, so a cycle ends here.
            if (at < 112 || at + 320 > end || !seen.insert(at).second) return f.Add("bad or repeated index page ", at);
            extents.push_back({at, 320, "index page"});
            if (Get(file, at, 8) != 320) f.Add("index page ", at, " size word");
            const uint64_t tag = Get(file, at + 8, 2), count = Get(file, at + 10, 2);
            // More than 25 keys would run into the offsets at 112, so the page is given up before
            // any key is read.
            if (count > 25) return f.Add("index page ", at, " count ", count);
            uint64_t lastKey = low;
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t key = Get(file, at + 12 + 4 * i, 4);
                // Equal neighbours are allowed; a key may not fall below the one before it or
                // below the page's lower bound.
                if (key < lastKey || (high && key >= high)) f.Add("index page ", at, " key ", i, " out of order");
                lastKey = key;
            }
            if (tag == 0x6C69) {
                if (leafDepth < 0) leafDepth = depth;
                if (leafDepth != depth) f.Add("leaves at two depths");
                if (count == 0) f.Add("empty leaf ", at);
                for (uint64_t i = 0; i < count; ++i) {
                    const uint64_t block = Get(file, at + 112 + 8 * i, 8);
                    const uint64_t length = Get(file, block, 8);
                    const uint32_t key = static_cast<uint32_t>(Get(file, at + 12 + 4 * i, 4));
                    // The order matters: memcmp reads the bytes directly and is reached only once
                    // the block's head is known to lie inside the data. The mark in a block is
                    // QRNL in both kinds of log, and the block must carry the key that led to it.
                    if (block < 112 || block + 32 > end || length < minimum || length % 8 || block + length > end ||
                        std::memcmp(file.data() + block + 8, "QRNL", 4) != 0 || Get(file, block + 12, 4) != key) {
                        f.Add("index entry ", key, " leads to a bad block at ", block);
                        continue;
                    }
                    extents.push_back({block, length, "block of " + std::to_string(key)});
                    // The blocks are appended from left to right through the tree;
                    // CompareDatabases relies on this to pair two logs by position.
                    found.push_back({key, block, length, static_cast<uint32_t>(Get(file, block + 16, 4))});
                }
            } else if (tag == 0x6E69) {
                // A page with count keys has count + 1 children. For a root with keys 10 and 20
                // the children get [0, 11), [10, 21) and 20 upwards without a bound.
                for (uint64_t j = 0; j <= count; ++j) {
                    const uint64_t child = Get(file, at + 112 + 8 * j, 8);
                    const uint64_t childLow = j ? Get(file, at + 12 + 4 * (j - 1), 4) : low;
                    const uint64_t childHigh = j < count ? Get(file, at + 12 + 4 * j, 4) : high;
                    // Equal keys may lie on both sides of a separator equal to them.
                    Walk(child, childLow, childHigh ? childHigh + 1 : 0, depth + 1);
                }
            } else {
                f.Add("index page ", at, " tag ", tag);
            }
        }
    } walker{file, end, minimum, f, extents, found, seen, leafDepth};
    // A root of 0 is a log without an index; the tiling then expects only free blocks, or nothing,
    // from 112 on.
    if (root) walker.Walk(root, 0, 0, 0);
    uint64_t last = 0, steps = 0;
    // Here a free block is an 8-byte size, the next block's offset and the mark at 16, without a
    // second size at its end, unlike in a table file.
    for (uint64_t at = firstFree; at; ++steps) {
        const uint64_t size = Get(file, at, 8);
        if (steps > file.size() / 20 || at <= last || at < 112 || size < 20 || at + size > end ||
            Get(file, at + 16, 4) != 0xFFFFFFFF) {
            f.Add("bad free block at ", at);
            break;
        }
        extents.push_back({at, size, "free block"});
        last = at;
        at = Get(file, at + 8, 8);
    }
    CheckTiling(extents, 112, end, f);
    return f.Str();
}

// Opens each table through q to learn its name and schema, then checks the files as bytes from
// disk. Files of a table not named in tables are reported as stray. contents may be null;
// otherwise it receives what each opened table holds.
std::string CheckDatabase(CQuarnix& q, const std::string& folder, const std::string& base,
                          const std::vector<uint32_t>& tables, std::map<uint32_t, TableContents>* contents,
                          bool allowStamps) {
    Findings f;
    MetaData* record = CQuarnixAccess::Record(q);
    std::set<std::string> known = {base + ".qsc"};
    for (uint32_t id : tables) {
        if (uint64_t r = q.OpenTable(id)) {
            f.Add("table ", id, " does not open: ", std::hex, r, std::dec);
            // The table gets no entry in contents, and its files, not yet among the known names,
            // are reported as stray too.
            continue;
        }
        Table* table = Table::Find(record->openTables, id);
        const std::string name = ctl_test::U8(table->name);
        // Names are entered whether or not the files exist; the set only excuses files that the
        // folder scan meets.
        for (const char* ext : {".qst", ".qsi", ".qsm"}) known.insert(name + ext);
        const bool wide = (table->schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) != 0;
        TableContents c;
        const std::string tableFindings = CheckTableImage(ctl_test::ReadAll(folder + "/" + name + ".qst"), wide, &c);
        if (!tableFindings.empty()) f.Add("table ", name, ":\n", tableFindings);
        if (!allowStamps && !c.stamps.empty()) f.Add("table ", name, ": ", c.stamps.size(), " stamped objects");
        // Every B+Tree index equal to the keys of the stored objects.
        const std::string indexPath = folder + "/" + name + ".qsi";
        if (table->indexCount && std::filesystem::exists(indexPath)) {
            // The expected index entries come from the objects just read from the table file, so
            // an object rejected there is missing here as well and can cause an index finding of
            // its own.
            ixf_test::Model model(*table);
            for (const auto& [objectId, object] : c.objects)
                model.Add(ixf_test::ObjectEntries(*table, object, objectId));
            CheckIndexes(indexPath, record, table, model, f, &c);
        }
        // An empty memory file is sound: the first opener of the database empties them all, and
        // the header is written again when the table's pending objects are first used.
        const std::string memoryPath = folder + "/" + name + ".qsm";
        std::error_code sizeError;
        // For a missing file file_size gives an error and a nonzero value, so the second test is
        // what skips it.
        if (std::filesystem::file_size(memoryPath, sizeError) != 0 && !sizeError) {
            const integrity::RecordTreeReport report =
                integrity::CheckRecordTree(ctl_test::ReadAll(memoryPath), table->indexCount);
            if (!report.error.empty()) f.Add("memory file of ", name, ": ", report.error);
            // A record left in the memory file is a finding even when its tree is sound, so the
            // check expects that no objects are pending.
            if (!report.entries.empty()) f.Add("memory file of ", name, " holds ", report.entries.size(), " records");
        }
        if (contents) (*contents)[id] = std::move(c);
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string file = entry.path().filename().string();
        const bool single = file == base + ".qsl";
        // A numbered log is the base name, a dot, four characters and .qsl, 9 more than the base:
        // db.0001.qsl has 11 characters for the base db. The four characters are not required to
        // be digits.
        const bool numbered = !single && file.size() == base.size() + 9 && file.compare(0, base.size() + 1, base + ".") == 0 &&
                              file.ends_with(".qsl");
        if (single || numbered) {
            const std::string logFindings = CheckLogImage(ctl_test::ReadAll(entry.path().string()), numbered, nullptr);
            if (!logFindings.empty()) f.Add("log ", file, ":\n", logFindings);
            continue;
        }
        if (!known.count(file)) f.Add("stray file ", file);
    }
    return f.Str();
}

// Checks both databases on their own first, then compares what their tables hold and, with logs,
// their numbered log files. Where records or index pages lie in the table and index files is not
// compared, only their contents.
std::string CompareDatabases(CQuarnix& a, const std::string& folderA, CQuarnix& b, const std::string& folderB,
                             const std::string& base, const std::vector<uint32_t>& tables, bool logs) {
    Findings f;
    std::map<uint32_t, TableContents> ca, cb;
    const std::string checkA = CheckDatabase(a, folderA, base, tables, &ca);
    const std::string checkB = CheckDatabase(b, folderB, base, tables, &cb);
    if (!checkA.empty()) f.Add("first database:\n", checkA);
    if (!checkB.empty()) f.Add("second database:\n", checkB);
    for (uint32_t id : tables) {
        // operator[] gives an empty TableContents for a table that did not open, so the comparison
        // goes on and reports its objects as missing.
        const TableContents& x = ca[id];
        const TableContents& y = cb[id];
        // The loop below goes through the first database's objects only; an object that only the
        // second one has shows through this count or through another one missing there.
        if (x.objects.size() != y.objects.size())
            f.Add("table ", id, ": ", x.objects.size(), " objects against ", y.objects.size());
        for (const auto& [objectId, object] : x.objects) {
            const auto other = y.objects.find(objectId);
            if (other == y.objects.end()) f.Add("table ", id, " object ", objectId, " missing in the second");
            else if (other->second != object) f.Add("table ", id, " object ", objectId, " differs");
        }
        if (x.deleted != y.deleted) f.Add("table ", id, ": the deleted-ID lists differ");
        if (x.issued != y.issued) f.Add("table ", id, ": ", x.issued, " IDs issued against ", y.issued);
        if (x.indexEntries.size() != y.indexEntries.size()) f.Add("table ", id, ": the index counts differ");
        // Stops at the shorter list, as a difference in length has already been reported.
        for (size_t i = 0; i < std::min(x.indexEntries.size(), y.indexEntries.size()); ++i)
            if (x.indexEntries[i] != y.indexEntries[i])
                f.Add("table ", id, " index ", i, ": ", x.indexEntries[i].size(), " entries against ",
                      y.indexEntries[i].size(), " or other entries");
    }
    if (!logs) return f.Str();
    for (const auto& entry : std::filesystem::directory_iterator(folderA)) {
        const std::string file = entry.path().filename().string();
        // Passes over all but the numbered logs, the single log included.
        if (file.size() != base.size() + 9 || file.compare(0, base.size() + 1, base + ".") != 0 || !file.ends_with(".qsl"))
            continue;
        const Bytes x = ctl_test::ReadAll(entry.path().string());
        if (!std::filesystem::exists(folderB + "/" + file)) {
            f.Add("log ", file, " missing in the second");
            continue;
        }
        const Bytes y = ctl_test::ReadAll(folderB + "/" + file);
        std::vector<LogBlock> bx, by;
        // The findings are dropped because CheckDatabase has already reported them for both
        // folders; only the block lists are wanted.
        CheckLogImage(x, true, &bx);
        CheckLogImage(y, true, &by);
        if (bx.size() != by.size()) f.Add("log ", file, ": ", bx.size(), " blocks against ", by.size());
        for (size_t i = 0; i < std::min(bx.size(), by.size()); ++i) {
            const LogBlock& p = bx[i];
            const LogBlock& q = by[i];
            // Blocks are paired by position, so one block missing in the middle makes the later
            // pairs differ as well.
            if (p.offset != q.offset || p.length != q.length || p.transaction != q.transaction)
                f.Add("log ", file, " block ", i, " at ", p.offset, " / ", q.offset, " differs in place");
            else if (p.offset + p.length <= x.size() && q.offset + q.length <= y.size() &&
                     !std::equal(x.begin() + p.offset + 8, x.begin() + p.offset + p.length, y.begin() + q.offset + 8))
                // A block reserved and never written may keep any bytes after its head; the
                // entry counts must agree (both 0) and written blocks are equal byte for byte.
                if (p.entries != 0 || q.entries != 0) f.Add("log ", file, " block at ", p.offset, ": other bytes");
        }
    }
    return f.Str();
}

} // namespace db_check
