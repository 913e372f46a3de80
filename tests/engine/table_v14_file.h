// Stored table files built byte by byte for tests: a stored record, and a table file of the
// older version 1.4 that only a rebuild brings to the current version.  Used by the engine's
// schema tests and the editor's upgrade test, so plain (no test framework).
#pragma once

#include "quarnix.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

namespace table_test {

// A stored record: block size, object length, the object, and the block size again in the last
// 4 bytes; the block holds at least `least` bytes and is rounded up to 8.
inline std::vector<uint8_t> StoredRecord(const std::vector<uint8_t>& object, uint32_t least) {
    const uint32_t length = static_cast<uint32_t>(object.size());
    const uint32_t block = (std::max<uint32_t>(length + 12, least) + 7) & ~7u;
    std::vector<uint8_t> record(block, 0);
    std::memcpy(record.data(), &block, 4);
    std::memcpy(record.data() + 4, &length, 4);
    if (length) std::memcpy(record.data() + 8, object.data(), length);
    std::memcpy(record.data() + block - 4, &block, 4);
    return record;
}

// A version 1.4 file of table "Old": {INT16 a at offset 0, INT32 b at offset 4 (the old layout
// pads it to 4), ASTR s}, no index, objects with 32-bit IDs 1 and 3 (2 deleted).
inline std::vector<uint8_t> Version14File() {
    using Q = CQuarnix;
    auto Put16 = [](std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
        if (bytes.size() < at + 2) bytes.resize(at + 2, 0);
        for (int i = 0; i < 2; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    auto Put32 = [](std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
        if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    std::vector<uint8_t> f(168, 0);
    std::memcpy(f.data(), "QRNT", 4);
    Put16(f, 4, 1);
    Put16(f, 6, 4);
    // Schema block: 36-byte header, 3 field records of 24 bytes, names.
    std::vector<uint8_t> s(36, 0);
    Put16(s, 12, 3); // fieldTotal
    Put16(s, 14, 3);
    const struct {
        uint32_t type, offset, length;
    } fields[] = {{Q::INT16, 0, 2}, {Q::INT32, 4, 4}, {Q::ASTR, 8, 1}};
    for (const auto& field : fields) {
        const size_t at = s.size();
        s.resize(at + 24, 0);
        Put32(s, at, field.type);
        Put32(s, at + 4, field.offset);
        Put32(s, at + 8, field.length);
    }
    for (const char* name : {"a", "b", "s"}) {
        Put16(s, s.size(), static_cast<uint16_t>(name[0]));
        Put16(s, s.size(), 0);
    }
    const uint32_t schemaSize = static_cast<uint32_t>(s.size());
    f.insert(f.end(), s.begin(), s.end());
    while (f.size() % 4) f.push_back(0);
    const uint32_t base = static_cast<uint32_t>(f.size()) - 12;
    f.resize(f.size() + 12 * 4, 0); // entries of IDs 1 to 4
    const uint64_t recordsStart = f.size();
    // Objects: signature, u32 ID, a, pad, b, text.
    std::vector<uint64_t> offsets;
    for (const auto& [id, a, b, text] : {std::tuple<uint32_t, int16_t, int32_t, const char*>{1, -2, 70000, "one"},
                                          std::tuple<uint32_t, int16_t, int32_t, const char*>{3, 9, -5, "three"}}) {
        std::vector<uint8_t> object(6 + 8, 0);
        Put16(object, 0, 0x1234);
        Put32(object, 2, id);
        Put16(object, 6, static_cast<uint16_t>(a));
        Put32(object, 10, static_cast<uint32_t>(b));
        for (const char* c = text; *c; ++c) object.push_back(static_cast<uint8_t>(*c));
        object.push_back(0);
        const std::vector<uint8_t> record = StoredRecord(object, 24);
        offsets.push_back(f.size());
        f.insert(f.end(), record.begin(), record.end());
    }
    Put32(f, base + 12 * 1, static_cast<uint32_t>(offsets[0]));
    Put32(f, base + 12 * 2 + 4, 0x80000000u); // ID 2 deleted, the list's end
    Put32(f, base + 12 * 3, static_cast<uint32_t>(offsets[1]));
    Put32(f, 8, base);
    Put32(f, 12, schemaSize);
    Put32(f, 16, 6);  // object header
    Put32(f, 20, 14); // fixed size
    Put32(f, 24, 15); // minimum size
    Put32(f, 28, 24); // expected size
    Put32(f, 32, 3);  // IDs issued
    Put32(f, 40, 2);  // first deleted ID
    Put32(f, 48, static_cast<uint32_t>(recordsStart));
    Put32(f, 64, static_cast<uint32_t>(f.size()));
    return f;
}

} // namespace table_test
