// Search keys from VARIANTs, laid out from the table's schema block.
#include "com/server/searchkeys.h"

#include "com/server/arrayargs.h"
#include "com/server/valueconv.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kMaxWords = 1024; // far above any spatial or temporal key length

// A VARIANT with its reference followed: its type without VT_BYREF and where its value lies.
struct Value {
    VARTYPE vt = VT_EMPTY;
    const void* p = nullptr;
};

// One VT_BYREF|VT_VARIANT is followed; a reference to another such reference (a chain, or a
// VARIANT that refers to itself) gives no value.
Value Look(const VARIANT& given) {
    Value out;
    const VARIANT* v = &given;
    if (v->vt == (VT_BYREF | VT_VARIANT)) {
        if (!v->pvarVal || v->pvarVal->vt == (VT_BYREF | VT_VARIANT)) return out;
        v = v->pvarVal;
    }
    if (v->vt & VT_BYREF) {
        if (!v->byref) return out;
        out.vt = v->vt & ~VT_BYREF;
        out.p = v->byref;
        return out;
    }
    out.vt = v->vt;
    // A VT_DECIMAL fills the whole VARIANT (its type word is the DECIMAL's reserved word).
    out.p = v->vt == VT_DECIMAL ? static_cast<const void*>(v) : &v->llVal;
    return out;
}

template <class T> T As(const Value& v) {
    T value;
    std::memcpy(&value, v.p, sizeof value);
    return value;
}

// The elements of a one-dimensional VT_ARRAY|VT_VARIANT, or false.
bool Elements(const Value& v, const VARIANT** elements, uint32_t* count) {
    if (v.vt != (VT_ARRAY | VT_VARIANT)) return false;
    const SAFEARRAY* array = As<SAFEARRAY*>(v);
    // The element size is checked too: an array whose type word does not match its elements
    // is not read past its end.
    if (!ArrayHolds(array, VT_VARIANT)) return false;
    *elements = static_cast<const VARIANT*>(array->pvData);
    *count = array->rgsabound[0].cElements;
    return true;
}

// An integer VARIANT widened to 64 bits (signed types sign-extended, unsigned ones
// zero-extended), or false for any other type.
bool Integer(const Value& v, uint64_t* out) {
    switch (v.vt) {
        case VT_I1:
            *out = static_cast<uint64_t>(static_cast<int64_t>(As<int8_t>(v)));
            return true;
        case VT_UI1:
            *out = As<uint8_t>(v);
            return true;
        case VT_I2:
            *out = static_cast<uint64_t>(static_cast<int64_t>(As<int16_t>(v)));
            return true;
        case VT_UI2:
            *out = As<uint16_t>(v);
            return true;
        case VT_I4:
        case VT_INT:
            *out = static_cast<uint64_t>(static_cast<int64_t>(As<int32_t>(v)));
            return true;
        case VT_UI4:
        case VT_UINT:
            *out = As<uint32_t>(v);
            return true;
        case VT_I8:
        case VT_UI8:
            *out = As<uint64_t>(v);
            return true;
        default:
            return false;
    }
}

bool SignedInteger(VARTYPE vt) {
    return vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_I8 || vt == VT_INT;
}

// Whether a VT_DECIMAL's scale and sign bytes are ones a decimal holds (a scale up to 28, the
// sign 0 or 0x80); the coercions refuse any other (E_INVALIDARG).
bool ValidDecimal(const Value& v) {
    DECIMAL d;
    std::memcpy(&d, v.p, sizeof d);
    return d.scale <= 28 && (d.sign == 0 || d.sign == 0x80);
}

// A VT_CY or VT_DECIMAL as a sign and a magnitude: true for those types, with *whole false when
// the value is not a whole number below 2^64.
bool ScaledNumber(const Value& v, bool* negative, uint64_t* magnitude, bool* whole) {
    *whole = false;
    if (v.vt == VT_CY) {
        const int64_t units = As<int64_t>(v); // the value times 10000
        const int64_t quotient = units / 10000;
        *negative = units < 0;
        *whole = units % 10000 == 0;
        *magnitude = quotient < 0 ? 0 - static_cast<uint64_t>(quotient) : static_cast<uint64_t>(quotient);
        return true;
    }
    if (v.vt != VT_DECIMAL) return false;
    DECIMAL d;
    std::memcpy(&d, v.p, sizeof d);
    *negative = (d.sign & 0x80) != 0;
    unsigned __int128 m = (static_cast<unsigned __int128>(d.Hi32) << 64) | d.Lo64;
    if (!ValidDecimal(v)) return true;
    for (unsigned i = 0; i < d.scale; ++i) {
        if (m % 10) return true; // a fraction
        m /= 10;
    }
    if (m >> 64) return true; // beyond every integer place
    *magnitude = static_cast<uint64_t>(m);
    *whole = true;
    return true;
}

// The value of a scalar number or date as a VARIANT of its own (for coercion), or false for
// a VARIANT of another kind.
bool AsVariant(const Value& v, VARIANT* out) {
    VariantInit(out);
    switch (v.vt) {
        case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8:
        case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BOOL:
            std::memcpy(&out->llVal, v.p, VarTypeSize(v.vt));
            out->vt = v.vt;
            return true;
        case VT_DECIMAL:
            std::memcpy(&out->decVal, v.p, sizeof(DECIMAL));
            out->vt = VT_DECIMAL;
            return true;
        default:
            return false;
    }
}

// Whether the VARIANT stands for no value (its place stays zero).
bool Missing(const Value& v) {
    return v.vt == VT_EMPTY || v.vt == VT_NULL || v.vt == VT_ERROR;
}

// A number VARIANT (an integer of any width, VT_R4, VT_R8, VT_CY or VT_DECIMAL) as an integer
// in [low, high], in two's complement: S_OK, DISP_E_OVERFLOW when the value is not an integer
// in that range, DISP_E_TYPEMISMATCH for a VARIANT that holds no number, E_INVALIDARG for a
// decimal whose scale or sign byte no decimal holds.
HRESULT ExactInteger(const Value& v, int64_t low, uint64_t high, uint64_t* bits) {
    uint64_t raw = 0;
    bool negative = false, whole = false;
    if (v.vt == VT_DECIMAL && !ValidDecimal(v)) return E_INVALIDARG;
    if (ScaledNumber(v, &negative, &raw, &whole)) {
        if (!whole) return DISP_E_OVERFLOW;
        if (negative && raw != 0) {
            const uint64_t lowMagnitude = low < 0 ? static_cast<uint64_t>(-(low + 1)) + 1 : 0;
            if (raw > lowMagnitude) return DISP_E_OVERFLOW;
            *bits = 0 - raw;
        } else {
            if (raw > high) return DISP_E_OVERFLOW;
            *bits = raw;
        }
        return S_OK;
    }
    if (Integer(v, &raw)) {
        negative = SignedInteger(v.vt) && static_cast<int64_t>(raw) < 0;
        if (negative ? static_cast<int64_t>(raw) < low : raw > high) return DISP_E_OVERFLOW;
        *bits = raw;
        return S_OK;
    }
    if (v.vt != VT_R4 && v.vt != VT_R8) return DISP_E_TYPEMISMATCH;
    const double d = v.vt == VT_R4 ? static_cast<double>(As<float>(v)) : As<double>(v);
    // 2^64 and -2^63 bound the conversions below; every double in range is exact there.
    if (!(d == std::trunc(d)) || d < static_cast<double>(low) || d >= 18446744073709551616.0 ||
        (d >= 0 && static_cast<uint64_t>(d) > high))
        return DISP_E_OVERFLOW;
    *bits = d < 0 ? static_cast<uint64_t>(static_cast<int64_t>(d)) : static_cast<uint64_t>(d);
    return S_OK;
}

// A number VARIANT as a float or double of the same value exactly.
template <class T> HRESULT ExactReal(const Value& v, T* out) {
    double d;
    uint64_t raw = 0;
    if (v.vt == VT_R4) {
        d = As<float>(v);
    } else if (v.vt == VT_R8) {
        d = As<double>(v);
    } else if (v.vt == VT_CY || v.vt == VT_DECIMAL) {
        // Through the nearest double, as the database object's writes take them.
        VARIANT given, real;
        AsVariant(v, &given);
        VariantInit(&real);
        if (HRESULT hr = VariantChangeType(&real, &given, 0, VT_R8); FAILED(hr)) return hr;
        d = real.dblVal;
    } else if (Integer(v, &raw)) {
        const bool negative = SignedInteger(v.vt) && static_cast<int64_t>(raw) < 0;
        d = negative ? static_cast<double>(static_cast<int64_t>(raw)) : static_cast<double>(raw);
        // The double must give the integer back.
        if (negative ? static_cast<int64_t>(d) != static_cast<int64_t>(raw)
                     : (d >= 18446744073709551616.0 || static_cast<uint64_t>(d) != raw))
            return DISP_E_OVERFLOW;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    const T value = static_cast<T>(d);
    if (std::isfinite(d) && static_cast<double>(value) != d) return DISP_E_OVERFLOW;
    *out = value;
    return S_OK;
}

// An automation date as the database object writes it: a day number (the calendar day as it
// stands) for days, else a FILETIME (local time to UTC), so that a key finds what was written
// with the same date.
bool DateValue(DATE date, bool days, uint64_t* value) {
    return days ? valueconv::DateToDayNumber(date, value) : valueconv::DateToFileTime(date, value);
}

// A real, currency or decimal number for a date place, and for a day place (DATE) an integer
// too, is an automation date, coerced as the database object's writes coerce it (VT_DATE), so
// that a number finds what was written with it; false for other VARIANTs.
bool DateNumber(const Value& v, bool days, uint64_t* value, HRESULT* hr) {
    uint64_t ignored = 0;
    const bool real = v.vt == VT_R4 || v.vt == VT_R8 || v.vt == VT_CY || v.vt == VT_DECIMAL;
    if (!real && !(days && Integer(v, &ignored))) return false;
    VARIANT given, date;
    AsVariant(v, &given);
    VariantInit(&date);
    *hr = VariantChangeType(&date, &given, 0, VT_DATE);
    if (SUCCEEDED(*hr) && !DateValue(date.date, days, value)) *hr = DISP_E_OVERFLOW;
    return true;
}

class KeyWriter {
public:
    explicit KeyWriter(std::vector<unsigned char>* bytes) : bytes_(bytes) {}

    // The first refusal of an element (no key is built then).
    void Refuse(HRESULT hr) {
        if (SUCCEEDED(refused_)) refused_ = hr;
    }
    HRESULT Refused() const { return refused_; }

    template <class T> void Put(T value) {
        const size_t at = bytes_->size();
        bytes_->resize(at + sizeof value);
        std::memcpy(bytes_->data() + at, &value, sizeof value);
    }
    // A zeroed place of n bytes; its offset.
    size_t Zeros(size_t n) {
        const size_t at = bytes_->size();
        bytes_->resize(at + n);
        return at;
    }
    unsigned char* At(size_t offset) { return bytes_->data() + offset; }

private:
    std::vector<unsigned char>* bytes_;
    HRESULT refused_ = S_OK;
};

// The integer place of `size` bytes in [low, high] from a number element; a missing element
// leaves it zero.
void IntegerPlace(const Value& v, size_t size, int64_t low, uint64_t high, KeyWriter* key) {
    uint64_t bits = 0;
    if (!Missing(v))
        if (HRESULT hr = ExactInteger(v, low, high, &bits); FAILED(hr)) key->Refuse(hr);
    const size_t at = key->Zeros(size);
    std::memcpy(key->At(at), &bits, size); // little-endian: the low bytes
}

template <class T> void RealPlace(const Value& v, KeyWriter* key) {
    T value{};
    if (!Missing(v))
        if (HRESULT hr = ExactReal(v, &value); FAILED(hr)) key->Refuse(hr);
    key->Put(value);
}

// ---- Index 0 -------------------------------------------------------------------------------

void ObjectIdKey(const CQuarnix::Schema& schema, const Value& given, KeyWriter* key) {
    Value v = given;
    const VARIANT* elements = nullptr;
    uint32_t count = 0;
    if (Elements(given, &elements, &count)) v = count ? Look(elements[0]) : Value{};
    uint64_t id = 0;
    const bool scaledOrReal = v.vt == VT_R4 || v.vt == VT_R8 || v.vt == VT_CY || v.vt == VT_DECIMAL;
    if (schema.flags & CQuarnix::USE_64BIT_OBJECT_IDS) {
        if (!Integer(v, &id) && scaledOrReal)
            if (HRESULT hr = ExactInteger(v, INT64_MIN, UINT64_MAX, &id); FAILED(hr)) key->Refuse(hr);
        key->Put(id);
        return;
    }
    // A 32-bit ID takes a 16-bit value as it stands; a whole number of another type must fit.
    if (v.vt == VT_I2 || v.vt == VT_UI2)
        id = As<uint16_t>(v);
    else if (v.vt == VT_I8 || v.vt == VT_UI8 || scaledOrReal) {
        if (HRESULT hr = ExactInteger(v, INT32_MIN, UINT32_MAX, &id); FAILED(hr)) key->Refuse(hr);
    } else
        Integer(v, &id);
    key->Put(static_cast<uint32_t>(id));
}

// ---- Spatial and temporal trees ------------------------------------------------------------

void SpatialKey(const CQuarnix::SchemaIndex& index, const VARIANT* elements, uint32_t count, KeyWriter* key) {
    const uint32_t words = index.length < kMaxWords ? index.length : kMaxWords;
    for (uint32_t i = 0; i < words; ++i)
        IntegerPlace(i < count ? Look(elements[i]) : Value{}, 4, INT32_MIN, UINT32_MAX, key);
}

void TemporalKey(const CQuarnix::SchemaIndex& index, const VARIANT* elements, uint32_t count,
                 KeyWriter* key) {
    const bool days = index.length == 2;
    for (uint32_t i = 0; i < 2; ++i) {
        uint64_t value = 0;
        if (i >= count) key->Refuse(E_INVALIDARG);
        if (i < count) {
            const Value v = Look(elements[i]);
            HRESULT hr = S_OK;
            if (Missing(v)) {
                key->Refuse(E_INVALIDARG); // a temporal search needs both bounds
            } else if (v.vt == VT_DATE) {
                if (!DateValue(As<DATE>(v), days, &value)) key->Refuse(DISP_E_OVERFLOW);
            } else if (DateNumber(v, days, &value, &hr)) {
                if (FAILED(hr)) key->Refuse(hr);
            } else {
                if (HRESULT hr = ExactInteger(v, days ? 0 : INT64_MIN, days ? UINT32_MAX : UINT64_MAX, &value);
                    FAILED(hr))
                    key->Refuse(hr);
            }
        }
        if (days)
            key->Put(static_cast<uint32_t>(value));
        else
            key->Put(value);
    }
}

// ---- B+Tree --------------------------------------------------------------------------------

// The field record a segment's field number names, or null.
const CQuarnix::SchemaField* SegmentField(const CQuarnix::Schema& schema, int32_t number) {
    if (number < 0 || !schema.fields) return nullptr;
    uint32_t k = static_cast<uint32_t>(number);
    if (k < schema.fieldTotal) return &schema.fields[k];
    k -= schema.fieldTotal;
    for (uint32_t t = 0; t < schema.fieldTotal; ++t) {
        const CQuarnix::SchemaField& top = schema.fields[t];
        if (top.type != CQuarnix::SUB_TABLE) continue;
        if (k < top.nestedFieldTotal) return top.subFields ? &top.subFields[k] : nullptr;
        k -= top.nestedFieldTotal;
    }
    return nullptr;
}

void TextPlace(const Value& given, bool wide, KeyWriter* key) {
    // Another scalar (a number, a date, a boolean) is coerced to its text as the database
    // object's writes coerce it; a VARIANT of another kind is refused.
    Value v = given;
    VARIANT coerced;
    VariantInit(&coerced);
    struct Clear {
        VARIANT* value;
        ~Clear() { VariantClear(value); }
    } clear{&coerced};
    VARIANT scalar;
    if (v.vt != VT_BSTR && !Missing(v)) {
        HRESULT hr = AsVariant(v, &scalar) ? VariantChangeType(&coerced, &scalar, 0, VT_BSTR) : DISP_E_TYPEMISMATCH;
        if (FAILED(hr)) key->Refuse(hr);
        v = SUCCEEDED(hr) ? Look(coerced) : Value{};
    }
    const BSTR text = v.vt == VT_BSTR ? As<BSTR>(v) : nullptr;
    const uint32_t length = SysStringLen(text);
    uint32_t units = 0;
    while (units < length && text[units] != 0) ++units;
    // The engine's texts end at their first NUL: a key text with a NUL inside would find the
    // shorter text, so it is refused.
    if (units < length) key->Refuse(valueconv::kTextWithNul);
    if (wide) {
        const size_t at = key->Zeros(2 * (static_cast<size_t>(units) + 1));
        if (units) std::memcpy(key->At(at), text, 2 * static_cast<size_t>(units));
        return;
    }
    // 8-bit text as stored ASTR values hold it: units up to 0xFF as that byte; a text with
    // another unit matches no stored value and is refused.
    if (!valueconv::HasNarrowForm(text, units)) key->Refuse(DISP_E_OVERFLOW);
    const size_t at = key->Zeros(static_cast<size_t>(units) + 1);
    for (uint32_t i = 0; i < units; ++i) *key->At(at + i) = static_cast<unsigned char>(text[i]);
}

void ArrayPlace(const Value& v, uint32_t length, KeyWriter* key) {
    const size_t at = key->Zeros(length);
    if (v.vt != (VT_ARRAY | VT_I1) && v.vt != (VT_ARRAY | VT_UI1)) return;
    const SAFEARRAY* array = As<SAFEARRAY*>(v);
    if (!array) return;
    if (!ArrayHolds(array, static_cast<VARTYPE>(v.vt & VT_TYPEMASK))) {
        key->Refuse(E_INVALIDARG);
        return;
    }
    const uint32_t n = array->rgsabound[0].cElements < length ? array->rgsabound[0].cElements : length;
    if (n) std::memcpy(key->At(at), array->pvData, n);
}

void DatePlace(const Value& v, bool days, KeyWriter* key) {
    uint64_t value = 0;
    HRESULT hr = S_OK;
    if (v.vt == VT_DATE) {
        if (!DateValue(As<DATE>(v), days, &value)) key->Refuse(DISP_E_OVERFLOW);
    } else if (DateNumber(v, days, &value, &hr)) {
        if (FAILED(hr)) key->Refuse(hr);
    } else if (!Missing(v)) {
        if (HRESULT hr = ExactInteger(v, days ? 0 : INT64_MIN, days ? UINT32_MAX : UINT64_MAX, &value); FAILED(hr))
            key->Refuse(hr);
    }
    if (days)
        key->Put(static_cast<uint32_t>(value));
    else
        key->Put(value);
}

void FieldPlace(const CQuarnix::SchemaField& field, const Value& v, KeyWriter* key) {
    switch (field.type) {
        case CQuarnix::BOOL:
            if (v.vt == VT_BOOL)
                key->Put<uint8_t>(As<VARIANT_BOOL>(v) & 1);
            else
                IntegerPlace(v, 1, 0, 1, key);
            break;
        case CQuarnix::CHAR8:
        case CQuarnix::INT8:
            IntegerPlace(v, 1, INT8_MIN, INT8_MAX, key);
            break;
        case CQuarnix::UINT8:
            IntegerPlace(v, 1, 0, UINT8_MAX, key);
            break;
        case CQuarnix::CHAR16:
        case CQuarnix::INT16:
            IntegerPlace(v, 2, INT16_MIN, INT16_MAX, key);
            break;
        case CQuarnix::UINT16:
            IntegerPlace(v, 2, 0, UINT16_MAX, key);
            break;
        case CQuarnix::INT32:
            IntegerPlace(v, 4, INT32_MIN, INT32_MAX, key);
            break;
        case CQuarnix::UINT32:
        case CQuarnix::OBJECTID:
            IntegerPlace(v, 4, 0, UINT32_MAX, key);
            break;
        case CQuarnix::FLOAT32:
            RealPlace<float>(v, key);
            break;
        case CQuarnix::DATE:
            DatePlace(v, true, key);
            break;
        case CQuarnix::INT64:
        case CQuarnix::OBJECTID64:
            IntegerPlace(v, 8, INT64_MIN, INT64_MAX, key);
            break;
        case CQuarnix::UINT64:
            IntegerPlace(v, 8, 0, UINT64_MAX, key);
            break;
        case CQuarnix::FLOAT64:
            RealPlace<double>(v, key);
            break;
        case CQuarnix::FILETIME:
            DatePlace(v, false, key);
            break;
        case CQuarnix::USTR:
            TextPlace(v, true, key);
            break;
        case CQuarnix::ASTR:
            TextPlace(v, false, key);
            break;
        case CQuarnix::ARRAY:
            ArrayPlace(v, field.length, key);
            break;
        default:
            break; // no key value
    }
}

void BTreeKey(const CQuarnix::Schema& schema, const CQuarnix::SchemaIndex& index, const VARIANT* elements,
              uint32_t count, KeyWriter* key) {
    const bool wideIds = (schema.flags & CQuarnix::USE_64BIT_OBJECT_IDS) != 0;
    for (uint32_t s = 0; s < index.segmentTotal && index.segments; ++s) {
        const int32_t number = index.segments[s].field;
        const Value v = s < count ? Look(elements[s]) : Value{};
        if (number == -1 && wideIds) {
            IntegerPlace(v, 8, INT64_MIN, INT64_MAX, key);
        } else if (number == -1 || number == -2) {
            if (v.vt == VT_I4 || v.vt == VT_UI4)
                key->Put<uint32_t>(As<uint32_t>(v)); // as it stands
            else
                IntegerPlace(v, 4, 0, UINT32_MAX, key);
        } else if (const CQuarnix::SchemaField* field = SegmentField(schema, number)) {
            FieldPlace(*field, v, key);
        }
    }
}

bool BuildKey(const CQuarnix::Schema& schema, unsigned int number, const VARIANT& given,
              std::vector<unsigned char>* bytes, HRESULT* refused) {
    KeyWriter key(bytes);
    struct Report {
        KeyWriter& key;
        HRESULT* refused;
        ~Report() { *refused = key.Refused(); }
    } report{key, refused};
    const Value v = Look(given);
    if (number == 0) {
        ObjectIdKey(schema, v, &key);
        return true;
    }
    if (number > schema.indexTotal || !schema.indexes) return false;
    const VARIANT* elements = nullptr;
    uint32_t count = 0;
    if (!Elements(v, &elements, &count)) {
        // An array of another shape, or VARIANT elements that the array does not hold, is an
        // error, not a missing key.
        if ((v.vt & VT_ARRAY) && v.p && As<SAFEARRAY*>(v) &&
            (As<SAFEARRAY*>(v)->cDims != 1 || v.vt == (VT_ARRAY | VT_VARIANT)))
            key.Refuse(E_INVALIDARG);
        return false;
    }
    const CQuarnix::SchemaIndex& index = schema.indexes[number - 1];
    switch (index.type) {
        case CQuarnix::B_TREE:
            BTreeKey(schema, index, elements, count, &key);
            return true;
        case CQuarnix::S_TREE:
            SpatialKey(index, elements, count, &key);
            return true;
        case CQuarnix::T_TREE:
            TemporalKey(index, elements, count, &key);
            return true;
        default:
            return false; // list and pattern indexes take no key
    }
}

} // namespace

bool IsScalarForSegments(const CQuarnix::Schema* schema, unsigned int index, const VARIANT& key) {
    if (!schema || index == 0 || index > schema->indexTotal || !schema->indexes) return false;
    const uint8_t kind = schema->indexes[index - 1].type;
    if (kind != CQuarnix::B_TREE && kind != CQuarnix::S_TREE && kind != CQuarnix::T_TREE) return false;
    const Value v = Look(key);
    return !(v.vt & VT_ARRAY) && !Missing(v);
}

std::unique_ptr<unsigned char[]> BuildKeyFromVariant(const CQuarnix::Schema* schema, unsigned int index,
                                                     const VARIANT& key, size_t* size, HRESULT* refused) {
    if (size) *size = 0;
    if (refused) *refused = S_OK;
    if (!schema) return nullptr;
    try {
        std::vector<unsigned char> bytes;
        HRESULT hr = S_OK;
        const bool built = BuildKey(*schema, index, key, &bytes, &hr);
        if (refused) *refused = hr;
        if (!built || FAILED(hr)) return nullptr;
        std::unique_ptr<unsigned char[]> out(new unsigned char[bytes.empty() ? 1 : bytes.size()]());
        if (!bytes.empty()) std::memcpy(out.get(), bytes.data(), bytes.size());
        if (size) *size = bytes.size();
        return out;
    } catch (...) {
        return nullptr;
    }
}
