// Construction, destruction, assignment and copying of script values in the host regime:
// nothing here touches an engine registry.
#include "script/value/element_tree.h"
#include "script/value/labels.h"
#include "script/value/references.h"
#include "script/value/value.h"

#include "platform/winapi.h"

#include <cstring>

using namespace value;

// Builds, destroys, assigns and copies values, with assertions that pin the object's layout.
// Constructors zero the whole object before filling it. Assignments first settle what the old kind
// held: an ERROR_MSG takes integers and texts as its code or message, while most other changes of
// kind clear the old contents. C strings pass through WithStableData before they are stored,
// because changing the kind can free the memory they lie in. Assignment from another value goes
// through a temporary when one may lie inside the other.
static_assert(sizeof(TVariable) == 104, "TVariable is 104 bytes");
static_assert(offsetof(TVariable, labelBalance) == 0);
static_assert(offsetof(TVariable, indexBalance) == 1);
static_assert(offsetof(TVariable, flags) == 2 && sizeof(TVariable::flags) == 2);
static_assert(offsetof(TVariable, instanceId) == 4);
static_assert(offsetof(TVariable, index) == 8);
static_assert(offsetof(TVariable, capacity) == 16);
static_assert(offsetof(TVariable, type) == 24);
static_assert(offsetof(TVariable, heapBuffer) == 32);
static_assert(offsetof(TVariable, label) == 40);
static_assert(offsetof(TVariable, labelLeft) == 48);
static_assert(offsetof(TVariable, labelRight) == 56);
static_assert(offsetof(TVariable, indexLeft) == 64);
static_assert(offsetof(TVariable, indexRight) == 72);
static_assert(offsetof(TVariable, length) == 80);
static_assert(offsetof(TVariable, value) == 88 && sizeof(TVariable::Word) == 8);
// The inline buffer ends the object: 96 plus its 8 bytes gives the 104 asserted above.
static_assert(offsetof(TVariable, inlineBuffer) == 96);

namespace {

void ZeroFill(TVariable* v) {
    // Only for an object under construction: on a live value this would drop the owned buffers,
    // elements and label without freeing them.
    std::memset(static_cast<void*>(v), 0, sizeof(TVariable));
}

size_t TextBytes(const char* text) {
    return text ? std::strlen(text) : 0;
}

int64_t WideTextBytes(const char16_t* text) {
    return text ? static_cast<int64_t>(LabelUnits(text)) * 2 : 0;
}

// Runs `assign` on data that cannot be freed or overwritten by the assignment: data inside
// this value's own buffers, or inside a structure that the change of kind destroys, is copied
// first.
template <class Assign> void WithStableData(TVariable* v, const void* data, int64_t length, int64_t extra, Assign assign) {
    // A structure takes the copying path for any non-null data, since the text may belong to one
    // of its elements; other kinds take it only when the ranges overlap.
    if (!data || (!IsStructure(v) && !InOwnStorage(v, data, length + extra))) {
        assign(data, length);
        return;
    }
    // A length of zero gives null here as well and ends in the same empty assignment as a failed
    // allocation.
    unsigned char* copy = NewBytes(length + extra);
    if (copy) {
        std::memcpy(copy, data, static_cast<size_t>(length + extra));
        assign(copy, length);
    } else {
        assign(nullptr, 0);
    }
    delete[] copy;
}

void AssignAString(TVariable* v, const char* text) {
    int64_t length = static_cast<int64_t>(TextBytes(text));
    WithStableData(v, text, length, 0, [v](const void* data, int64_t n) {
        // A message value stays a message and has the text decoded from UTF-8; its error code is
        // not touched.
        if (v->type == TVariable::ERROR_MSG) return StoreMessage(v, data, n, true);
        // Clearing removes the elements of a structure but keeps the heap buffer, so that
        // StoreData can reuse it.
        if (v->type != TVariable::ASTRING) ClearValue(v, true);
        StoreData(v, TVariable::ASTRING, data, n, true);
    });
}

void AssignWString(TVariable* v, const char16_t* text) {
    int64_t length = WideTextBytes(text);
    WithStableData(v, text, length, 0, [v](const void* data, int64_t n) {
        if (v->type == TVariable::ERROR_MSG) return StoreMessage(v, data, n, false);
        if (v->type != TVariable::WSTRING) ClearValue(v, true);
        // Inline storage is off here, so a wide text that is not empty goes to the heap even if it
        // would fit.
        StoreData(v, TVariable::WSTRING, data, n, false);
    });
}

// How an ERROR_MSG takes an integer: as the error code, sign-extended from 32 bits (small
// types) or the low 32 bits zero-extended (64-bit types).
enum class CodeForm { SignExtend, LowBits };

void AssignInteger(TVariable* v, int64_t number, CodeForm form) {
    if (v->type == TVariable::ERROR_MSG) {
        // The message text stays as it is. An int of -1 gives the code -1, whereas a long long of
        // -1 gives 4294967295.
        v->inlineBuffer.integer = form == CodeForm::LowBits ? static_cast<int64_t>(static_cast<uint32_t>(number)) : number;
        return;
    }
    if (v->type != TVariable::INTEGER) {
        ClearValue(v, false);
        v->type = TVariable::INTEGER;
    }
    v->value.integer = number;
}

// Changes the kind to a scalar one (freeing the heap buffer on a change of kind).
void BecomeScalar(TVariable* v, uint32_t kind) {
    if (v->type != kind) {
        ClearValue(v, false);
        v->type = kind;
    }
    // The whole word is zeroed because the payload written next may be narrower, as with a bool.
    v->value.bits = 0;
}

// Copies a text, byte string or message of `source` into a value that already took the
// source's type word (copy constructor and operator=).
void CopyData(TVariable* v, const TVariable& source, bool allowInline) {
    uint32_t kind = source.type;
    if (kind == TVariable::ERROR_MSG) {
        StoreMessage(v, source.value.pointer, source.value.pointer ? source.length : 0, false);
        // The code lives in the inline buffer, which StoreMessage leaves alone, so it has to be
        // copied separately.
        v->inlineBuffer.integer = source.inlineBuffer.integer;
        return;
    }
    StoreData(v, kind, source.value.pointer, source.length, allowInline);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and destruction.

TVariable::TVariable() {
    ZeroFill(this);
}
TVariable::TVariable(bool boolean) {
    ZeroFill(this);
    type = BOOLEAN;
    value.boolean = boolean;
}
TVariable::TVariable(long long integer) {
    ZeroFill(this);
    type = INTEGER;
    value.integer = integer;
}
TVariable::TVariable(long integer) : TVariable(static_cast<long long>(integer)) {}
TVariable::TVariable(double decimal) {
    ZeroFill(this);
    type = DECIMAL;
    value.decimal = decimal;
}
TVariable::TVariable(void* pointer) {
    ZeroFill(this);
    type = POINTER;
    value.pointer = pointer;
}
TVariable::TVariable(const char* text) {
    ZeroFill(this);
    // StoreData may consult the heap pointer and capacity, so the object must be zeroed before the
    // call.
    StoreData(this, ASTRING, text, static_cast<int64_t>(TextBytes(text)), true);
}
TVariable::TVariable(const unsigned char* text) : TVariable(reinterpret_cast<const char*>(text)) {}
TVariable::TVariable(const char16_t* text) {
    ZeroFill(this);
    StoreData(this, WSTRING, text, WideTextBytes(text), true);
}
TVariable::TVariable(const void* bytes, long long count) {
    ZeroFill(this);
    // A negative count is treated as zero and gives an empty byte string.
    StoreData(this, BSTRING, bytes, count > 0 ? count : 0, true);
}

TVariable::TVariable(const TVariable& source) {
    ZeroFill(this);
    uint32_t kind = KindOf(source.type);
    // The switch compares the full type word. A POINTER, REFERENCE, OS_HANDLE or ERROR_MSG source
    // matches no case and leaves the new value zero-filled, unlike operator=, which copies them.
    switch (source.type) {
    case BOOLEAN:
    case INTEGER:
    case DECIMAL:
    case DATE:
    case UTC_TIME:
        type = source.type;
        value = source.value;
        return;
    case ASTRING:
    case WSTRING:
        CopyData(this, source, true);
        return;
    case BSTRING:
        CopyData(this, source, true);
        instanceId = source.instanceId;
        return;
    default:
        break;
    }
    // Tested on the kind rather than the type word, which may hold more than the kind and is
    // copied whole.
    if (kind == STRUCTURE) {
        type = source.type;
        instanceId = source.instanceId;
        CopyElements(IndexRoot(&source));
    }
}

TVariable::~TVariable() {
    // References are ended while the value is still complete; the elements and buffers follow.
    EndReferences(this);
    if (IsStructure(this)) DeleteElementTree(IndexRoot(this));
    delete[] heapBuffer;
    // A label without this flag is not this value's to free.
    if (flags & OWNED_LABEL) delete[] label;
}

// ---------------------------------------------------------------------------------------------
// Assignment from primitives.

TVariable& TVariable::operator=(bool boolean) {
    BecomeScalar(this, BOOLEAN);
    value.boolean = boolean;
    return *this;
}
TVariable& TVariable::operator=(char number) {
    AssignInteger(this, number, CodeForm::SignExtend);
    return *this;
}
TVariable& TVariable::operator=(short number) {
    AssignInteger(this, number, CodeForm::SignExtend);
    return *this;
}
TVariable& TVariable::operator=(int number) {
    AssignInteger(this, number, CodeForm::SignExtend);
    return *this;
}
TVariable& TVariable::operator=(unsigned char number) {
    AssignInteger(this, number, CodeForm::SignExtend);
    return *this;
}
TVariable& TVariable::operator=(unsigned short number) {
    AssignInteger(this, number, CodeForm::SignExtend);
    return *this;
}
TVariable& TVariable::operator=(unsigned int number) {
    // A DATE stays a DATE and takes the number as its day, which the other integer types do not
    // do: an int turns it into an INTEGER.
    if (type == DATE) {
        value.bits = 0;
        value.day = number;
        return *this;
    }
    AssignInteger(this, number, CodeForm::SignExtend);
    return *this;
}
TVariable& TVariable::operator=(long number) {
    // Going through the 64-bit overload gives the same result whatever the width of long.
    return *this = static_cast<long long>(number);
}
TVariable& TVariable::operator=(unsigned long number) {
    return *this = static_cast<unsigned long long>(number);
}
TVariable& TVariable::operator=(long long number) {
    AssignInteger(this, number, CodeForm::LowBits);
    return *this;
}
TVariable& TVariable::operator=(unsigned long long number) {
    // Numbers above INT64_MAX keep their bits and read as negative in an INTEGER.
    AssignInteger(this, static_cast<int64_t>(number), CodeForm::LowBits);
    return *this;
}
TVariable& TVariable::operator=(float number) {
    return *this = static_cast<double>(number);
}
TVariable& TVariable::operator=(double number) {
    BecomeScalar(this, DECIMAL);
    value.decimal = number;
    return *this;
}
TVariable& TVariable::operator=(FILETIME time) {
    BecomeScalar(this, UTC_TIME);
    // The high half is widened before the shift, which would otherwise exceed its 32 bits; high 1
    // and low 5 give 4294967301.
    value.integer = static_cast<int64_t>(static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
    return *this;
}
TVariable& TVariable::operator=(TVariable* target) {
    SetReference(this, target);
    return *this;
}
TVariable& TVariable::operator=(const char* text) {
    AssignAString(this, text);
    return *this;
}
TVariable& TVariable::operator=(const unsigned char* text) {
    AssignAString(this, reinterpret_cast<const char*>(text));
    return *this;
}
TVariable& TVariable::operator=(const char16_t* text) {
    AssignWString(this, text);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Assignment from a value.

TVariable& TVariable::operator=(const TVariable& source) {
    // Self-assignment must stop here: the steps below clear the payload before reading the source.
    if (&source == this) return *this;
    if ((IsStructure(this) && IndexRoot(this)) || (IsStructure(&source) && ElementContains(&source, this))) {
        // The source may live inside the element tree that this assignment destroys, or this
        // value inside the source that it copies: copy the source out first, then take the
        // copy over.
        TVariable copy;
        // The copy starts empty and lies in no element tree, so this nested call takes the plain
        // path below and goes no deeper.
        copy = source;
        // A source inside the old tree is destroyed here, so the copy has to be complete by now.
        ClearValue(this, true);
        type = NONE;
        StealValue(this, &copy);
        return *this;
    }
    if (IsStructure(this)) ClearValue(this, true);
    // An ERROR_MSG takes an integer as its code or a text as its message and keeps the other half;
    // sources of further kinds replace it entirely.
    if (type == ERROR_MSG) {
        switch (source.type) {
        case INTEGER:
            inlineBuffer.integer = static_cast<int64_t>(static_cast<uint32_t>(source.value.integer));
            return *this;
        case ASTRING:
            StoreMessage(this, source.value.pointer, source.length, true);
            return *this;
        case WSTRING:
            StoreMessage(this, source.value.pointer, source.length, false);
            return *this;
        default:
            break;
        }
    }
    // The heap buffer is left out of this reset so that a following text can reuse it.
    value.bits = 0;
    inlineBuffer.bits = 0;
    instanceId = 0;
    length = 0;
    type = source.type;
    switch (KindOf(source.type)) {
    case BOOLEAN:
    case INTEGER:
    case DECIMAL:
    case DATE:
    case UTC_TIME:
    case POINTER:
        value = source.value;
        break;
    case REFERENCE: // with its ticket
        value = source.value;
        inlineBuffer = source.inlineBuffer;
        break;
    case OS_HANDLE:
        value = source.value;
        instanceId = source.instanceId;
        break;
    case ASTRING:
    case WSTRING:
    case BSTRING:
    case ERROR_MSG:
        // A type word that carries more than its kind is taken over, but its data is not, so the
        // value has no payload.
        if (source.type != KindOf(source.type)) break;
        CopyData(this, source, true);
        break;
    case STRUCTURE:
        instanceId = source.instanceId;
        CopyElements(IndexRoot(&source));
        break;
    default:
        break;
    }
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Text forms: forwarders to the four-argument forms.

TVariable TVariable::ToString(unsigned int format) {
    // The options are a fresh, empty value that lives only for the length of the call.
    TVariable options;
    return ToString(format, options);
}
TVariable TVariable::ToString(TVariable& format) {
    TVariable options;
    return ToString(static_cast<unsigned int>(format.Integer(0)), options);
}
TVariable TVariable::ToString(TVariable& format, TVariable& options) {
    return ToString(static_cast<unsigned int>(format.Integer(0)), options);
}
TVariable& TVariable::SetStructure(const unsigned char* text, unsigned int format) {
    TVariable options;
    return SetStructure(text, format, options, nullptr);
}
