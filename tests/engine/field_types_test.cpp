// The size table of the field types against every type code: the fixed sizes the object
// buffer walks take, and the minimum sizes and alignments of the types the schema check lays
// out (a code outside the table has none).
#include "core/fieldtypes.h"
#include "core/objbuf.h"
#include "engine/field_size_cases.h"

#include <gtest/gtest.h>

namespace {

using Q = CQuarnix;

TEST(FieldTypes, FixedSizeOfEveryTypeCode) {
    for (const field_sizes::SizeCase& c : field_sizes::SizeCases()) {
        Q::SchemaField record{};
        record.type = c.type;
        record.length = field_sizes::kCaseLength;
        EXPECT_EQ(FixedValueSize(c.type, field_sizes::kCaseLength), c.size) << c.type;
        EXPECT_EQ(objbuf::FixedSize(record), c.size) << c.type;
        EXPECT_EQ(IsFixedFieldType(c.type), (c.type & 1) != 0) << c.type;
    }
    // ARRAY takes whatever its record says, none included.
    EXPECT_EQ(FixedValueSize(Q::ARRAY, 0), 0);
    EXPECT_EQ(FixedValueSize(Q::ARRAY, 0xFFFFFFFFu), 0xFFFFFFFFll);
}

TEST(FieldTypes, LayoutOfEveryTypeCode) {
    struct Case {
        uint32_t type, size, alignment;
    };
    const Case variable[] = {{Q::ASTR, 1, 1},      {Q::USTR, 2, 1},      {Q::SBSTR, 2, 1},    {Q::BSTR, 4, 1},
                             {Q::SUB_TABLE, 4, 1}, {Q::PATTERN2D, 4, 1}, {Q::PATTERN3D, 4, 1}};
    const Case fixedAlignments[] = {{Q::FILETIME, 8, 4}, {Q::RECT, 16, 4}, {Q::CUBE, 24, 4}, {Q::ARRAY, 0, 1}};
    for (const field_sizes::SizeCase& c : field_sizes::SizeCases()) {
        uint32_t size = 99, alignment = 99;
        const bool known = FieldTypeLayout(c.type, &size, &alignment);
        bool listed = false;
        for (const Case& v : variable)
            if (v.type == c.type) {
                listed = true;
                EXPECT_TRUE(known && size == v.size && alignment == v.alignment) << c.type;
            }
        for (const Case& f : fixedAlignments)
            if (f.type == c.type) {
                listed = true;
                EXPECT_TRUE(known && size == f.size && alignment == f.alignment) << c.type;
            }
        if (listed) continue;
        if (c.size < 0) {
            EXPECT_FALSE(known) << c.type;
        } else {
            // The plain fixed types are aligned to their size.
            EXPECT_TRUE(known && size == c.size && alignment == size) << c.type;
        }
    }
}

} // namespace
