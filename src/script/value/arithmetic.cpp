// Arithmetic, concatenation and structure operators of the script value.
//
// Units: an integer combined with a DATE counts days, a double combined with a DATE counts days
// and gives a UTC_TIME (noon of the day, N(D), plus the fraction); integers and doubles combined
// with a UTC_TIME count 100-nanosecond ticks.  Integer arithmetic wraps (unsigned types); integer
// division and remainder never trap.  Texts are appended in place by the buffer reuse rule.
#include "script/value/datetime.h"
#include "script/value/element_tree.h"
#include "script/value/text_ops.h"
#include "script/value/value_ops.h"

#include "platform/crt.h"

using namespace value;

namespace {

// Day numbers stand for noon, so a fraction is counted from there: 0.25 adds 216,000,000,000 ticks
// and gives 18:00, and -0.5 gives the midnight at which the day begins.
int64_t DateTicks(uint32_t day, double days) {
    return WrapAdd(NoonTicks(day), Truncate(days * TICKS_PER_DAY_DOUBLE));
}

// The longest result, -9223372036854775808, takes 20 characters and a NUL, so 24 bytes suffice and
// count is never a truncated length.
std::string DecimalDigits(int64_t n) {
    char buffer[24];
    int count = crt::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(n));
    return std::string(buffer, static_cast<size_t>(count));
}

// A copy of a text of `kind` followed by more bytes (already in the kind's width).
TVariable Concatenate(const TVariable& left, const void* more, int64_t bytes) {
    // The append works on a copy, which is what lets the const operators leave their left operand
    // unchanged.
    TVariable result(left);
    AppendData(&result, more, bytes);
    return result;
}

// AppendData counts bytes, hence two for each UTF-16 unit.
TVariable AppendWide(const TVariable& left, const std::u16string& more) {
    return Concatenate(left, more.data(), static_cast<int64_t>(more.size()) * 2);
}

// Counts up to the first NUL but never beyond the stored length, and gives 0 for a null buffer.
size_t BoundedLength(const TVariable& v) {
    return v.value.text ? strnlen(v.value.text, static_cast<size_t>(v.length)) : 0;
}
// The stored length is in bytes, so it is halved to bound a search that counts units.
size_t BoundedUnits(const TVariable& v) {
    return v.value.wideText ? crt::wcsnlen(v.value.wideText, static_cast<size_t>(v.length / 2)) : 0;
}

// The 8 bytes of a number followed by a byte string's bytes, as a BSTRING in place.
void BecomeNumberBytes(TVariable* v, const TVariable& right) {
    // The number's bits are saved before ClearValue discards them. They are copied raw, not as
    // digits: an INTEGER followed by a 3-byte string becomes an 11-byte BSTRING.
    unsigned char word[8];
    std::memcpy(word, &v->value.bits, 8);
    std::string bytes(reinterpret_cast<char*>(word), 8);
    bytes.append(reinterpret_cast<const char*>(right.value.bytes), static_cast<size_t>(right.length));
    ClearValue(v, true);
    StoreData(v, TVariable::BSTRING, bytes.data(), static_cast<int64_t>(bytes.size()), true);
}

void BecomeTextBytes(TVariable* v, const TVariable& right) {
    // An empty right operand leaves the text's kind as it is; one with content turns an ASTRING or
    // WSTRING into a BSTRING.
    if (right.length == 0) return;
    // The joined bytes are gathered in a separate buffer before v is cleared, because right may be
    // v itself when a BSTRING is appended to itself.
    std::string bytes(reinterpret_cast<const char*>(v->value.bytes), static_cast<size_t>(v->length));
    bytes.append(reinterpret_cast<const char*>(right.value.bytes), static_cast<size_t>(right.length));
    ClearValue(v, true);
    StoreData(v, TVariable::BSTRING, bytes.data(), static_cast<int64_t>(bytes.size()), true);
}

// DATE and UTC_TIME don't count as numeric here; operators that accept them on the left name them
// separately.
bool IsNumeric(uint32_t type) {
    return type == TVariable::INTEGER || type == TVariable::DECIMAL;
}

// Replaces v's content by the result's (kind and buffers), keeping v's place in its structure.
void TakeResult(TVariable* v, TVariable* result) {
    // The old content goes first, so the result must be complete and must not depend on v any more
    // when this is called.
    ClearValue(v, true);
    StealValue(v, result);
}

} // namespace

// ---- addition ----

TVariable TVariable::operator+(const TVariable& r) const {
    // Works in three stages: the first switch settles the pairs with a rule of their own, then
    // structures are merged, and what remains goes by the right operand's kind to the overload for
    // a plain number or text. A break in the first switch means that the later stages decide.
    const uint32_t rt = r.type;
    switch (type) {
    case INTEGER:
        if (rt == INTEGER) return MakeInteger(WrapAdd(value.integer, r.value.integer));
        if (rt == DECIMAL) return MakeDecimal(static_cast<double>(value.integer) + r.value.decimal);
        // The integer is cut to its low 32 bits and added modulo 2^32, which still works for
        // negative numbers: -1 becomes 0xFFFFFFFF, and day 100 becomes day 99.
        if (rt == DATE) return MakeDate(r.value.day + static_cast<uint32_t>(value.bits));
        if (rt == UTC_TIME) return MakeUtcTime(WrapAdd(r.value.integer, value.integer));
        break;
    case DECIMAL:
        if (rt == INTEGER) return MakeDecimal(value.decimal + static_cast<double>(r.value.integer));
        if (rt == DECIMAL) return MakeDecimal(value.decimal + r.value.decimal);
        if (rt == DATE) return MakeUtcTime(DateTicks(r.value.day, value.decimal));
        // Next to a UTC_TIME a double counts ticks and not days, and its fraction is dropped: 1.5
        // adds a single tick.
        if (rt == UTC_TIME) return MakeUtcTime(WrapAdd(r.value.integer, Truncate(value.decimal)));
        break;
    case DATE:
        if (rt == INTEGER) return MakeDate(value.day + static_cast<uint32_t>(r.value.bits));
        if (rt == DECIMAL) return MakeUtcTime(DateTicks(value.day, r.value.decimal));
        if (rt == DATE) return MakeDate(value.day + r.value.day);
        // The day is first turned into the ticks of its noon, so that both operands have the same
        // unit.
        if (rt == UTC_TIME) return MakeUtcTime(WrapAdd(NoonTicks(value.day), r.value.integer));
        break;
    case UTC_TIME:
        if (rt == INTEGER || rt == UTC_TIME) return MakeUtcTime(WrapAdd(value.integer, r.value.integer));
        if (rt == DECIMAL) return MakeUtcTime(WrapAdd(value.integer, Truncate(r.value.decimal)));
        if (rt == DATE) return MakeUtcTime(WrapAdd(value.integer, NoonTicks(r.value.day)));
        break;
    case POINTER:
        // Pointers move by bytes, without scaling by an element size, and remain pointers;
        // combining two pointers gives an INTEGER instead.
        if (rt == INTEGER) return MakePointer(value.bits + r.value.bits);
        if (rt == POINTER) return MakeInteger(static_cast<int64_t>(value.bits + r.value.bits));
        break;
    // An unset left operand acts as the neutral element, so a sum can start from NONE and take on
    // the kind of the first value added.
    case NONE: return TVariable(r);
    case ASTRING:
    case WSTRING:
        // The bytes are appended without any conversion, even to a wide text. Other right operands
        // leave the switch here and are converted to text further down.
        if (rt == BSTRING) return Concatenate(*this, r.value.bytes, r.length);
        break;
    case BSTRING:
        if (rt == BSTRING) return Concatenate(*this, r.value.bytes, r.length);
        break;
    default: break;
    }
    // A right operand that isn't a structure is ignored rather than added as an element.
    if (IsStructure(this)) {
        if (!IsStructure(&r)) return TVariable(*this);
        // A copy of the left with the right merged in.
        TVariable result(*this);
        // Merges into the copy, so neither operand changes.
        result.MergeElements(IndexRoot(&r));
        return result;
    }
    // Reached only by pairs not settled above, such as ASTRING + INTEGER, which appends the
    // digits: "a" + 42 gives "a42".
    switch (rt) {
    case INTEGER: return *this + static_cast<long long>(r.value.integer);
    case DECIMAL: return *this + r.value.decimal;
    case ASTRING: return *this + reinterpret_cast<const unsigned char*>(r.value.text);
    case WSTRING: return *this + r.value.wideText;
    default: return TVariable(*this);
    }
}

TVariable TVariable::operator+(int r) const {
    return *this + static_cast<long long>(r);
}
TVariable TVariable::operator+(long r) const {
    return *this + static_cast<long long>(r);
}

// Numbers, times and pointers are added to, and texts get the decimal digits appended; a left
// operand of another kind gives a default TVariable, not a copy of itself.
TVariable TVariable::operator+(long long n) const {
    switch (type) {
    case INTEGER: return MakeInteger(WrapAdd(value.integer, n));
    case DECIMAL: return MakeDecimal(value.decimal + static_cast<double>(n));
    case DATE: return MakeDate(value.day + static_cast<uint32_t>(n));
    case UTC_TIME: return MakeUtcTime(WrapAdd(value.integer, n));
    case POINTER: return MakePointer(value.bits + static_cast<uint64_t>(n));
    case ASTRING: {
        std::string digits = DecimalDigits(n);
        return Concatenate(*this, digits.data(), static_cast<int64_t>(digits.size()));
    }
    case WSTRING: {
        std::string digits = DecimalDigits(n);
        // Digits and the minus sign are ASCII, so widening them one by one gives correct UTF-16.
        return AppendWide(*this, std::u16string(digits.begin(), digits.end()));
    }
    default: return TVariable();
    }
}

TVariable TVariable::operator+(double x) const {
    switch (type) {
    case INTEGER: return MakeDecimal(static_cast<double>(value.integer) + x);
    case DECIMAL: return MakeDecimal(value.decimal + x);
    case ASTRING: {
        // Passes other settings to DoubleText than += does, so don't count on both forms producing
        // the same digits for one number.
        std::string digits = DoubleText(x, 12, false, 0);
        return Concatenate(*this, digits.data(), static_cast<int64_t>(digits.size()));
    }
    case WSTRING: {
        std::string digits = DoubleText(x, 12, false, 0);
        return AppendWide(*this, std::u16string(digits.begin(), digits.end()));
    }
    default: return TVariable();
    }
}

TVariable TVariable::operator+(const char* t) const {
    return *this + reinterpret_cast<const unsigned char*>(t);
}

TVariable TVariable::operator+(const unsigned char* text) const {
    const char* t = reinterpret_cast<const char*>(text);
    // Null and empty texts return the left operand as it is, so NONE stays NONE.
    if (!t || !*t) return TVariable(*this);
    const int64_t bytes = static_cast<int64_t>(std::strlen(t));
    switch (type) {
    case NONE: return TVariable(t);
    case ASTRING: {
        // The left's text up to its NUL, then t: built once at its final size.
        const size_t own = BoundedLength(*this);
        TVariable result;
        StoreConcatenation(&result, ASTRING, value.text, static_cast<int64_t>(own), t, bytes);
        return result;
    }
    case WSTRING: return AppendWide(*this, Widen(t, bytes));
    case BSTRING: return Concatenate(*this, t, bytes);
    // Numbers are not combined with narrow text here: INTEGER + text returns the integer, whereas
    // += parses the text and adds its value.
    default: return TVariable(*this);
    }
}

TVariable TVariable::operator+(const char16_t* t) const {
    switch (type) {
    case NONE: return TVariable(t ? t : u"");
    case ASTRING: {
        if (!t) return TVariable(*this);
        // The narrow text may differ in length from the wide one, so the append uses its own size
        // and not the unit count.
        std::string narrow = Narrow(t, static_cast<int64_t>(crt::wcslen(t)));
        return Concatenate(*this, narrow.data(), static_cast<int64_t>(narrow.size()));
    }
    case WSTRING: {
        if (!t) return TVariable(*this);
        TVariable result;
        // Both lengths are handed over in bytes, hence the doubling of the unit counts.
        StoreConcatenation(&result, WSTRING, value.wideText, static_cast<int64_t>(BoundedUnits(*this)) * 2, t,
                           static_cast<int64_t>(crt::wcslen(t)) * 2);
        return result;
    }
    default: return TVariable(u"");
    }
}

// ---- subtraction ----

TVariable TVariable::operator-(const TVariable& r) const {
    // Same plan as for addition: pairs with a rule of their own first, then the overload chosen by
    // the right operand's kind. No stage exists for structures, so a structure minus a structure
    // returns a copy of the left.
    const uint32_t rt = r.type;
    switch (type) {
    case INTEGER:
        if (rt == INTEGER) return MakeInteger(WrapSub(value.integer, r.value.integer));
        if (rt == UTC_TIME) return MakeInteger(WrapSub(value.integer, r.value.integer));
        if (rt == DECIMAL) return MakeDecimal(static_cast<double>(value.integer) - r.value.decimal);
        // Gives a DATE although the left is a plain number, computed modulo 2^32 on the low half
        // of the integer.
        if (rt == DATE) return MakeDate(static_cast<uint32_t>(value.bits) - r.value.day);
        break;
    case DECIMAL:
        if (rt == INTEGER) return MakeDecimal(value.decimal - static_cast<double>(r.value.integer));
        if (rt == DECIMAL) return MakeDecimal(value.decimal - r.value.decimal);
        if (rt == DATE)
            return MakeUtcTime(WrapSub(Truncate(value.decimal * TICKS_PER_DAY_DOUBLE), NoonTicks(r.value.day)));
        if (rt == UTC_TIME) return MakeUtcTime(Truncate(value.decimal - static_cast<double>(r.value.integer)));
        break;
    case DATE:
        if (rt == INTEGER) return MakeDate(value.day - static_cast<uint32_t>(r.value.bits));
        // The double counts days back from noon: 0.5 takes off 432,000,000,000 ticks and gives the
        // midnight at which the day begins.
        if (rt == DECIMAL) return MakeUtcTime(WrapSub(NoonTicks(value.day), Truncate(r.value.decimal * TICKS_PER_DAY_DOUBLE)));
        if (rt == DATE) return MakeDate(value.day - r.value.day);
        if (rt == UTC_TIME) return MakeUtcTime(WrapSub(NoonTicks(value.day), r.value.integer));
        break;
    case UTC_TIME:
        // The difference of two times keeps the kind UTC_TIME although it holds a span of ticks; a
        // caller who wants a number must convert it.
        if (rt == INTEGER || rt == UTC_TIME) return MakeUtcTime(WrapSub(value.integer, r.value.integer));
        if (rt == DECIMAL) return MakeUtcTime(WrapSub(value.integer, Truncate(r.value.decimal)));
        if (rt == DATE) return MakeUtcTime(WrapSub(value.integer, NoonTicks(r.value.day)));
        break;
    case POINTER:
        if (rt == INTEGER) return MakePointer(value.bits - r.value.bits);
        // The distance in bytes, read as signed: 0x1000 minus 0x1010 gives -16.
        if (rt == POINTER) return MakeInteger(static_cast<int64_t>(value.bits - r.value.bits));
        break;
    case NONE: return TVariable(r);
    default: break;
    }
    switch (rt) {
    case INTEGER: return *this - static_cast<long long>(r.value.integer);
    case DECIMAL: return *this - r.value.decimal;
    case ASTRING: return *this - reinterpret_cast<const unsigned char*>(r.value.text);
    case WSTRING: return *this - r.value.wideText;
    default: return TVariable(*this);
    }
}

TVariable TVariable::operator-(int r) const {
    return *this - static_cast<long long>(r);
}
TVariable TVariable::operator-(long r) const {
    return *this - static_cast<long long>(r);
}

TVariable TVariable::operator-(long long n) const {
    switch (type) {
    case INTEGER: return MakeInteger(WrapSub(value.integer, n));
    case DECIMAL: return MakeDecimal(value.decimal - static_cast<double>(n));
    case UTC_TIME: return MakeUtcTime(WrapSub(value.integer, n));
    case POINTER: return MakePointer(value.bits - static_cast<uint64_t>(n));
    case DATE: return MakeDate(value.day - static_cast<uint32_t>(n));
    default: return TVariable();
    }
}

TVariable TVariable::operator-(double x) const {
    switch (type) {
    case INTEGER: return MakeDecimal(static_cast<double>(value.integer) - x);
    case DECIMAL: return MakeDecimal(value.decimal - x);
    // A plain double takes whole days off and keeps the DATE, so 1.9 removes one day. A DECIMAL
    // operand doesn't come this way, because operator-(const TVariable&) settles that pair itself
    // and keeps the fraction.
    case DATE: return MakeDate(value.day - static_cast<uint32_t>(Truncate(x)));
    case UTC_TIME: return MakeUtcTime(WrapSub(value.integer, Truncate(x)));
    case POINTER: return MakePointer(value.bits - static_cast<uint64_t>(Truncate(x)));
    default: return TVariable();
    }
}

TVariable TVariable::operator-(const char* t) const {
    return *this - reinterpret_cast<const unsigned char*>(t);
}

TVariable TVariable::operator-(const unsigned char* text) const {
    // Removal is done on this copy; a left operand that isn't an ASTRING, or a null text, returns
    // the copy untouched.
    TVariable result(*this);
    const char* t = reinterpret_cast<const char*>(text);
    if (type == ASTRING && t) RemoveLastOccurrence(&result, t, static_cast<int64_t>(std::strlen(t)));
    return result;
}

TVariable TVariable::operator-(const char16_t* t) const {
    TVariable result(*this);
    // The length is passed in bytes, as for the narrow form, so the unit count is doubled.
    if (type == WSTRING && t) RemoveLastOccurrence(&result, t, static_cast<int64_t>(crt::wcslen(t)) * 2);
    return result;
}

// For a BOOLEAN the minus sign is the logical not. Kinds other than the three listed give a
// default TVariable.
TVariable TVariable::operator-() const {
    switch (type) {
    case BOOLEAN: return MakeBoolean(!value.boolean);
    // Subtracting from 0 with wrapping makes the smallest integer its own negative instead of
    // overflowing.
    case INTEGER: return MakeInteger(WrapSub(0, value.integer));
    case DECIMAL: return MakeDecimal(-value.decimal);
    default: return TVariable();
    }
}

// ---- multiplication, division, remainder ----

TVariable TVariable::operator*(const TVariable& r) const {
    // Tested first, so a text is repeated whatever kind the right operand has; its integer value,
    // with 0 as the argument to Integer, is the count.
    if (type == ASTRING || type == WSTRING) return RepeatText(*this, r.Integer(0));
    if (type == INTEGER && r.type == INTEGER) return MakeInteger(WrapMul(value.integer, r.value.integer));
    // Two integers have already returned above, so at least one side is a DECIMAL here and the
    // product is one too: 3 * 0.5 gives 1.5.
    if (IsNumeric(type) && IsNumeric(r.type)) return MakeDecimal(Decimal(0) * r.Decimal(0));
    return TVariable(*this);
}

TVariable TVariable::operator/(const TVariable& r) const {
    const uint32_t rt = r.type;
    switch (type) {
    case INTEGER:
        // Two integers divide as integers, 7 / 2 giving 3, while 7 / 2.0 takes the next line and
        // gives 3.5.
        if (rt == INTEGER) return MakeInteger(SafeDiv(value.integer, r.value.integer));
        if (rt == DECIMAL) return MakeDecimal(static_cast<double>(value.integer) / r.value.decimal);
        break;
    case DECIMAL:
        // A zero divisor isn't singled out in the floating-point cases: the result is an infinity
        // or NaN.
        if (IsNumeric(rt)) return MakeDecimal(value.decimal / r.Decimal(0));
        break;
    case DATE:
        // Divides the day number itself, so the result is a plain DECIMAL and no longer a date.
        if (IsNumeric(rt)) return MakeDecimal(static_cast<double>(value.day) / r.Decimal(0));
        break;
    case UTC_TIME:
        if (IsNumeric(rt)) return MakeDecimal(static_cast<double>(value.integer) / r.Decimal(0));
        break;
    case ASTRING:
        // Dividing a text by a text of the same kind counts how often the right one occurs in the
        // left; texts of different width aren't converted and give 0.
        if (rt == ASTRING) return MakeInteger(CountOccurrences(*this, r, 1));
        break;
    case WSTRING:
        if (rt == WSTRING) return MakeInteger(CountOccurrences(*this, r, 2));
        break;
    default: break;
    }
    // Unsupported pairs give INTEGER 0, unlike multiplication, which returns the left operand.
    return MakeInteger(0);
}

TVariable TVariable::operator%(const TVariable& r) const {
    if (!IsNumeric(r.type)) return MakeInteger(0);
    // The remainder is computed on integers, so fractions are dropped on both sides: 7.9 % 2.9
    // becomes 7 % 2 and gives 1. A divisor such as 0.5 becomes 0, which SafeRem has to cope with.
    const int64_t divisor = r.type == INTEGER ? r.value.integer : Truncate(r.value.decimal);
    switch (type) {
    case INTEGER:
    case UTC_TIME: return MakeInteger(SafeRem(value.integer, divisor));
    case DECIMAL: return MakeInteger(SafeRem(Truncate(value.decimal), divisor));
    case DATE: return MakeInteger(SafeRem(static_cast<int64_t>(value.day), divisor));
    default: return MakeInteger(0);
    }
}

// ---- increment and decrement ----

TVariable& TVariable::operator++() {
    // Kinds without a case, texts and UTC_TIME among them, stay unchanged.
    switch (type) {
    // An unset variable counts as 0, so a script can use a counter without initialising it.
    case NONE: SetInteger(this, 1); break;
    case INTEGER: value.integer = WrapAdd(value.integer, 1); break;
    case DECIMAL: value.decimal += 1.0; break;
    case DATE: value.day += 1; break;
    default: break;
    }
    return *this;
}

TVariable& TVariable::operator--() {
    switch (type) {
    case NONE: SetInteger(this, -1); break;
    case INTEGER: value.integer = WrapSub(value.integer, 1); break;
    case DECIMAL: value.decimal -= 1.0; break;
    // The day is unsigned, so stepping back from day 0 wraps to 4294967295.
    case DATE: value.day -= 1; break;
    default: break;
    }
    return *this;
}

// Copies the whole value to return the old one, which for a long text costs far more than the
// prefix form.
TVariable TVariable::operator++(int) {
    TVariable before(*this);
    ++*this;
    return before;
}

TVariable TVariable::operator--(int) {
    TVariable before(*this);
    --*this;
    return before;
}

// ---- compound addition ----

TVariable& TVariable::operator+=(const TVariable& r) {
    // An unset variable takes over the right operand with its kind, so the type dispatch below
    // doesn't have to deal with NONE.
    if (type == NONE) return *this = r;
    // Dispatches on the right operand, the reverse of operator+; the overloads called from here
    // then switch on the left one.
    switch (r.type) {
    case INTEGER: return *this += static_cast<long long>(r.value.integer);
    case DECIMAL: return *this += r.value.decimal;
    case ASTRING: return *this += reinterpret_cast<const unsigned char*>(r.value.text);
    // An error message is read through wideText like a WSTRING and shares its path.
    case ERROR_MSG:
    case WSTRING: return *this += r.value.wideText;
    case BSTRING:
        // A BSTRING on the right makes the result binary: a number contributes its 8 raw bytes, a
        // text its stored bytes. Left operands of other kinds stay unchanged.
        if (type == INTEGER || type == DECIMAL) BecomeNumberBytes(this, r);
        else if (type == ASTRING || type == WSTRING || type == BSTRING) BecomeTextBytes(this, r);
        return *this;
    case DATE:
        // The result kinds differ from those of operator+: INTEGER += DATE stays an INTEGER, and
        // DATE += DATE becomes one, summed in 64 bits so that it can't wrap at 2^32. Texts get the
        // formatted date appended.
        if (type == INTEGER) value.integer = WrapAdd(value.integer, r.value.day);
        else if (type == DATE) SetInteger(this, static_cast<int64_t>(value.day) + r.value.day);
        else if (type == ASTRING) {
            char text[64];
            FormatDate(r.value.day, text, sizeof text, nullptr);
            *this += text;
        } else if (type == WSTRING) {
            char16_t text[64];
            // The capacity is given in units, not bytes; sizeof text would be 128 here.
            FormatDateW(r.value.day, text, 64, nullptr);
            *this += text;
        }
        return *this;
    case UTC_TIME:
        // Adding two times turns the left one into an INTEGER, whereas operator+ keeps UTC_TIME.
        if (type == INTEGER) value.integer = WrapAdd(value.integer, r.value.integer);
        else if (type == UTC_TIME) SetInteger(this, WrapAdd(value.integer, r.value.integer));
        return *this;
    default:
        if (!IsStructure(&r)) return *this;
        // A plain value is saved first, because turning the variable into a structure gives up its
        // content; the value then becomes element 0, ahead of the merge.
        if (!IsStructure(this)) {
            TVariable left;
            left = *this;
            MakeStructure(this, true);
            TVariable& first = (*this)[0LL];
            // Guards against the index operator handing back the variable itself, where the
            // assignment would overwrite the new structure.
            if (&first != this) first = left;
        }
        MergeElements(IndexRoot(&r));
        return *this;
    }
}

TVariable& TVariable::operator+=(int n) {
    return *this += static_cast<long long>(n);
}
// Every unsigned int fits in a long long, so 4294967295 stays positive.
TVariable& TVariable::operator+=(unsigned int n) {
    return *this += static_cast<long long>(n);
}
TVariable& TVariable::operator+=(long n) {
    return *this += static_cast<long long>(n);
}
// Values above 9223372036854775807 turn into the negative number with the same bits, which leaves
// wrapped INTEGER and POINTER sums unchanged.
TVariable& TVariable::operator+=(unsigned long long n) {
    return *this += static_cast<long long>(n);
}

// Changes the variable in place and keeps its kind, except that NONE becomes an INTEGER.
TVariable& TVariable::operator+=(long long n) {
    switch (type) {
    case NONE: SetInteger(this, n); break;
    case INTEGER:
    case UTC_TIME: value.integer = WrapAdd(value.integer, n); break;
    case DECIMAL: value.decimal += static_cast<double>(n); break;
    case POINTER: value.bits += static_cast<uint64_t>(n); break;
    case DATE: value.day += static_cast<uint32_t>(n); break;
    case ASTRING: {
        std::string digits = DecimalDigits(n);
        AppendData(this, digits.data(), static_cast<int64_t>(digits.size()));
        break;
    }
    case WSTRING:
    case ERROR_MSG: {
        std::string digits = DecimalDigits(n);
        std::u16string wide(digits.begin(), digits.end());
        AppendData(this, wide.data(), static_cast<int64_t>(wide.size()) * 2);
        break;
    }
    // Binary data gets the integer's 8 bytes in memory order, not its digits.
    case BSTRING: AppendData(this, &n, 8); break;
    default: break;
    }
    return *this;
}

TVariable& TVariable::operator+=(double x) {
    switch (type) {
    case NONE: SetDecimal(this, x); break;
    // The variable changes its kind even when x is whole: 1 += 2.0 leaves DECIMAL 3.
    case INTEGER: SetDecimal(this, static_cast<double>(value.integer) + x); break;
    case DECIMAL: value.decimal += x; break;
    case ASTRING: {
        std::string digits = DoubleText(x, 64, false, 0);
        AppendData(this, digits.data(), static_cast<int64_t>(digits.size()));
        break;
    }
    case WSTRING:
    case ERROR_MSG: {
        // The last argument differs from the ASTRING case, so narrow and wide texts may show the
        // same number differently.
        std::string digits = DoubleText(x, 64, false, 6);
        std::u16string wide(digits.begin(), digits.end());
        AppendData(this, wide.data(), static_cast<int64_t>(wide.size()) * 2);
        break;
    }
    case BSTRING: AppendData(this, &x, 8); break;
    default: break;
    }
    return *this;
}

TVariable& TVariable::operator+=(const char* t) {
    return *this += reinterpret_cast<const unsigned char*>(t);
}

TVariable& TVariable::operator+=(const unsigned char* text) {
    const char* t = reinterpret_cast<const char*>(text);
    // Must come before strlen, which can't take a null pointer.
    if (!t) return *this;
    const int64_t bytes = static_cast<int64_t>(std::strlen(t));
    switch (type) {
    // A number stays a number: the text is parsed and its value added, so 3 += "4" gives 7 and not
    // "34".
    case INTEGER: value.integer = WrapAdd(value.integer, TextInt32(t)); break;
    case DECIMAL: value.decimal += TextDouble(t); break;
    case WSTRING:
    case ERROR_MSG: {
        std::u16string wide = Widen(t, bytes);
        AppendData(this, wide.data(), static_cast<int64_t>(wide.size()) * 2);
        break;
    }
    case BSTRING:
    case ASTRING: AppendData(this, t, bytes); break;
    // A left operand without a case above, for example a DATE, is replaced by the text rather than
    // extended.
    default: *this = t; break;
    }
    return *this;
}

TVariable& TVariable::operator+=(const char16_t* t) {
    // An empty wide text changes nothing, so even a NONE variable keeps its kind here.
    if (!t || !*t) return *this;
    const int64_t units = static_cast<int64_t>(crt::wcslen(t));
    switch (type) {
    case INTEGER: value.integer = WrapAdd(value.integer, TextInt32(t)); break;
    case DECIMAL: value.decimal += TextDouble(t); break;
    case ASTRING: {
        // Converted into a temporary first, because an ASTRING can only take narrow bytes.
        std::string narrow = Narrow(t, units);
        AppendData(this, narrow.data(), static_cast<int64_t>(narrow.size()));
        break;
    }
    case WSTRING:
    case ERROR_MSG:
    // Binary data receives the UTF-16 units as they are in memory, so three characters add 6
    // bytes.
    case BSTRING: AppendData(this, t, units * 2); break;
    default: *this = t; break;
    }
    return *this;
}

// ---- compound subtraction ----

TVariable& TVariable::operator-=(const TVariable& r) {
    // Dispatches on the left operand, unlike +=. Pairs without a branch leave the variable as it
    // was.
    const uint32_t rt = r.type;
    switch (type) {
    case INTEGER:
        // Subtracting a DATE takes off its day number and leaves an INTEGER, where operator- gives
        // a DATE; subtracting a DECIMAL turns the variable into a DECIMAL.
        if (rt == INTEGER) value.integer = WrapSub(value.integer, r.value.integer);
        else if (rt == DECIMAL) SetDecimal(this, static_cast<double>(value.integer) - r.value.decimal);
        else if (rt == DATE) value.integer = WrapSub(value.integer, r.value.day);
        break;
    case DECIMAL:
        // A DATE counts as its plain day number here and the result stays DECIMAL, while operator-
        // works in ticks and gives a UTC_TIME.
        if (rt == INTEGER) value.decimal -= static_cast<double>(r.value.integer);
        else if (rt == DECIMAL) value.decimal -= r.value.decimal;
        else if (rt == DATE) value.decimal -= static_cast<double>(r.value.day);
        break;
    case ASTRING:
        // The null test is needed because an ASTRING may have no buffer. The length stops at the
        // first NUL, so bytes behind it take no part in the search.
        if (rt == ASTRING && r.value.text) RemoveLastOccurrence(this, r.value.text, static_cast<int64_t>(BoundedLength(r)));
        break;
    case WSTRING:
        if (rt == WSTRING && r.value.wideText)
            RemoveLastOccurrence(this, r.value.wideText, static_cast<int64_t>(BoundedUnits(r)) * 2);
        break;
    case DATE:
        // One cast serves both kinds because the day shares the low 32 bits of value.bits with an
        // integer. Changing that layout would break the DATE case.
        if (rt == INTEGER || rt == DATE) value.day -= static_cast<uint32_t>(r.value.bits);
        else if (rt == DECIMAL) *this -= r.value.decimal;
        break;
    case POINTER:
        // Taking a pointer off a pointer leaves the signed distance in bytes and changes the kind
        // to INTEGER.
        if (rt == INTEGER) value.bits -= r.value.bits;
        else if (rt == POINTER) SetInteger(this, static_cast<int64_t>(value.bits - r.value.bits));
        break;
    case STRUCTURE: RemoveElementByValue(r, this, IndexRoot(this)); break;
    default: break;
    }
    return *this;
}

TVariable& TVariable::operator-=(int n) {
    return *this -= static_cast<long long>(n);
}
TVariable& TVariable::operator-=(unsigned int n) {
    return *this -= static_cast<long long>(n);
}
TVariable& TVariable::operator-=(long n) {
    return *this -= static_cast<long long>(n);
}

// The variable keeps its kind in each case; texts and NONE are left alone, so no digits are
// removed from a text.
TVariable& TVariable::operator-=(long long n) {
    switch (type) {
    case INTEGER: value.integer = WrapSub(value.integer, n); break;
    case POINTER: value.bits -= static_cast<uint64_t>(n); break;
    case DECIMAL: value.decimal -= static_cast<double>(n); break;
    case DATE: value.day -= static_cast<uint32_t>(n); break;
    default: break;
    }
    return *this;
}

TVariable& TVariable::operator-=(double x) {
    switch (type) {
    case INTEGER: SetDecimal(this, static_cast<double>(value.integer) - x); break;
    case DECIMAL: value.decimal -= x; break;
    case DATE: {
        // The ticks are computed before the kind changes, since afterwards value.day no longer
        // holds the date. The double counts days from noon, as in operator-.
        const int64_t ticks = WrapSub(NoonTicks(value.day), Truncate(x * TICKS_PER_DAY_DOUBLE));
        BecomeKind(this, UTC_TIME);
        value.integer = ticks;
        break;
    }
    case UTC_TIME: value.integer = WrapSub(value.integer, Truncate(x)); break;
    default: break;
    }
    return *this;
}

// ---- compound multiplication, division, remainder ----

TVariable& TVariable::operator*=(const TVariable& r) {
    // Only pairs that operator* really computes pass; for the rest the variable isn't touched at
    // all.
    const bool numeric = (type == INTEGER || type == DECIMAL) && IsNumeric(r.type);
    if (numeric || type == ASTRING || type == WSTRING) {
        // The product is complete before TakeResult clears the variable, so x *= x reads its
        // operand intact.
        TVariable result = *this * r;
        TakeResult(this, &result);
    }
    return *this;
}

TVariable& TVariable::operator/=(const TVariable& r) {
    // Without this gate an unsupported pair would overwrite the variable with the INTEGER 0 that
    // operator/ returns for it.
    const bool numeric = (type == INTEGER || type == DECIMAL || type == DATE || type == UTC_TIME) && IsNumeric(r.type);
    const bool texts = (type == ASTRING || type == WSTRING) && r.type == type;
    if (numeric || texts) {
        // The kind may change: DATE /= 2 leaves a DECIMAL, and a text divided by a text leaves the
        // INTEGER count.
        TVariable result = *this / r;
        TakeResult(this, &result);
    }
    return *this;
}

TVariable& TVariable::operator%=(const TVariable& r) {
    // Keeps unsupported operands from being replaced by 0. Where it passes, the variable ends as
    // an INTEGER even if it was a DECIMAL: 7.5 %= 2 leaves 1.
    const bool numeric = (type == INTEGER || type == DECIMAL || type == DATE || type == UTC_TIME) && IsNumeric(r.type);
    if (numeric) {
        TVariable result = *this % r;
        TakeResult(this, &result);
    }
    return *this;
}
