// Text and binary operations (Fragment, Position, StringReplace, Substring, Copy, InitBinary,
// SetBinary), the setters, ToString / WString / Type / UTCTime, as tables of the edge cases.
#include "value_describe.h"

#include "script/value/value.h"
#include "script/value/value_methods.h"

#include "platform/testhooks.h"
#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace ops_test;

namespace {

// A tick is 100 ns, so a day has 24 * 3600 * 10000000 of them. A day number times this is the tick
// count of its midnight UTC: 154497 * TICKS_PER_DAY is the start of 1 January 2024. An hour is
// 36000000000 ticks, a minute 600000000 and a millisecond 10000, the factors used in the tests
// below.
constexpr long long TICKS_PER_DAY = 864000000000LL;

// Renders a structure as "[...]" with each element described in index order and "label=" in front
// of the labelled ones. Anything else falls back to Describe, so a split that hands back the text
// itself shows as "A:..." without brackets. Only the low six bits of the type are compared, as the
// bits above them can be set as well.
std::string Elements(TVariable& list) {
    if ((list.type & 63) != TVariable::STRUCTURE) return Describe(list);
    std::string out;
    // NextIndex chooses the next index, so indices that hold nothing are passed over; the walk
    // ends once it returns a value not below length.
    for (long long i = list.FirstIndex(); i < list.length; i = list.NextIndex(i)) {
        if (!out.empty()) out += ",";
        const char16_t* label = list[i].GetLabel();
        if (label) out += Narrow16(label, static_cast<int64_t>(std::char_traits<char16_t>::length(label))) + "=";
        out += Describe(list[i]);
    }
    return "[" + out + "]";
}

// Each row is split twice, as 8-bit text and as UTF-16, and must give the same pieces. After the
// table come several separators at once, an empty set of separators, and a value that is not a
// text.
TEST(ValueFragment, SplitTables) {
    // Pieces that read as numbers become INTEGER or DECIMAL, and an empty piece becomes NONE, also
    // after a final separator. Quotes protect a separator and are dropped, but an escaped quote
    // keeps its backslash. A quote that is never closed protects nothing by pairing: the whole
    // rest, quote included, is one piece. An empty separator gives the text as a single piece.
    const struct {
        const char* text;
        const char* separator;
        const char* elements;
    } cases[] = {
        {"a,b,,c", ",", "[A:a,A:b,N,A:c]"},
        {"1,2.5,x", ",", "[I:1,D:2.5,A:x]"},
        {"1,2,3", ",", "[I:1,I:2,I:3]"},
        {"\"a,b\",c", ",", "[A:a,b,A:c]"},
        {"\"a\\\",b\",c", ",", "[A:a\\\",b,A:c]"},
        {"", ",", "[N]"},
        {"a,", ",", "[A:a,N]"},
        {"\",x", ",", "[A:\",x]"},
        {"abc", "", "[A:abc]"},
        {"a--b", "--", "[A:a,A:b]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TVariable text(c.text);
        TVariable parts = text.Fragment(reinterpret_cast<const unsigned char*>(c.separator));
        EXPECT_EQ(Elements(parts), c.elements);
        const std::string t = c.text, s = c.separator;
        // Widening unit by unit is right only because the table holds nothing but ASCII; UTF-8
        // bytes above 0x7F would not become the characters they encode.
        TVariable wide(std::u16string(t.begin(), t.end()).c_str());
        TVariable wideParts = wide.Fragment(TVariable(c.separator), nullptr); // 8-bit separator, UTF-16 split
        std::string expected = c.elements;
        // Only the kind of the text pieces changes with the width; numbers and NONE stay as they
        // are. The search may resume at the same position, since "W:" now stands there. A piece
        // that itself contained "A:" would be changed too, so the table must not have one.
        for (size_t at = 0; (at = expected.find("A:", at)) != std::string::npos;) expected.replace(at, 2, "W:");
        EXPECT_EQ(Elements(wideParts), expected);
    }
    // With a structure of separators the text is cut at whichever of them comes next.
    TVariable separators;
    separators[0LL] = ";";
    separators[1LL] = ",";
    TVariable text("a;b,c");
    TVariable parts = text.Fragment(separators, nullptr);
    EXPECT_EQ(Elements(parts), "[A:a,A:b,A:c]");
    // Here the empty pieces are empty texts and not NONE, and nothing is added after the final
    // separator: ";;x;" gives three pieces, while "a," with a single separator gives "a" and NONE.
    TVariable text2(";;x;");
    TVariable parts2 = text2.Fragment(separators, nullptr);
    EXPECT_EQ(Elements(parts2), "[A:,A:,A:x]");
    // An empty set of separators gives the text back as it is, not wrapped in a structure as the
    // empty separator text does.
    TVariable none;
    none.Cast(TVariable::STRUCTURE);
    TVariable copy = text.Fragment(none, nullptr);
    EXPECT_EQ(Describe(copy), "A:a;b,c");
    EXPECT_EQ(Describe(Int(5).Fragment(reinterpret_cast<const unsigned char*>(","))), "I:5");
}

// The number of elements a structure holds.
long long Present(TVariable& s) {
    // Counted by walking and not read from length, because length only bounds the indices and need
    // not equal the number of elements present.
    long long n = 0;
    for (long long i = s.FirstIndex(); i < s.length; i = s.NextIndex(i)) ++n;
    return n;
}

// A DATE splits into four labelled parts and a UTC_TIME into eight. The separator is a mere 0
// here, given once as a number and once as a value.
TEST(ValueFragment, DateParts) {
    TVariable day = Day(154497); // 1 January 2024
    TVariable parts = day.Fragment(0u, nullptr);
    EXPECT_EQ(Elements(parts), "[year=I:2024,month=I:1,day=I:1,dayOfWeek=I:1]");
    // One hour plus 1234 milliseconds after midnight, so that hour, second and milliseconds are
    // all nonzero and a swapped pair would show.
    TVariable time = Utc(154497 * TICKS_PER_DAY + 36000000000LL + 1234 * 10000LL); // 01:00:01.234 UTC
    TVariable timeParts = time.Fragment(Int(0), u"UTC");
    EXPECT_EQ(Elements(timeParts),
              "[year=I:2024,month=I:1,day=I:1,dayOfWeek=I:1,hour=I:1,minute=I:0,second=I:1,milliseconds=I:234]");
    // Kolkata is 5 hours 30 minutes ahead of UTC, so 01:00 becomes 06:30. The half hour shows that
    // the minutes are shifted too.
    TVariable kolkata = time.Fragment(0u, u"Asia/Kolkata");
    EXPECT_EQ(Describe(kolkata[u"hour"]), "I:6");
    EXPECT_EQ(Describe(kolkata[u"minute"]), "I:30");
}

// The long operations end at a look at the stop request that finds it set: a split (at a text,
// at any of several) keeps the pieces it had, a repetition gives the empty text, a copy of a
// structure the elements it had.  Without a request (0) they are whole.  Each input is more than
// one look's worth of steps.
TEST(ValueFragment, LongOperationsStopAtTheRequest) {
    // The inputs are built before a StopRequestScope exists, so the request under test cannot cut
    // them short.
    std::string pieces;
    for (int i = 0; i < 3 * static_cast<int>(value::STEPS_PER_STOP_LOOK); ++i) pieces += "a,";
    const TVariable text(pieces.c_str());
    TVariable separators;
    separators[0] = ",";
    separators[1] = ";";
    TVariable numbers;
    for (long long i = 0; i < 3 * static_cast<long long>(value::STEPS_PER_STOP_LOOK); ++i) numbers[i] = i;
    for (const uint32_t request : {0u, 46u}) {
        SCOPED_TRACE(request);
        // The scope is given the address of the flag, so the flag is declared first and is
        // destroyed after the scope.
        std::atomic<uint32_t> flag{request};
        const value::StopRequestScope scope(&flag);
        const long long whole = 3 * static_cast<long long>(value::STEPS_PER_STOP_LOOK);
        TVariable atText = text.Fragment(reinterpret_cast<const unsigned char*>(","));
        TVariable atAny = text.Fragment(separators, nullptr);
        TVariable repeated = TVariable("ab") * Int(1000000);
        TVariable copy;
        // Assigned inside the scope, so that the copying itself meets the request.
        copy = numbers;
        if (request == 0) {
            EXPECT_EQ(atText.length, whole + 1); // the empty piece after the last separator
            // One less than atText: a set of separators makes no piece after a final separator, as
            // ";;x;" in SplitTables shows.
            EXPECT_EQ(atAny.length, whole);
            EXPECT_EQ(repeated.length, 2000000);
            EXPECT_EQ(Present(copy), whole);
        } else {
            // Only an upper bound is checked, which leaves open at which step within the first
            // stretch the look takes place.
            EXPECT_LE(atText.length, static_cast<long long>(value::STEPS_PER_STOP_LOOK));
            EXPECT_LE(atAny.length, static_cast<long long>(value::STEPS_PER_STOP_LOOK));
            EXPECT_EQ(repeated.length, 0);
            EXPECT_LE(Present(copy), static_cast<long long>(value::STEPS_PER_STOP_LOOK));
        }
    }
}

// Position gives the zero-based place of a match, or -1. Each row is tried with the pattern as a
// plain text, as a value, and in UTF-16.
TEST(ValuePosition, Searches) {
    // A negative start counts from the end and searches backwards: in "abcabc", -3 begins at index
    // 3 and finds "bc" at 1. A start at or past the end, an empty pattern, and a pattern longer
    // than the text all give -1. "aab" in "aaab" needs the search to resume at index 1 after a
    // partial match at 0.
    const struct {
        const char* text;
        const char* pattern;
        long long start;
        long long position;
    } cases[] = {
        {"abcabc", "bc", 0, 1}, {"abcabc", "bc", 2, 4},  {"abcabc", "bc", -1, 4}, {"abcabc", "bc", -3, 1},
        {"abcabc", "ab", -1, 3}, {"abcabc", "ab", -4, 0}, {"abc", "abcd", 0, -1},  {"abc", "abcd", -1, -1},
        {"abc", "a", 3, -1},    {"abc", "a", 99, -1},    {"abc", "", 0, -1},      {"aaab", "aab", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern + " / " + std::to_string(c.start));
        TVariable text(c.text);
        EXPECT_EQ(text.Position(reinterpret_cast<const unsigned char*>(c.pattern), c.start), c.position);
        EXPECT_EQ(text.Position(TVariable(c.pattern), c.start, 0), c.position);
        const std::string t = c.text, p = c.pattern;
        TVariable wide(std::u16string(t.begin(), t.end()).c_str());
        // UTF-16 positions are counted in bytes, so 4 becomes 8 and a start of -3 becomes -6. The
        // -1 for "not found" must not be doubled.
        const long long widePosition = c.position < 0 ? -1 : c.position * 2;
        const long long wideStart = c.start * 2;
        EXPECT_EQ(wide.Position(std::u16string(p.begin(), p.end()).c_str(), wideStart), widePosition);
    }
    // In a structure the pattern is compared with whole elements and the result is an index. A
    // start of -1 gives 0 here, where a backward search as in a text would have found the "x" at
    // 2.
    TVariable list;
    list[0LL] = "x";
    list[1LL] = "bc";
    list[2LL] = "x";
    EXPECT_EQ(list.Position(reinterpret_cast<const unsigned char*>("x"), 0), 0);
    EXPECT_EQ(list.Position(reinterpret_cast<const unsigned char*>("x"), 1), 2);
    EXPECT_EQ(list.Position(reinterpret_cast<const unsigned char*>("x"), -1), 0);
    EXPECT_EQ(list.Position(TVariable("bc"), 0, 0), 1);
    // With several patterns the nearest match of any of them counts: "zz" is absent, so "c"
    // decides, at 2 going forward and at 5 going backwards from the end.
    TVariable patterns;
    patterns[0LL] = "zz";
    patterns[1LL] = "c";
    EXPECT_EQ(TVariable("abcabc").Position(patterns, 0, 0), 2);
    EXPECT_EQ(TVariable("abcabc").Position(patterns, -1, 0), 5);
    // No element equals "zz" or "c"; the "c" inside the element "bc" does not count.
    EXPECT_EQ(list.Position(patterns, 0, 0), -1);
    // The integer is looked for as its eight bytes, low byte first. The first block ends right
    // after its 02, so the seven zero bytes are lacking; in the second they follow the 02 at index
    // 1.
    EXPECT_EQ(Bytes({1, 0, 0, 0, 0, 0, 0, 0, 2}).Position(Int(2), 0, 1), -1);
    EXPECT_EQ(Bytes({9, 2, 0, 0, 0, 0, 0, 0, 0}).Position(Int(2), 0, 1), 1);
    // "dl" does stand at index 3 of this memory, so the -1 means that the search was refused and
    // not that it found nothing.
    char memory[] = "needle";
    TVariable pointer;
    pointer = Ptr(reinterpret_cast<unsigned long long>(memory));
    EXPECT_EQ(pointer.Position(reinterpret_cast<const unsigned char*>("dl"), 0), -1); // no bound: refused
}

TEST(ValueStringReplace, Tables) {
    // Starts at a value that no count can have, so the 2 checked below must have been written by
    // the call.
    long long count = -1;
    TVariable text("aXbXc");
    EXPECT_EQ(Describe(text.StringReplace(reinterpret_cast<const unsigned char*>("X"), reinterpret_cast<const unsigned char*>("--"), &count)), "A:a--b--c");
    EXPECT_EQ(count, 2);
    // A null replacement deletes what was found. That both "X" are still there shows that the call
    // before returned a new value and left text alone.
    EXPECT_EQ(Describe(text.StringReplace(reinterpret_cast<const unsigned char*>("X"), nullptr, &count)), "A:abc");
    // The match begins at index 1, after a partial match at 0, so the first "a" stays in front of
    // the "!".
    EXPECT_EQ(Describe(TVariable("aaab").StringReplace(reinterpret_cast<const unsigned char*>("aab"), reinterpret_cast<const unsigned char*>("!"), &count)), "A:a!");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Describe(TVariable("abc").StringReplace(reinterpret_cast<const unsigned char*>(""), reinterpret_cast<const unsigned char*>("!"), &count)), "A:abc");
    EXPECT_EQ(count, 0);
    // The find text is brought to the width of the searched text, which also decides the kind of
    // the result: the UTF-8 bytes c3 a9 match the single unit U+00E9.
    EXPECT_EQ(Describe(TVariable(u"a\u00e9b").StringReplace(reinterpret_cast<const unsigned char*>("\xc3\xa9"), reinterpret_cast<const unsigned char*>("e"), &count)), "W:aeb");
    // The literal is split in two because a hex escape takes every hex digit that follows, so
    // "\xa9b" would swallow the "b".
    EXPECT_EQ(Describe(TVariable("a\xc3\xa9" "b").StringReplace(u"\u00e9", u"E", nullptr)), "A:aEb");
    // A number is searched as its text. As it has no width of its own, the result takes that of
    // the find text: 8-bit here, UTF-16 in the next line.
    EXPECT_EQ(Describe(Int(5).StringReplace(reinterpret_cast<const unsigned char*>("5"), nullptr, nullptr)), "A:");
    EXPECT_EQ(Describe(Int(5).StringReplace(u"5", nullptr, nullptr)), "W:");
    // Bytes are taken as text up to the first zero, so the "b" behind it is neither replaced nor
    // kept.
    EXPECT_EQ(Describe(Bytes({'a', 0, 'b'}).StringReplace(reinterpret_cast<const unsigned char*>("b"), reinterpret_cast<const unsigned char*>("c"), nullptr)), "A:a");
    // Two finds share the one replacement: a single element serves for both "a" and "b".
    TVariable finds, single;
    finds[0LL] = "a";
    finds[1LL] = "b";
    single[0LL] = "x";
    EXPECT_EQ(Describe(TVariable("abc").StringReplace(finds, single, &count)), "A:xxc");
    EXPECT_EQ(count, 2);
    // Numeric finds are matched by their text form, "12" and "2.5", in either width.
    TVariable numbers;
    numbers[0LL] = 12LL;
    numbers[1LL] = 2.5;
    EXPECT_EQ(Describe(TVariable("12 and 2.5").StringReplace(numbers, TVariable("#"), &count)), "A:# and #");
    EXPECT_EQ(Describe(TVariable(u"12 and 2.5").StringReplace(numbers, TVariable(u"#"), &count)), "W:# and #");
    EXPECT_EQ(Describe(TVariable(u"abc").StringReplace(TVariable("b"), TVariable(u"B"), &count)), "W:aBc");
    TVariable empty;
    empty.Cast(TVariable::STRUCTURE);
    EXPECT_EQ(Describe(TVariable("abc").StringReplace(empty, TVariable("x"), &count)), "A:abc");
    // Unlike the forms that take plain text pointers, the form with two values does not turn a
    // number into text and gives NONE.
    EXPECT_EQ(Describe(Int(1).StringReplace(TVariable("1"), TVariable("2"), &count)), "N");
}

TEST(ValueSubstring, Table) {
    // A negative start counts from the end and stops at 0, so -99 begins at "h". A count of 0
    // means up to the end, and a negative count leaves off that many at the end: {2, -2} runs from
    // index 2 to before index 3, which is "l". Where nothing remains, as for {3, -3}, the result
    // is NONE and not an empty text.
    const struct {
        long long start, count;
        const char* piece;
    } cases[] = {
        {1, 3, "A:ell"}, {-3, 0, "A:llo"}, {1, -1, "A:ell"}, {5, 1, "N"},   {0, 0, "A:hello"}, {2, 99, "A:llo"},
        {-99, 2, "A:he"}, {3, -3, "N"},    {2, -2, "A:l"},   {-1, -1, "N"}, {4, 1, "A:o"},
    };
    TVariable hello("hello");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.count));
        EXPECT_EQ(Describe(hello.Substring(c.start, c.count)), c.piece);
    }
    // For UTF-16 the start and count are in bytes. Start 2 is the second unit, and a count of 3 is
    // rounded up to two whole units, "bc".
    TVariable wide(u"abcd");
    EXPECT_EQ(Describe(wide.Substring(2, 3)), "W:bc");
    EXPECT_EQ(Describe(wide.Substring(2, 0)), "W:bcd");
    EXPECT_EQ(Describe(Bytes({1, 2, 3}).Substring(1, 1)), "B:02");
    EXPECT_EQ(Describe(Int(5).Substring(0, 1)), "N");
    // Behind a pointer the piece comes back as bytes. With no length to run to, a count of 0
    // cannot mean "up to the end" and gives NONE.
    char memory[] = "xyz";
    TVariable pointer;
    pointer = Ptr(reinterpret_cast<unsigned long long>(memory));
    EXPECT_EQ(Describe(pointer.Substring(1, 2)), "B:79 7a");
    EXPECT_EQ(Describe(pointer.Substring(1, 0)), "N");
    // A script without the right to bind natives never reads behind a pointer.
    EXPECT_EQ(Describe(value::SubstringOf(pointer, 1, 2, false)), "N");
    char16_t wideMemory[] = u"wz";
    TVariable widePointer;
    widePointer = Ptr(reinterpret_cast<unsigned long long>(wideMemory));
    EXPECT_EQ(std::u16string(value::WStringOf(&widePointer, 0, true)), u"wz");
    EXPECT_EQ(std::u16string(value::WStringOf(&widePointer, 0, false)), u"");
    // The same right governs writing: with false the memory keeps "xyz", with true the two bytes
    // go to the memory the pointer names and the third stays.
    TVariable source("ab");
    value::CopyInto(&pointer, source, 0, 2, false);
    EXPECT_EQ(std::string(memory), "xyz");
    value::CopyInto(&pointer, source, 0, 2, true);
    EXPECT_EQ(std::string(memory), "abz");
}

TEST(ValueCopy, Table) {
    // A byte value grows to take the copy and the gap before it is filled with zeros. From -2 only
    // the two low bytes, fe ff, are taken.
    TVariable bytes;
    bytes.InitBinary(0);
    bytes.Copy(Int(-2), 4, 2);
    EXPECT_EQ(Describe(bytes), "B:00 00 00 00 fe ff");
    // A count of 0 copies the whole value: 8 bytes of an integer, 1 of a Boolean, 4 of a date, an
    // 8-bit text with its terminator, but a UTF-16 text without it. A count past the end of a text
    // stops after the terminator. A decimal with a count of 4 is converted to a float, not cut.
    // NONE writes zeros.
    const struct {
        TVariable source;
        long long count;
        const char* written;
    } cases[] = {
        {TVariable(), 3, "B:00 00 00"},
        {TVariable(true), 0, "B:01"},
        {Int(1), 0, "B:01 00 00 00 00 00 00 00"},
        {Int(-1), 1, "B:ff"},
        {Int(0x7f01), 1, "B:01"},
        {Dec(1.0), 4, "B:00 00 80 3f"},
        {Dec(1.0), 0, "B:00 00 00 00 00 00 f0 3f"},
        {Utc(258), 2, "B:02 01"},
        {Day(258), 0, "B:02 01 00 00"},
        {TVariable("ab"), 0, "B:61 62 00"},
        {TVariable("ab"), 1, "B:61"},
        {TVariable(u"a"), 0, "B:61 00"},
        {TVariable(u"a"), 99, "B:61 00 00 00"},
        {Bytes({7, 8}), 0, "B:07 08"},
        {Bytes({7, 8}), 1, "B:07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        TVariable target;
        target.InitBinary(0);
        target.Copy(c.source, 0, c.count);
        EXPECT_EQ(Describe(target), c.written);
    }
    // A text never grows here: a copy that would not fit, or that starts before 0, is dropped as a
    // whole and not cut.
    TVariable text("hello");
    text.Copy(TVariable("HE"), 0, 2);
    EXPECT_EQ(Describe(text), "A:HEllo");
    text.Copy(TVariable("xyz"), 3, 0); // 4 bytes with the terminator would run past the end
    EXPECT_EQ(Describe(text), "A:HEllo");
    text.Copy(TVariable("xy"), -1, 1);
    EXPECT_EQ(Describe(text), "A:HEllo");
    // Into a text an integer goes as its digits, not as its bytes.
    text.Copy(Int(42), 3, 2);
    EXPECT_EQ(Describe(text), "A:HEl42");
    // Source and target are the same value: its first character, "H", lands on index 1.
    text.Copy(text, 1, 1);
    EXPECT_EQ(Describe(text), "A:HHl42");
    TVariable wide(u"abcd");
    // Offset and count are bytes also for UTF-16: 2 and 4 cover the second and third units.
    wide.Copy(TVariable(u"XY"), 2, 4);
    EXPECT_EQ(Describe(wide), "W:aXYd");
    // The value held one byte and the copy starts at 2, so it grows to 2 + 20 bytes, and byte 1,
    // which nobody wrote, must be zero.
    TVariable grow = Bytes({1});
    grow.Copy(TVariable(std::string(20, 'z').c_str()), 2, 20);
    EXPECT_EQ(grow.length, 22);
    EXPECT_EQ(grow.value.bytes[1], 0);
    // A plain number is no target for a copy and keeps its value.
    TVariable integer = Int(3);
    integer.Copy(Int(4), 0, 0);
    EXPECT_EQ(Describe(integer), "I:3");
}

TEST(ValueBinary, InitAndSet) {
    TVariable v("text");
    v.InitBinary(3);
    EXPECT_EQ(Describe(v), "B:00 00 00");
    // So short a block lies in the value itself, with value.bytes pointing into the same object.
    // Moving a TVariable byte by byte would leave that pointer on the old place.
    EXPECT_EQ(v.value.bytes, v.inlineBuffer.data);
    v.InitBinary(0);
    EXPECT_EQ(Describe(v), "B:");
    v.InitBinary(-5);
    EXPECT_EQ(Describe(v), "B:");
    v.InitBinary(100);
    EXPECT_EQ(v.length, 100);
    EXPECT_EQ(v.value.bytes[99], 0);
    // A length of -1 means hex text, which must begin with "Bx" in either case. Spaces between
    // digits are skipped, and an odd last digit makes a byte of its own, so "abc" gives ab 0c.
    // Without the prefix the result is empty.
    v.SetBinary("BX0aFf", -1);
    EXPECT_EQ(Describe(v), "B:0a ff");
    v.SetBinary("Bxabc", -1);
    EXPECT_EQ(Describe(v), "B:ab 0c");
    v.SetBinary(u"Bx1 2", -1);
    EXPECT_EQ(Describe(v), "B:12");
    v.SetBinary("0aff", -1);
    EXPECT_EQ(Describe(v), "B:");
    v.SetBinary("abc", 3);
    EXPECT_EQ(Describe(v), "B:61 62 63");
    // A null source with a length leaves the value as it was, while a negative length other than
    // -1 empties it.
    v.SetBinary(nullptr, 3);
    EXPECT_EQ(Describe(v), "B:61 62 63");
    v.SetBinary("abc", -7);
    EXPECT_EQ(Describe(v), "B:");
    // The source lies inside the buffer that is being replaced, so the bytes have to be taken
    // before the old text is released.
    TVariable own(std::string(40, 'q').c_str());
    own.SetBinary(own.value.text + 1, 20); // the value's own bytes
    EXPECT_EQ(own.length, 20);
    EXPECT_EQ(own.value.bytes[19], 'q');
    TVariable structure;
    structure[0LL] = "x";
    structure.SetBinary("a", 1);
    EXPECT_EQ(Describe(structure), "B:61");
}

TEST(ValueSetters, KindsAndHandles) {
    TVariable s;
    s[0LL] = "element";
    s.SetDate(12u);
    EXPECT_EQ(Describe(s), "Dt:12");
    s.SetDate(13u);
    EXPECT_EQ(Describe(s), "Dt:13");
    // A text that cannot be read leaves a value that is already a date unchanged, but turns a
    // value of another kind into day 0, as the integer below shows.
    s.SetDate(u"no date", u"yyyyMMdd");
    EXPECT_EQ(Describe(s), "Dt:13");
    TVariable i(5LL);
    i.SetDate(u"no date", u"yyyyMMdd");
    EXPECT_EQ(Describe(i), "Dt:0");
    i.SetDate(u"20240101", nullptr);
    EXPECT_EQ(Describe(i), "Dt:154497");
    // The low half comes first: 1 * 4294967296 + 5 = 4294967301.
    FILETIME t{5, 1};
    i.SetUTCTime(t);
    EXPECT_EQ(Describe(i), "U:4294967301");
    int handle = 0;
    i.SetOSHandle(&handle);
    EXPECT_EQ(i.Handle(), &handle);
    // Handle does not look through a reference, and Reference goes one step only: chain yields the
    // reference it points to, not the value at the end.
    TVariable reference;
    reference = &i;
    EXPECT_EQ(reference.Handle(), nullptr);
    EXPECT_EQ(reference.Reference(), &i);
    TVariable chain;
    chain = &reference;
    EXPECT_EQ(chain.Reference(), &reference);
    EXPECT_EQ(i.Reference(), nullptr);
}

TEST(ValueSetters, LocalDateAcrossMidnight) {
    // 19:00 UTC on 15 March 2024 is already 16 March, 00:30, in Kolkata.
    const char* saved = std::getenv("TZ");
    // Copied at once, since setenv may invalidate the pointer that getenv returned. Afterwards
    // saved is only tested for null.
    const std::string previous = saved ? saved : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    const unsigned long long fifteenth = 154571ULL; // 15 March 2024
    platform_test::SetSystemTimeOverride(fifteenth * TICKS_PER_DAY + 19 * 36000000000ULL);
    // SetDate takes the local day and SetUTCTime the UTC time, so the same moment gives 154572 for
    // one and day 154571 for the other.
    TVariable date, time;
    date.SetDate();
    time.SetUTCTime();
    EXPECT_EQ(Describe(date), "Dt:154572");
    EXPECT_EQ(time.value.bits / TICKS_PER_DAY, fifteenth);
    // A text that holds no time yields the current time, here the overridden one; only its low 32
    // bits are compared.
    EXPECT_EQ(TVariable(u"hello").UTCTime(false).dwLowDateTime, static_cast<DWORD>(fifteenth * TICKS_PER_DAY + 19 * 36000000000ULL));
    platform_test::SetSystemTimeOverride((fifteenth * TICKS_PER_DAY) + 17 * 36000000000ULL); // 22:30 local, same day
    date.SetDate();
    EXPECT_EQ(Describe(date), "Dt:154571");
    platform_test::SetSystemTimeOverride(0);
    // TZ belongs to the whole process, so it is put back, or removed if it was not set, for the
    // tests that run later. The checks above are EXPECT and not ASSERT, because an early return
    // would skip this.
    if (saved) setenv("TZ", previous.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(ValueToString, Kinds) {
    TVariable none;
    // Format 0 prints a decimal close to a whole number as that number (1.0000001 gives "1"), yet
    // shows 0.3 with its long binary expansion. Code 26 groups by thousands and keeps two places.
    // Code 18 is base64 over the raw bytes, so a UTF-16 "a" encodes 61 00 and the result is 8-bit
    // text from either width.
    const struct {
        TVariable value;
        unsigned format;
        const char* text;
    } cases[] = {
        {Dec(1.5), 25, "W:1.5"},
        {Dec(2.0), 25, "W:2"},
        {Dec(0.1), 0, "W:0.1"},
        {Dec(100.0), 0, "W:100"},
        {Dec(0.0000001), 0, "W:0"},
        {Dec(1.0000001), 0, "W:1"},
        {Dec(0.3), 0, "W:0.29999999999999998889776975374843"},
        {Dec(1234567.891), 26, "W:1,234,567.89"},
        {Dec(-123.45), 26, "W:-123.45"},
        {Dec(-1234.5), 26, "W:-1,234.50"},
        {Int(-1), 24, "W:-1"},
        {TVariable(true), 0, "W:true"},
        {TVariable("  a  "), 7, "A:a"},
        {TVariable("   "), 7, "A:"},
        {TVariable(u"   "), 7, "W:"},
        {TVariable("the end OF the day"), 35, "A:The End of The Day"},
        {TVariable("a b&c~<"), 19, "A:a%20b%26c~%3C"},
        {TVariable("a b#(x)"), 9, "A:a#20b#23#28x#29"},
        {TVariable("a(b)\\\nc\r\n"), 10, "A:a\\(b\\)\\\\\r\nc\r\n"},
        {TVariable("abc"), 18, "A:YWJj"},
        {TVariable(u"a"), 18, "A:YQA="},
        {TVariable(u"Ab\u00e9"), 33, "W:AB\\u00e9"},
        {TVariable(u"<\"a\">"), 13, "W:&lt;\"a\"&gt;"},
        {TVariable(u"\"q\""), 8, "W:\"\\\"q\\\"\""},
        {Bytes({}), 0, "W:Bx"},
        {Bytes({0x01, 0xAB}), 24, "W:01AB"},
        {Bytes({0x01, 0xAB, 0x7F}), 0, "W:01 AB 7F"},
        {Bytes({0x4d, 0x61}), 18, "A:TWE="},
        {none, 0, "W:null"},
    };
    TVariable options;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TVariable copy(c.value);
        EXPECT_EQ(Describe(copy.ToString(c.format, options)), c.text);
    }
    TVariable message;
    message = Error(5);
    // Assigning a text to an ERROR_MSG keeps its kind and its code and only adds the message,
    // which is printed in front of the code.
    message = u"Failed";
    EXPECT_EQ(Describe(message.ToString(0u)), "W:Failed\nError Code = 5");
    TVariable bare;
    bare = Error(-3);
    EXPECT_EQ(Describe(bare.ToString(0u)), "W:Error Code = -3");
    TVariable handle;
    // No object lies at this address; the value may only be printed, not followed.
    handle.SetOSHandle(reinterpret_cast<void*>(0xBEEF));
    EXPECT_EQ(Describe(handle.ToString(0u)), "W:0xbeef");
    TVariable pointer;
    pointer = Ptr(0x10);
    EXPECT_EQ(Describe(pointer.ToString(0u)), "W:Pointer(0x10)");
    TVariable date = Day(154497);
    TVariable dateOptions;
    dateOptions[u"DateFormat"] = u"dd/MM/yyyy";
    EXPECT_EQ(Describe(date.ToString(0u, dateOptions)), "W:01/01/2024");
    EXPECT_EQ(Describe(date.ToString(0u)), "W:2024-01-01");
    TVariable time = Utc(154497 * TICKS_PER_DAY + 36000000000LL);
    TVariable timeOptions;
    // Naming the zone keeps the expected 01:00 independent of the zone the test machine runs in.
    timeOptions[u"Timezone"] = u"UTC";
    timeOptions[u"TimeFormat"] = u"HH:mm";
    EXPECT_EQ(Describe(time.ToString(0u, timeOptions)), "W:01:00");
    // 48 bytes fill a line of 64 characters and the 49th needs 4 more after the line break. With
    // the "A:" from Describe in front, the break is at 2 + 64 = 66.
    TVariable big(std::string(49, 'x').c_str());
    std::string base64 = Describe(big.ToString(18u));
    EXPECT_EQ(base64.size(), 2u + 64 + 2 + 4);
    EXPECT_EQ(base64.substr(66, 2), "\r\n");
}

// The codes do not mean quite the same as in ToString: -1 with code 24 is hex here and "-1" there,
// and 1.5 with code 25 is "1.50" here and "1.5" there.
TEST(ValueWString, KindsAndCodes) {
    EXPECT_EQ(std::u16string(Int(-1).WString(24u)), u"ffffffffffffffff");
    EXPECT_EQ(std::u16string(Int(-12).WString(0u)), u"-12");
    EXPECT_EQ(std::u16string(Dec(1.5).WString(25u)), u"1.50");
    EXPECT_EQ(std::u16string(Dec(0.3).WString(0u)), u"0.29999999999999998889776975374843");
    EXPECT_EQ(std::u16string(Dec(1e-10).WString(0u)), u"0");
    EXPECT_EQ(std::u16string(Dec(5e-9).WString(0u)), u"0.000000005");
    // UTF-8 is decoded to UTF-16, but code 19 escapes the UTF-8 bytes, so U+00E9 becomes %C3%A9.
    // Code 33 leaves that letter as it is. The stored text must be the same afterwards.
    TVariable narrow("a b\xc3\xa9");
    EXPECT_EQ(std::u16string(narrow.WString(0u)), u"a b\u00e9");
    EXPECT_EQ(std::u16string(narrow.WString(19u)), u"a%20b%C3%A9");
    EXPECT_EQ(std::u16string(narrow.WString(33u)), u"A B\u00e9");
    EXPECT_EQ(std::string(narrow.value.text), "a b\xc3\xa9");
    EXPECT_EQ(std::u16string(TVariable("  x  ").WString(7u)), u"x");
    EXPECT_EQ(std::u16string(TVariable("   ").WString(7u)), u"");
    // Code 7 trims at both ends, including the ideographic space U+3000; code 36 also takes out
    // the space in the middle.
    TVariable wide(u"  \u00e9 x\u3000");
    EXPECT_EQ(std::u16string(wide.WString(7u)), u"\u00e9 x");
    EXPECT_EQ(std::u16string(wide.WString(36u)), u"\u00e9x");
    EXPECT_EQ(std::u16string(wide.value.wideText), u"  \u00e9 x\u3000");
    EXPECT_EQ(std::u16string(TVariable(u"of mice").WString(35u)), u"of Mice");
    // The bytes are read as UTF-16 units, and an odd last byte is dropped.
    EXPECT_EQ(std::u16string(Bytes({'h', 0, 'i', 0, 'z'}).WString(0u)), u"hi");
    EXPECT_EQ(std::u16string(Day(0).WString(0u)), u"1601-01-01");
    TVariable message;
    message = Error(7);
    EXPECT_EQ(std::u16string(message.WString(0u)), u"Error Code = 7");
    // A Boolean has no text here, although ToString gives "true".
    EXPECT_EQ(std::u16string(TVariable(true).WString(0u)), u"");
}

TEST(ValueType, NamesAndUtcTime) {
    const char16_t* name = nullptr;
    EXPECT_EQ(TVariable().Type(&name), TVariable::NONE);
    EXPECT_EQ(std::u16string(name), u"variable");
    EXPECT_EQ(Bytes({}).Type(&name), TVariable::BSTRING);
    EXPECT_EQ(std::u16string(name), u"BString");
    TVariable classValue;
    // A type word can carry a number above its low six bits, here 3 over the kind 14. Type returns
    // the whole word, and the name is a general one.
    classValue.Cast(static_cast<TVariable::VariableType>(3 * 64 + 14));
    EXPECT_EQ(static_cast<unsigned>(classValue.Type(&name)), 3u * 64 + 14);
    EXPECT_EQ(std::u16string(name), u"Defined Variable");
    EXPECT_EQ(Error(1).Type(nullptr), TVariable::ERROR_MSG);
    auto ticks = [](const FILETIME& t) { return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // A date stands for noon of its day: 432000000000 ticks are 12 hours.
    EXPECT_EQ(ticks(Day(0).UTCTime(false)), 432000000000LL);
    EXPECT_EQ(ticks(Int(77).UTCTime(false)), 77);
    EXPECT_EQ(ticks(Utc(99).UTCTime(false)), 99);
    // The offset is subtracted, so 10:30 at +0100 is 09:30 UTC. The next text shows that seconds
    // may be left out and that the zone name may be in lower case.
    EXPECT_EQ(ticks(TVariable("2020-12-25 10:30:00 +0100").UTCTime(false)), 153395LL * TICKS_PER_DAY + 9 * 36000000000LL + 30 * 600000000LL);
    EXPECT_EQ(ticks(TVariable(u"2020-12-25 10:30 utc").UTCTime(false)), 153395LL * TICKS_PER_DAY + 10 * 36000000000LL + 30 * 600000000LL);
}

} // namespace
