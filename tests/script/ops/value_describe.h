// Short descriptions of script values for table-driven tests ("I:5", "D:2.5", "A:text",
// "W:text", "B:0a ff", "Dt:10", "U:123", "N", "T"/"F", "S:2" for a structure of two elements)
// and builders of values of every kind.
#pragma once

#include "wendal.h"

#include "script/value/element_tree.h"
#include "script/value/value.h"
#include "platform/crt.h"

#include <cstdio>
#include <string>

namespace ops_test {

inline std::string Narrow16(const char16_t* s, int64_t units) {
    std::string out;
    for (int64_t i = 0; s && i < units; ++i) {
        char16_t c = s[i];
        if (c < 0x80) out.push_back(static_cast<char>(c));
        else {
            char buffer[12];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        }
    }
    return out;
}

// Each kind has its own prefix, so a comparison of strings checks the kind as well as the value:
// the integer 2 and the decimal 2.0 differ as "I:2" and "D:2".
inline std::string Describe(const TVariable& v) {
    char buffer[64];
    switch (v.type) {
    case TVariable::NONE: return "N";
    case TVariable::BOOLEAN: return v.value.boolean ? "T" : "F";
    case TVariable::INTEGER: return "I:" + std::to_string(v.value.integer);
    // 17 significant digits tell any two doubles apart, while 2.5 still prints as "2.5".
    case TVariable::DECIMAL: crt::snprintf(buffer, sizeof buffer, "D:%.17g", v.value.decimal); return buffer;
    // Taken by length and not up to a terminator, so zeros inside the text would show.
    case TVariable::ASTRING: return "A:" + std::string(v.value.text ? v.value.text : "", static_cast<size_t>(v.length));
    // The length counts bytes, two for each unit.
    case TVariable::WSTRING: return "W:" + Narrow16(v.value.wideText, v.length / 2);
    case TVariable::BSTRING: {
        std::string out = "B:";
        for (int64_t i = 0; i < v.length; ++i) {
            std::snprintf(buffer, sizeof buffer, i ? " %02x" : "%02x", v.value.bytes[i]);
            out += buffer;
        }
        return out;
    }
    case TVariable::DATE: return "Dt:" + std::to_string(v.value.day);
    case TVariable::UTC_TIME: return "U:" + std::to_string(v.value.integer);
    case TVariable::POINTER: return "P:" + std::to_string(v.value.bits);
    // The code of an error lies in the inline buffer, since value is needed for its message text.
    case TVariable::ERROR_MSG: return "E:" + std::to_string(v.inlineBuffer.integer);
    case TVariable::OS_HANDLE: return "H:" + std::to_string(v.value.bits);
    default:
        // A structure may carry more bits above its kind, so it cannot be a case of the switch.
        // The elements are counted, not read from length.
        if ((v.type & 63) == TVariable::STRUCTURE) return "S:" + std::to_string(CountElements(value::IndexRoot(&v)));
        return "?" + std::to_string(v.type);
    }
}

inline TVariable Int(long long n) {
    return TVariable(n);
}
inline TVariable Dec(double x) {
    return TVariable(x);
}
inline TVariable Day(unsigned day) {
    TVariable v;
    v.SetDate(day);
    return v;
}
// Kind and ticks are set directly, so no conversion comes between the number in a table and the
// value.
inline TVariable Utc(long long ticks) {
    TVariable v;
    v.type = TVariable::UTC_TIME;
    v.value.integer = ticks;
    return v;
}
inline TVariable Ptr(unsigned long long address) {
    TVariable v;
    v.type = TVariable::POINTER;
    v.value.bits = address;
    return v;
}
// The constructor with a length keeps zeros inside the data, and an empty list still gives a byte
// value, not NONE.
inline TVariable Bytes(std::initializer_list<unsigned char> bytes) {
    std::string data(bytes.begin(), bytes.end());
    return TVariable(data.data(), static_cast<long long>(data.size()));
}
inline TVariable Error(long long code) {
    TVariable v;
    v.type = TVariable::ERROR_MSG;
    v.inlineBuffer.integer = code;
    return v;
}

} // namespace ops_test
