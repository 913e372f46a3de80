// Checking and applying caller formats (caller_format.h).
#include "script/value/caller_format.h"

#include "platform/crt.h"

namespace value {

namespace {

// Caps width and precision at 99999 each, which rules out overflow in ReadNumber and keeps the two
// together far below the buffer limit in Produce.
constexpr int MAX_DIGITS = 5;

// Filled by Check. Width and precision only feed the buffer estimate, while wide64 decides the
// type of the argument passed to the print call.
struct Conversion {
    bool wide64 = false; // ll / I64
    int64_t width = 0;
    int64_t precision = 0;
};

template <class C> bool IsDigit(C c) {
    return c >= '0' && c <= '9';
}

// Having no digits is a success with number 0, because width and precision are optional. *p ends
// on the first character that is not a digit.
template <class C> bool ReadNumber(const C** p, int64_t* number) {
    int digits = 0;
    *number = 0;
    while (IsDigit(**p)) {
        if (++digits > MAX_DIGITS) return false;
        *number = *number * 10 + (**p - '0');
        ++*p;
    }
    return true;
}

template <class C> bool Is(C c, const char* set) {
    for (; *set; ++set)
        if (c == static_cast<C>(*set)) return true;
    return false;
}

// Reads the size prefix of an integer conversion.
template <class C> bool ReadSize(const C** p, bool* wide64) {
    const C* s = *p;
    // The "ll" test must come before the single "l": otherwise the second l would be left over and
    // Check would refuse it as a conversion letter. The && chains stop at the terminator, so
    // nothing is read past the end.
    if (s[0] == 'l' && s[1] == 'l') *wide64 = true, *p += 2;
    else if (s[0] == 'I' && s[1] == '6' && s[2] == '4') *wide64 = true, *p += 3;
    else if (s[0] == 'I' && s[1] == '3' && s[2] == '2') *p += 3;
    else if (s[0] == 'h' || s[0] == 'l') *p += 1;
    return true;
}

// On each accepted conversion p rests on its letter and the loop's ++p steps over it. "%5.2f%%"
// thus counts one conversion with width 5 and precision 2.
template <class C> bool Check(const C* format, CallerArgument kind, Conversion* conversion) {
    int conversions = 0;
    for (const C* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (++conversions > 1) return false;
        while (Is(*p, "-+ 0#")) ++p;
        if (!ReadNumber(&p, &conversion->width)) return false;
        if (*p == '.') {
            ++p;
            if (!ReadNumber(&p, &conversion->precision)) return false;
        }
        // Size prefixes are consumed for integers only, so "%ls" and "%lf" fail at the letter l.
        if (kind == CallerArgument::Integer) ReadSize(&p, &conversion->wide64);
        const char* accepted = kind == CallerArgument::Integer ? "diuxXoc" : kind == CallerArgument::Decimal ? "fFeEgGaA" : "s";
        // The test for 0 also catches a format that ends inside a conversion, before the loop
        // could step past the terminator.
        if (*p == 0 || !Is(*p, accepted)) return false;
    }
    return conversions == 1;
}

template <class C> size_t Length(const C* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Formats with growing buffers until the text fits (the first estimate normally does).
template <class C, class Print> bool Produce(std::basic_string<C>* out, size_t estimate, Print print) {
    for (size_t capacity = estimate; capacity < (size_t(1) << 24); capacity *= 2) {
        out->assign(capacity, C(0));
        const int n = print(out->data(), capacity);
        // A negative result is taken as "did not fit" and the capacity doubles; once it reaches
        // 2^24 the call fails with an empty out.
        if (n >= 0) {
            out->resize(static_cast<size_t>(n));
            return true;
        }
    }
    out->clear();
    return false;
}

} // namespace

bool FormatCaller(const char* format, CallerArgument kind, int64_t integer, double decimal, std::string* out) {
    out->clear();
    Conversion c;
    if (!format || kind == CallerArgument::Text || !Check(format, kind, &c)) return false;
    // The 400 covers what the format does not announce: the largest double takes 309 digits before
    // the point under "%f", plus sign, point and the default 6 decimals.
    const size_t estimate = Length(format) + static_cast<size_t>(c.width + c.precision) + 400;
    return Produce(out, estimate, [&](char* buffer, size_t capacity) {
        if (kind == CallerArgument::Decimal) return crt::snprintf(buffer, capacity, format, decimal);
        // A variadic call does not convert its arguments, so the type passed must match the size
        // prefix that Check found. Without a 64-bit prefix the low 32 bits are used: 4294967297
        // prints as 1 under "%d".
        if (c.wide64) return crt::snprintf(buffer, capacity, format, static_cast<long long>(integer));
        return crt::snprintf(buffer, capacity, format, static_cast<int>(integer));
    });
}

bool FormatCallerW(const char16_t* format, CallerArgument kind, int64_t integer, double decimal, const char16_t* text,
                   std::u16string* out) {
    out->clear();
    Conversion c;
    if (!format || !Check(format, kind, &c)) return false;
    // The text can be longer than any width, so its own length joins the estimate. A null text
    // adds nothing and is printed as an empty one.
    const size_t textUnits = kind == CallerArgument::Text && text ? Length(text) : 0;
    const size_t estimate = Length(format) + static_cast<size_t>(c.width + c.precision) + textUnits + 400;
    return Produce(out, estimate, [&](char16_t* buffer, size_t capacity) {
        if (kind == CallerArgument::Text) return crt::swprintf(buffer, capacity, format, text ? text : u"");
        if (kind == CallerArgument::Decimal) return crt::swprintf(buffer, capacity, format, decimal);
        if (c.wide64) return crt::swprintf(buffer, capacity, format, static_cast<long long>(integer));
        return crt::swprintf(buffer, capacity, format, static_cast<int>(integer));
    });
}

} // namespace value
