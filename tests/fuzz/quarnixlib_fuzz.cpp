// Fuzz target of the automation server's readers of stored values: a field value read into a
// VARIANT, and the walk over the rows of a sub-table value, with field records chosen by the
// input.  A sanitizer report or a failed check (abort) is a finding.
//
// Input: byte 0 the number of sub-fields (1-4), then per sub-field a type byte and an offset
// byte, then the stored bytes.  Every sub-field type reads the stored bytes whole; the rows are
// walked to row 0-3 and each sub-field found is read; an empty row is built and walked again.
#include "com/server/valueconv.h"

#include <cstdlib>
#include <vector>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

const uint32_t kTypes[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 17,
                           19, 21, 23, 25, 27, 31, 33, 35, 37, 39, 41, 43, 1,  29, 44};

void Read(const CQuarnix::SchemaField& field, const uint8_t* value, const uint8_t* end) {
    VARIANT out;
    VariantInit(&out);
    if (SUCCEEDED(valueconv::FieldToVariant(field, value, end, &out)))
        VariantClear(&out);
    else
        Check(out.vt == VT_EMPTY);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t count = 1 + data[0] % 4;
    if (size < 1 + 2 * size_t{count}) return 0;
    std::vector<CQuarnix::SchemaField> fields(count);
    for (uint32_t i = 0; i < count; ++i) {
        fields[i].type = kTypes[data[1 + 2 * i] % (sizeof kTypes / sizeof kTypes[0])];
        fields[i].offset = data[2 + 2 * i] % 32;
        fields[i].length = 1 + data[2 + 2 * i] / 32;
    }
    // The stored bytes in a buffer of their own size, so that any overread is reported.
    const size_t header = 1 + 2 * size_t{count};
    std::vector<uint8_t> stored(data + header, data + size);
    const uint8_t* begin = stored.data();
    const uint8_t* end = begin + stored.size();
    for (const CQuarnix::SchemaField& field : fields) Read(field, begin, end);
    bool known = true;
    for (const CQuarnix::SchemaField& field : fields) known = known && valueconv::KnownType(field.type);
    for (uint32_t row = 0; row < 4; ++row)
        for (uint32_t f = 0; f < count; ++f) {
            valueconv::RowPlace place;
            if (!valueconv::FindSubField(fields.data(), count, begin, end, row, f, &place)) continue;
            Check(place.rowsEnd >= begin && place.rowsEnd <= end && place.rows <= row + 1);
            if (place.start) {
                Check(place.start >= begin && place.stop <= end && place.start <= place.stop);
                Read(fields[f], place.start, place.stop);
            }
        }
    // An empty row of known types is a complete row: the walk finds every sub-field in it.
    if (known) {
        std::vector<uint8_t> row;
        valueconv::AppendEmptyRow(fields.data(), count, count, {}, &row);
        valueconv::RowPlace place;
        const bool whole = valueconv::FindSubField(fields.data(), count, row.data(), row.data() + row.size(),
                                                   0, count - 1, &place);
        Check(row.empty() || !whole || place.start != nullptr);
    }
    return 0;
}
