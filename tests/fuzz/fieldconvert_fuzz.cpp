// libFuzzer target of the field conversion over stored objects.  The input chooses an old and a
// new schema (up to three levels of fields of every type), a field map, and then gives the
// bytes of the stored object as they are, malformed or not.  The conversion is sized, then run
// into a buffer of exactly the bound and into one of half of it; the rows of a SUB_TABLE are
// also copied from the raw bytes.  Every buffer is an exact-size heap block, so any read or
// write outside one is an ASan finding; so is a converted object that is not the same in both
// runs when both succeed, or a bound that is too small (a shortfall in the exact-size run).
#include "key_test_support.h"
#include "table/fieldconvert.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Q = CQuarnix;
using key_test::FieldSpec;

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr uint32_t TYPES[] = {Q::BOOL,  Q::CHAR8,    Q::CHAR16,   Q::INT8,       Q::UINT8,  Q::INT16,   Q::UINT16,
                              Q::INT32, Q::UINT32,   Q::INT64,    Q::UINT64,     Q::FLOAT32, Q::FLOAT64, Q::DATE,
                              Q::FILETIME, Q::OBJECTID, Q::OBJECTID64, Q::ARRAY, Q::RECT,   Q::CUBE,    Q::ASTR,
                              Q::USTR,  Q::SBSTR,    Q::BSTR,     Q::PATTERN2D,  Q::PATTERN3D, Q::SUB_TABLE};

// Takes the choices from the front of the input.
struct Choices {
    const uint8_t* p;
    const uint8_t* end;
    uint8_t Next() {
        return p < end ? *p++ : 0;
    }
};

std::vector<FieldSpec> Fields(Choices& in, int depth) {
    std::vector<FieldSpec> fixed, variable;
    const int count = 1 + in.Next() % 4;
    for (int i = 0; i < count; ++i) {
        FieldSpec spec{TYPES[in.Next() % (depth < 2 ? std::size(TYPES) : std::size(TYPES) - 1)], {}, 0, u"f"};
        if (spec.type == Q::ARRAY) spec.length = in.Next() % 9;
        if (spec.type == Q::SUB_TABLE) spec.subs = Fields(in, depth + 1);
        (spec.type & 1 ? fixed : variable).push_back(spec);
    }
    fixed.insert(fixed.end(), variable.begin(), variable.end());
    return fixed;
}

// Sizes and converts [data, data + size) into a zeroed buffer of room bytes; the object's
// length, or -1 on failure.
int64_t Run(const Q::Schema& o, const Q::Schema& n, const FieldMapEntry* entries, const uint8_t* data, size_t size,
            uint64_t room, std::vector<uint8_t>* out) {
    auto buffer = std::make_unique<uint8_t[]>(room ? room : 1);
    std::memset(buffer.get(), 0, room ? room : 1);
    uint8_t* cursor = buffer.get();
    const uint64_t r = ConvertObjectFields(nullptr, u"T", 1, n.fields, n.fieldTotal, entries, o.fields, o.fieldTotal,
                                           o.nestedFieldTotal, &cursor, buffer.get() + room, data, data + size, 0);
    Check(cursor >= buffer.get() && cursor <= buffer.get() + room);
    if (r) return -1;
    out->assign(buffer.get(), cursor);
    return cursor - buffer.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
    Choices in{input, input + length};
    auto from = key_test::MakeTable(Fields(in, 0), {});
    auto to = key_test::MakeTable(Fields(in, 0), {});
    const Q::Schema& o = *from->schema;
    const Q::Schema& n = *to->schema;
    std::vector<uint32_t> map(n.nestedFieldTotal);
    for (uint32_t& m : map) {
        const uint8_t b = in.Next();
        m = b == 0xFF ? FIELD_NO_SOURCE : b % (o.nestedFieldTotal + 1u);
    }
    const bool positional = in.Next() & 1;
    const size_t size = static_cast<size_t>(in.end - in.p);
    auto data = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) std::memcpy(data.get(), in.p, size);

    std::vector<FieldMapEntry> entries(n.nestedFieldTotal);
    Check(BuildFieldMapping(n.fields, n.fieldTotal, positional ? nullptr : map.data(), o.fields, o.nestedFieldTotal,
                            entries.data(), 0, 0) == n.nestedFieldTotal);
    uint64_t bound = 0;
    if (EstimateConvertedSize(nullptr, n.fields, n.fieldTotal, entries.data(), o.fields, o.fieldTotal,
                              o.nestedFieldTotal, data.get(), data.get() + size, &bound, 0, nullptr) == 0 &&
        bound < (1u << 24)) {
        std::vector<uint8_t> exact, roomy, half;
        const int64_t a = Run(o, n, entries.data(), data.get(), size, bound, &exact);
        const int64_t b = Run(o, n, entries.data(), data.get(), size, bound + 4096, &roomy);
        Check(a == b && exact == roomy);
        const int64_t c = Run(o, n, entries.data(), data.get(), size, bound / 2, &half);
        Check(c < 0 || half == exact);
    }
    // The first top-level SUB_TABLE of the new schema's rows copied from the raw bytes.
    for (uint32_t i = 0; i < n.fieldTotal; ++i) {
        if (n.fields[i].type != Q::SUB_TABLE) continue;
        const uint64_t room = 2 * size + 16;
        auto buffer = std::make_unique<uint8_t[]>(room);
        uint8_t* cursor = buffer.get();
        const uint8_t* source = data.get();
        while (source < data.get() + size) {
            const uint8_t* before = source;
            if (CopySubTableRows(nullptr, u"T", 1, n.fields[i].subFields, n.fields[i].subFieldTotal, &cursor,
                                 buffer.get() + room, &source, data.get() + size) ||
                source <= before)
                break;
        }
        Check(cursor <= buffer.get() + room && source <= data.get() + size);
        break;
    }
    return 0;
}
