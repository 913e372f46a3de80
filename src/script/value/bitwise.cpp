// Bitwise and shift operators of the script value.  The number of an operand is an INTEGER's
// value or an ERROR_MSG's code; shift counts use their low 6 bits (masked explicitly, so no
// shift is ever undefined); &= and |= also mask the first bytes of texts and byte strings.
#include "script/value/value_ops.h"

using namespace value;

namespace {

enum class BitOp { And, Or, Xor };

// The default branch stands for Xor, so a further BitOp would silently act as Xor until it gets a
// case of its own.
int64_t Apply(BitOp op, int64_t a, int64_t b) {
    switch (op) {
    case BitOp::And: return a & b;
    case BitOp::Or: return a | b;
    default: return a ^ b;
    }
}

bool HasNumber(const TVariable& v) {
    return v.type == TVariable::INTEGER || v.type == TVariable::ERROR_MSG;
}
// Precondition: HasNumber(v). Every kind other than INTEGER is read through inlineBuffer, so
// callers test the kind before they use the result.
int64_t NumberOf(const TVariable& v) {
    return v.type == TVariable::INTEGER ? v.value.integer : v.inlineBuffer.integer;
}

// At least one side must be an INTEGER and the other may be an ERROR_MSG, so two ERROR_MSG
// operands give 0. The result is an INTEGER even for a pair without numbers: 6 & an error of code
// 3 gives 2, 6 & a text gives 0.
TVariable Combine(BitOp op, const TVariable& l, const TVariable& r) {
    const bool pair = (l.type == TVariable::INTEGER && HasNumber(r)) || (r.type == TVariable::INTEGER && HasNumber(l));
    return MakeInteger(pair ? Apply(op, NumberOf(l), NumberOf(r)) : 0);
}

// The plain n plays the part of the INTEGER side, so here an ERROR_MSG on the left is enough for a
// result.
TVariable CombineNumber(BitOp op, const TVariable& l, int64_t n) {
    return MakeInteger(HasNumber(l) ? Apply(op, NumberOf(l), n) : 0);
}

// The shift runs on the unsigned value so that bits can leave through the sign position without
// signed overflow. A count of 64 masks to 0 and changes nothing, 65 shifts by 1 and -1 shifts by
// 63.
int64_t ShiftLeft(int64_t a, int64_t count) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) << (count & 63));
}
// The operand stays signed, so the sign bit is copied in from the left: -8 >> 1 gives -4, and -1
// stays -1 for every count.
int64_t ShiftRight(int64_t a, int64_t count) {
    return a >> (count & 63);
}

// The first min(length, bytes) bytes of data combined with mask; with `clearRest`, the data's
// bytes beyond the mask become 0.
void MaskBytes(unsigned char* data, int64_t length, const unsigned char* mask, int64_t maskBytes, BitOp op, bool clearRest) {
    if (!data) return;
    const int64_t n = length < maskBytes ? length : maskBytes;
    // Anything but And is treated as Or here, so Xor must not be passed in.
    for (int64_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(op == BitOp::And ? data[i] & mask[i] : data[i] | mask[i]);
    // This makes a short And mask act as if it were padded with zeros: 5 bytes of data under a
    // 3-byte mask lose bytes 3 and 4. Or needs no such step, because zeros would leave the rest as
    // it is.
    if (clearRest && length > n) std::memset(data + n, 0, static_cast<size_t>(length - n));
}

bool IsTextKind(uint32_t type) {
    return IsText(type);
}

} // namespace

TVariable TVariable::operator&(const TVariable& r) const {
    return Combine(BitOp::And, *this, r);
}
TVariable TVariable::operator&(long long n) const {
    return CombineNumber(BitOp::And, *this, n);
}
TVariable TVariable::operator|(const TVariable& r) const {
    return Combine(BitOp::Or, *this, r);
}
TVariable TVariable::operator|(long long n) const {
    return CombineNumber(BitOp::Or, *this, n);
}
TVariable TVariable::operator^(const TVariable& r) const {
    return Combine(BitOp::Xor, *this, r);
}
TVariable TVariable::operator^(long long n) const {
    return CombineNumber(BitOp::Xor, *this, n);
}

TVariable TVariable::operator<<(const TVariable& r) const {
    // Shifts need an INTEGER on both sides; unlike with & | ^, an ERROR_MSG code does not count
    // and the result is 0.
    return MakeInteger(type == INTEGER && r.type == INTEGER ? ShiftLeft(value.integer, r.value.integer) : 0);
}
TVariable TVariable::operator<<(long long n) const {
    return MakeInteger(type == INTEGER ? ShiftLeft(value.integer, n) : 0);
}
TVariable TVariable::operator>>(const TVariable& r) const {
    return MakeInteger(type == INTEGER && r.type == INTEGER ? ShiftRight(value.integer, r.value.integer) : 0);
}
TVariable TVariable::operator>>(long long n) const {
    return MakeInteger(type == INTEGER ? ShiftRight(value.integer, n) : 0);
}

// A BOOLEAN is negated logically and an INTEGER bit by bit (~5 is -6); other kinds give a
// default-constructed value.
TVariable TVariable::operator~() const {
    if (type == BOOLEAN) return MakeBoolean(!value.boolean);
    if (type == INTEGER) return MakeInteger(~value.integer);
    return TVariable();
}

// Works in place and keeps the kind. A text is masked in its own buffer by the bytes of n in
// memory order, lowest byte first; bytes from the ninth on stay, and length is not adjusted even
// when a byte becomes 0.
TVariable& TVariable::operator&=(long long n) {
    if (type == INTEGER) value.integer &= n;
    else if (type == ERROR_MSG) inlineBuffer.integer &= n;
    else if (IsTextKind(type)) MaskBytes(value.bytes, length, reinterpret_cast<const unsigned char*>(&n), 8, BitOp::And, false);
    return *this;
}

// NONE counts as 0 and so turns into the INTEGER n; an ERROR_MSG is left alone, unlike in &=.
TVariable& TVariable::operator|=(long long n) {
    if (type == INTEGER) value.integer |= n;
    else if (type == NONE) SetInteger(this, n);
    else if (IsTextKind(type)) MaskBytes(value.bytes, length, reinterpret_cast<const unsigned char*>(&n), 8, BitOp::Or, false);
    return *this;
}

TVariable& TVariable::operator^=(long long n) {
    if (type == INTEGER) value.integer ^= n;
    else if (type == NONE) SetInteger(this, n);
    return *this;
}

// A number on the right goes through the overload above, which spares the bytes past the eighth; a
// text on the right clears whatever lies beyond its own length.
TVariable& TVariable::operator&=(const TVariable& r) {
    if (r.type == INTEGER) return *this &= static_cast<long long>(r.value.integer);
    if (r.type == ERROR_MSG) return *this &= static_cast<long long>(r.inlineBuffer.integer);
    if (IsTextKind(r.type)) {
        // The integer's own 8 bytes are the data. A 2-byte text FF FF turns 0x11223344 into
        // 0x3344, since the upper six bytes are cleared.
        if (type == INTEGER) MaskBytes(value.data, 8, r.value.bytes, r.length, BitOp::And, true);
        else if (IsTextKind(type)) MaskBytes(value.bytes, length, r.value.bytes, r.length, BitOp::And, true);
        return *this;
    }
    // NONE acts as a mask of 0, but only on an INTEGER; other kinds keep their value.
    if (r.type == NONE && type == INTEGER) value.integer = 0;
    return *this;
}

TVariable& TVariable::operator|=(const TVariable& r) {
    if (r.type == INTEGER) return *this |= static_cast<long long>(r.value.integer);
    if (IsTextKind(r.type)) {
        if (type == INTEGER) MaskBytes(value.data, 8, r.value.bytes, r.length, BitOp::Or, false);
        else if (IsTextKind(type)) MaskBytes(value.bytes, length, r.value.bytes, r.length, BitOp::Or, false);
    }
    return *this;
}

TVariable& TVariable::operator^=(const TVariable& r) {
    if (r.type == INTEGER) *this ^= static_cast<long long>(r.value.integer);
    return *this;
}

// A pair that cannot be shifted leaves the left side as it was, whereas the << operator returns 0
// for it.
TVariable& TVariable::operator<<=(const TVariable& r) {
    if (type == INTEGER && r.type == INTEGER) value.integer = ShiftLeft(value.integer, r.value.integer);
    return *this;
}
TVariable& TVariable::operator<<=(long long n) {
    if (type == INTEGER) value.integer = ShiftLeft(value.integer, n);
    return *this;
}
TVariable& TVariable::operator>>=(const TVariable& r) {
    if (type == INTEGER && r.type == INTEGER) value.integer = ShiftRight(value.integer, r.value.integer);
    return *this;
}
TVariable& TVariable::operator>>=(long long n) {
    if (type == INTEGER) value.integer = ShiftRight(value.integer, n);
    return *this;
}
