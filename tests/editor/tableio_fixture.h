// A database in a fresh folder with an open exclusive transaction, and a table with one field
// of every type (plus a SUB_TABLE of two sub-fields) filled with objects through the engine's
// public calls; used by the table export and import tests and the fuzz target's seeds.
#pragma once

#include "quarnix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tableiofixture {

// Code units from 0x80 up become '?', so a surrogate pair prints as two of them. A null message
// gives an empty string.
inline std::string EngineText(CQuarnix& engine) {
    const char16_t* text = nullptr;
    engine.GetErrorMessage(&text);
    std::string narrow;
    for (; text && *text; ++text)
        narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
    return narrow;
}

// ASSERT_EQ returns from the enclosing function on failure, so this fits only void functions that
// have a variable called engine in scope. The caller of that function keeps running.
#define QX_OK(call) ASSERT_EQ(0ull, (call)) << tableiofixture::EngineText(engine)

class Database {
public:
    explicit Database(const std::string& tag) {
        // The object's address keeps two live databases of one process in separate folders. A past
        // run may have left the same name behind, so the folder is wiped before it is created.
        folder = std::filesystem::temp_directory_path() /
                 ("qrneditor_" + tag + "_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                  std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::u16string control = (folder / "test.qsc").u16string();
        // A constructor cannot use ASSERT, so failure of either call is left in ok for the test to
        // check before it uses engine.
        ok = engine.CreateDatabase(control.c_str()) == 0 && engine.BeginTransaction(CQuarnix::EXCLUSIVE, 10000) == 0;
    }
    ~Database() {
        // The transaction ends and the database closes before the folder with its files is
        // deleted.
        engine.EndTransaction();
        engine.CloseDatabase();
        // With the error_code overload a failed delete is ignored instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::u16string Path(const char* name) const { return (folder / name).u16string(); }

    CQuarnix engine;
    std::filesystem::path folder;
    bool ok = false;
};

// A table's schema as GetTableSchema gives it (offsets filled in).
class SchemaBlock {
public:
    // Asks for the size with a null buffer first, then fills a zeroed block that has 16 spare
    // bytes. The second call is still told the reported size: for 400, the block is 416 bytes and
    // size stays 400.
    bool Read(CQuarnix& engine, unsigned tableId) {
        unsigned size = 0;
        if (engine.GetTableSchema(tableId, nullptr, &size) != 0)
            return false;
        block.assign(size + 16, 0);
        return engine.GetTableSchema(tableId, Get(), &size) == 0;
    }
    // Points into block, so it is usable only after a successful Read and goes stale at the next
    // one.
    CQuarnix::Schema* Get() { return reinterpret_cast<CQuarnix::Schema*>(block.data()); }
    std::vector<uint8_t> block;
};

struct FieldSpec {
    CQuarnix::DataType type;
    const char16_t* name;
    unsigned length;
};

// Every type, fixed ones first (the order the import builds too).
inline std::vector<FieldSpec> AllTypes(bool withShapes) {
    std::vector<FieldSpec> fields = {
        {CQuarnix::BOOL, u"flag", 1},        {CQuarnix::CHAR8, u"c8", 1},         {CQuarnix::CHAR16, u"c16", 2},
        {CQuarnix::INT8, u"i8", 1},          {CQuarnix::UINT8, u"u8", 1},         {CQuarnix::INT16, u"i16", 2},
        {CQuarnix::UINT16, u"u16", 2},       {CQuarnix::INT32, u"i32", 4},        {CQuarnix::UINT32, u"u32", 4},
        {CQuarnix::INT64, u"i64", 8},        {CQuarnix::UINT64, u"u64", 8},       {CQuarnix::FLOAT32, u"f32", 4},
        {CQuarnix::FLOAT64, u"f64", 8},      {CQuarnix::DATE, u"day", 4},         {CQuarnix::FILETIME, u"when", 8},
        {CQuarnix::OBJECTID, u"ref", 4},     {CQuarnix::ARRAY, u"arr", 3},        {CQuarnix::OBJECTID64, u"ref64", 8},
    };
    // The shapes with fixed size go in here, ahead of the variable fields, to keep the fixed ones
    // first. The list has 23 fields without shapes and 27 with them.
    if (withShapes) {
        fields.push_back({CQuarnix::RECT, u"box", 16});
        fields.push_back({CQuarnix::CUBE, u"cube", 24});
    }
    fields.push_back({CQuarnix::ASTR, u"text", 0});
    fields.push_back({CQuarnix::USTR, u"wide", 0});
    fields.push_back({CQuarnix::SBSTR, u"small", 0});
    fields.push_back({CQuarnix::BSTR, u"blob", 0});
    fields.push_back({CQuarnix::SUB_TABLE, u"items", 4});
    if (withShapes) {
        fields.push_back({CQuarnix::PATTERN2D, u"path", 4});
        fields.push_back({CQuarnix::PATTERN3D, u"path3", 4});
    }
    return fields;
}

// Appends the raw bytes in native order. Callers name T because it sets the width: a plain 5 would
// be an int and take four bytes where a uint16_t length needs two.
template <class T> void Put(std::string* out, T value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Creates table `name` with the fields (the SUB_TABLE holds INT32 "n" and ASTR "s").
inline unsigned CreateTable(CQuarnix& engine, const char16_t* name, const std::vector<FieldSpec>& specs) {
    // Static, so the subFields pointers stored below stay valid after the call. Each call writes
    // the same values again.
    static CQuarnix::SchemaField sub[2] = {};
    sub[0].type = CQuarnix::INT32;
    sub[0].name = u"n";
    sub[0].length = 4;
    sub[1].type = CQuarnix::ASTR;
    sub[1].name = u"s";
    std::vector<CQuarnix::SchemaField> fields(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        fields[i].type = specs[i].type;
        fields[i].name = specs[i].name;
        fields[i].length = specs[i].length;
        if (specs[i].type == CQuarnix::SUB_TABLE) {
            fields[i].subFieldTotal = 2;
            fields[i].nestedFieldTotal = 2;
            fields[i].subFields = sub;
        }
    }
    CQuarnix::Schema schema{};
    schema.tableName = name;
    schema.fieldTotal = static_cast<unsigned short>(fields.size());
    // The extra 2 are the sub-fields, so specs must hold exactly one SUB_TABLE. The 23 plain
    // fields give 25 here.
    schema.nestedFieldTotal = static_cast<unsigned short>(fields.size() + 2);
    schema.fields = fields.data();
    unsigned tableId = 0;
    // EXPECT, since ASSERT cannot be used in a function that returns a value; a failed call is
    // reported and the test goes on.
    EXPECT_EQ(0ull, engine.CreateTable(&schema, &tableId)) << EngineText(engine);
    return tableId;
}

// The stored variable value of a field for object number k (0: rich values, 1: empty ones, 2:
// the rich values with texts that every format carries unchanged, 3: the rich values with a
// USTR text that 8-bit text holds).
inline std::string VariableValue(const FieldSpec& f, int k) {
    std::string v;
    const bool rich = k != 1;
    switch (f.type) {
    case CQuarnix::ASTR:
        v = k == 2 ? std::string("plain text \xE9 & more") : rich ? std::string("say \"hi\" & <bye>\nnext\r\nend \xE9\x01.") : std::string();
        // The terminator is part of the stored value, so an empty text is one zero byte.
        v.push_back('\0');
        break;
    case CQuarnix::USTR: {
        // The emoji takes two UTF-16 units, and neither it nor the Chinese character fits 8-bit
        // text, which is why k == 3 leaves both out.
        const std::u16string w = k == 2 ? std::u16string(u"wide caf\u00e9") : k == 3 ? std::u16string(u"caf\u00e9 \"q\"") : rich ? std::u16string(u"caf\u00e9 \u4e2d \"q\" \U0001F600") : std::u16string();
        v.append(reinterpret_cast<const char*>(w.data()), 2 * w.size());
        v.append(2, '\0');
        break;
    }
    case CQuarnix::SBSTR:
        // The length prefix counts itself: 2 + 3 bytes make 5, and an empty value is just the
        // prefix 2. BSTR does the same with a four-byte prefix.
        Put<uint16_t>(&v, rich ? 5 : 2);
        if (rich)
            v.append("\x01\xAB\x00", 3);
        break;
    case CQuarnix::BSTR:
        Put<uint32_t>(&v, rich ? 6 : 4);
        if (rich)
            v.append("\xFF\x10", 2);
        break;
    case CQuarnix::SUB_TABLE:
        if (!rich) {
            Put<uint32_t>(&v, 4);
            break;
        }
        // Placeholder for the total, patched once both rows are in. Each row is a 4-byte number
        // and 8 bytes of text, where the 8 takes in the literal's terminator, so the total is 4 +
        // 12 + 12 = 28.
        Put<uint32_t>(&v, 0);
        Put<int32_t>(&v, 7);
        v.append("row one", 8);
        Put<int32_t>(&v, -8);
        v.append("two <&>", 8);
        {
            const uint32_t total = static_cast<uint32_t>(v.size());
            std::memcpy(v.data(), &total, 4);
        }
        break;
    case CQuarnix::PATTERN2D:
        Put<uint32_t>(&v, rich ? 20 : 4);
        if (rich) {
            Put<int32_t>(&v, 1); Put<int32_t>(&v, -2); Put<int32_t>(&v, 3); Put<int32_t>(&v, 4);
        }
        break;
    case CQuarnix::PATTERN3D:
        Put<uint32_t>(&v, rich ? 16 : 4);
        if (rich) {
            Put<int32_t>(&v, 5); Put<int32_t>(&v, 6); Put<int32_t>(&v, -7);
        }
        break;
    default: break;
    }
    return v;
}

inline void FixedValue(const FieldSpec& f, int k, uint8_t* p) {
    // Object 1 keeps whatever bytes NewObject gave the field.
    if (k == 1)
        return;
    // The type of the argument decides how many bytes are written, so each case casts to the
    // field's exact width. memcpy also copes with unaligned offsets.
    auto put = [&](auto value) { std::memcpy(p, &value, sizeof value); };
    switch (f.type) {
    case CQuarnix::BOOL: *p = 1; break;
    case CQuarnix::CHAR8: *p = '<'; break;
    case CQuarnix::CHAR16: put(char16_t(0x00E9)); break;
    case CQuarnix::INT8: put(int8_t(-5)); break;
    case CQuarnix::UINT8: put(uint8_t(250)); break;
    case CQuarnix::INT16: put(int16_t(-30000)); break;
    case CQuarnix::UINT16: put(uint16_t(65535)); break;
    case CQuarnix::INT32: put(int32_t(-2000000000)); break;
    case CQuarnix::UINT32: put(uint32_t(4294967295u)); break;
    case CQuarnix::INT64: put(int64_t(-9000000000000000000ll)); break;
    case CQuarnix::UINT64: put(uint64_t(18446744073709551615ull)); break;
    case CQuarnix::FLOAT32: put(1.5f); break;
    // 0.1 has no exact binary form, unlike 1.5 above, so a text format needs enough digits to
    // bring it back.
    case CQuarnix::FLOAT64: put(0.1); break;
    case CQuarnix::DATE: put(uint32_t(154110)); break; // 10 December 2022
    case CQuarnix::FILETIME: put(uint64_t(133540000000000000ull)); break;
    case CQuarnix::OBJECTID: put(uint32_t(77)); break;
    case CQuarnix::ARRAY: p[0] = 0x0A; p[1] = 0x1B; p[2] = 0xFF; break;
    case CQuarnix::OBJECTID64: put(uint64_t(0x8000000000000001ull)); break;
    // The bytes are little-endian -2, 3 and 4, following the 1 to fill 16 bytes.
    case CQuarnix::RECT: put(int32_t(1)); std::memcpy(p + 4, "\xFE\xFF\xFF\xFF\x03\x00\x00\x00\x04\x00\x00\x00", 12); break;
    case CQuarnix::CUBE: for (int i = 0; i < 6; ++i) { int32_t x = i - 2; std::memcpy(p + 4 * i, &x, 4); } break;
    default: break;
    }
}

// Adds object k (see VariableValue) with the ID requested.
inline void AddObject(CQuarnix& engine, unsigned tableId, const std::vector<FieldSpec>& specs, SchemaBlock& schema,
                      int k, long long id) {
    std::string variable;
    unsigned count = 0;
    for (const FieldSpec& f : specs)
        if (!(f.type & 1)) {
            // Values are joined in field order with nothing between them; their own terminators
            // and length prefixes mark where each ends.
            variable += VariableValue(f, k);
            ++count;
        }
    CQuarnix::Object o{};
    // Must come first, as o.data is null until the engine sets up the object.
    QX_OK(engine.NewObject(tableId, &o, 0));
    if (count) {
        QX_OK(engine.PutVariableValues(tableId, variable.data(), static_cast<unsigned>(variable.size()), 0, count, &o));
    }
    const CQuarnix::Schema* s = schema.Get();
    // One index serves both lists, so specs must be the list the table was created with, in the
    // same order. Otherwise a value of the wrong type and width lands at the offset.
    for (unsigned i = 0; i < s->fieldTotal; ++i) {
        if (s->fields[i].type & 1)
            FixedValue(specs[i], k, o.data + s->fields[i].offset);
    }
    QX_OK(engine.AddObject(tableId, &o, id));
}

} // namespace tableiofixture
