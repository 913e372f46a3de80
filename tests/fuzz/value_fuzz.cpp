// libFuzzer target of the script value's readers of outside text: caller formats handed to
// AString and WString (with integers, doubles and texts), the number texts of Integer and
// Decimal, the base 64 and hexadecimal decoders of BString, hexadecimal literals of SetBinary,
// the free-form date and time text of UTCTime, and the text operations that scan a text
// (Fragment, Position, StringReplace, Substring) and every format code of the conversions.  The
// input's text ends right before an inaccessible page; a crash, a sanitizer report or a
// conversion whose output is not terminated is a finding.
#include "guarded_text.h"
#include "platform/winapi.h"
#include "wendal.h"

#include <cstring>
#include <string>

namespace {

template <class C> void Terminated(const C* text) {
    Check(text != nullptr);
    size_t n = 0;
    while (text[n]) ++n;
}

const unsigned kCodes[] = {0, 1, 2, 3, 4, 7, 8, 9, 10, 13, 18, 19, 24, 25, 26, 32, 33, 35, 36};

void Conversions(TVariable& v) {
    TVariable options;
    for (unsigned code : kCodes) {
        Terminated(v.AString(code));
        Terminated(v.WString(code));
        v.Integer(code);
        v.Decimal(code);
        TVariable bytes = v.BString(code);
        TVariable text = v.ToString(code, options);
        Check(bytes.type == TVariable::BSTRING);
    }
    v.Boolean();
    v.UTCTime(false);
    v.UTCTime(true);
    v.Date(false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    GuardedText<char> narrow(data, size);
    GuardedText<char16_t> wide(data, size / 2);

    // Caller formats with every argument kind.
    TVariable integer(static_cast<long long>(control) * 0x0101010101LL - 77);
    TVariable decimal(control & 1 ? 1.7e308 : -0.1);
    TVariable text(u"text");
    Terminated(integer.AString(narrow.begin()));
    Terminated(decimal.AString(narrow.begin()));
    Terminated(integer.WString(wide.begin()));
    Terminated(decimal.WString(wide.begin()));
    Terminated(text.WString(wide.begin()));

    // The input as texts of both widths and as bytes, through every conversion.
    TVariable a(narrow.begin());
    TVariable w(wide.begin());
    TVariable b(data, static_cast<long long>(size));
    Conversions(a);
    Conversions(w);
    Conversions(b);

    // Text operations with separators and patterns cut from the input.
    const size_t cut = control % 4;
    const std::string piece(reinterpret_cast<const char*>(data), cut < size ? cut : size);
    const std::u16string widePiece(piece.begin(), piece.end());
    TVariable list = a.Fragment(reinterpret_cast<const unsigned char*>(piece.c_str()));
    TVariable wideList = w.Fragment(widePiece.c_str());
    TVariable byParts = b.Fragment(a, u"UTC");
    a.Position(reinterpret_cast<const unsigned char*>(piece.c_str()), static_cast<int8_t>(control));
    w.Position(widePiece.c_str(), static_cast<int8_t>(control));
    a.Position(list, static_cast<int8_t>(control), 0);
    long long count = 0;
    TVariable replaced = a.StringReplace(reinterpret_cast<const unsigned char*>(piece.c_str()),
                                         reinterpret_cast<const unsigned char*>("<>"), &count);
    TVariable listReplaced = w.StringReplace(list, wideList, &count);
    TVariable sub = a.Substring(static_cast<int8_t>(control), static_cast<int8_t>(control >> 1));
    TVariable wideSub = w.Substring(static_cast<int8_t>(control >> 2), static_cast<int8_t>(control));
    // A literal is 8-bit or UTF-16 text and the reader guesses which, so a text of unknown width
    // ends in NULs enough for either reading: the 8-bit text gets three more behind its own.
    const std::string prefix(narrow.begin());
    GuardedText<char> padded((prefix + std::string(3, '\0')).data(), prefix.size() + 3);
    TVariable literal;
    literal.SetBinary(padded.begin(), -1);
    literal.SetBinary(wide.begin(), -1);
    literal.SetBinary(padded.begin() + 1, prefix.empty() ? 0 : -1); // unaligned
    TVariable target(narrow.begin());
    target.Copy(w, static_cast<int8_t>(control), control >> 4);
    TVariable bytesTarget;
    bytesTarget.InitBinary(control >> 3);
    bytesTarget.Copy(a, control >> 5, static_cast<int8_t>(control));
    return 0;
}
