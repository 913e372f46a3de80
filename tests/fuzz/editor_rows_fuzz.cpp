// libFuzzer target of the editor's readers of stored object bytes: the sub-table dialog's row
// reading (cells, hand-back, zero rows) and the repair walk of an object's variable values,
// both over bytes that end before a guard page.  Byte 0 chooses the layout, the rest are the
// stored bytes.  Checks: a handed-back value reads back as the same rows; the repair of a
// repaired area changes nothing.  A crash, sanitizer report or failed check is a finding.
#include "editor/core/objectrepair.h"
#include "editor/core/subtable.h"
#include "guarded_text.h"

#include <cstdlib>
#include <cstring>

namespace {

using Q = CQuarnix;

void Expect(bool condition) {
    if (!condition) std::abort();
}

// Sub-fields {INT32 @0, INT16 @4, then variable values from offset 8}; the SUB_TABLE
// sub-field holds rows of {INT8 @0, ASTR}.
Q::SchemaField nested[2] = {{Q::INT8, 0, 1, 0, 0, u"a", nullptr}, {Q::ASTR, 1, 0, 0, 0, u"b", nullptr}};
Q::SchemaField subFields[8] = {
    {Q::INT32, 0, 4, 0, 0, u"i", nullptr},   {Q::INT16, 4, 2, 0, 0, u"h", nullptr},
    {Q::ASTR, 8, 0, 0, 0, u"s", nullptr},    {Q::USTR, 8, 0, 0, 0, u"u", nullptr},
    {Q::SBSTR, 8, 0, 0, 0, u"b", nullptr},   {Q::SUB_TABLE, 8, 0, 2, 2, u"t", nested},
    {Q::BSTR, 8, 0, 0, 0, u"w", nullptr},    {Q::PATTERN2D, 8, 0, 0, 0, u"p", nullptr}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t count = 1 + data[0] % 8; // sub-fields in use
    GuardedText<uint8_t> stored(data + 1, size - 1);
    const auto length = static_cast<uint32_t>(size - 1);

    Q::SchemaField table{Q::SUB_TABLE, 0, 0, static_cast<unsigned short>(count), 0, u"t", subFields};
    SubTableRows rows(table);
    rows.Read(stored.begin(), length);
    for (size_t row = 0; row < rows.RowCount(); ++row) rows.CellTexts(row);
    rows.AppendZeroRow();
    const SubTableResult handed = rows.HandBack();
    Expect(handed.kind == SubTableResult::Value);
    SubTableRows again(table);
    again.Read(handed.bytes.data(), static_cast<uint32_t>(handed.bytes.size()));
    Expect(again.RowCount() == rows.RowCount());

    // The variable sub-fields as the top-level fields of a table, for the repair walk.
    Q::Schema schema{};
    schema.fieldTotal = 6;
    schema.fields = subFields + 2;
    const std::vector<uint8_t> mended = RepairVariableArea(schema, 0, stored.begin(), length);
    const std::vector<uint8_t> twice =
        RepairVariableArea(schema, 0, mended.data(), static_cast<uint32_t>(mended.size()));
    Expect(twice == mended);
    for (uint32_t type : {Q::ASTR, Q::USTR, Q::SBSTR, Q::BSTR})
        Expect(VariableValueLength(type, stored.begin(), stored.begin() + length) <= length);
    return 0;
}
