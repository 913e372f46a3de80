// Fuzz target of the automation server's search keys: the key VARIANT a client passes to
// IQuarnix::ReadObject or DeleteObject (any types, texts, nested arrays, references) laid out
// for every kind of index of a fixed schema.  A sanitizer report or a failed check (abort) is a
// finding.
//
// Input: byte 0 chooses the index (low 3 bits, 0 to 7: the object ID, the seven indexes below,
// past the last) and 64-bit object IDs (bit 3); bit 4 passes the key itself instead of an
// array.  Then elements, each a type byte, eight value bytes, and for texts and byte arrays a
// length byte and that many units or bytes; a nested array element holds the elements after it.
#include "com/oleauto.h"
#include "com/server/searchkeys.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Q = CQuarnix;

void Check(bool ok) {
    if (!ok) std::abort();
}

// Fields: 0 INT32, 1 ASTR... fixed ones first as the engine wants them, then texts and a
// sub-table: INT32, UINT8, BOOL, DATE, FILETIME, FLOAT32, ARRAY(5), RECT, CUBE, INT64, ASTR,
// USTR, SUB_TABLE {INT16, SUB_TABLE {UINT64}}, PATTERN2D.
Q::SchemaField gFields[18];
Q::SchemaSegment gSegments[] = {{0, 0},  {10, 1}, {-1, 0}, {-2, 0}, {11, 0}, {14, 0}, {16, 0},
                                {17, 0}, {40, 0}, {-7, 0}, {6, 0},  {1, 0},  {2, 0},  {5, 0},
                                {9, 0},  {12, 0}, {13, 0}, {3, 0},  {4, 0},  {7, 0}};
Q::SchemaIndex gIndexes[7];
Q::Schema gSchema;

void SetUp() {
    const uint32_t top[] = {Q::INT32, Q::UINT8, Q::BOOL,  Q::DATE, Q::FILETIME, Q::FLOAT32,   Q::ARRAY,
                            Q::RECT,  Q::CUBE,  Q::INT64, Q::ASTR, Q::USTR,     Q::SUB_TABLE, Q::PATTERN2D};
    for (uint32_t i = 0; i < 14; ++i) {
        gFields[i].type = top[i];
        gFields[i].length = top[i] == Q::ARRAY ? 5 : 0;
        gFields[i].name = u"f";
    }
    // The sub-table's block: 14 INT16, 15 SUB_TABLE {16 UINT64}, then one more record.
    gFields[12].subFieldTotal = 2;
    gFields[12].nestedFieldTotal = 3;
    gFields[12].subFields = &gFields[14];
    gFields[14].type = Q::INT16;
    gFields[15].type = Q::SUB_TABLE;
    gFields[15].subFieldTotal = 1;
    gFields[15].nestedFieldTotal = 1;
    gFields[15].subFields = &gFields[16];
    gFields[16].type = Q::UINT64;
    gFields[17].type = Q::USTR;
    const uint8_t kinds[] = {Q::B_TREE, Q::B_TREE, Q::S_TREE, Q::S_TREE, Q::T_TREE, Q::T_TREE, Q::A_LIST};
    const uint32_t lengths[] = {0, 0, 4, 6, 2, 4, 0};
    for (int i = 0; i < 7; ++i) {
        gIndexes[i].type = kinds[i];
        gIndexes[i].length = lengths[i];
    }
    gIndexes[0].segmentTotal = 10;
    gIndexes[0].segments = gSegments;
    gIndexes[1].segmentTotal = 10;
    gIndexes[1].segments = gSegments + 10;
    gSchema.fieldTotal = 14;
    gSchema.nestedFieldTotal = 17;
    gSchema.fields = gFields;
    gSchema.indexTotal = 7;
    gSchema.indexes = gIndexes;
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool More() const { return p_ < end_; }
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    uint64_t Value() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t{Byte()} << (8 * i);
        return v;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

const VARTYPE kTypes[] = {VT_EMPTY, VT_NULL, VT_I1, VT_UI1, VT_I2,   VT_UI2,  VT_I4,   VT_UI4,
                          VT_I8,    VT_UI8,  VT_R4, VT_R8,  VT_BOOL, VT_DATE, VT_BSTR, VT_ERROR};

// Reads one element into v (owned by the caller, cleared with VariantClear).
void ReadElement(Reader& in, int depth, VARIANT* v);

SAFEARRAY* ReadArray(Reader& in, int depth, uint32_t count) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, count);
    for (int32_t i = 0; array && i < static_cast<int32_t>(count); ++i) {
        VARIANT element;
        VariantInit(&element);
        ReadElement(in, depth + 1, &element);
        SafeArrayPutElement(array, &i, &element);
        VariantClear(&element);
    }
    return array;
}

void ReadElement(Reader& in, int depth, VARIANT* v) {
    const uint8_t selector = in.Byte();
    VariantInit(v);
    if (selector >= 0xF0 && depth < 3) { // a nested array of the next elements
        v->vt = VT_ARRAY | VT_VARIANT;
        v->parray = ReadArray(in, depth, selector & 0x0F);
        if (!v->parray) v->vt = VT_EMPTY;
        return;
    }
    if (selector >= 0xE0) { // a byte array
        const uint8_t length = in.Byte();
        v->vt = VT_ARRAY | ((selector & 1) ? VT_I1 : VT_UI1);
        v->parray = SafeArrayCreateVector(selector & 1 ? VT_I1 : VT_UI1, 0, length);
        uint8_t* bytes = nullptr;
        if (v->parray && SUCCEEDED(SafeArrayAccessData(v->parray, reinterpret_cast<void**>(&bytes)))) {
            for (uint32_t i = 0; i < length; ++i) bytes[i] = in.Byte();
            SafeArrayUnaccessData(v->parray);
        }
        if (!v->parray) v->vt = VT_EMPTY;
        return;
    }
    const VARTYPE vt = kTypes[selector % (sizeof kTypes / sizeof kTypes[0])];
    if (vt == VT_BSTR) {
        const uint8_t length = in.Byte();
        std::vector<char16_t> text(length);
        for (auto& unit : text) unit = static_cast<char16_t>(in.Byte() | (in.Byte() << 8));
        v->vt = VT_BSTR;
        v->bstrVal = SysAllocStringLen(text.data(), length);
        return;
    }
    v->vt = vt;
    v->llVal = static_cast<int64_t>(in.Value());
    if (vt == VT_DATE || vt == VT_R8) {
        double d;
        std::memcpy(&d, &v->llVal, sizeof d);
        v->date = d;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (SetUp(), true);
    (void)ready;
    if (size == 0) return 0;
    Reader in(data + 1, size - 1);
    const unsigned index = data[0] & 7;
    gSchema.flags = (data[0] & 8) ? Q::USE_64BIT_OBJECT_IDS : 0;
    VARIANT key;
    VariantInit(&key);
    if (data[0] & 16) {
        ReadElement(in, 0, &key);
    } else {
        key.vt = VT_ARRAY | VT_VARIANT;
        key.parray = ReadArray(in, 0, data[0] >> 5);
        if (!key.parray) key.vt = VT_EMPTY;
    }
    size_t length = 0;
    HRESULT refused = S_OK;
    std::unique_ptr<unsigned char[]> built = BuildKeyFromVariant(&gSchema, index, key, &length, &refused);
    // Object IDs 4 or 8 bytes; boxes of 4 and 6 words; DATE and FILETIME intervals; no list key.
    // An element that cannot take its place exactly is refused, and then there is no key.
    const size_t sizes[] = {(gSchema.flags & 1) ? 8u : 4u, 0, 0, 16, 24, 8, 16, 0};
    if (FAILED(refused))
        Check(!built);
    else if (index == 0)
        Check(built && length == sizes[0]);
    else if (index >= 3 && index <= 6)
        Check(!built || length == sizes[index]);
    else if (index == 7)
        Check(!built);
    VariantClear(&key);
    return 0;
}
