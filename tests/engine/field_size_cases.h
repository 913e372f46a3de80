// Every type code with the fixed size its value takes in a record of length kCaseLength, as the
// engine, the automation server and the editor read stored values: the type's size for the
// fixed types, the record's length for ARRAY, -1 for the variable types (SUB_TABLE among them)
// and for the odd codes outside the type table (1, 29, 45, ...).  Codes past the table and far
// out (sign bit set, all ones) are in the list, so that no reader takes them for a known type.
#pragma once

#include "quarnix.h"

#include <cstdint>
#include <vector>

namespace field_sizes {

constexpr uint32_t kCaseLength = 7;

struct SizeCase {
    uint32_t type;
    int64_t size;
};

inline std::vector<SizeCase> SizeCases() {
    using Q = CQuarnix;
    std::vector<SizeCase> cases = {
        {Q::BOOL, 1},     {Q::CHAR8, 1},       {Q::INT8, 1},   {Q::UINT8, 1},      {Q::CHAR16, 2},
        {Q::INT16, 2},    {Q::UINT16, 2},      {Q::INT32, 4},  {Q::UINT32, 4},     {Q::FLOAT32, 4},
        {Q::DATE, 4},     {Q::OBJECTID, 4},    {Q::INT64, 8},  {Q::UINT64, 8},     {Q::FLOAT64, 8},
        {Q::FILETIME, 8}, {Q::OBJECTID64, 8},  {Q::RECT, 16},  {Q::CUBE, 24},      {Q::ARRAY, kCaseLength},
    };
    const auto listed = [&](uint32_t type) {
        for (const SizeCase& c : cases)
            if (c.type == type) return true;
        return false;
    };
    for (uint32_t type = 0; type <= 48; ++type)
        if (!listed(type)) cases.push_back({type, -1});
    for (uint32_t type : {0x101u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu})
        cases.push_back({type, -1});
    return cases;
}

} // namespace field_sizes
