// Field values <-> VARIANTs (see valueconv.h).
#include "com/server/valueconv.h"

#include "com/server/arrayargs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace valueconv {

namespace {

// Copies through memcpy because a field's value can lie at an odd address. The caller must have
// checked that sizeof(T) bytes are there, since nothing is checked here.
template <class T> T Load(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <class T> void Put(uint8_t* p, T value) {
    std::memcpy(p, &value, sizeof value);
}

// The old size is taken before the resize and the data pointer after it, because growing the
// vector may move its storage.
template <class T> void Append(std::vector<uint8_t>* out, T value) {
    const size_t at = out->size();
    out->resize(at + sizeof value);
    std::memcpy(out->data() + at, &value, sizeof value);
}

// A one-dimensional array of elements of vt, with count elements at *data.
SAFEARRAY* NewVector(VARTYPE vt, uint32_t count, void** data) {
    SAFEARRAY* array = SafeArrayCreateVector(vt, 0, count);
    if (array) *data = array->pvData;
    return array;
}

// count is in elements, not bytes: a RECT passes 4 with VT_I4, so 16 bytes are copied. On success
// out owns the new array. Whatever out held before is overwritten, not cleared.
HRESULT ArrayValue(VARTYPE vt, const void* bytes, uint32_t count, VARIANT* out) {
    void* data = nullptr;
    SAFEARRAY* array = NewVector(vt, count, &data);
    if (!array) return E_OUTOFMEMORY;
    if (count) std::memcpy(data, bytes, size_t{count} * VarTypeSize(vt));
    VariantInit(out);
    out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    out->parray = array;
    return S_OK;
}

HRESULT TextValue(const char16_t* text, uint32_t length, VARIANT* out) {
    BSTR copy = SysAllocStringLen(text, length);
    if (!copy) return E_OUTOFMEMORY;
    VariantInit(out);
    out->vt = VT_BSTR;
    out->bstrVal = copy;
    return S_OK;
}

// An 8-bit text: each byte is the UTF-16 unit of the same value.
HRESULT NarrowTextValue(const uint8_t* text, uint32_t length, VARIANT* out) {
    // The range constructor widens each byte without a code page, so byte 0xE9 becomes U+00E9.
    // TextForm does the reverse for ASTR.
    std::u16string wide(text, text + length);
    return TextValue(wide.data(), length, out);
}

HRESULT DateValue(uint64_t fileTime, VARIANT* out) {
    DATE date = 0;
    // A file time that has no automation date is shown as date 0 (30 December 1899), and the
    // result is still S_OK.
    if (!FileTimeToDate(fileTime, &date)) date = 0;
    VariantInit(out);
    out->vt = VT_DATE;
    out->date = date;
    return S_OK;
}

// A day number as noon UTC of that day in local time; in a zone more than 12 hours from UTC,
// where that falls on another day, as noon local time of the day.
HRESULT DayValue(uint64_t day, VARIANT* out) {
    // Five hours behind UTC, noon UTC shows as 07:00 of the same day and is kept. At thirteen
    // hours ahead it shows as 01:00 of the next day, so the comparison below fails and 12:00 of
    // the stored day is used instead.
    DateValue(day * kTicksPerDay + kTicksPerDay / 2, out);
    SYSTEMTIME shown, noon;
    const uint64_t civilNoon = day * kTicksPerDay + kTicksPerDay / 2;
    FILETIME civil{static_cast<DWORD>(civilNoon), static_cast<DWORD>(civilNoon >> 32)};
    // Here the same noon is split into year, month and day without a zone change, which gives the
    // calendar day that the local date must show. If that fails, the date from DateValue stays.
    if (!FileTimeToSystemTime(&civil, &noon)) return S_OK;
    if (VariantTimeToSystemTime(out->date, &shown) && shown.wYear == noon.wYear && shown.wMonth == noon.wMonth &&
        shown.wDay == noon.wDay)
        return S_OK;
    noon.wMilliseconds = 0;
    if (!SystemTimeToVariantTime(&noon, &out->date)) out->date = 0;
    return S_OK;
}

// The elements of a one-dimensional array in a VARIANT: their type, size, count and data.
struct ArrayView {
    VARTYPE type = VT_EMPTY;
    uint32_t elementSize = 0;
    uint32_t count = 0;
    const uint8_t* data = nullptr;
};

// The view only borrows the array's data, so the VARIANT must outlive it. A VT_BYREF value does
// not match here; SettledValue is the step that follows references.
bool ViewArray(const VARIANT& value, ArrayView* view) {
    if (!(value.vt & VT_ARRAY) || (value.vt & VT_BYREF) ||
        !ArrayHolds(value.parray, static_cast<VARTYPE>(value.vt & VT_TYPEMASK)))
        return false;
    view->type = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
    view->elementSize = value.parray->cbElements;
    view->count = value.parray->rgsabound[0].cElements;
    view->data = static_cast<const uint8_t*>(value.parray->pvData);
    // An empty array may have no data pointer, but one with elements must have it.
    return view->count == 0 || view->data;
}

bool IsByteArray(const ArrayView& view) {
    return view.type == VT_I1 || view.type == VT_UI1;
}

// VT_INT and VT_UINT are not in this list, so PrefixedForm refuses arrays of those types.
bool IsIntegerArray(const ArrayView& view) {
    switch (view.type) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
            return true;
        default:
            return false;
    }
}

bool IsEmptyValue(const VARIANT& value) {
    return value.vt == VT_EMPTY || value.vt == VT_NULL;
}

// Coerces value to vt into *out (a plain scalar, nothing to clear).
HRESULT Coerce(const VARIANT& value, VARTYPE vt, VARIANT* out) {
    // VariantChangeType clears its destination first, so *out must be initialised. Callers may
    // skip VariantClear only because they ask for numbers, booleans and dates, which own no
    // memory; a VT_BSTR target would leak.
    VariantInit(out);
    return VariantChangeType(out, &value, 0, vt);
}

// Copies at most the field's size. A longer array is cut, and a shorter one leaves the rest of the
// place as it was: three VT_I4 elements for a 16-byte place write 12 bytes and keep the last 4.
// VT_EMPTY and VT_NULL are refused here, unlike in PrefixedForm.
HRESULT StoreBlock(const CQuarnix::SchemaField& field, const VARIANT& value, uint8_t* place) {
    const uint32_t size = static_cast<uint32_t>(FixedSize(field));
    ArrayView view;
    if (!ViewArray(value, &view)) return DISP_E_TYPEMISMATCH;
    uint64_t bytes;
    if (IsByteArray(view))
        bytes = view.count;
    else if (field.type != CQuarnix::ARRAY && (view.type == VT_I4 || view.type == VT_UI4))
        bytes = uint64_t{view.count} * 4;
    else
        return DISP_E_TYPEMISMATCH;
    std::memcpy(place, view.data, static_cast<size_t>(std::min<uint64_t>(bytes, size)));
    return S_OK;
}

// The element bytes of an array of the accepted types behind a length prefix of prefixSize
// bytes; limit caps the element bytes.
HRESULT PrefixedForm(const VARIANT& value, uint32_t prefixSize, bool integersOnly32, uint64_t limit,
                     std::vector<uint8_t>* form) {
    ArrayView view;
    if (IsEmptyValue(value)) {
        // An empty value gives a form of the prefix alone, the same bytes that AppendEmptyForm
        // writes.
        view.count = 0;
    } else if (!ViewArray(value, &view) ||
               (integersOnly32 ? !(view.type == VT_I4 || view.type == VT_UI4) : !IsIntegerArray(view))) {
        return DISP_E_TYPEMISMATCH;
    }
    uint64_t bytes = uint64_t{view.count} * view.elementSize;
    // The 4-byte prefix counts itself as well as the elements, so the sum must stay within 32
    // bits. The product above is 64-bit for the same reason.
    if (prefixSize == 4 && bytes > std::numeric_limits<uint32_t>::max() - 16) return DISP_E_OVERFLOW;
    // Bytes past the limit are dropped without an error. For SBSTR the limit is 65533, since 2 +
    // 65533 is 65535, the largest value a 16-bit prefix holds.
    bytes = std::min(bytes, limit);
    form->resize(prefixSize + static_cast<size_t>(bytes));
    // The prefix includes its own size: 10 element bytes are stored behind a 2-byte prefix of 12,
    // and FieldToVariant takes the 2 off again.
    if (prefixSize == 2)
        Put<uint16_t>(form->data(), static_cast<uint16_t>(std::min<uint64_t>(2 + bytes, 0xFFFF)));
    else
        Put<uint32_t>(form->data(), static_cast<uint32_t>(4 + bytes));
    if (bytes) std::memcpy(form->data() + prefixSize, view.data, static_cast<size_t>(bytes));
    return S_OK;
}

HRESULT TextForm(const CQuarnix::SchemaField& field, const VARIANT& value, std::vector<uint8_t>* form,
                 char32_t* wideUnit) {
    // VT_EMPTY and VT_NULL skip the coercion, which leaves no text and a length of 0, so the form
    // is only the terminator. After a successful coercion text owns a string, and each later
    // return has to clear it.
    VARIANT text;
    VariantInit(&text);
    if (!IsEmptyValue(value)) {
        HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
        if (FAILED(hr)) return hr;
    }
    const char16_t* units = text.vt == VT_BSTR ? text.bstrVal : nullptr;
    const uint32_t length = units ? SysStringLen(text.bstrVal) : 0;
    // The stored text ends at its first NUL, as every reader sees it: a text with a NUL inside
    // would be stored cut short, so it is refused whole.
    if (HoldsNul(units, length)) {
        VariantClear(&text);
        return kTextWithNul;
    }
    // The terminator is never written explicitly: resize zero-fills only the elements it adds, so
    // the form must be emptied first or an old byte could stand in its place. "AB" as USTR becomes
    // 41 00 42 00 00 00.
    form->clear();
    if (field.type == CQuarnix::USTR) {
        form->resize((size_t{length} + 1) * 2);
        if (length) std::memcpy(form->data(), units, size_t{length} * 2);
    } else {
        // 8-bit text: each unit up to 0xFF as the byte of the same value; a text with any other
        // unit cannot be stored and is refused whole.
        if (const char32_t unit = FirstWideUnit(units, length)) {
            // The character is reported only with kNoNarrowForm, so that the caller can name it
            // through NoNarrowFormText.
            if (wideUnit) *wideUnit = unit;
            VariantClear(&text);
            return kNoNarrowForm;
        }
        form->resize(size_t{length} + 1);
        for (uint32_t i = 0; i < length; ++i) (*form)[i] = static_cast<uint8_t>(units[i]);
    }
    VariantClear(&text);
    return S_OK;
}

} // namespace

namespace {

// A null object pointer does not count as an object, so SettledValue leaves such a value as it is.
// punkVal serves both types because IDispatch derives from IUnknown.
bool IsObject(const VARIANT& value) {
    return (value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN) && value.punkVal;
}

// The value property of an object into *out (empty), references followed.
HRESULT ReadValueProperty(IUnknown* object, VARIANT* out) {
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = InvokeValueProperty(object, &value);
    // VariantCopyInd follows a reference and makes an own copy, so out stays valid after value is
    // cleared.
    if (SUCCEEDED(hr)) hr = VariantCopyInd(out, &value);
    VariantClear(&value);
    // Every failure becomes DISP_E_TYPEMISMATCH; the object's own error code is not passed on.
    return SUCCEEDED(hr) ? S_OK : DISP_E_TYPEMISMATCH;
}

} // namespace

// Reduces a given VARIANT to a plain value by following references, then reading value properties
// until no object is left. A value that needs neither is not copied: value_ points at the caller's
// VARIANT, which must then outlive this object. After a failure result_ holds the error and the
// value is not to be used.
SettledValue::SettledValue(const VARIANT& given) : value_(&given) {
    VariantInit(&copy_);
    if (given.vt & VT_BYREF) {
        result_ = VariantCopyInd(&copy_, &given);
        value_ = &copy_;
    }
    // The count bounds the chain: an object whose value property returns itself would otherwise
    // keep this loop running forever.
    for (int read = 0; SUCCEEDED(result_) && IsObject(*value_); ++read) {
        VARIANT next;
        VariantInit(&next);
        // The next value is read before copy_ is cleared, because value_ may point at copy_ and
        // clearing it releases the object being read.
        result_ = read < kValuePropertyChain ? ReadValueProperty(value_->punkVal, &next) : DISP_E_TYPEMISMATCH;
        VariantClear(&copy_);
        // A plain assignment hands over what next owns, so next must not be cleared as well.
        copy_ = next;
        value_ = &copy_;
    }
}

bool HoldsNul(const char16_t* units, uint32_t length) {
    return units && std::find(units, units + length, u'\0') != units + length;
}

// Zero can mean "none found" because FirstWideUnit reports only units above 0xFF.
bool HasNarrowForm(const char16_t* units, uint32_t length) {
    return FirstWideUnit(units, length) == 0;
}

char32_t FirstWideUnit(const char16_t* units, uint32_t length) {
    const char16_t* end = units + length;
    const char16_t* found = std::find_if(units, end, [](char16_t unit) { return unit > 0xFF; });
    if (found == end) return 0;
    // A surrogate pair is joined into one character: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. The check of found + 1 keeps the read inside the text, and an unpaired
    // surrogate is returned as it is.
    if (*found >= 0xD800 && *found <= 0xDBFF && found + 1 < end && found[1] >= 0xDC00 && found[1] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(*found) - 0xD800) << 10) + (found[1] - 0xDC00);
    return *found;
}

std::u16string NoNarrowFormText(const char16_t* what, char32_t character) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text = what;
    text += u" holds the character U+";
    // U+20AC has nothing above bit 15, so the shift stays 12 and prints 20AC. U+1F600 raises it to
    // 16 and prints five digits. The bound of 28 keeps shift + 4 below 32, as shifting a 32-bit
    // value by 32 is undefined.
    int shift = 12; // four digits at least
    while (shift < 28 && (character >> (shift + 4)) != 0) shift += 4;
    for (; shift >= 0; shift -= 4) text += kDigits[(character >> shift) & 0xF];
    text += u", which 8-bit text (one byte a character, U+0000 to U+00FF) cannot hold.";
    return text;
}

bool KnownType(uint32_t type) {
    switch (type) {
        case CQuarnix::ASTR:
        case CQuarnix::USTR:
        case CQuarnix::SBSTR:
        case CQuarnix::BSTR:
        case CQuarnix::SUB_TABLE:
        case CQuarnix::PATTERN2D:
        case CQuarnix::PATTERN3D:
            return true;
        default:
            // An odd type number marks a value of fixed size, and the even ones listed above vary
            // in length. The other methods here test the same bit. 1 and 29 are odd but not
            // accepted.
            return (type & 1) && type <= CQuarnix::OBJECTID64 && type != 29 && type != 1;
    }
}

int64_t FixedSize(const CQuarnix::SchemaField& field) {
    return CQuarnixRecord::FixedValueSize(field.type, field.length);
}

// The prefixes count themselves, so an empty value holds 2 or 4 rather than 0. Call this for
// variable types only: a fixed type would fall to the default and get four bytes.
void AppendEmptyForm(uint32_t type, std::vector<uint8_t>* out) {
    switch (type) {
        case CQuarnix::ASTR:
            out->push_back(0);
            break;
        case CQuarnix::USTR:
            Append<uint16_t>(out, 0);
            break;
        case CQuarnix::SBSTR:
            Append<uint16_t>(out, 2);
            break;
        default:
            Append<uint32_t>(out, 4);
            break;
    }
}

namespace {

// Where sub-field i begins given the position after the previous one; null past end.
const uint8_t* PlaceSubField(const CQuarnix::SchemaField& field, const uint8_t* row, const uint8_t* pos,
                             const uint8_t* end) {
    // The offset is compared with the space left before it is added, so no pointer past the end is
    // formed.
    if (field.offset > static_cast<size_t>(end - row)) return nullptr;
    const uint8_t* start = row + field.offset;
    // A fixed value sits at its declared offset. A variable one follows the previous value but
    // never starts before its own offset: with offset 4, a previous end at 9 gives 9 and a
    // previous end at 2 gives 4.
    return (field.type & 1) || pos < start ? start : pos;
}

} // namespace

bool FindSubField(const CQuarnix::SchemaField* fields, uint32_t count, const uint8_t* begin,
                  const uint8_t* end, uint32_t row, uint32_t field, RowPlace* place) {
    *place = RowPlace{};
    // Rows have no index, so they are walked from the first one. False means that the data is
    // broken. A row past the last one still gives true, with rows holding the number found and
    // start left at its default.
    const uint8_t* pos = begin;
    for (uint32_t r = 0; r <= row && pos < end; ++r) {
        const uint8_t* rowStart = pos;
        for (uint32_t s = 0; s < count; ++s) {
            const uint8_t* start = PlaceSubField(fields[s], rowStart, pos, end);
            const uint8_t* stop = start ? CQuarnixRecord::ValueEnd(&fields[s], start, end) : nullptr;
            if (!stop) return false;
            if (r == row && s == field) {
                // The walk goes on to the end of this row, since rows and rowsEnd count whole
                // rows. A broken later sub-field therefore still gives false, even with the place
                // filled in.
                place->start = start;
                place->stop = stop;
            }
            pos = stop;
        }
        // A row that does not move the position forward is refused, as the walk would make no
        // progress through the data.
        if (pos <= rowStart) return false;
        ++place->rows;
    }
    place->rowsEnd = pos;
    return true;
}

void AppendEmptyRow(const CQuarnix::SchemaField* fields, uint32_t count, uint32_t target,
                    const std::vector<uint8_t>& form, std::vector<uint8_t>* out) {
    // Offsets count from the start of the new row, not of the buffer. Positions are kept as
    // indexes because each resize may move the storage.
    const size_t row = out->size();
    size_t pos = row;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t start = row + fields[i].offset;
        // This is the placement rule of PlaceSubField, and the two must stay the same for
        // FindSubField to find what is written here.
        if ((fields[i].type & 1) || pos < start) pos = start;
        std::vector<uint8_t> value;
        if (i == target)
            value = form;
        else if (fields[i].type & 1)
            value.assign(static_cast<size_t>(std::max<int64_t>(FixedSize(fields[i]), 0)), 0);
        else
            AppendEmptyForm(fields[i].type, &value);
        // The buffer only grows, and gaps become zero: after a 4-byte value at offset 0, an empty
        // ASTR at offset 8 extends the row to 9 bytes with bytes 4 to 7 zero.
        if (out->size() < pos + value.size()) out->resize(pos + value.size(), 0);
        std::copy(value.begin(), value.end(), out->begin() + static_cast<std::ptrdiff_t>(pos));
        pos += value.size();
    }
}

bool FileTimeToDate(uint64_t fileTime, DATE* date) {
    FILETIME utc{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)}, local;
    SYSTEMTIME time;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &time)) return false;
    // Dates are kept to the second, so a file time that is read and written back loses its
    // fraction of a second.
    time.wMilliseconds = 0;
    return SystemTimeToVariantTime(&time, date) != 0;
}

bool DateToFileTime(DATE date, uint64_t* fileTime) {
    SYSTEMTIME time;
    FILETIME local, utc;
    // Reverses the steps of FileTimeToDate: the date is taken as local time and then made UTC.
    // *fileTime is written only when each step succeeds.
    if (!VariantTimeToSystemTime(date, &time) || !SystemTimeToFileTime(&time, &local) ||
        !LocalFileTimeToFileTime(&local, &utc))
        return false;
    *fileTime = (uint64_t{utc.dwHighDateTime} << 32) | utc.dwLowDateTime;
    return true;
}

bool DateToDayNumber(DATE date, uint64_t* day) {
    SYSTEMTIME time;
    FILETIME civil;
    // There is no zone step here, so the day stays the one the date shows. The division drops the
    // time of day: 18:00 on 2 January 1601 is 1.75 days and gives 1.
    if (!VariantTimeToSystemTime(date, &time) || !SystemTimeToFileTime(&time, &civil)) return false;
    *day = ((uint64_t{civil.dwHighDateTime} << 32) | civil.dwLowDateTime) / kTicksPerDay;
    return true;
}

// Checks the type and the bounds first, so the reads in the switch need no checks of their own.
// The result is built apart and *out is set only on success; its earlier content is not cleared.
HRESULT FieldToVariant(const CQuarnix::SchemaField& field, const uint8_t* value, const uint8_t* end,
                       VARIANT* out) {
    if (!KnownType(field.type)) return E_INVALIDARG;
    if (!value || !end || end < value) return E_UNEXPECTED;
    if (field.type & 1) {
        const int64_t size = FixedSize(field);
        // The negative size must be ruled out before the cast, which would turn it into a huge
        // unsigned number.
        if (size < 0 || static_cast<uint64_t>(size) > static_cast<uint64_t>(end - value)) return E_UNEXPECTED;
    } else if (!CQuarnixRecord::StepValue(field.type, value, end)) {
        return E_UNEXPECTED;
    }
    VARIANT v;
    VariantInit(&v);
    switch (field.type) {
        case CQuarnix::BOOL:
            v.vt = VT_BOOL;
            v.boolVal = value[0] ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case CQuarnix::CHAR8:
        case CQuarnix::UINT8:
            v.vt = VT_UI1;
            v.bVal = value[0];
            break;
        case CQuarnix::INT8:
            v.vt = VT_I1;
            v.cVal = static_cast<int8_t>(value[0]);
            break;
        case CQuarnix::CHAR16:
        case CQuarnix::UINT16:
            v.vt = VT_UI2;
            v.uiVal = Load<uint16_t>(value);
            break;
        case CQuarnix::INT16:
            v.vt = VT_I2;
            v.iVal = Load<int16_t>(value);
            break;
        case CQuarnix::INT32:
            v.vt = VT_I4;
            v.lVal = Load<int32_t>(value);
            break;
        case CQuarnix::UINT32:
        case CQuarnix::OBJECTID:
            v.vt = VT_UI4;
            v.ulVal = Load<uint32_t>(value);
            break;
        case CQuarnix::INT64:
        case CQuarnix::OBJECTID64:
            // A 64-bit object ID comes back signed, so one with its top bit set shows as negative,
            // while a 32-bit ID is unsigned. StoreFixed coerces to the same types, so the bits
            // survive a round trip.
            v.vt = VT_I8;
            v.llVal = Load<int64_t>(value);
            break;
        case CQuarnix::UINT64:
            v.vt = VT_UI8;
            v.ullVal = Load<uint64_t>(value);
            break;
        case CQuarnix::FLOAT32:
            v.vt = VT_R4;
            v.fltVal = Load<float>(value);
            break;
        case CQuarnix::FLOAT64:
            v.vt = VT_R8;
            v.dblVal = Load<double>(value);
            break;
        case CQuarnix::DATE:
            DayValue(Load<uint32_t>(value), &v);
            break;
        case CQuarnix::FILETIME:
            DateValue(Load<uint64_t>(value), &v);
            break;
        case CQuarnix::ASTR:
            // strlen has no bound of its own; it relies on the StepValue check above having found
            // the terminator before end.
            return NarrowTextValue(
                value, static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(value))), out);
        case CQuarnix::USTR: {
            std::u16string text;
            for (const uint8_t* p = value; Load<uint16_t>(p) != 0; p += 2) text.push_back(Load<char16_t>(p));
            return TextValue(text.data(), static_cast<uint32_t>(text.size()), out);
        }
        case CQuarnix::SBSTR: {
            const uint16_t length = Load<uint16_t>(value);
            // The stored length includes its 2 bytes, so 12 gives 10 elements. Lengths 0 to 2 give
            // an empty array instead of wrapping below zero.
            return ArrayValue(VT_UI1, value + 2, length > 2 ? length - 2u : 0u, out);
        }
        case CQuarnix::BSTR:
        case CQuarnix::SUB_TABLE: {
            const uint32_t length = Load<uint32_t>(value);
            return ArrayValue(VT_UI1, value + 4, length > 4 ? length - 4 : 0, out);
        }
        case CQuarnix::PATTERN2D:
        case CQuarnix::PATTERN3D: {
            const uint32_t length = Load<uint32_t>(value);
            // The count is in 4-byte elements and a remainder is dropped: a length of 15 leaves 11
            // bytes, which make 2 elements.
            return ArrayValue(VT_I4, value + 4, length > 4 ? (length - 4) / 4 : 0, out);
        }
        case CQuarnix::ARRAY:
            return ArrayValue(VT_UI1, value, field.length, out);
        case CQuarnix::RECT:
            return ArrayValue(VT_I4, value, 4, out);
        case CQuarnix::CUBE:
            return ArrayValue(VT_I4, value, 6, out);
    }
    *out = v;
    return S_OK;
}

// Each scalar is coerced to the field's own type and written only if that succeeds, so a refused
// value leaves the place unchanged. VT_EMPTY coerces to zero, while VT_NULL is refused by the
// coercion.
HRESULT StoreFixed(const CQuarnix::SchemaField& field, const VARIANT& value, uint8_t* place) {
    VARIANT c;
    HRESULT hr = S_OK;
    switch (field.type) {
        case CQuarnix::ARRAY:
        case CQuarnix::RECT:
        case CQuarnix::CUBE:
            return StoreBlock(field, value, place);
        case CQuarnix::BOOL:
            // VARIANT_TRUE is -1, whose lowest bit is set, so it is stored as 1. Only that bit
            // counts: a boolVal of 2 is stored as 0.
            if (SUCCEEDED(hr = Coerce(value, VT_BOOL, &c))) place[0] = (c.boolVal & 1) ? 1 : 0;
            return hr;
        case CQuarnix::CHAR8:
        case CQuarnix::UINT8:
            if (SUCCEEDED(hr = Coerce(value, VT_UI1, &c))) place[0] = c.bVal;
            return hr;
        case CQuarnix::INT8:
            if (SUCCEEDED(hr = Coerce(value, VT_I1, &c))) place[0] = static_cast<uint8_t>(c.cVal);
            return hr;
        case CQuarnix::CHAR16:
        case CQuarnix::UINT16:
            if (SUCCEEDED(hr = Coerce(value, VT_UI2, &c))) Put(place, c.uiVal);
            return hr;
        case CQuarnix::INT16:
            if (SUCCEEDED(hr = Coerce(value, VT_I2, &c))) Put(place, c.iVal);
            return hr;
        case CQuarnix::INT32:
            if (SUCCEEDED(hr = Coerce(value, VT_I4, &c))) Put(place, c.lVal);
            return hr;
        case CQuarnix::UINT32:
        case CQuarnix::OBJECTID:
            if (SUCCEEDED(hr = Coerce(value, VT_UI4, &c))) Put(place, c.ulVal);
            return hr;
        case CQuarnix::INT64:
        case CQuarnix::OBJECTID64:
            if (SUCCEEDED(hr = Coerce(value, VT_I8, &c))) Put(place, c.llVal);
            return hr;
        case CQuarnix::UINT64:
            if (SUCCEEDED(hr = Coerce(value, VT_UI8, &c))) Put(place, c.ullVal);
            return hr;
        case CQuarnix::FLOAT32:
            if (SUCCEEDED(hr = Coerce(value, VT_R4, &c))) Put(place, c.fltVal);
            return hr;
        case CQuarnix::FLOAT64:
            if (SUCCEEDED(hr = Coerce(value, VT_R8, &c))) Put(place, c.dblVal);
            return hr;
        case CQuarnix::DATE: {
            // A number is taken as an automation date, not as a stored day number: 2 means 1
            // January 1900.
            if (FAILED(hr = Coerce(value, VT_DATE, &c))) return hr;
            uint64_t day = 0;
            if (!DateToDayNumber(c.date, &day) || day > std::numeric_limits<uint32_t>::max())
                return DISP_E_OVERFLOW;
            Put(place, static_cast<uint32_t>(day));
            return S_OK;
        }
        case CQuarnix::FILETIME: {
            // An integer is an automation date here too, not a raw file time, and the date is read
            // as local time.
            if (FAILED(hr = Coerce(value, VT_DATE, &c))) return hr;
            uint64_t fileTime = 0;
            if (!DateToFileTime(c.date, &fileTime)) return DISP_E_OVERFLOW;
            Put(place, fileTime);
            return S_OK;
        }
        default:
            return E_INVALIDARG;
    }
}

// The counterpart of StoreFixed for types whose length varies: the bytes go to a buffer, because
// the caller has to make room for them. VT_EMPTY and VT_NULL give the empty form, and a fixed type
// is refused with E_INVALIDARG.
HRESULT BuildVariableForm(const CQuarnix::SchemaField& field, const VARIANT& value,
                          std::vector<uint8_t>* form, char32_t* wideUnit) {
    switch (field.type) {
        case CQuarnix::USTR:
        case CQuarnix::ASTR:
            return TextForm(field, value, form, wideUnit);
        case CQuarnix::SBSTR:
            return PrefixedForm(value, 2, false, 65533, form);
        case CQuarnix::BSTR:
        case CQuarnix::SUB_TABLE:
            return PrefixedForm(value, 4, false, std::numeric_limits<uint64_t>::max(), form);
        case CQuarnix::PATTERN2D:
        case CQuarnix::PATTERN3D:
            // Patterns accept only VT_I4 and VT_UI4 arrays, which keeps their length a multiple of
            // 4, as FieldToVariant reads them.
            return PrefixedForm(value, 4, true, std::numeric_limits<uint64_t>::max(), form);
        default:
            return E_INVALIDARG;
    }
}

} // namespace valueconv
