// Object buffers: the validation of the variable part, field and sub-field access, row
// enumeration and the row-combination cursor.  Buffers are exact-size heap copies so that
// ASan sees any read past their end.
#include "core/metadata.h"
#include "core/objbuf.h"
#include "core/result.h"
#include "core/table.h"
#include "key_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Q = CQuarnix;

// ----- Schemas -------------------------------------------------------------------------------

struct FieldSpec {
    uint32_t type;
    const char16_t* name;
    // Filled for SUB_TABLE fields, where it lists the sub-fields of one row. These specs nest to
    // any depth.
    std::vector<FieldSpec> subs = {};
    uint32_t length = 0; // ARRAY: its size
};

// The shared layout helpers work on their own field descriptions; names are carried over.
key_test::FieldSpec Shared(const FieldSpec& f) {
    // The target spec takes type, sub-fields, length and name in that order. The sub-field list
    // starts empty here and is filled by recursion, so nested SUB_TABLEs are carried over at every
    // depth.
    key_test::FieldSpec shared{f.type, {}, f.length, f.name};
    for (const FieldSpec& sub : f.subs) shared.subs.push_back(Shared(sub));
    return shared;
}

// A table named "T" whose current object ID is 77, with a live schema block of the fields and
// one index per segment list (descriptors left 0).
std::unique_ptr<Table> MakeTable(const std::vector<FieldSpec>& fields,
                                 const std::vector<std::vector<int32_t>>& indexes = {}, uint32_t flags = 0) {
    // A segment names its field by a number that runs depth first through the schema, sub-fields
    // included. With id, A {a, B {b}} the numbers are id 0, A 1, a 2, B 3 and b 4, so adding a
    // sub-field shifts the number of every field after it.
    std::vector<key_test::FieldSpec> shared;
    for (const FieldSpec& f : fields) shared.push_back(Shared(f));
    std::vector<key_test::IndexSpec> specs;
    for (const std::vector<int32_t>& list : indexes) {
        key_test::IndexSpec spec{0, {}};
        for (int32_t field : list) {
            Q::SchemaSegment segment{};
            segment.field = field;
            spec.segments.push_back(segment);
        }
        specs.push_back(spec);
    }
    std::unique_ptr<Table> table = key_test::MakeTable(shared, specs, flags, false, u"T");
    // ObjectHead writes the same 77 into each buffer. The expected messages quote this number, so
    // the two places must change together.
    table->currentObjectId = 77;
    return table;
}

// ----- Buffers -------------------------------------------------------------------------------

struct Bytes {
    // The appending calls return *this so that a buffer can be written as one chain. Integers are
    // copied in the machine's own byte order and without padding, so a test that needs alignment
    // adds the gap itself with Zero.
    std::vector<uint8_t> data;

    Bytes& Zero(size_t n) {
        data.insert(data.end(), n, 0);
        return *this;
    }
    // The source must not lie inside this object's own data, because inserting a vector's own
    // range into itself is undefined. That also rules out appending a Bytes to itself.
    Bytes& Raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
        return *this;
    }
    Bytes& U8(uint8_t v) { return Raw(&v, 1); }
    Bytes& U16(uint16_t v) { return Raw(&v, 2); }
    Bytes& U32(uint32_t v) { return Raw(&v, 4); }
    Bytes& U64(uint64_t v) { return Raw(&v, 8); }
    // The terminator is copied too, so "ab" takes 3 bytes. Tests that need text without a
    // terminator use Raw with an explicit length.
    Bytes& AStr(const char* s) { return Raw(s, std::strlen(s) + 1); }
    Bytes& UStr(const std::u16string& s) { return Raw(s.c_str(), (s.size() + 1) * 2); }
    Bytes& Append(const Bytes& b) { return Raw(b.data.data(), b.data.size()); }
    // A u32-length-prefixed value of the given content (SUB_TABLE, BSTR, patterns).
    Bytes& Value32(const Bytes& content) {
        // The stored length counts its own 4 bytes: 8 bytes of content are stored as 12, and empty
        // content as 4.
        return U32(static_cast<uint32_t>(content.data.size() + 4)).Append(content);
    }
    // Overwrites 4 bytes in place and does not grow the buffer, so at + 4 must not exceed size().
    // Tests use it to set a fixed field or to falsify a length word that is already written.
    Bytes& Put32(size_t at, uint32_t v) {
        std::memcpy(&data[at], &v, 4);
        return *this;
    }
    size_t size() const { return data.size(); }
};

// An object of the table: header (signature 0, ID 77) and a zeroed fixed part.
Bytes ObjectHead(const Table& table) {
    // variableOffset counts from the start of the buffer, header included, so the header size is
    // taken off to get the fixed part. With one INT32 and 4-byte IDs this is 10 - 6 = 4 zero
    // bytes; the header itself is 2 + 4 or 2 + 8 bytes.
    Bytes b;
    b.U16(0);
    if (table.ObjectHeaderSize() == 10)
        b.U64(77);
    else
        b.U32(77);
    return b.Zero(table.variableOffset - table.ObjectHeaderSize());
}

// An exact-size heap copy of a buffer.
struct Heap {
    // An empty buffer still allocates one byte while size stays 0, so begin() and end() are equal,
    // non-null pointers. The bytes are copied, so a temporary Bytes may be passed.
    explicit Heap(const Bytes& b) : size(b.size()), data(new uint8_t[b.size() ? b.size() : 1]) {
        if (size) std::memcpy(data.get(), b.data.data(), size);
    }
    uint8_t* begin() const { return data.get(); }
    uint8_t* end() const { return data.get() + size; }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// Points(1, 2) is two 4-byte words holding 0 and 1, that is 8 bytes. Wrapped by Value32 it becomes
// a stored length of 12.
Bytes Points(uint32_t count, uint32_t width) {
    Bytes b;
    for (uint32_t i = 0; i < count * width; ++i) b.U32(i);
    return b;
}

// ----- Validation ----------------------------------------------------------------------------

struct LayoutOutcome {
    uint64_t result;
    std::u16string message;
};

// The message is copied into a string of its own because record, which holds errorText, goes away
// when this function returns. A null errorText becomes an empty string.
LayoutOutcome ValidateLayout(Table& table, const Bytes& buffer) {
    MetaData record;
    const Heap heap(buffer);
    const uint64_t result =
        ValidateVariableFields(&record, &table, heap.begin(), static_cast<uint32_t>(heap.size));
    return {result, record.errorText ? std::u16string(record.errorText) : std::u16string()};
}

// fields: id INT32, name ASTR, rows SUB_TABLE {flag INT8, n INT32, label ASTR, pts PATTERN2D},
// shape PATTERN2D.
std::unique_ptr<Table> ValidationTable() {
    // The one fixed field, id, takes 4 bytes after the 6-byte header, so the variable part begins
    // at offset 10. The sub-fields of rows mix fixed and variable types, which makes the row size
    // differ from row to row.
    return MakeTable({{Q::INT32, u"id"},
                      {Q::ASTR, u"name"},
                      {Q::SUB_TABLE,
                       u"rows",
                       {{Q::INT8, u"flag"}, {Q::INT32, u"n"}, {Q::ASTR, u"label"}, {Q::PATTERN2D, u"pts"}}},
                      {Q::PATTERN2D, u"shape"}});
}

// The three zero bytes bring n to its aligned offset 4 within the row, and label follows at 8.
// Row(1, 5, "x", ...) with a 12-byte pattern is therefore 8 + 2 + 12 = 22 bytes.
Bytes Row(uint8_t flag, uint32_t n, const char* label, const Bytes& pts) {
    Bytes row;
    row.U8(flag).Zero(3).U32(n).AStr(label).Append(pts);
    return row;
}

struct Parts {
    Bytes name;
    Bytes rows;
    Bytes shape;
};

// The parts are kept apart so that a case can replace one of them and leave its neighbours valid.
// Here name is 3 bytes, rows is 4 + 22 + 15 = 41 and shape is 12, which makes an object of 10 + 56
// = 66 bytes.
Parts GoodParts() {
    Parts p;
    p.name.AStr("ab");
    Bytes rows;
    rows.Append(Row(1, 5, "x", Bytes().Value32(Points(1, 2)))); // pattern of 12 bytes
    rows.Append(Row(2, 6, "yy", Bytes().U32(3)));               // 3 is accepted in a row
    p.rows.Value32(rows);
    p.shape.Value32(Points(1, 2));
    return p;
}

Bytes Assemble(const Table& table, const Parts& p) {
    return ObjectHead(table).Append(p.name).Append(p.rows).Append(p.shape);
}

// Runs a list of buffers against one schema. Each case is the valid object with one part damaged
// or replaced, so the field named in the message must be the one that was changed. An empty
// expected message means that the text is not compared, just the result.
TEST(ObjectValidation, Table) {
    auto table = ValidationTable();
    ASSERT_EQ(table->variableOffset, 10u);
    struct Case {
        const char* what;
        Bytes buffer;
        uint32_t code; // 0 = valid
        std::u16string message;
    };
    const Parts good = GoodParts();
    std::vector<Case> cases;
    cases.push_back({"exact end", Assemble(*table, good), 0, u""});
    cases.push_back(
        {"one spare byte", Assemble(*table, good).U8(0), 45,
         u"Within table \"T\",\r\nObject buffer is longer then processed length.\nObjectID 77 is 1 "
         u"bytes too long."});
    {
        // shape still claims 12 bytes while 11 are left, hence 1 byte too short. When nothing at
        // all is left for a field, as in the next case, the other wording without a byte count is
        // expected.
        Bytes cut = Assemble(*table, good);
        cut.data.pop_back();
        cases.push_back(
            {"cut inside the last field", cut, 46,
             u"Within table \"T\", the format of variable field \"shape\" is invalid.\r\nObjectID 77 "
             u"is 1 bytes too short"});
    }
    cases.push_back(
        {"cut before the last field", ObjectHead(*table).Append(good.name).Append(good.rows), 46,
         u"Within table \"T\", the format of variable field \"shape\" in ObjectID 77 is incorrect"});
    cases.push_back(
        {"text without terminator", ObjectHead(*table).Raw("ab", 2), 46,
         u"Within table \"T\", the format of variable field \"name\" in ObjectID 77 is incorrect"});
    cases.push_back(
        {"only the fixed part", ObjectHead(*table), 46,
         u"Within table \"T\", the format of variable field \"name\" in ObjectID 77 is incorrect"});
    {
        // The variable part should begin at 10 but the buffer ends at 8, so 2 bytes are missing.
        // The first variable field is the one that is named, although the cut lies in the fixed
        // part.
        Bytes shortFixed = ObjectHead(*table);
        shortFixed.data.resize(8);
        cases.push_back(
            {"fixed part cut", shortFixed, 46,
             u"Within table \"T\", the format of variable field \"name\" is invalid.\r\nObjectID 77 is "
             u"2 bytes too short"});
    }
    {
        Parts p = good;
        // 8 bytes of points plus 4 extra give a stored length of 16. Without the length word 12
        // bytes remain, which is not a multiple of the 8 bytes that one point takes.
        p.shape = Bytes().Value32(Points(1, 2).Zero(4)); // 16 bytes: not 4 + whole points
        cases.push_back({"top-level pattern of 16", Assemble(*table, p), 66,
                         u"Within table \"T\", the format of variable field \"shape\" in ObjectID 77 is "
                         u"invalid.\nField has an invalid offset"});
        p.shape = Bytes().U32(3);
        cases.push_back({"top-level pattern of 3", Assemble(*table, p), 66, u""});
        // A stored 0 still occupies its 4-byte length word, so this object ends exactly where the
        // validation does. A stored 4 gives the same step.
        p.shape = Bytes().U32(0);
        cases.push_back({"top-level pattern of 0", Assemble(*table, p), 0, u""});
        p.shape = Bytes().U32(4);
        cases.push_back({"top-level pattern of 4", Assemble(*table, p), 0, u""});
    }
    {
        Parts p = good;
        p.rows = Bytes().Value32(Row(1, 5, "x", Bytes().Value32(Points(1, 2).Zero(4))));
        cases.push_back({"row pattern of 16", Assemble(*table, p), 66,
                         u"Within table \"T\", the format of variable field \"rows.pts\" in ObjectID 77 is "
                         u"invalid.\nField has an invalid offset"});
        Bytes rows;
        // The search for the terminator has to stop at the end of the rows value. The next byte in
        // the buffer begins shape's length word, 12 0 0 0, so a search running on to the buffer's
        // end would find a zero there and accept the text.
        rows.U8(1).Zero(3).U32(5).Raw("xyz", 3);
        p.rows = Bytes().Value32(rows);
        cases.push_back({"row text without terminator", Assemble(*table, p), 46,
                         u"Within table \"T\", the format of variable field \"rows.label\" in ObjectID 77 is "
                         u"incorrect"});
        rows = Row(1, 5, "x", Bytes().U32(0));
        // The first row is 8 + 2 + 4 = 14 bytes, and this byte is the second row's flag. Its n
        // would lie at offset 4 of that row, past the value's end.
        rows.U8(9); // a second row that stops after its first sub-field
        p.rows = Bytes().Value32(rows);
        cases.push_back({"row cut after its first sub-field", Assemble(*table, p), 46, u""});
        // The pattern is stored as 20 bytes, and cutting 3 leaves 17 of them inside the value. The
        // buffer goes on with shape, so the shortage of 3 is measured against the value's end and
        // not the buffer's.
        rows = Row(1, 5, "x", Bytes().Value32(Points(2, 2)));
        rows.data.resize(rows.size() - 3); // the pattern's stored length passes the value's end
        p.rows = Bytes().Value32(rows);
        cases.push_back(
            {"row pattern passing the value's end", Assemble(*table, p), 46,
             u"Within table \"T\", the format of variable field \"rows.pts\" is invalid.\r\nObjectID "
             u"77 is 3 bytes too short"});
        // A length of 4 is the length word alone. The 0 tried next is accepted as the same empty
        // value and also steps over 4 bytes.
        p.rows = Bytes().U32(4);
        cases.push_back({"no rows", Assemble(*table, p), 0, u""});
        p.rows = Bytes().U32(0);
        cases.push_back({"stored length 0", Assemble(*table, p), 0, u""});
    }
    {
        // The rows length says 40, but 4 + 10 = 14 bytes are left, so the message reports 40 - 14
        // = 26. A SUB_TABLE that passes the buffer's end gives 45 with the "too long" wording,
        // where other fields passing the end give 46.
        Bytes overrun = ObjectHead(*table).Append(good.name);
        overrun.U32(40).Zero(10);
        cases.push_back({"rows passing the buffer's end", overrun, 45,
                         u"Within table \"T\", field \"rows\",\r\nObject buffer is longer then processed "
                         u"length.\nObjectID 77 is 26 bytes too long."});
        Bytes cutWord = ObjectHead(*table).Append(good.name).U16(9);
        cases.push_back(
            {"length word cut off", cutWord, 46,
             u"Within table \"T\", the format of variable field \"rows\" is invalid.\r\nObjectID 77 "
             u"is 2 bytes too short"});
    }
    // EXPECT is used so that one failing case does not hide the rest, and what tells which case it
    // was. Code 0 is compared as a plain 0, since success is not passed through EngineResult.
    for (const Case& c : cases) {
        const LayoutOutcome outcome = ValidateLayout(*table, c.buffer);
        EXPECT_EQ(outcome.result, c.code ? EngineResult(static_cast<EngineCode>(c.code)) : 0) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(outcome.message, c.message) << c.what;
        }
    }
}

// Checks schema types that the validation refuses, and how far each variable type steps. The steps
// show in the results: a wrong step would leave bytes over or make the next field start at the
// wrong place.
TEST(ObjectValidation, TypesAndWidths) {
    // An odd type among the variable fields, and an even type outside the variable types.
    auto mixed = MakeTable({{Q::ASTR, u"a"}, {Q::INT32, u"late"}});
    EXPECT_EQ(
        ValidateLayout(*mixed, ObjectHead(*mixed).AStr("q").U32(1)).message,
        u"Unable to use table schema as it contains an invalid field.\r\nTable \"T\", Field \"late\" has "
        u"type 17.");
    auto unknown = MakeTable({{Q::BSTR, u"b"}, {16, u"odd"}});
    EXPECT_EQ(ValidateLayout(*unknown, ObjectHead(*unknown).U32(4).U32(4)).result,
              EngineResult(ENGINE_FIELD_TYPE));
    // The value holds 4 bytes of content, so there is a row to look at. The message names the
    // sub-field alone, without the "r." prefix that format errors in rows carry.
    auto rowType = MakeTable({{Q::SUB_TABLE, u"r", {{18, u"bad"}}}});
    EXPECT_EQ(
        ValidateLayout(*rowType, ObjectHead(*rowType).Value32(Bytes().U32(0))).message,
        u"Unable to use table schema as it contains an invalid field.\r\nTable \"T\", Field \"bad\" has "
        u"type 18.");

    // UTF-16 text: an odd tail byte is no terminator.
    auto wide = MakeTable({{Q::USTR, u"w"}});
    EXPECT_EQ(ValidateLayout(*wide, ObjectHead(*wide).UStr(u"hi")).result, 0u);
    // The 4 bytes of "hi" are followed by a single zero byte, which is half a unit.
    EXPECT_EQ(ValidateLayout(*wide, ObjectHead(*wide).Raw(u"hi", 4).U8(0)).result,
              EngineResult(ENGINE_FIELD_FORMAT));
    // A 0 unit is looked for in whole units: the zero bytes at offsets 1 and 2 are none.
    EXPECT_EQ(ValidateLayout(*wide, ObjectHead(*wide).U8('a').U16(0)).result,
              EngineResult(ENGINE_FIELD_FORMAT));

    // Length words that the buffer does not hold whole.
    auto blobs = MakeTable({{Q::SBSTR, u"s"}, {Q::BSTR, u"b"}});
    // Both lengths count their own word: 3 is the 2-byte word plus one byte, and 6 is the 4-byte
    // word plus two.
    EXPECT_EQ(ValidateLayout(*blobs, ObjectHead(*blobs).U16(3).U8(7).U32(6).U16(1)).result, 0u);
    // Empty values step 2 and 4.
    EXPECT_EQ(ValidateLayout(*blobs, ObjectHead(*blobs).U16(0).U32(0)).result, 0u);
    // s is empty and steps 2 bytes, which leaves 2 of the 4 bytes that b's length word needs.
    EXPECT_EQ(
        ValidateLayout(*blobs, ObjectHead(*blobs).U16(2).U16(9)).message,
        u"Within table \"T\", the format of variable field \"b\" is invalid.\r\nObjectID 77 is 2 bytes too "
        u"short");
    EXPECT_EQ(ValidateLayout(*blobs, ObjectHead(*blobs).U8(9)).result, EngineResult(ENGINE_FIELD_FORMAT));
    // b claims 100 bytes and 4 are left, so 96 are missing.
    EXPECT_EQ(
        ValidateLayout(*blobs, ObjectHead(*blobs).U16(2).U32(100)).message,
        u"Within table \"T\", the format of variable field \"b\" is invalid.\r\nObjectID 77 is 96 bytes "
        u"too short");

    // A null object is refused even though a length of 12 is given with it.
    MetaData record;
    EXPECT_EQ(ValidateVariableFields(&record, blobs.get(), nullptr, 12),
              EngineResult(ENGINE_NO_CURRENT_OBJECT));

    // Rows that take no bytes cannot fill a value.
    auto empty = MakeTable({{Q::SUB_TABLE, u"e", {{Q::ARRAY, u"nothing", {}, 0}}}});
    // A stored length of 4 leaves no content, so no row is needed. With 6 there are 2 bytes that
    // rows of size 0 can't use up, so the validation has to give up with an error instead of
    // stepping in place for ever.
    EXPECT_EQ(ValidateLayout(*empty, ObjectHead(*empty).U32(4)).result, 0u);
    EXPECT_EQ(ValidateLayout(*empty, ObjectHead(*empty).U32(6).U16(0)).result,
              EngineResult(ENGINE_BUFFER_TOO_LONG));

    // Nested rows name their sub-fields after the nested SUB_TABLE.
    auto nested = MakeTable({{Q::SUB_TABLE, u"outer", {{Q::SUB_TABLE, u"inner", {{Q::ASTR, u"leaf"}}}}}});
    // The inner value is 6 bytes with an unterminated leaf. Its path in the message is
    // "inner.leaf", without the outer SUB_TABLE's name.
    const Bytes inner = Bytes().Value32(Bytes().Raw("zz", 2));
    EXPECT_EQ(ValidateLayout(*nested, ObjectHead(*nested).Value32(inner)).message,
              u"Within table \"T\", the format of variable field \"inner.leaf\" in ObjectID 77 is incorrect");
    const Bytes good = Bytes().Value32(Bytes().AStr("a").AStr("b"));
    // The outer value has two rows: one whose inner value holds the rows "a" and "b", and one
    // whose inner value is empty. good is const, so a copy is extended.
    EXPECT_EQ(ValidateLayout(*nested, ObjectHead(*nested).Value32(Bytes(good).U32(4))).result, 0u);
}

// With no variable field the object must end exactly at variableOffset. The offsets are a 0, b 8
// and c 16, counted from the end of the header, so the fixed part is 18 bytes and the object 24.
TEST(ObjectValidation, FixedOnlyTablesNeedTheirWholeFixedPart) {
    auto table = MakeTable({{Q::INT8, u"a"}, {Q::INT64, u"b"}, {Q::INT16, u"c"}});
    ASSERT_EQ(table->variableOffset, 6u + 18u);
    const Bytes exact = ObjectHead(*table);
    EXPECT_EQ(ValidateLayout(*table, exact).result, 0u);
    EXPECT_EQ(
        ValidateLayout(*table, Bytes(exact).U8(1)).message,
        u"Within table \"T\",\r\nObject buffer is longer then processed length.\nObjectID 77 is 1 bytes too "
        u"long.");
    Bytes cut = exact;
    // b lies at bytes 14 to 22, so it is the first field that the cut at 20 reaches, and it is the
    // one named. The 4 missing bytes are counted up to the end of the whole fixed part, 24 - 20,
    // and not to the end of b.
    cut.data.resize(20); // b ends at 6 + 16
    EXPECT_EQ(
        ValidateLayout(*table, cut).message,
        u"Within table \"T\", the format of variable field \"b\" is invalid.\r\nObjectID 77 is 4 bytes too "
        u"short");
}

// ----- Field access --------------------------------------------------------------------------

TEST(FieldAccess, LocateTopLevelFields) {
    // Fixed fields are found by their offset, variable ones by stepping over those before them.
    // After the 10-byte header and 12 fixed bytes, s begins at 22 and takes 4, b at 26 takes 6,
    // and w at 32 takes 4, so the object is 36 bytes.
    auto table =
        MakeTable({{Q::INT8, u"a"}, {Q::FILETIME, u"t"}, {Q::ASTR, u"s"}, {Q::BSTR, u"b"}, {Q::USTR, u"w"}},
                  {}, Q::USE_64BIT_OBJECT_IDS);
    ASSERT_EQ(table->schema->fields[1].offset, 4u); // FILETIME aligns to 4, not 8
    ASSERT_EQ(table->variableOffset, 10u + 12u);
    const Bytes object = ObjectHead(*table).AStr("abc").Value32(Bytes().U16(7)).UStr(u"z");
    Heap heap(object);
    uint8_t* b = heap.begin();
    EXPECT_EQ(table->LocateField(0, b, heap.end()), b + 10);
    EXPECT_EQ(table->LocateField(1, b, heap.end()), b + 14);
    EXPECT_EQ(table->LocateField(2, b, heap.end()), b + 22);
    EXPECT_EQ(table->LocateField(3, b, heap.end()), b + 26);
    EXPECT_EQ(table->LocateField(4, b, heap.end()), b + 32);
    EXPECT_EQ(table->LocateField(5, b, heap.end()), nullptr);
    EXPECT_EQ(table->LocateField(2, b, nullptr), nullptr); // a buffer without an end

    // The current object is the default buffer.
    table->object = b;
    table->objectLength = static_cast<uint32_t>(heap.size);
    EXPECT_EQ(table->LocateField(4), b + 32);
    table->objectLength = 32; // w would start exactly at the end
    EXPECT_EQ(table->LocateField(4), nullptr);
    EXPECT_EQ(table->LocateField(3), b + 26);
    // b runs from 26 to 32 and no longer fits. w is lost with it, because its start is found by
    // stepping over b.
    table->objectLength = 30; // b passes the end
    EXPECT_EQ(table->LocateField(3), nullptr);
    EXPECT_EQ(table->LocateField(4), nullptr);
    // a at offset 10 is still whole, while t needs bytes 14 to 22.
    table->objectLength = 20; // t is cut off
    EXPECT_EQ(table->LocateField(0), b + 10);
    EXPECT_EQ(table->LocateField(1), nullptr);
    table->object = nullptr;
    EXPECT_EQ(table->LocateField(0), nullptr);

    Table bare(0);
    EXPECT_EQ(bare.LocateField(0, b, heap.end()), nullptr);
}

// rows SUB_TABLE {o OBJECTID64, s ASTR}; a fixed INT32 before it.
std::unique_ptr<Table> RowsTable(uint32_t flags = 0) {
    // The rows have different lengths through s, so row n can be reached only by walking over the
    // rows before it.
    return MakeTable({{Q::INT32, u"id"}, {Q::SUB_TABLE, u"rows", {{Q::OBJECTID64, u"o"}, {Q::ASTR, u"s"}}}},
                     {}, flags);
}

// Row r holds the ID 1000 + r and r + 1 copies of the letter 'a' + r: "a", "bb", "ccc". Zero rows
// give a value that is just its length word, storing 4.
Bytes RowsObject(const Table& table, int rows) {
    Bytes content;
    for (int r = 0; r < rows; ++r)
        content.U64(1000 + r).AStr(std::string(r + 1, static_cast<char>('a' + r)).c_str());
    return ObjectHead(table).Value32(content);
}

// The arguments after the field are the sub-field's position in the row and then the row number,
// both from 0. With rows of 10, 11 and 12 bytes, row 1 begins at 10 and row 2 at 21, so the text
// of row 2 lies at 29.
TEST(FieldAccess, LocateSubTableElementsByRow) {
    auto table = RowsTable();
    const Bytes object = RowsObject(*table, 3);
    Heap heap(object);
    uint8_t* b = heap.begin();
    uint8_t* rows = b + table->variableOffset + 4;
    // Rows are 8 + 2, 8 + 3 and 8 + 4 bytes: the 8-byte ID is stepped over every time.
    EXPECT_EQ(table->LocateSubTableElement(1, 0, 0, b, heap.end()), rows);
    EXPECT_EQ(table->LocateSubTableElement(1, 1, 0, b, heap.end()), rows + 8);
    EXPECT_EQ(table->LocateSubTableElement(1, 0, 1, b, heap.end()), rows + 10);
    EXPECT_STREQ(reinterpret_cast<char*>(table->LocateSubTableElement(1, 1, 2, b, heap.end())), "ccc");
    EXPECT_EQ(table->LocateSubTableElement(1, 1, 3, b, heap.end()), nullptr);
    EXPECT_EQ(table->LocateSubTableElement(1, 2, 0, b, heap.end()), nullptr); // no such sub-field
    // A fixed field is returned as such.
    EXPECT_EQ(table->LocateSubTableElement(0, 5, 5, b, heap.end()), b + 6);
    // A value passing the buffer's end gives nothing.
    EXPECT_EQ(table->LocateSubTableElement(1, 1, 0, b, heap.end() - 1), nullptr);

    // A variable field that is not a SUB_TABLE has no rows.
    auto text = MakeTable({{Q::ASTR, u"s"}});
    Heap textHeap(ObjectHead(*text).AStr("abcdefgh"));
    EXPECT_EQ(text->LocateSubTableElement(0, 0, 0, textHeap.begin(), textHeap.end()), nullptr);
}

// The table flags decide how far g is moved behind the one-byte f. A row is offset + 4 + 2 bytes
// and the next one follows without padding: for offset 2 rows are 8 bytes and g of row 1 lies 8 +
// 2 = 10 bytes behind the first row. At offset 1 it can be unaligned, so the value is read with
// memcpy.
TEST(FieldAccess, ASubFieldAfterAOneByteFieldLiesAtItsAlignedOffset) {
    struct Case {
        uint32_t flags;
        uint32_t offset;
    };
    for (const Case& c : {Case{0x30, 4}, Case{0x20, 2}, Case{0x10, 1}, Case{0, 4}}) {
        auto table = MakeTable({{Q::SUB_TABLE, u"r", {{Q::INT8, u"f"}, {Q::INT32, u"g"}, {Q::ASTR, u"s"}}}},
                               {}, c.flags);
        Bytes rows;
        for (uint32_t r = 0; r < 2; ++r) rows.U8(9).Zero(c.offset - 1).U32(40 + r).AStr("t");
        Heap heap(ObjectHead(*table).Value32(rows));
        uint8_t* row0 = heap.begin() + 6 + 4;
        const uint32_t rowSize = c.offset + 4 + 2;
        uint8_t* g1 = table->LocateSubTableElement(0, 1, 1, heap.begin(), heap.end());
        ASSERT_EQ(g1, row0 + rowSize + c.offset) << c.flags;
        uint32_t value;
        std::memcpy(&value, g1, 4);
        EXPECT_EQ(value, 41u);
    }
}

// The first call returns the sub-field in row 0 and reports the field's start. Each next call
// needs that start to know where the value ends, moves p to the following row and sets it to null
// after the last, which ends the loop.
TEST(FieldAccess, EnumerateOneSubFieldOverAllRows) {
    auto table = RowsTable();
    Heap heap(RowsObject(*table, 3));
    uint8_t* fieldStart = nullptr;
    std::vector<std::string> texts;
    for (uint8_t* p = table->FirstSubTableElement(1, 1, heap.begin(), heap.end(), &fieldStart); p;
         table->NextSubTableElement(1, 1, fieldStart, &p))
        texts.push_back(reinterpret_cast<char*>(p));
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "bb", "ccc"}));
    // The reported start is the length word, 4 bytes before the first row.
    EXPECT_EQ(fieldStart, heap.begin() + table->variableOffset);

    std::vector<uint64_t> ids;
    for (uint8_t* p = table->FirstSubTableElement(1, 0, heap.begin(), heap.end(), &fieldStart); p;
         table->NextSubTableElement(1, 0, fieldStart, &p)) {
        uint64_t id;
        std::memcpy(&id, p, 8);
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{1000, 1001, 1002}));

    // A SUB_TABLE of 4 bytes has no rows, but its start is reported.
    Heap empty(RowsObject(*table, 0));
    // Cleared so that the check below proves the call set it, although it returns null.
    fieldStart = nullptr;
    EXPECT_EQ(table->FirstSubTableElement(1, 0, empty.begin(), empty.end(), &fieldStart), nullptr);
    EXPECT_EQ(fieldStart, empty.begin() + table->variableOffset);
    // A fixed field has no rows; a buffer is required.
    EXPECT_EQ(table->FirstSubTableElement(0, 0, heap.begin(), heap.end(), &fieldStart), nullptr);
    EXPECT_EQ(table->FirstSubTableElement(1, 0, nullptr, nullptr, &fieldStart), nullptr);
    // A last row cut off by the value's end is not returned.
    Bytes cut = RowsObject(*table, 2);
    // The two rows take 21 bytes and would be stored as 25; 24 is written instead. The terminator
    // of "bb" is still in the buffer but now lies outside the value, so row 1 counts as cut off.
    cut.Put32(table->variableOffset, static_cast<uint32_t>(cut.size() - table->variableOffset - 1));
    Heap cutHeap(cut);
    uint8_t* p = table->FirstSubTableElement(1, 1, cutHeap.begin(), cutHeap.end(), &fieldStart);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(table->NextSubTableElement(1, 1, fieldStart, &p), nullptr);
    EXPECT_EQ(p, nullptr);
}

// ----- Cursor --------------------------------------------------------------------------------

// id INT32 (0), A SUB_TABLE (1) {a INT32 (2), B SUB_TABLE (3) {b INT32 (4)}}; index 0 reaches b.
std::unique_ptr<Table> TwoLevelTable() {
    // Index 0 goes down through A and B to b, index 1 stays at id and index 2 stops at a. The
    // cursor tests pick the depth of the walk by choosing among these three.
    return MakeTable({{Q::INT32, u"id"},
                      {Q::SUB_TABLE, u"A", {{Q::INT32, u"a"}, {Q::SUB_TABLE, u"B", {{Q::INT32, u"b"}}}}}},
                     {{4, -1, 0}, {0}, {2}});
}

// RowA(100, {1, 2}) is 4 + 12 = 16 bytes. An empty list gives a row of 8 bytes whose B has no
// rows.
Bytes RowA(uint32_t a, std::vector<uint32_t> bs) {
    Bytes inner;
    for (uint32_t b : bs) inner.U32(b);
    return Bytes().U32(a).Value32(inner);
}

// Returns 0xFFFFFFFF when the field can't be located, so test data must not use that number as a
// value.
uint32_t ValueAt(const ObjectFieldCursor& cursor, uint32_t field) {
    const uint8_t* start = nullptr;
    const uint8_t* end = nullptr;
    if (cursor.LocateField(field, &start, &end) != 0) return 0xFFFFFFFF;
    EXPECT_LE(start + 4, end);
    uint32_t value;
    std::memcpy(&value, start, 4);
    return value;
}

// Index 0 reaches two levels below the object, so levelCount is 3 with the object itself. The walk
// steps b first and moves to the next row of A when B runs out: (100, 1), (100, 2), (200, 3).
TEST(FieldCursor, VisitsRowCombinationsDeepestFirst) {
    auto table = TwoLevelTable();
    Heap heap(ObjectHead(*table).Value32(RowA(100, {1, 2}).Append(RowA(200, {3}))));
    MetaData record;
    ObjectFieldCursor cursor;
    ASSERT_EQ(cursor.Begin(&record, table.get(), 0, heap.begin(), heap.end()), 0u);
    EXPECT_EQ(cursor.levelCount, 3u);
    struct Combination {
        uint32_t counter, a, b;
    };
    std::vector<Combination> seen;
    bool exhausted = false;
    // Begin already stands on the first combination, and Next returns true once there is none
    // left. Reading therefore comes before stepping; the other way round would lose the first
    // combination.
    while (!exhausted) {
        seen.push_back({cursor.counter, ValueAt(cursor, 2), ValueAt(cursor, 4)});
        exhausted = cursor.Next();
    }
    ASSERT_EQ(seen.size(), 3u);
    const Combination expected[] = {{0, 100, 1}, {1, 100, 2}, {2, 200, 3}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].counter, expected[i].counter);
        EXPECT_EQ(seen[i].a, expected[i].a);
        EXPECT_EQ(seen[i].b, expected[i].b);
    }
    // Exhausted: nothing can be located any more.
    const uint8_t* start;
    const uint8_t* end;
    // After the end even the top-level field 0 can't be located, although its bytes are still
    // there. Calling Next again keeps returning true.
    for (uint32_t field : {0u, 2u, 4u})
        EXPECT_EQ(cursor.LocateField(field, &start, &end), EngineResult(ENGINE_FIELD_FORMAT));
    EXPECT_TRUE(cursor.Next());

    // The top-level field is found in every combination; a number off the path is not.
    ASSERT_EQ(cursor.Begin(&record, table.get(), 0, heap.begin(), heap.end(), 2), 0u);
    EXPECT_EQ(cursor.counter, 2u);
    EXPECT_EQ(ValueAt(cursor, 0), 0u);
    EXPECT_EQ(ValueAt(cursor, 4), 3u);
    EXPECT_EQ(cursor.LocateField(5, &start, &end), EngineResult(ENGINE_FIELD_FORMAT));
    ASSERT_EQ(cursor.LocateField(4, &start, &end), 0u);
    EXPECT_EQ(end, heap.end()); // B of A1 ends with A and the object
}

TEST(FieldCursor, IndexesThatStayAtTheTopOrTheFirstLevel) {
    auto table = TwoLevelTable();
    // Offset 6 is the first byte after the header, where id lies, so the fixed part is no longer
    // all zeros.
    Heap heap(ObjectHead(*table).Put32(6, 55).Value32(RowA(100, {1, 2}).Append(RowA(200, {3}))));
    MetaData record;
    ObjectFieldCursor cursor;
    ASSERT_EQ(cursor.Begin(&record, table.get(), 1, heap.begin(), heap.end()), 0u);
    EXPECT_EQ(cursor.levelCount, 1u);
    EXPECT_EQ(ValueAt(cursor, 0), 55u);
    EXPECT_TRUE(cursor.Next()); // one combination: the object
    EXPECT_EQ(cursor.counter, 1u);

    // The walk goes no deeper than A, so there are two combinations, one for each row of A,
    // whatever B holds.
    ASSERT_EQ(cursor.Begin(&record, table.get(), 2, heap.begin(), heap.end()), 0u);
    EXPECT_EQ(cursor.levelCount, 2u);
    EXPECT_EQ(ValueAt(cursor, 2), 100u);
    EXPECT_FALSE(cursor.Next());
    EXPECT_EQ(ValueAt(cursor, 2), 200u);
    EXPECT_TRUE(cursor.Next());
}

TEST(FieldCursor, RowsWithoutInnerRowsAndEmptyValues) {
    auto table = TwoLevelTable();
    MetaData record;
    ObjectFieldCursor cursor;
    // A1's B has no rows: its combination shows as 46 for b, while a is still found.
    Heap heap(ObjectHead(*table).Value32(RowA(100, {1, 2}).Append(RowA(200, {}))));
    ASSERT_EQ(cursor.Begin(&record, table.get(), 0, heap.begin(), heap.end()), 0u);
    EXPECT_EQ(ValueAt(cursor, 4), 1u);
    EXPECT_FALSE(cursor.Next());
    EXPECT_EQ(ValueAt(cursor, 4), 2u);
    // A row of A with an empty B is not skipped. It takes part as one combination, here the third.
    EXPECT_FALSE(cursor.Next());
    EXPECT_EQ(ValueAt(cursor, 2), 200u);
    EXPECT_EQ(ValueAt(cursor, 4), 0xFFFFFFFFu);

    // A without rows: the first combination has no b.
    Heap empty(ObjectHead(*table).U32(4));
    // Getting to b needs a row of A in which to find B, so set-up fails. The index that stops at A
    // succeeds with the same object and gives one combination in which a can't be located.
    ASSERT_EQ(cursor.Begin(&record, table.get(), 0, empty.begin(), empty.end()),
              EngineResult(ENGINE_FIELD_FORMAT));
    ASSERT_EQ(cursor.Begin(&record, table.get(), 2, empty.begin(), empty.end()), 0u);
    EXPECT_EQ(ValueAt(cursor, 2), 0xFFFFFFFFu);
    EXPECT_TRUE(cursor.Next());
}

// An ARRAY of length 0 takes no bytes: it is found even where it ends the object or a row.
TEST(FieldCursor, EmptyArraysAtTheEnd) {
    // The numbers are i 0, none 1, r 2, v 3 and tail 4, so index 0 is on the top-level array and
    // index 1 on the one inside the rows.
    auto table = MakeTable({{Q::INT32, u"i"},
                            {Q::ARRAY, u"none", {}, 0},
                            {Q::SUB_TABLE, u"r", {{Q::INT16, u"v"}, {Q::ARRAY, u"tail", {}, 0}}}},
                           {{1}, {4}});
    MetaData record;
    ObjectFieldCursor cursor;
    const uint8_t* start;
    const uint8_t* end;
    Heap fixedOnly(ObjectHead(*table).U32(4));
    ASSERT_EQ(cursor.Begin(&record, table.get(), 0, fixedOnly.begin(), fixedOnly.end()), 0u);
    ASSERT_EQ(cursor.LocateField(1, &start, &end), 0u);
    EXPECT_EQ(start, fixedOnly.begin() + 10);

    Heap rows(ObjectHead(*table).Value32(Bytes().U16(1).U16(2)));
    ASSERT_EQ(cursor.Begin(&record, table.get(), 1, rows.begin(), rows.end()), 0u);
    ASSERT_EQ(cursor.LocateField(4, &start, &end), 0u);
    // The rows are 2 bytes each from offset 14, so tail lies at 16 in row 0 and at 18 in row 1.
    // The latter is the end of the object, and a start equal to the end has to be accepted for a
    // field of size 0.
    EXPECT_EQ(start, rows.begin() + 16);
    EXPECT_FALSE(cursor.Next());
    ASSERT_EQ(cursor.LocateField(4, &start, &end), 0u);
    EXPECT_EQ(start, rows.end());
    EXPECT_TRUE(cursor.Next());
    EXPECT_EQ(table->LocateSubTableElement(2, 1, 1, rows.begin(), rows.end()), rows.end());
    // A third row would begin right at the value's end. It must not be found just because its tail
    // needs no bytes.
    EXPECT_EQ(table->LocateSubTableElement(2, 1, 2, rows.begin(), rows.end()), nullptr);
}

TEST(FieldCursor, SetUpFailures) {
    auto table = TwoLevelTable();
    MetaData record;
    ObjectFieldCursor cursor;
    Heap heap(ObjectHead(*table).Value32(RowA(1, {1})));
    // No buffer at all, or one shorter than the fixed part.
    EXPECT_EQ(cursor.Begin(&record, table.get(), 0), EngineResult(ENGINE_NO_CURRENT_OBJECT));
    EXPECT_EQ(std::u16string(record.errorText),
              u"The table handle does not currently contain a valid object.");
    // The fixed part ends at 10, so 9 bytes are too few.
    EXPECT_EQ(cursor.Begin(&record, table.get(), 0, heap.begin(), heap.begin() + 9),
              EngineResult(ENGINE_NO_CURRENT_OBJECT));
    // The table has the indexes 0 to 2.
    EXPECT_EQ(cursor.Begin(&record, table.get(), 3, heap.begin(), heap.end()),
              EngineResult(ENGINE_UNCLASSIFIED));
    Table bare(0);
    EXPECT_EQ(cursor.Begin(&record, &bare, 0, heap.begin(), heap.end()),
              EngineResult(ENGINE_NO_CURRENT_OBJECT));
    // The SUB_TABLE on the path passes the buffer's end: its rows are clipped to it.
    Bytes overrun = ObjectHead(*table).Value32(RowA(1, {7}));
    // Offset 10 is A's length word; the real value is 16 bytes. LocateSubTableElement returns null
    // and the validation fails for such a length, while the cursor goes on with the bytes that are
    // there.
    overrun.Put32(10, 200);
    Heap overrunHeap(overrun);
    ASSERT_EQ(cursor.Begin(&record, table.get(), 0, overrunHeap.begin(), overrunHeap.end()), 0u);
    EXPECT_EQ(ValueAt(cursor, 4), 7u);
    EXPECT_TRUE(cursor.Next());
    // The path's SUB_TABLE length word is cut off.
    Heap cut(ObjectHead(*table).U16(8));
    EXPECT_EQ(cursor.Begin(&record, table.get(), 0, cut.begin(), cut.end()),
              EngineResult(ENGINE_FIELD_FORMAT));
    // A failed set-up leaves a cursor that locates nothing.
    const uint8_t* start;
    const uint8_t* end;
    EXPECT_EQ(cursor.LocateField(0, &start, &end), EngineResult(ENGINE_FIELD_FORMAT));
    EXPECT_TRUE(cursor.Next());
}

// Six SUB_TABLE levels below the object, two rows each: 64 combinations, levels past the fifth
// in a chained block.
constexpr int DEPTH = 6;

// Describes the rows of one level: v, and a SUB_TABLE of the next level's rows except at the
// deepest one, which ends the recursion.
std::vector<FieldSpec> Chain(int level) {
    std::vector<FieldSpec> row = {{Q::INT32, u"v"}};
    if (level < DEPTH) row.push_back({Q::SUB_TABLE, u"next", Chain(level + 1)});
    return row;
}

// Each level appends its row number as one more binary digit, so v spells the path from the top.
// Taking rows 1, 0, 0, 1, 0, 1 gives 100101, which is 37 at level 6.
Bytes ChainRows(int level, uint32_t prefix) {
    Bytes rows;
    for (uint32_t r = 0; r < 2; ++r) {
        rows.U32(prefix * 2 + r);
        if (level < DEPTH) rows.Value32(ChainRows(level + 1, prefix * 2 + r));
    }
    return rows;
}

TEST(FieldCursor, SixNestedLevels) {
    // Field numbers: S1 is 0; level k's v is 2k - 1 and its next SUB_TABLE 2k.
    auto table = MakeTable({{Q::SUB_TABLE, u"S1", Chain(1)}}, {{2 * DEPTH - 1}, {5}});
    Heap heap(ObjectHead(*table).Value32(ChainRows(1, 0)));
    MetaData record;
    ObjectFieldCursor cursor;
    for (int pass = 0; pass < 2; ++pass) { // a second set-up reuses the chained block
        ASSERT_EQ(cursor.Begin(&record, table.get(), 0, heap.begin(), heap.end()), 0u);
        EXPECT_EQ(cursor.levelCount, static_cast<uint32_t>(DEPTH + 1));
        uint32_t combinations = 0;
        bool exhausted = false;
        while (!exhausted) {
            // The deepest rows are visited in the order of their paths, so the six-digit path
            // equals the counter from 0 to 63. Dropping the lower five digits leaves the row
            // number at level 1.
            EXPECT_EQ(ValueAt(cursor, 2 * DEPTH - 1), cursor.counter); // the deepest row's path
            EXPECT_EQ(ValueAt(cursor, 1), cursor.counter >> (DEPTH - 1));
            ++combinations;
            exhausted = cursor.Next();
        }
        EXPECT_EQ(combinations, 1u << DEPTH);
    }
    // Starting at 37 has to place every level at once. Field 7 is v at level 4, which holds the
    // first four of the six digits: 37 >> 2 = 9, binary 1001.
    ASSERT_EQ(cursor.Begin(&record, table.get(), 0, heap.begin(), heap.end(), 37), 0u);
    EXPECT_EQ(ValueAt(cursor, 2 * DEPTH - 1), 37u);
    EXPECT_EQ(ValueAt(cursor, 7), 37u >> 2);
    // An index that reaches level 3 only: 8 combinations.
    ASSERT_EQ(cursor.Begin(&record, table.get(), 1, heap.begin(), heap.end()), 0u);
    EXPECT_EQ(cursor.levelCount, 4u);
    // Starts at 1 because Begin already stands on the first combination, and the Next call that
    // ends the loop is not counted. Three levels of two rows give 2 * 2 * 2 = 8.
    uint32_t count = 1;
    while (!cursor.Next()) ++count;
    EXPECT_EQ(count, 8u);
}

} // namespace
