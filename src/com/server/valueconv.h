// Conversion between the engine's stored field values and VARIANTs, for the database object of
// the automation server.
//
// Stored forms (little-endian, as the engine lays them out): fixed values at their field's
// offset with the type's size (ARRAY: the field's length, RECT 16 and CUBE 24 bytes); ASTR
// 8-bit text and a 0 byte; USTR UTF-16 text and a 0 unit; SBSTR a u16 total length (at least
// 2) and bytes; BSTR, SUB_TABLE, PATTERN2D and PATTERN3D a u32 total length (at least 4) and
// the contents.  The empty forms are 1, 2, 2 and 4 bytes long.
//
// Reads (FieldToVariant) give: BOOL VT_BOOL (VARIANT_TRUE / VARIANT_FALSE); CHAR8, UINT8
// VT_UI1; INT8 VT_I1; CHAR16, UINT16 VT_UI2; INT16 VT_I2; INT32 VT_I4; UINT32, OBJECTID VT_UI4;
// INT64, OBJECTID64 VT_I8; UINT64 VT_UI8; FLOAT32 VT_R4; FLOAT64 VT_R8; DATE and FILETIME
// VT_DATE in local time; ASTR and USTR VT_BSTR; SBSTR, BSTR, SUB_TABLE and ARRAY byte arrays;
// patterns, RECT and CUBE arrays of VT_I4.  Arrays are one-dimensional from 0.
//
// Dates.  A FILETIME is UTC; as a VT_DATE it is the local time of the process's zone (the
// offset from UTC in force now), in whole seconds, and writes convert back the same way (local
// to UTC), so that a value read and written again is stored unchanged.  A DATE is a day number
// (days since 1 January 1601); it reads as noon UTC of that day in local time (in a zone more
// than 12 hours from UTC, where that is another day, as noon local time of the day), and a
// write stores the calendar day of the VT_DATE as it stands, without a time-zone change: the
// day read back is the day written, in every zone.
//
// Writes coerce scalars with VariantChangeType; a value that cannot be coerced is refused with
// the coercion's result (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW) and nothing is stored.  VT_EMPTY
// and VT_NULL make a variable value empty.  A text with a NUL inside its length is refused
// whole with kTextWithNul (the engine's texts end at their first NUL).  ASTR text holds the UTF-16 units up to 0xFF, each
// as the byte of the same value (as reads turn bytes into units); a text with any other unit
// is refused whole with kNoNarrowForm, never changed.
#pragma once

#include "com/oleauto.h"
#include "quarnix.h"
#include "quarnixrecord.h"

#include <cstdint>
#include <string>
#include <vector>

namespace valueconv {

// The size of a fixed value of the field record, -1 for a type that is not fixed.
int64_t FixedSize(const CQuarnix::SchemaField& field);
// Whether the type is one of the engine's field types.
bool KnownType(uint32_t type);
// The empty stored form of a variable type, appended to out.
void AppendEmptyForm(uint32_t type, std::vector<uint8_t>* out);

// The value of the field record stored at value (bounded by end) as a new VARIANT in *out.
// E_OUTOFMEMORY when a string or array cannot be made; E_INVALIDARG for an unknown type; out is
// only written on success.
HRESULT FieldToVariant(const CQuarnix::SchemaField& field, const uint8_t* value, const uint8_t* end,
                       VARIANT* out);

// Converts value for the fixed field record and writes it over place (FixedSize bytes; ARRAY,
// RECT and CUBE keep the bytes the value does not cover).  Nothing is written on failure.
HRESULT StoreFixed(const CQuarnix::SchemaField& field, const VARIANT& value, uint8_t* place);

// The stored form of value for the variable field record.  On kNoNarrowForm, *wideUnit (when
// given) is the first character the 8-bit text cannot hold (FirstWideUnit).
HRESULT BuildVariableForm(const CQuarnix::SchemaField& field, const VARIANT& value,
                          std::vector<uint8_t>* form, char32_t* wideUnit = nullptr);

// Sub-table rows.  The contents of a SUB_TABLE value (after its u32 length) are rows back to
// back; a row holds the sub-fields in order, a fixed one at the row start plus its offset, a
// variable one no earlier than that, after the values before it.
struct RowPlace {
    const uint8_t* start = nullptr;   // sub-field `field` of row `row`; null when that row is missing
    const uint8_t* stop = nullptr;    // the end of its value
    const uint8_t* rowsEnd = nullptr; // where the rows walked end
    uint32_t rows = 0;                // the rows walked (at most row + 1)
};
// Walks the rows in [begin, end) up to sub-field `field` of row `row`.  False when a row is
// damaged: a value does not lie inside end, or a row takes no bytes.
bool FindSubField(const CQuarnix::SchemaField* fields, uint32_t count, const uint8_t* begin,
                  const uint8_t* end, uint32_t row, uint32_t field, RowPlace* place);
// Appends a row of empty values (zeroed fixed values, the empty forms of variable ones) with
// `form` in place of sub-field target (target >= count: none), as the engine lays rows out.
void AppendEmptyRow(const CQuarnix::SchemaField* fields, uint32_t count, uint32_t target,
                    const std::vector<uint8_t>& form, std::vector<uint8_t>* out);

// A client's value made plain before anything it is written to is looked at.  A reference is
// followed (a copy); an object (VT_DISPATCH, VT_UNKNOWN) is read through its value property
// (DISPID_VALUE), as the coercions read it and to the same depth: five objects, each the value
// of the one before (a deeper chain, an object without IDispatch or a failing value property:
// DISP_E_TYPEMISMATCH, as the coercion answers).  Any other value is used where it lies.
// The value property is the client's own code and may call back into the engine object (read
// another object, end the transaction, close the table or the database), which moves or frees
// the schema copy and the object's buffer: a write settles its value first and only then finds
// the field, the object and its buffer, and runs no client code after that.
class SettledValue {
public:
    explicit SettledValue(const VARIANT& given);
    ~SettledValue() { VariantClear(&copy_); }
    SettledValue(const SettledValue&) = delete;
    SettledValue& operator=(const SettledValue&) = delete;
    // S_OK, or why the value could not be settled (then Get is VT_EMPTY).
    HRESULT Result() const { return result_; }
    const VARIANT& Get() const { return *value_; }

private:
    const VARIANT* value_;
    VARIANT copy_;
    HRESULT result_ = S_OK;
};

// FILETIME (UTC) to an automation date in local time, whole seconds; false when out of range.
bool FileTimeToDate(uint64_t fileTime, DATE* date);
// An automation date in local time to a FILETIME (UTC); false when out of range.
bool DateToFileTime(DATE date, uint64_t* fileTime);
// The day number (days since 1 January 1601) of an automation date's calendar day, without a
// time-zone change; false when out of range.
bool DateToDayNumber(DATE date, uint64_t* day);

constexpr uint64_t kTicksPerDay = 864000000000ull;
// The refusal of a text that has no 8-bit form (a unit above 0xFF) by BuildVariableForm: a
// code of its own, which the database object turns into its message (a coercion's own
// DISP_E_OVERFLOW, as for a date without a text, is not taken for it).
constexpr HRESULT kNoNarrowForm = static_cast<HRESULT>(0x80040201);
// The refusal of a text with a NUL unit inside its length by BuildVariableForm: the engine
// takes texts up to their first NUL, so such a text would be stored cut short.
constexpr HRESULT kTextWithNul = static_cast<HRESULT>(0x80040202);
// Whether a NUL unit lies among the first `length` units.
bool HoldsNul(const char16_t* units, uint32_t length);
// Whether the UTF-16 units have an 8-bit form (each at most 0xFF).
bool HasNarrowForm(const char16_t* units, uint32_t length);
// The first character of a text that 8-bit text cannot hold (above U+00FF), or 0: a
// surrogate pair as the code point it joins to, a lone surrogate as its unit.
char32_t FirstWideUnit(const char16_t* units, uint32_t length);
// The message for such a text: what (e.g. "The search text") and the character as U+XXXX
// (five or six digits beyond U+FFFF).
std::u16string NoNarrowFormText(const char16_t* what, char32_t character);

} // namespace valueconv
