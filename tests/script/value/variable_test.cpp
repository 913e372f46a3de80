// Script values in the host regime: layout, storage of texts and byte strings with the heap
// reuse rule, the kinds that the copy constructor and assignment keep, assignments from
// primitives, and assignments whose source lives inside the destination.
#include "value_test_support.h"

#include "platform/winapi.h"
#include "script/value/value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
using value_test::Text;

bool Inline(const TVariable& v) {
    return v.value.bytes == v.inlineBuffer.data;
}

TEST(VariableLayout, DefaultValueIsAllZeroBytes) {
    alignas(TVariable) unsigned char raw[sizeof(TVariable)];
    std::memset(raw, 0xA5, sizeof raw);
    TVariable* v = new (raw) TVariable();
    for (unsigned char b : raw) ASSERT_EQ(b, 0);
    v->~TVariable();
    EXPECT_EQ(sizeof(TVariable), 104u);
}

TEST(VariableStorage, InlineAndHeapPlacement) {
    struct Case {
        const char* what;
        TVariable value;
        uint32_t kind;
        int64_t length;
        bool inlined;
        int64_t capacity;
    };
    const unsigned char bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    TVariable assignedWide;
    assignedWide = u"ab";
    Case cases[] = {
        {"7-byte text", TVariable("1234567"), TVariable::ASTRING, 7, true, 0},
        {"8-byte text", TVariable("12345678"), TVariable::ASTRING, 8, false, 16},
        {"3-unit wide text", TVariable(u"abc"), TVariable::WSTRING, 6, true, 0},
        {"4-unit wide text", TVariable(u"abcd"), TVariable::WSTRING, 8, false, 16},
        {"8 bytes", TVariable(bytes, 8), TVariable::BSTRING, 8, true, 0},
        {"9 bytes", TVariable(bytes, 9), TVariable::BSTRING, 9, false, 16},
        {"null text", TVariable(static_cast<const char*>(nullptr)), TVariable::ASTRING, 0, true, 0},
        {"assigned 2-unit wide text", assignedWide, TVariable::WSTRING, 4, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.value.type, c.kind);
        EXPECT_EQ(c.value.length, c.length);
        EXPECT_EQ(Inline(c.value), c.inlined);
        EXPECT_EQ(c.value.capacity, c.capacity);
    }
    // Assignment of a non-empty wide text always goes to the heap; its copy is held inline.
    EXPECT_FALSE(Inline(assignedWide));
    EXPECT_EQ(assignedWide.capacity, 16);
    EXPECT_EQ(std::u16string(assignedWide.value.wideText), u"ab");
}

TEST(VariableStorage, HeapBufferReuseRule) {
    TVariable v;
    std::string t600(600, 'x'), t520(520, 'y'), t300(300, 'z');
    v = t600.c_str();
    EXPECT_EQ(v.capacity, 1024);
    unsigned char* buffer = v.heapBuffer;
    v = t520.c_str(); // need 521 < 1024 <= 1042: kept
    EXPECT_EQ(v.heapBuffer, buffer);
    EXPECT_EQ(v.capacity, 1024);
    EXPECT_EQ(std::string(v.value.text), t520);
    v = t300.c_str(); // need 301, limit 256: a new buffer of 512
    EXPECT_EQ(v.capacity, 512);
    EXPECT_EQ(std::string(v.value.text), t300);
    // A short text goes inline and the buffer stays for later use; a number frees it.
    v = "short";
    EXPECT_TRUE(Inline(v));
    EXPECT_EQ(v.capacity, 512);
    v = 5;
    EXPECT_EQ(v.heapBuffer, nullptr);
    EXPECT_EQ(v.capacity, 0);
}

TEST(VariableStorage, RoundBufferCapacityTable) {
    const int64_t table[][2] = {{0, 4},        {2, 8},         {6, 16},        {14, 32},      {100, 128},
                                {8189, 8192},  {8190, 16384},  {8191, 16384},  {8192, 16384}, {16381, 16384},
                                {16382, 24576}, {-1, 2},       {INT64_MAX, -1}, {INT64_MAX - 100, -1}};
    for (const auto& row : table) EXPECT_EQ(value::RoundBufferCapacity(row[0]), row[1]) << row[0];
    for (int64_t a = 0; a < 20000; ++a) ASSERT_GE(value::RoundBufferCapacity(a), a + 3) << a;
}

// The kinds that survive the copy constructor and operator=(const TVariable&).
TEST(VariableCopy, KindTableCopyConstructorAgainstAssignment) {
    FILETIME ft{0x89ABCDEF, 0x01234567};
    TVariable date;
    date = 5;
    TVariable dateValue;
    dateValue.type = TVariable::DATE;
    dateValue.value.day = 300;
    TVariable handle;
    handle.type = TVariable::OS_HANDLE;
    handle.value.integer = 77;
    TVariable target(int64_t{1});
    TVariable reference;
    reference = &target;
    TVariable error;
    error.type = TVariable::ERROR_MSG;
    error = u"boom";
    error = int64_t{42};
    TVariable structure;
    structure[int64_t{3}] = "x";
    TVariable utc;
    utc = ft;
    int local = 0;
    struct Row {
        const char* what;
        const TVariable* source;
        uint32_t copyKind;   // copy constructor
        uint32_t assignKind; // operator=
    } rows[] = {
        {"BOOLEAN", new TVariable(true), TVariable::BOOLEAN, TVariable::BOOLEAN},
        {"INTEGER", &date, TVariable::INTEGER, TVariable::INTEGER},
        {"DECIMAL", new TVariable(2.5), TVariable::DECIMAL, TVariable::DECIMAL},
        {"ASTRING", new TVariable("text"), TVariable::ASTRING, TVariable::ASTRING},
        {"WSTRING", new TVariable(u"wide text"), TVariable::WSTRING, TVariable::WSTRING},
        {"BSTRING", new TVariable("\x01\x02", 2), TVariable::BSTRING, TVariable::BSTRING},
        {"DATE", &dateValue, TVariable::DATE, TVariable::DATE},
        {"UTC_TIME", &utc, TVariable::UTC_TIME, TVariable::UTC_TIME},
        {"OS_HANDLE", &handle, TVariable::NONE, TVariable::OS_HANDLE},
        {"REFERENCE", &reference, TVariable::NONE, TVariable::REFERENCE},
        {"POINTER", new TVariable(static_cast<void*>(&local)), TVariable::NONE, TVariable::POINTER},
        {"ERROR_MSG", &error, TVariable::NONE, TVariable::ERROR_MSG},
        {"STRUCTURE", &structure, TVariable::STRUCTURE, TVariable::STRUCTURE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TVariable copied(*row.source);
        TVariable assigned("previous text that is long");
        assigned = *row.source;
        EXPECT_EQ(copied.type, row.copyKind);
        EXPECT_EQ(assigned.type, row.assignKind);
        if (row.assignKind != TVariable::STRUCTURE && row.source->type < TVariable::ASTRING) {
            EXPECT_EQ(assigned.value.bits, row.source->value.bits);
        }
    }
    // Content checks of the kinds that carry data elsewhere.
    TVariable e2;
    e2 = error;
    EXPECT_EQ(std::u16string(e2.value.wideText), u"boom");
    EXPECT_EQ(e2.inlineBuffer.integer, 42);
    TVariable s2(structure);
    EXPECT_EQ(s2.length, 4);
    EXPECT_EQ(std::string(s2[int64_t{3}].value.text), "x");
    TVariable h2;
    h2 = handle;
    EXPECT_EQ(h2.value.integer, 77);
    EXPECT_EQ(utc.value.integer, 0x0123456789ABCDEFll);
    for (const Row& row : rows)
        if (row.source->type == TVariable::BOOLEAN || row.source->type == TVariable::DECIMAL ||
            row.source->type == TVariable::ASTRING || row.source->type == TVariable::WSTRING ||
            row.source->type == TVariable::BSTRING || row.source->type == TVariable::POINTER)
            delete row.source;
}

TEST(VariableAssign, PrimitivesByKind) {
    TVariable v;
    v.type = TVariable::DATE;
    v = 300u; // unsigned int keeps a DATE
    EXPECT_EQ(v.type, TVariable::DATE);
    EXPECT_EQ(v.value.day, 300u);
    v = 300; // int makes an INTEGER
    EXPECT_EQ(v.type, TVariable::INTEGER);
    EXPECT_EQ(v.value.integer, 300);

    TVariable e;
    e.type = TVariable::ERROR_MSG;
    e = "message";
    e = -1;
    EXPECT_EQ(e.type, TVariable::ERROR_MSG);
    EXPECT_EQ(e.inlineBuffer.integer, -1);
    e = int64_t{-1};
    EXPECT_EQ(e.inlineBuffer.integer, 4294967295);
    EXPECT_EQ(std::u16string(e.value.wideText), u"message");
    e = static_cast<const char*>(nullptr);
    EXPECT_EQ(e.value.pointer, nullptr);
    e = "\xC3\xA9t\xC3"; // a cut final sequence keeps what was decoded before it
    EXPECT_EQ(std::u16string(e.value.wideText), u"\u00E9t");
    EXPECT_EQ(e.length, 4);

    // An assignment keeps the element's identity.
    TVariable s;
    s[u"name"] = 5;
    TVariable& element = s[u"name"];
    element = "now text";
    element = 2.5;
    EXPECT_EQ(Text(element.GetLabel()), u"name");
    EXPECT_EQ(element.type, TVariable::DECIMAL);
    EXPECT_EQ(&s[u"name"], &element);
    // A structure assigned a number loses its elements.
    s = true;
    EXPECT_EQ(s.type, TVariable::BOOLEAN);
    EXPECT_EQ(s.value.bits, 1u);
    EXPECT_EQ(s.length, 0);
}

// Sources that live inside the destination, under ASan.
TEST(VariableAlias, SourceInsideDestination) {
    TVariable x;
    x[int64_t{0}] = "first element text, long enough for the heap";
    x[int64_t{1}][int64_t{0}] = 7;
    x = x; // self: nothing
    EXPECT_EQ(x.length, 2);

    x = x[int64_t{0}]; // the source dies with x's old tree
    EXPECT_EQ(x.type, TVariable::ASTRING);
    EXPECT_EQ(std::string(x.value.text), "first element text, long enough for the heap");

    x = x.value.text + 6; // a text from the value's own heap buffer
    EXPECT_EQ(std::string(x.value.text), "element text, long enough for the heap");
    x = "abcdef";
    x = x.value.text + 2; // from the inline area
    EXPECT_EQ(std::string(x.value.text), "cdef");

    TVariable w(u"wide text on the heap");
    w = w.value.wideText + 5;
    EXPECT_EQ(std::u16string(w.value.wideText), u"text on the heap");

    TVariable y;
    y[int64_t{0}][int64_t{0}] = "deep";
    y = y[int64_t{0}][int64_t{0}];
    EXPECT_EQ(std::string(y.value.text), "deep");

    TVariable z;
    z[int64_t{0}] = "a";
    z[int64_t{1}] = "b";
    z[int64_t{0}] = z; // the destination inside the source: a copy of z before the change
    EXPECT_EQ(z[int64_t{0}].type, TVariable::STRUCTURE);
    EXPECT_EQ(std::string(z[int64_t{0}][int64_t{1}].value.text), "b");
    EXPECT_EQ(z[int64_t{0}][int64_t{0}].type, TVariable::ASTRING);

    TVariable k;
    k = u"key";
    TVariable& byItself = k[k]; // the key is the value that becomes a structure
    EXPECT_EQ(Text(byItself.GetLabel()), u"key");
    TVariable n(int64_t{4});
    EXPECT_EQ(n[n].GetIndex(), 4);
}

} // namespace
