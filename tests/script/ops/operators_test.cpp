// The value operators as one table: (left, operator, right) -> the result's kind and value, for
// the binary forms and their compound forms, over every row of the operator tables; then the
// comparison and logical operators, increments, text operators, structures and the operators
// that must not trap (division by zero, INT64_MIN / -1, huge repetition, shifts by 64).
#include "value_describe.h"

#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>

using namespace ops_test;

namespace {

// The length of a day in FILETIME units of 100 ns: 86400 seconds * 10,000,000.
constexpr long long DAY = 864000000000LL;
// A date that meets a time of day counts as noon of its day. That is why Day(10) + Utc(7) is
// 9072000000007 in the table, and why Day(10) + 0.5 gives 9504000000000, the midnight that begins
// day 11.
constexpr long long NOON10 = 10 * DAY + DAY / 2; // N(10), noon of day 10

// The description of l op r (binary forms: the new value; compound forms: the left after it).
std::string ApplyOperator(const std::string& op, const TVariable& l, const TVariable& r) {
    // The operator works on a local copy, so a compound form cannot change the row that the caller
    // still describes and passes on.
    TVariable x;
    x = l; // keeps kinds the copy constructor drops (pointers, error messages)
    if (op == "+") return Describe(x + r);
    if (op == "-") return Describe(x - r);
    if (op == "*") return Describe(x * r);
    if (op == "/") return Describe(x / r);
    if (op == "%") return Describe(x % r);
    if (op == "&") return Describe(x & r);
    if (op == "|") return Describe(x | r);
    if (op == "^") return Describe(x ^ r);
    if (op == "<<") return Describe(x << r);
    if (op == ">>") return Describe(x >> r);
    // Compound forms modify x and fall through to the last return, which describes the left
    // operand afterwards. An unknown operator is reported as a failure and leaves x as it was.
    if (op == "+=") x += r;
    else if (op == "-=") x -= r;
    else if (op == "*=") x *= r;
    else if (op == "/=") x /= r;
    else if (op == "%=") x %= r;
    else if (op == "&=") x &= r;
    else if (op == "|=") x |= r;
    else if (op == "^=") x ^= r;
    else if (op == "<<=") x <<= r;
    else if (op == ">>=") x >>= r;
    else ADD_FAILURE() << "unknown operator " << op;
    return Describe(x);
}

// A value held by assignment, which keeps the kinds that the copy constructor drops.
struct Held {
    TVariable v;
    // Not explicit, so that table rows can be written with plain TVariable expressions.
    Held(const TVariable& x) { v = x; }
    // Written by hand because the implicit copy constructor would copy-construct v and lose the
    // very kinds this type protects. It is needed: a vector copies its rows out of the initializer
    // list.
    Held(const Held& other) { v = other.v; }
};

struct Row {
    Held left;
    const char* op;
    Held right;
    const char* expected;
};

// Checks each row and goes on after a failure, so one run shows all the rows that differ. The
// trace names the operands and the operator, because the rows share a single EXPECT line.
void RunTable(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(Describe(row.left.v) + " " + row.op + " " + Describe(row.right.v));
        EXPECT_EQ(ApplyOperator(row.op, row.left.v, row.right.v), row.expected);
    }
}

// Builds the rows anew on each call, so the locale test also constructs its operands under the
// changed locale. A binary form and its compound form are separate rules and need separate rows:
// Day(10) + Day(5) is the date 15 but += gives the integer 15; Int(1) + "5" stays 1 but += "41"
// gives 42; Utc(100) - Int(1) is 99 but -= with an integer leaves the time alone. Do not derive
// one from the other when adding rows.
std::vector<Row> ArithmeticRows() {
    return {
        // addition by kinds
        {Int(2), "+", Int(3), "I:5"},
        {Int(2), "+", Dec(0.5), "D:2.5"},
        {Int(2), "+", Day(10), "Dt:12"},
        {Int(2), "+", Utc(100), "U:102"},
        {Dec(0.5), "+", Int(2), "D:2.5"},
        {Dec(0.5), "+", Dec(0.25), "D:0.75"},
        {Dec(0.5), "+", Day(10), "U:9504000000000"},
        {Dec(2.9), "+", Utc(100), "U:102"},
        {Day(10), "+", Int(2), "Dt:12"},
        {Day(10), "+", Dec(0.5), "U:9504000000000"},
        {Day(10), "+", Day(5), "Dt:15"},
        {Day(10), "+", Utc(7), "U:9072000000007"},
        {Utc(100), "+", Int(5), "U:105"},
        {Utc(100), "+", Utc(5), "U:105"},
        {Utc(100), "+", Dec(5.9), "U:105"},
        {Utc(7), "+", Day(10), "U:9072000000007"},
        {Ptr(100), "+", Int(5), "P:105"},
        {Ptr(100), "+", Ptr(5), "I:105"},
        {TVariable(), "+", Int(5), "I:5"},
        {TVariable(), "+", TVariable("x"), "A:x"},
        {TVariable("ab"), "+", Bytes({0x43, 0x44}), "A:abCD"},
        {TVariable(u"ab"), "+", Bytes({0x43, 0x00}), "W:abC"},
        {Bytes({1}), "+", Bytes({2, 3}), "B:01 02 03"},
        {TVariable("n="), "+", Int(-42), "A:n=-42"},
        {TVariable(u"n="), "+", Int(7), "W:n=7"},
        {TVariable("x="), "+", Dec(5.0), "A:x=5"},
        {TVariable("x="), "+", Dec(2.5), "A:x=2.5"},
        {TVariable(u"x="), "+", Dec(0.1), "W:x=0.1"},
        {TVariable("ab"), "+", TVariable("cd"), "A:abcd"},
        {TVariable("ab"), "+", TVariable(u"\u00e9"), "A:ab\xc3\xa9"},
        {TVariable(u"ab"), "+", TVariable("\xc3\xa9"), "W:ab\\u00e9"},
        {Bytes({1}), "+", TVariable("AB"), "B:01 41 42"},
        {Int(1), "+", TVariable("5"), "I:1"},
        {TVariable(true), "+", Int(1), "N"},
        {TVariable(true), "+", TVariable(u"x"), "W:"},
        {Day(10), "+", TVariable("x"), "Dt:10"},
        {Error(5), "+", Int(1), "N"},
        // subtraction by kinds
        {Int(5), "-", Int(7), "I:-2"},
        {Int(500), "-", Utc(100), "I:400"},
        {Int(5), "-", Dec(0.5), "D:4.5"},
        {Int(15), "-", Day(10), "Dt:5"},
        {Dec(5.5), "-", Int(2), "D:3.5"},
        {Dec(5.5), "-", Dec(0.5), "D:5"},
        {Dec(11.0), "-", Day(10), "U:432000000000"},
        {Dec(1000.7), "-", Utc(100), "U:900"},
        {Day(10), "-", Int(3), "Dt:7"},
        {Day(10), "-", Dec(0.5), "U:8640000000000"},
        {Day(10), "-", Day(4), "Dt:6"},
        {Day(10), "-", Utc(NOON10), "U:0"},
        {Utc(NOON10 + 5), "-", Day(10), "U:5"},
        {Utc(100), "-", Int(1), "U:99"},
        {Utc(100), "-", Utc(1), "U:99"},
        {Utc(100), "-", Dec(1.9), "U:99"},
        {Ptr(100), "-", Int(1), "P:99"},
        {Ptr(100), "-", Ptr(30), "I:70"},
        {TVariable(), "-", Int(5), "I:5"},
        {TVariable("abXcdX"), "-", TVariable("X"), "A:abXcd"},
        {TVariable("abc"), "-", TVariable("zz"), "A:abc"},
        {TVariable(u"abab"), "-", TVariable(u"ab"), "W:ab"},
        {TVariable(true), "-", Int(1), "N"},
        // multiplication, division, remainder
        {Int(6), "*", Int(7), "I:42"},
        {Int(LLONG_MAX), "*", Int(2), "I:-2"},
        {Int(2), "*", Dec(1.5), "D:3"},
        {Dec(1.5), "*", Int(2), "D:3"},
        {Dec(1.5), "*", Dec(2.0), "D:3"},
        {TVariable("abcd"), "*", Int(3), "A:abcdabcdabcd"},
        {TVariable("abcd"), "*", Int(0), "A:"},
        {TVariable("abcd"), "*", Int(-2), "A:"},
        {TVariable("ab"), "*", TVariable("2"), "A:abab"},
        {TVariable(u"ab"), "*", Dec(2.0), "W:abab"},
        {Day(10), "*", Int(2), "Dt:10"},
        {Int(7), "/", Int(2), "I:3"},
        {Int(-7), "/", Int(2), "I:-3"},
        {Int(7), "/", Dec(2.0), "D:3.5"},
        {Dec(7.0), "/", Int(2), "D:3.5"},
        {Dec(7.0), "/", Dec(2.0), "D:3.5"},
        {Day(10), "/", Int(4), "D:2.5"},
        {Utc(10), "/", Dec(4.0), "D:2.5"},
        {TVariable("abcab"), "/", TVariable("ab"), "I:2"},
        {TVariable("aaa"), "/", TVariable("aa"), "I:1"},
        {TVariable("aaab"), "/", TVariable("aab"), "I:1"},
        {TVariable(""), "/", TVariable("a"), "I:0"},
        {TVariable("abc"), "/", TVariable(""), "I:0"},
        {TVariable(u"abcab"), "/", TVariable(u"b"), "I:2"},
        {TVariable(u"abcab"), "/", TVariable("b"), "I:0"},
        {Bytes({1}), "/", Int(1), "I:0"},
        {Int(-7), "%", Int(2), "I:-1"},
        {Int(7), "%", Dec(2.9), "I:1"},
        {Dec(7.9), "%", Int(2), "I:1"},
        {Dec(7.9), "%", Dec(2.9), "I:1"},
        {Utc(7), "%", Int(4), "I:3"},
        {Day(10), "%", Int(4), "I:2"},
        {Day(10), "%", Dec(4.5), "I:2"},
        {TVariable("7"), "%", Int(4), "I:0"},
        {Int(7), "%", TVariable("4"), "I:0"},
        // never trapping
        {Int(7), "/", Int(0), "I:0"},
        {Int(7), "%", Int(0), "I:0"},
        {Int(LLONG_MIN), "/", Int(-1), "I:0"},
        {Int(LLONG_MIN), "%", Int(-1), "I:0"},
        {Int(7), "%", Dec(0.5), "I:0"},
        {Day(10), "%", Int(0), "I:0"},
        {Utc(10), "%", Int(0), "I:0"},
        {Int(7), "/=", Int(0), "I:0"},
        {Int(7), "%=", Int(0), "I:0"},
        {Dec(1.0), "/", Dec(0.0), "D:inf"},
        {Int(LLONG_MAX), "+", Int(1), "I:-9223372036854775808"},
        // compound addition
        {TVariable(), "+=", Int(5), "I:5"},
        {TVariable(), "+=", TVariable("x"), "A:x"},
        {Int(1), "+=", Int(2), "I:3"},
        {Int(1), "+=", Dec(0.5), "D:1.5"},
        {Int(1), "+=", TVariable("41"), "I:42"},
        {Int(1), "+=", TVariable(u"41"), "I:42"},
        {Int(1), "+=", Utc(NOON10), "I:9072000000001"},
        {Int(1), "+=", Day(10), "I:11"},
        {Int(1), "+=", Bytes({9, 9, 9}), "B:01 00 00 00 00 00 00 00 09 09 09"},
        {Dec(1.5), "+=", TVariable("2.25"), "D:3.75"},
        {Dec(1.5), "+=", TVariable(u"2.25"), "D:3.75"},
        {Day(10), "+=", Int(2), "Dt:12"},
        {Day(10), "+=", Day(5), "I:15"},
        {Utc(10), "+=", Int(2), "U:12"},
        {Utc(10), "+=", Utc(2), "I:12"},
        {Utc(10), "+=", Day(1), "U:10"},
        {Ptr(10), "+=", Int(2), "P:12"},
        {TVariable("a"), "+=", Int(-5), "A:a-5"},
        {TVariable("a"), "+=", Dec(0.1), "A:a0.1000000000000000055511151231257827021181583404541015625"},
        {TVariable(u"a"), "+=", Dec(0.1), "W:a0.1"},
        {TVariable("a"), "+=", Dec(5.0), "A:a5"},
        {TVariable("a"), "+=", TVariable(u"\u00e9"), "A:a\xc3\xa9"},
        {TVariable("a"), "+=", Day(0), "A:a1601-01-01"},
        {TVariable(u"a"), "+=", Day(0), "W:a1601-01-01"},
        {TVariable(u"a"), "+=", TVariable("\xc3\xa9"), "W:a\\u00e9"},
        {TVariable(u"a"), "+=", Int(12), "W:a12"},
        {TVariable(u"a"), "+=", TVariable(u""), "W:a"},
        {TVariable("ab"), "+=", Bytes({1}), "B:61 62 01"},
        {TVariable("ab"), "+=", Bytes({}), "A:ab"},
        {Bytes({1}), "+=", Int(2), "B:01 02 00 00 00 00 00 00 00"},
        {Bytes({1}), "+=", TVariable("AB"), "B:01 41 42"},
        {Bytes({1}), "+=", TVariable(u"A"), "B:01 41 00"},
        {TVariable(true), "+=", TVariable("x"), "A:x"},
        {TVariable(true), "+=", TVariable(u"x"), "W:x"},
        {TVariable(true), "+=", Int(1), "T"},
        // compound subtraction
        {Int(5), "-=", Int(7), "I:-2"},
        {Int(5), "-=", Dec(0.5), "D:4.5"},
        {Int(15), "-=", Day(10), "I:5"},
        {Dec(5.5), "-=", Day(5), "D:0.5"},
        {TVariable("abXcdX"), "-=", TVariable("X"), "A:abXcd"},
        {TVariable(u"abXcdX"), "-=", TVariable(u"X"), "W:abXcd"},
        {Day(10), "-=", Int(3), "Dt:7"},
        {Day(10), "-=", Day(3), "Dt:7"},
        {Day(10), "-=", Dec(0.5), "U:8640000000000"},
        {Ptr(10), "-=", Int(3), "P:7"},
        {Ptr(10), "-=", Ptr(3), "I:7"},
        {Utc(10), "-=", Int(3), "U:10"},
        {Utc(10), "-=", Dec(3.0), "U:10"},
        // compound multiplication, division, remainder
        {Int(6), "*=", Int(7), "I:42"},
        {Int(6), "*=", Dec(0.5), "D:3"},
        {TVariable("ab"), "*=", Int(2), "A:abab"},
        {Day(10), "*=", Int(2), "Dt:10"},
        {Int(7), "/=", Dec(2.0), "D:3.5"},
        {TVariable("abab"), "/=", TVariable("ab"), "I:2"},
        {Day(10), "/=", Int(4), "D:2.5"},
        {Day(10), "/=", TVariable("x"), "Dt:10"},
        {Dec(7.9), "%=", Int(2), "I:1"},
        {Int(7), "%=", TVariable("x"), "I:7"},
        {Dec(7.9), "%=", TVariable("x"), "D:7.9000000000000004"},
        // bitwise and shifts
        {Int(6), "&", Int(3), "I:2"},
        {Int(6), "&", Dec(3.0), "I:0"},
        {Error(12), "|", Int(1), "I:13"},
        {Int(1), "|", Error(12), "I:13"},
        {Error(12), "|", Error(1), "I:0"},
        {Int(6), "^", Int(3), "I:5"},
        {Int(1), "<<", Int(64), "I:1"},
        {Int(1), "<<", Int(63), "I:-9223372036854775808"},
        {Int(-8), ">>", Int(1), "I:-4"},
        {Int(-8), ">>", Int(65), "I:-4"},
        {Dec(8.0), ">>", Int(1), "I:0"},
        {Int(6), "&=", Int(3), "I:2"},
        {Error(12), "&=", Int(4), "E:4"},
        {Int(0x12345), "&=", Bytes({0xff, 0xff}), "I:9029"},
        {Int(0x10000), "|=", Bytes({0x01, 0x02}), "I:66049"},
        {Int(6), "&=", TVariable(), "I:0"},
        {TVariable(), "&=", Int(5), "N"},
        {TVariable(), "|=", Int(5), "I:5"},
        {TVariable(), "^=", Int(5), "I:5"},
        {TVariable("abc"), "|=", Int(0x2020), "A:abc"},
        {TVariable("ABC"), "|=", Int(0x2020), "A:abC"},
        {Bytes({1, 2}), "|=", Bytes({0x10}), "B:11 02"},
        {Int(1), "<<=", Int(65), "I:2"},
        {Int(-8), ">>=", Int(2), "I:-2"},
        {Dec(1.0), "<<=", Int(1), "D:1"},
        {Int(6), "^=", Dec(1.0), "I:6"},
    };
}

// Some rows explained by their numbers. Shift counts are taken modulo 64, so 1 << 64 is 1 and 1
// <<= 65 is 2. A byte string used as a mask is read from the lowest byte and extended with zeros:
// 0x12345 &= FF FF leaves 0x2345 = 9029, and "ABC" |= 0x2020 turns only A and B into small
// letters. Subtracting a text removes its last occurrence, and dividing by a text counts
// occurrences that do not overlap, so "aaa" / "aa" is 1.
TEST(ValueOperators, KindTable) {
    RunTable(ArithmeticRows());
}

TEST(ValueOperators, SameResultsUnderAnotherLocale) {
    // Number texts and number reading never follow the process locale.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is required";
    // The table both prints decimals ("x=" + 2.5) and reads them from text (1.5 += "2.25"), so a
    // decimal comma in either direction would show up here.
    RunTable(ArithmeticRows());
    // Later tests in the same process would otherwise inherit the German locale.
    std::setlocale(LC_ALL, "C");
}

TEST(ValueOperators, BinaryFormsLeaveOperandsAlone) {
    TVariable text("abcd"), count(3LL);
    // Only the result may grow, to 4 * 3 = 12 characters; the check on text below catches a binary
    // form that works on its left operand.
    TVariable repeated = text * count;
    EXPECT_EQ(Describe(text), "A:abcd");
    EXPECT_EQ(repeated.length, 12);
    TVariable date = Day(10);
    // An error message has no addition with a text; the result is an empty UTF-16 text, not null.
    EXPECT_EQ(Describe(Error(3) + TVariable(u"x")), "W:");
    // The postfix form has to hand back the value from before the step, so both the returned and
    // the stepped value are checked.
    TVariable before = date++;
    EXPECT_EQ(Describe(before), "Dt:10");
    EXPECT_EQ(Describe(date), "Dt:11");
    --date;
    EXPECT_EQ(Describe(date), "Dt:10"); // -- on a date steps back as ++ steps forward
    TVariable old = date--;
    EXPECT_EQ(Describe(old), "Dt:10");
    EXPECT_EQ(Describe(date), "Dt:9");
}

// Null steps as if it were 0, integers wrap at the 64-bit limits, and dates move by one day. Error
// messages and texts have no step and stay as they are.
TEST(ValueOperators, Steps) {
    const struct {
        Held value;
        const char* inc;
        const char* dec;
    } cases[] = {
        {TVariable(), "I:1", "I:-1"},
        {Int(5), "I:6", "I:4"},
        {Int(LLONG_MAX), "I:-9223372036854775808", "I:9223372036854775806"},
        {Dec(1.5), "D:2.5", "D:0.5"},
        {Day(10), "Dt:11", "Dt:9"},
        {Error(3), "E:3", "E:3"},
        {TVariable("a"), "A:a", "A:a"},
    };
    for (const auto& c : cases) {
        // Both operators modify their operand, so each gets a fresh variable, filled by assignment
        // to keep the error message kind.
        TVariable a;
        a = c.value.v;
        TVariable b;
        b = c.value.v;
        ++a;
        --b;
        EXPECT_EQ(Describe(a), c.inc);
        EXPECT_EQ(Describe(b), c.dec);
    }
    // For a Boolean, minus means the logical opposite, and so does ~ further down.
    EXPECT_EQ(Describe(-TVariable(true)), "F");
    EXPECT_EQ(Describe(-Int(5)), "I:-5");
    // 2^63 does not fit into 64 signed bits, so the negation wraps back to the same value.
    EXPECT_EQ(Describe(-Int(LLONG_MIN)), "I:-9223372036854775808");
    TVariable negativeZero = -Dec(0.0);
    // The sign bit is tested directly because -0.0 == 0.0 holds, so a comparison could not tell
    // the two apart.
    EXPECT_TRUE(std::signbit(negativeZero.value.decimal));
    // Minus does not parse text: even "5" gives null, and so does ~ on a decimal.
    EXPECT_EQ(Describe(-TVariable("5")), "N");
    EXPECT_EQ(Describe(~TVariable(true)), "F");
    EXPECT_EQ(Describe(~Int(0)), "I:-1");
    EXPECT_EQ(Describe(~Dec(1.0)), "N");
}

// Overloads that take plain C++ types have rules of their own and may differ from the table, where
// both sides are values: Day(10) + Dec(0.5) is a UTC time there, but adding a plain 0.5 gives null
// here.
TEST(ValueOperators, TypedOverloads) {
    EXPECT_EQ(Describe(Day(10) + 0.5), "N"); // the double form has no date row
    // The fraction is dropped before subtracting: 1.9 counts as 1 day, where Dec(0.5) in the table
    // turns the date into a time.
    EXPECT_EQ(Describe(Day(10) - 1.9), "Dt:9");
    EXPECT_EQ(Describe(Utc(5000000000LL) - 4000000000.0), "U:1000000000"); // 64 bits, not 32
    TVariable pointer;
    pointer = Ptr(10);
    // 2.5 is cut to 2, so the pointer value goes from 10 to 8 and keeps its kind.
    EXPECT_EQ(Describe(pointer - 2.5), "P:8");
    // A null text pointer adds nothing. The cast is there to choose the overload, since a bare
    // nullptr has no character type.
    EXPECT_EQ(Describe(TVariable("ab") + (const char*)nullptr), "A:ab");
    EXPECT_EQ(Describe(TVariable() + "x"), "A:x");
    EXPECT_EQ(Describe(TVariable() + (const char16_t*)nullptr), "W:");
    // The width of the text decides: an integer plus wide text gives an empty wide text, while
    // plus 8-bit text it stays the integer.
    EXPECT_EQ(Describe(Int(1) + u"x"), "W:");
    EXPECT_EQ(Describe(Int(1) + "x"), "I:1");
    EXPECT_EQ(Describe(TVariable("ab") - "b"), "A:a");
    EXPECT_EQ(Describe(TVariable(u"ab") - u"b"), "W:a");
    // The widths differ, so nothing is searched for and the left text remains whole.
    EXPECT_EQ(Describe(TVariable(u"ab") - "b"), "W:ab");
    EXPECT_EQ(Describe(Int(5) + 2), "I:7");
    EXPECT_EQ(Describe(Int(5) - 2), "I:3");
    // The literals cover int, unsigned and unsigned long long arguments; 5 + 1 + 1 + 1 - 2 - 1
    // ends at 5 again.
    TVariable v(5LL);
    v += 1;
    v += 1u;
    v += 1ull;
    v -= 2;
    v -= 1u;
    EXPECT_EQ(Describe(v), "I:5");
    TVariable s("x");
    // Source and target are the same buffer here. If appending makes the buffer move, the text
    // must not be read from its old place.
    s += s; // appending the value's own text
    s += s;
    EXPECT_EQ(Describe(s), "A:xxxx");
    TVariable w(u"ab");
    w += w;
    EXPECT_EQ(Describe(w), "W:abab");
}

// Each round adds "abc" and one digit, so the text grows to 3000 * 4 = 12000 characters in small
// steps, and any slip at a buffer enlargement shows in the comparison with std::string.
TEST(ValueOperators, LongAppendsGrowInPlace) {
    TVariable s("");
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        s += "abc";
        s += static_cast<long long>(i % 10);
        expected += "abc" + std::to_string(i % 10);
    }
    EXPECT_EQ(Describe(s), "A:" + expected);
    // The terminator must sit exactly at length, because callers read value.text as a C string.
    EXPECT_EQ(s.value.text[s.length], 0);
    TVariable w(u"");
    for (int i = 0; i < 500; ++i) w += u"xy";
    // length counts bytes, not characters: 500 * 2 characters of two bytes each make 2000, so the
    // terminator is at character index 1000.
    EXPECT_EQ(w.length, 2000);
    EXPECT_EQ(w.value.wideText[1000], 0);
}

TEST(ValueOperators, MasksKeepLengths) {
    TVariable text("ABCDEFGHIJ");
    // The mask is shorter than the text and counts as zero beyond its end. A, B and C pass through
    // 7f, 5f and ff unchanged, the 00 clears D, and the remaining six bytes are cleared as well,
    // yet the length stays 10.
    text &= Bytes({0x7f, 0x5f, 0xff, 0x00});
    EXPECT_EQ(text.length, 10);
    // The length is passed explicitly on both sides, since a C string comparison would stop at the
    // first zero byte.
    EXPECT_EQ(std::string(text.value.text, 10), std::string("ABC\0\0\0\0\0\0\0", 10));
    TVariable time = Utc(10);
    // The plain double overload does subtract, unlike the table row where Dec(3.0) leaves a UTC
    // time unchanged.
    time -= 3.0;
    EXPECT_EQ(Describe(time), "U:7");
}

TEST(ValueOperators, HugeRepetitionFailsCleanly) {
    TVariable text("abcdefgh");
    // LLONG_MAX / 4 is 2^61 - 1, and eight characters times that is 2^64 - 8, which overflows a
    // signed 64-bit size. The product has to be checked before it is used as a length.
    TVariable huge(LLONG_MAX / 4);
    TVariable r = text * huge;
    EXPECT_EQ(Describe(r), "A:");
    // 8 * 2^45 = 2^48 bytes fits into 64 bits, so this case passes an overflow check and has to be
    // refused for its size. The result is an empty text again.
    TVariable big(1LL << 45);
    EXPECT_EQ(Describe(text * big), "A:");
    // In the compound form the left text itself is replaced by the empty text and not kept.
    text *= huge;
    EXPECT_EQ(Describe(text), "A:");
}

TEST(ValueOperators, Structures) {
    TVariable left, right;
    left[u"a"] = 1LL;
    left[5LL] = 2LL;
    right[u"a"] = 10LL;
    right[u"b"] = 20LL;
    right[2LL] = 30LL;
    // Structures merge by key: "a" exists on both sides and takes the right value, 5 comes from
    // the left, "b" and 2 from the right, which makes four elements.
    TVariable sum = left + right;
    EXPECT_EQ(Describe(sum), "S:4");
    EXPECT_EQ(Describe(sum[u"a"]), "I:10");
    EXPECT_EQ(Describe(sum[u"b"]), "I:20");
    EXPECT_EQ(Describe(left), "S:2"); // the left operand is unchanged
    EXPECT_EQ(Describe(left[u"a"]), "I:1");
    left += right;
    EXPECT_EQ(Describe(left), "S:4");
    TVariable scalar(7LL);
    // A scalar on the left first becomes element 0 of a new structure, then the three elements of
    // right join it.
    scalar += right;
    EXPECT_EQ(Describe(scalar), "S:4");
    EXPECT_EQ(Describe(scalar[0LL]), "I:7");
    EXPECT_EQ(Describe(scalar + Int(1)), "S:4");
    TVariable list;
    list[0LL] = 5LL;
    list[1LL] = 6LL;
    list[2LL] = 5LL;
    // Only one of the two matching elements is removed, so two remain.
    list -= Int(5);
    EXPECT_EQ(Describe(list), "S:2");
    EXPECT_EQ(list.FindIndex(TVariable::LAST, 0), 1);
    // Elements with integer indexes are appended under new indexes instead of replacing their
    // namesakes, so 2 + 2 = 4. The elements to add must be settled before the structure grows,
    // because it is both source and target.
    list += list; // merging a structure into itself
    EXPECT_EQ(Describe(list), "S:4");
}

// Operand order matters, as the left kind selects the comparison: the integer 5000000000 equals
// its text, but the text on the left does not equal the integer. Null equals false and integer 0
// but not decimal 0.0. A date equals any UTC time within its day. An empty byte string has no byte
// that could differ, so it equals both numbers it is compared with.
TEST(ValueComparison, Equality) {
    const struct {
        Held left;
        Held right;
        bool equal;
    } cases[] = {
        {TVariable(), TVariable(), true},
        {TVariable(), TVariable(false), true},
        {TVariable(), Int(0), true},
        {TVariable(), Dec(0.0), false},
        {Int(5), TVariable("5"), true},
        {Int(5000000000LL), TVariable("5000000000"), true},
        {TVariable("5000000000"), Int(5000000000LL), false},
        {TVariable(u"true"), TVariable(true), true},
        {TVariable(u"TRUE"), TVariable(true), false},
        {TVariable("false"), TVariable(false), true},
        {Day(10), Utc(10 * DAY + 5), true},
        {Day(10), Utc(11 * DAY), false},
        {Utc(10 * DAY + 5), Day(10), true},
        {Utc(5), Utc(5), true},
        {Utc(5), Utc(6), false},
        {Bytes({1, 0, 0, 0, 0, 0, 0, 0}), Int(1), true},
        {Bytes({}), Int(77), true},
        {Bytes({}), Dec(2.5), true},
        {Bytes({1, 2}), Bytes({1, 2}), true},
        {Bytes({1, 2}), Bytes({1, 3}), false},
        {TVariable("AB"), Bytes({0x41, 0x42}), true},
        {TVariable("AB"), Bytes({0x41, 0x43}), false},
        {TVariable(u"A"), Bytes({0x41, 0x00}), true},
        {TVariable(2.5), TVariable("2.5"), true},
        {TVariable(true), Int(7), true},
        {TVariable(true), Dec(std::nan("")), true},
        {Dec(std::nan("")), Dec(std::nan("")), false},
        {Int(12), Error(12), true},
        {Error(12), Int(12), true},
        {TVariable("abc"), TVariable("abc"), true},
        {TVariable("abc"), TVariable(u"abc"), true},
        {TVariable(u"abc"), TVariable("abc"), true},
        {TVariable("\xc5\x81"), TVariable(u"\u0141"), true},  // Ł as UTF-8 and as UTF-16
        {TVariable(u"\u0141"), TVariable("\xc5\x81"), true},
        {TVariable(u"\u0141"), TVariable("A"), false}, // low bytes are not compared alone
        {TVariable(u"A"), TVariable("\xc5\x81"), false},
        {TVariable("abc"), TVariable("abd"), false},
        {Day(3), Day(3), true},
        {Day(3), Int(3), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.left.v) + " == " + Describe(c.right.v));
        EXPECT_EQ(c.left.v == c.right.v, c.equal);
        // The operator != must be the exact opposite in each row, also for NaN, where == is false
        // and != therefore true.
        EXPECT_EQ(c.left.v != c.right.v, !c.equal);
    }
    TVariable s1, s2;
    s1[0LL] = 1LL;
    EXPECT_FALSE(s1 == s1); // two structures, even the same one, are never equal
    EXPECT_FALSE(s1 == s2);
    TVariable ref;
    // Assigning an address stores a reference to s1, not a copy of it. Two references to the same
    // variable are equal, although the structure itself is not equal to itself.
    ref = &s1;
    TVariable ref2;
    ref2 = &s1;
    EXPECT_TRUE(ref == ref2);
    TVariable nullRef;
    // The cast gives the null pointer the type that selects the reference assignment. Such a
    // reference equals null from either side.
    nullRef = static_cast<TVariable*>(nullptr);
    EXPECT_TRUE(nullRef == TVariable());
    EXPECT_TRUE(TVariable() == nullRef);
}

// The comparisons with plain C++ values repeat rules of the table above, such as null against 0
// and 0.0, because they go through overloads of their own that could drift apart from it.
TEST(ValueComparison, TypedEquality) {
    EXPECT_TRUE(TVariable() == false);
    EXPECT_TRUE(TVariable() == 0);
    EXPECT_FALSE(TVariable() == 0.0);
    EXPECT_TRUE(Int(5) == "5");
    EXPECT_TRUE(Int(5000000000LL) == "5000000000");
    EXPECT_TRUE(Int(5) == u"5");
    EXPECT_TRUE(TVariable(u"true") == true);
    EXPECT_TRUE(TVariable("abc") == "abc");
    // A null text pointer acts as an empty text: different from "abc", equal to the empty wide
    // text on the next line.
    EXPECT_FALSE(TVariable("abc") == (const char*)nullptr);
    EXPECT_TRUE(TVariable(u"") == (const char16_t*)nullptr);
    EXPECT_TRUE(TVariable(u"\u00e9") == "\xc3\xa9");
    EXPECT_TRUE(TVariable("\xc3\xa9") == u"\u00e9");
    // U+0141 has the low byte 0x41, the code of A, so a comparison that narrows the wide character
    // to a byte would wrongly succeed.
    EXPECT_FALSE(TVariable(u"\u0141") == "A");
    EXPECT_TRUE(Bytes({0x61, 0x62}) == "ab");
    EXPECT_TRUE(Bytes({0x61, 0x00}) == u"a");
    EXPECT_TRUE(Bytes({1, 0}) == 1);
    // These eight bytes are the little-endian form of the double 1.0, so bytes are compared with
    // the memory image of the number.
    EXPECT_TRUE(Bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f}) == 1.0);
    EXPECT_TRUE(TVariable("5") == 5u);
    EXPECT_TRUE(TVariable("5") == 5L);
    EXPECT_TRUE(TVariable("5") != 6L);
    EXPECT_TRUE(Day(4) == 4LL);
    EXPECT_TRUE(Error(4) == 4);
    EXPECT_TRUE(Error(4) == true);
}

TEST(ValueComparison, Ordering) {
    // One bit for each operator, and a row lists those that must be true. Equal operands give LE |
    // GE = 10, and 0 means that the pair has no order, so all four operators are false.
    enum { L = 1, LE = 2, G = 4, GE = 8 };
    // Plain TVariable members are enough here, since no row uses a pointer or an error message,
    // the kinds lost by the copy constructor.
    const struct {
        TVariable left;
        TVariable right;
        int expected;
    } cases[] = {
        {TVariable("abc"), TVariable("abd"), L | LE},
        {TVariable("ab"), TVariable("abc"), L | LE},
        {TVariable("abc"), TVariable("abc"), LE | GE},
        {TVariable(u"\uffff"), TVariable(u"a"), G | GE},
        {TVariable("abc"), TVariable(u"abd"), 0},
        {TVariable(), TVariable(), 0},
        {TVariable(), Int(1), L | LE},
        {Int(-1), TVariable(), L | LE},
        {Int(2), Dec(2.5), L | LE},
        {Dec(2.5), Int(2), G | GE},
        {Dec(std::nan("")), Int(2), 0},
        {Day(10), Utc(11 * DAY), L | LE},
        {Day(10), Utc(9 * DAY), G | GE},
        {Day(10), Utc(10 * DAY + 7), LE | GE},
        // A date against a UTC time in either order: the day number against the FILETIME's whole
        // days (truncated), never against the raw FILETIME.
        {Day(10), Utc(11 * DAY - 1), LE | GE},
        {Utc(11 * DAY), Day(10), G | GE},
        {Utc(9 * DAY), Day(10), L | LE},
        {Utc(10 * DAY + 7), Day(10), LE | GE},
        {Utc(11 * DAY - 1), Day(10), LE | GE},
        {Utc(10 * DAY - 1), Day(10), L | LE},
        {Int(10), Utc(10 * DAY), L | LE},
        {Day(0xffffffffu), Int(1), G | GE},
        {Int(5), TVariable("6"), 0},
        {TVariable(true), TVariable(false), 0},
        {Bytes({1}), Bytes({2}), 0},
    };
    // Null is ordered like 0 against integers, yet null against null has no order. 11 * DAY - 1
    // still lies in day 10 after truncation and so ties with Day(10). An integer meets the raw
    // FILETIME instead, hence 10 is less than 10 * DAY. Day numbers are unsigned: 0xffffffff is
    // greater than 1, not -1. Wide text compares unsigned units, so U+FFFF sorts after a.
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.left) + " ? " + Describe(c.right));
        EXPECT_EQ(c.left < c.right, (c.expected & L) != 0);
        EXPECT_EQ(c.left <= c.right, (c.expected & LE) != 0);
        EXPECT_EQ(c.left > c.right, (c.expected & G) != 0);
        EXPECT_EQ(c.left >= c.right, (c.expected & GE) != 0);
    }
    EXPECT_TRUE(TVariable() < 1u);
    EXPECT_TRUE(Dec(0.5) < 1u);
    EXPECT_TRUE(Day(7) >= 7u);
    // A text has no order against a number, so the result is false even though "0" would parse to
    // a smaller one.
    EXPECT_FALSE(TVariable("0") < 1u);
}

TEST(ValueComparison, Logical) {
    TVariable element;
    // A structure whose only element has index -1; the table expects ! to treat it like an empty
    // structure.
    element[-1LL] = 1LL;
    TVariable empty;
    empty.Cast(TVariable::STRUCTURE);
    const struct {
        Held value;
        bool negated;
    } cases[] = {
        {TVariable(), true},     {TVariable(false), true}, {TVariable(true), false}, {Int(0), true},
        {Int(3), false},         {Dec(0.0), true},         {Dec(-0.0), true},        {Dec(std::nan("")), false},
        {TVariable(""), true},   {TVariable("x"), false},  {Bytes({}), true},        {Day(0), true},
        {Utc(1), false},         {Error(5), true},         {empty, true},            {element, true},
        {Ptr(0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.value.v));
        TVariable v;
        v = c.value.v;
        // Not each non-zero content counts as set: Error(5) is negated to true despite its code,
        // whereas NaN counts as set and gives false.
        EXPECT_EQ(!v, c.negated);
    }
    EXPECT_TRUE(TVariable(true) && Int(1));
    EXPECT_FALSE(TVariable(true) && Int(0));
    // The built-in || would be true here, so these are overloaded operators with rules by kind. As
    // with any overloaded && or ||, both operands are evaluated and nothing is short-circuited.
    EXPECT_FALSE(TVariable(true) || TVariable("x"));
    EXPECT_TRUE(Int(0) || TVariable(true));
    EXPECT_FALSE(Int(0) || Int(0));
    // Two decimals give false although neither is zero; the result depends on the kinds and not
    // only on the values.
    EXPECT_FALSE(Dec(1.0) && Dec(1.0));
}

} // namespace
