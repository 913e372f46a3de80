// The database object (see databaseobject.h).
#include "com/server/databaseobject.h"

#include "com/server/valueconv.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr const char16_t* kSource = u"QuarnixLib.DatabaseObject.1";
constexpr const char16_t* kOutOfBounds = u"Field out of bounds";
constexpr const char16_t* kNoObject =
    u"No valid Object within Database handle - use ReadObject before this method.";
constexpr const char16_t* kUnknownName = u"Unknown Field Name.";
constexpr const char16_t* kUnknownSubName = u"Unknown Sub-Field Name.";
constexpr const char16_t* kNotSubTable = u"Invalid Field Type - only allowed CQuarnix::SUB_TABLE.";
constexpr const char16_t* kUnknownType = u"Unknown Field Type.";

// Compares a NUL-terminated schema name with a BSTR that carries its own length. A null name
// matches only a null BSTR, while an empty name matches both a null and an empty one. The test for
// a zero character ends the scan at the name's end, so a longer BSTR cannot run past it: "Id"
// against "Idx" stops at index 2. The last test refuses prefixes: for "I" the loop passes, but
// name[1] is "d".
bool SameName(const char16_t* name, BSTR wanted) {
    const uint32_t length = SysStringLen(wanted);
    if (!name) return length == 0 && !wanted;
    for (uint32_t i = 0; i < length; ++i)
        if (name[i] != wanted[i] || name[i] == 0) return false;
    return name[length] == 0;
}

// The sub-field of a SUB_TABLE record with the name, or -1.
int32_t SubFieldByName(const CQuarnix::SchemaField& field, BSTR name) {
    // A record without a sub-field array ends the loop at once and so gives -1, whatever its total
    // says.
    for (uint32_t i = 0; i < field.subFieldTotal && field.subFields; ++i)
        if (SameName(field.subFields[i].name, name)) return static_cast<int32_t>(i);
    return -1;
}

// Puts a new value into the caller's VARIANT: the old content is cleared first.
HRESULT Hand(VARIANT* value, VARIANT* result) {
    // The struct copy below hands over whatever the new value owns, such as a BSTR, so callers
    // must not clear their local VARIANT afterwards. The result must hold a valid VARIANT on
    // entry, because its old content is released here.
    VariantClear(result);
    *result = *value;
    return S_OK;
}

} // namespace

// ---- Binding -----------------------------------------------------------------------------

void CDatabaseObjectImpl::Bind(CQuarnix* engine, uint32_t tableId) {
    // Sets the engine and the table only. The schema and firstVariableField_ stay as they are
    // until SetSchema is called.
    engine_ = engine;
    tableId_ = tableId;
    ClearDescriptor();
}

// Counts the leading fields whose type has its lowest bit set. With types odd, odd, even, odd the
// count is 2, and the last field is still reached through the engine's variable-field calls,
// because only its position is compared with the count. The pointer is kept, not the content, so
// the schema must stay alive until the next SetSchema or Unbind.
void CDatabaseObjectImpl::SetSchema(const CQuarnix::Schema* schema) {
    schema_ = schema;
    firstVariableField_ = 0;
    if (!schema) return;
    while (firstVariableField_ < schema->fieldTotal && (schema->fields[firstVariableField_].type & 1))
        ++firstVariableField_;
}

// The null engine and schema are what later reads and writes test before they call the engine.
// tableId_ can keep its old value because it is used only together with a bound engine.
void CDatabaseObjectImpl::Unbind() {
    engine_ = nullptr;
    SetSchema(nullptr);
    ClearDescriptor();
}

void CDatabaseObjectImpl::ClearDescriptor() {
    object_ = CQuarnix::Object{};
    matchingRow_ = 0;
}

// Each cast adjusts the pointer to the matching base class. Returning plain `this` as void* could
// give the client the wrong vtable, since the class has several bases. IDispatch is answered
// through IDatabaseObject, which derives from it.
void* CDatabaseObjectImpl::FindInterface(REFIID iid) {
    if (iid == IID_IDatabaseObject || iid == IID_IDispatch) return static_cast<IDatabaseObject*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CDatabaseObjectImpl::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_IDatabaseObject ? S_OK : S_FALSE;
}

HRESULT CDatabaseObjectImpl::Fail(const char16_t* text) {
    return Error(kSource, IID_IDatabaseObject, text);
}

// Only an ASTR field refused with kNoNarrowForm gets the detailed text; other results pass through
// unchanged. The temporary string lives until the end of the full expression, so its c_str() stays
// valid during Fail.
HRESULT CDatabaseObjectImpl::Refused(const CQuarnix::SchemaField& field, HRESULT hr, char32_t unit) {
    if (field.type != CQuarnix::ASTR || hr != valueconv::kNoNarrowForm) return hr;
    std::u16string what = u"The text for ASTR field \"";
    what += field.name ? field.name : u"";
    what += u"\"";
    return Fail((valueconv::NoNarrowFormText(what.c_str(), unit) + u" Nothing was stored.").c_str());
}

// The argument number counts from zero: newVal is 1 in Write(field, newVal) and 3 in
// WriteSubTable(subTable, row, field, newVal). The private code kTextWithNul is replaced by
// E_INVALIDARG.
HRESULT CDatabaseObjectImpl::ValueRefused(HRESULT hr, uint32_t argument) {
    if (hr == E_FAIL || hr == E_OUTOFMEMORY) return hr; // reported already, or no fault of the value
    if (hr == valueconv::kTextWithNul)
        return ArgumentError(E_INVALIDARG, argument, kSource, IID_IDatabaseObject,
                             u"The argument newVal holds a text with a NUL character inside it, which a text "
                             u"field cannot hold (its value ends at the first NUL). Nothing was stored.");
    return ArgumentError(hr, argument, kSource, IID_IDatabaseObject,
                         u"The argument newVal holds a value that the field's type does not take.");
}

// Needs a bound engine, and belongs directly after the engine call that returned nonzero, so that
// the message fetched is the one for that call. A null message becomes an empty text.
HRESULT CDatabaseObjectImpl::EngineFailure() {
    const char16_t* text = nullptr;
    engine_->GetErrorMessage(&text);
    return Fail(text ? text : u"");
}

// On success hr is left untouched, so callers set it to S_OK beforehand and look at the returned
// pointer. The type check here lets ReadTop and StoreVariant pass the record on to valueconv
// without testing the type again.
const CQuarnix::SchemaField* CDatabaseObjectImpl::TopField(uint32_t field, HRESULT* hr) {
    if (!engine_ || !schema_ || field >= schema_->fieldTotal) {
        *hr = Fail(kOutOfBounds);
        return nullptr;
    }
    const CQuarnix::SchemaField* record = &schema_->fields[field];
    if (!valueconv::KnownType(record->type)) {
        *hr = Fail(kUnknownType);
        return nullptr;
    }
    return record;
}

// The number returned counts all top-level fields, as ReadTop and StoreVariant expect. It is
// written only on a match. The field's type is not checked here; that is left to the callers and
// to TopField.
const CQuarnix::SchemaField* CDatabaseObjectImpl::FieldByName(BSTR name, uint32_t* number, HRESULT* hr) {
    if (!engine_ || !schema_) {
        *hr = Fail(kOutOfBounds);
        return nullptr;
    }
    for (uint32_t i = 0; i < schema_->fieldTotal; ++i)
        if (SameName(schema_->fields[i].name, name)) {
            *number = i;
            return &schema_->fields[i];
        }
    *hr = Fail(kUnknownName);
    return nullptr;
}

// ---- Reads -------------------------------------------------------------------------------

HRESULT CDatabaseObjectImpl::ReadTop(uint32_t field, VARIANT* result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return E_POINTER;
    HRESULT hr = S_OK;
    const CQuarnix::SchemaField* record = TopField(field, &hr);
    if (!record) return hr;
    const uint8_t* value = nullptr;
    // Leading fixed fields are found by their schema offset in the object's data. The remaining
    // fields have no usable offset here and are located by the engine.
    if (field < firstVariableField_) {
        if (!object_.data) return Fail(kNoObject);
        // The offset is cut to the data length, so the pointer never passes the buffer's end. With
        // offset 40 and length 24 the value starts at ObjectEnd(), which leaves the converter zero
        // bytes to read.
        value = object_.data + std::min<uint64_t>(record->offset, object_.dataLength);
    } else {
        if (!object_.variableData) return Fail(kNoObject);
        void* located = nullptr;
        // The engine counts from the first variable field: with firstVariableField_ 3, top-level
        // field 5 is its field 2. A nonzero return is a failure with an engine message, while
        // success with a null pointer is reported as out of bounds below.
        if (engine_->GetVariableField(tableId_, field - firstVariableField_, &located, &object_))
            return EngineFailure();
        if (!located) return Fail(kOutOfBounds);
        value = static_cast<const uint8_t*>(located);
    }
    VARIANT converted;
    // Converting into a local keeps the caller's VARIANT unchanged on failure; Hand replaces it
    // only after success. ObjectEnd() bounds what the converter may read, and its E_UNEXPECTED
    // becomes the out-of-bounds error.
    hr = valueconv::FieldToVariant(*record, value, ObjectEnd(), &converted);
    if (hr == E_UNEXPECTED) return Fail(kOutOfBounds);
    return FAILED(hr) ? hr : Hand(&converted, result);
}

HRESULT CDatabaseObjectImpl::ReadSub(uint32_t subTable, uint32_t row, uint32_t field, VARIANT* result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return E_POINTER;
    // The sum is made in 64 bits because in 32 bits it could wrap: 3 + 0xFFFFFFFF would become 2
    // and pass the range test as a fixed field.
    const uint64_t top = uint64_t{firstVariableField_} + subTable;
    if (!engine_ || !schema_ || top >= schema_->fieldTotal) return Fail(kOutOfBounds);
    if (!object_.variableData) return Fail(kNoObject);
    const CQuarnix::SchemaField& record = schema_->fields[top];
    if (record.type != CQuarnix::SUB_TABLE) return Fail(kNotSubTable);
    void* located = nullptr;
    // This overload locates one sub-field of one row. The engine is asked first, so its own
    // failure text wins over the schema check on the next line, which must still come before
    // subFields is indexed.
    if (engine_->GetVariableField(tableId_, subTable, field, row, &located, &object_)) return EngineFailure();
    if (!located || field >= record.subFieldTotal || !record.subFields) return Fail(kOutOfBounds);
    const CQuarnix::SchemaField& sub = record.subFields[field];
    if (!valueconv::KnownType(sub.type)) return Fail(kUnknownType);
    VARIANT converted;
    HRESULT hr =
        valueconv::FieldToVariant(sub, static_cast<const uint8_t*>(located), ObjectEnd(), &converted);
    if (hr == E_UNEXPECTED) return Fail(kOutOfBounds);
    return FAILED(hr) ? hr : Hand(&converted, result);
}

// ---- Writes ------------------------------------------------------------------------------

HRESULT CDatabaseObjectImpl::StoreVariant(uint32_t field, const valueconv::SettledValue& value) {
    // The client's code that settling the value ran may have left error information of its own.
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    HRESULT hr = S_OK;
    const CQuarnix::SchemaField* record = TopField(field, &hr);
    if (!record) return hr;
    if (!object_.data) return Fail(kNoObject);
    // A value that could not be settled is reported only after the binding, the field and the
    // object have passed, so a wrong field number takes precedence over a bad value.
    if (FAILED(value.Result())) return ValueRefused(value.Result(), kFieldValueArgument);
    if (field < firstVariableField_) {
        // The whole field must fit in the buffer: offset 20 with size 8 needs a data length of at
        // least 28. The sum is made in 64 bits so that a large offset cannot wrap. The store then
        // goes straight into the object's data, without an engine call.
        const int64_t size = valueconv::FixedSize(*record);
        if (size < 0 || uint64_t{record->offset} + static_cast<uint64_t>(size) > object_.dataLength)
            return Fail(kOutOfBounds);
        hr = valueconv::StoreFixed(*record, value.Get(), object_.data + record->offset);
        return FAILED(hr) ? ValueRefused(hr, kFieldValueArgument) : hr;
    }
    std::vector<uint8_t> form;
    char32_t unit = 0;
    hr = valueconv::BuildVariableForm(*record, value.Get(), &form, &unit);
    // Refused must run inside ValueRefused: it turns the ASTR case into a raised E_FAIL, which
    // ValueRefused passes on, so the text naming the field is not replaced by the general one.
    if (FAILED(hr)) return ValueRefused(Refused(*record, hr, unit), kFieldValueArgument);
    if (engine_->PutVariableValues(tableId_, form.data(), static_cast<uint32_t>(form.size()),
                                   field - firstVariableField_, 1, &object_))
        return EngineFailure();
    return S_OK;
}

HRESULT CDatabaseObjectImpl::StoreSub(uint32_t subTable, uint32_t row, uint32_t field,
                                      const valueconv::SettledValue& value) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr; // as StoreVariant
    const uint64_t top = uint64_t{firstVariableField_} + subTable;
    if (!engine_ || !schema_ || top >= schema_->fieldTotal) return Fail(kOutOfBounds);
    if (!object_.variableData) return Fail(kNoObject);
    const CQuarnix::SchemaField& record = schema_->fields[top];
    if (record.type != CQuarnix::SUB_TABLE || field >= record.subFieldTotal || !record.subFields)
        return Fail(kNotSubTable);
    const CQuarnix::SchemaField& sub = record.subFields[field];
    if (!valueconv::KnownType(sub.type)) return Fail(kUnknownType);
    if (FAILED(value.Result())) return ValueRefused(value.Result(), kSubValueArgument);

    void* located = nullptr;
    // This shorter overload gives the start of the whole sub-table value, which is needed because
    // a changed row can change the length of everything stored with it.
    if (engine_->GetVariableField(tableId_, subTable, &located, &object_)) return EngineFailure();
    const uint8_t* end = ObjectEnd();
    const uint8_t* base = static_cast<const uint8_t*>(located);
    // The value starts with a 4-byte length that counts itself, followed by the rows. It is copied
    // out with memcpy because the address need not be aligned.
    if (!base || !end || end - base < 4) return Fail(kOutOfBounds);
    uint32_t total = 0;
    std::memcpy(&total, base, 4);
    // A stored length below 4, such as 0, is taken as a value without rows. This keeps base + 4
    // from passing valueEnd in the search below.
    total = std::max<uint32_t>(total, 4);
    if (total > static_cast<uint64_t>(end - base)) return Fail(kOutOfBounds);
    const uint8_t* valueEnd = base + total;

    valueconv::RowPlace place;
    // A null place.start means that the row does not exist yet; place.rows and place.rowsEnd then
    // tell how many rows there are and where new ones go. Otherwise start and stop enclose the old
    // form of the sub-field.
    if (!valueconv::FindSubField(record.subFields, record.subFieldTotal, base + 4, valueEnd, row, field,
                                 &place))
        return Fail(kOutOfBounds); // a damaged row
    const uint8_t* targetStart = place.start;
    const uint8_t* targetEnd = place.stop;

    // The new stored form of the sub-field.
    std::vector<uint8_t> form;
    char32_t unit = 0;
    if (sub.type & 1) {
        const int64_t size = valueconv::FixedSize(sub);
        if (size < 0) return Fail(kUnknownType);
        // The form begins as zeros, or as the stored bytes when the row exists, so any byte that
        // StoreFixed does not set keeps a defined value.
        form.assign(static_cast<size_t>(size), 0);
        if (targetStart) std::memcpy(form.data(), targetStart, form.size());
        if (HRESULT hr = valueconv::StoreFixed(sub, value.Get(), form.data()); FAILED(hr))
            return ValueRefused(hr, kSubValueArgument);
    } else if (HRESULT hr = valueconv::BuildVariableForm(sub, value.Get(), &form, &unit); FAILED(hr)) {
        return ValueRefused(Refused(sub, hr, unit), kSubValueArgument);
    }

    // With an unchanged size no other byte moves and the length stays right, so the new form is
    // written into the object's buffer directly, without an engine call.
    if (targetStart && static_cast<size_t>(targetEnd - targetStart) == form.size()) {
        std::memcpy(const_cast<uint8_t*>(targetStart), form.data(), form.size());
        return S_OK;
    }
    // A new value: the bytes before the target, the missing rows as empty rows (the target's
    // own row completed with empty values), the new form, the bytes after the old form.
    std::vector<uint8_t> assembled;
    // A failed allocation must leave as an HRESULT, not as an exception through a COM method. The
    // object is still unchanged then, since only local vectors have been filled.
    try {
        if (targetStart) {
            // The copied part includes the old 4-byte length, which is corrected once the final
            // size is known. A value of 20 bytes whose 5-byte target becomes 8 bytes grows to 23.
            assembled.assign(base, targetStart);
            assembled.insert(assembled.end(), form.begin(), form.end());
            assembled.insert(assembled.end(), targetEnd, valueEnd);
        } else {
            std::vector<uint8_t> empty;
            // Passing the sub-field total as the field number selects no sub-field, so the row
            // gets only empty values and the form is not placed in it.
            valueconv::AppendEmptyRow(record.subFields, record.subFieldTotal, record.subFieldTotal, form,
                                      &empty);
            // With 3 rows stored and row 5 asked for, 2 empty rows (3 and 4) are added before the
            // new one. Writing to row 3 adds none.
            const uint64_t missing = uint64_t{row} - place.rows;
            // The size is estimated before the loop, so a huge row number is refused without
            // filling memory: row 4,000,000,000 with empty rows of 8 bytes would need about 32 GB.
            // Counting a full empty row plus the form covers the target's own row.
            if (static_cast<uint64_t>(place.rowsEnd - base) + missing * empty.size() + empty.size() +
                    form.size() >
                0xFFFFFFF0u)
                return DISP_E_OVERFLOW;
            assembled.assign(base, place.rowsEnd);
            for (uint64_t r = 0; r < missing; ++r)
                assembled.insert(assembled.end(), empty.begin(), empty.end());
            valueconv::AppendEmptyRow(record.subFields, record.subFieldTotal, field, form, &assembled);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The branch that replaces an existing form has no size check of its own. This one covers it
    // and keeps the cast below from losing bits.
    if (assembled.size() > 0xFFFFFFF0u) return DISP_E_OVERFLOW;
    const uint32_t length = static_cast<uint32_t>(assembled.size());
    // Overwrites the old length copied from base with the new total, these 4 bytes included.
    std::memcpy(assembled.data(), &length, 4);
    if (engine_->PutVariableValues(tableId_, assembled.data(), length, subTable, 1, &object_))
        return EngineFailure();
    return S_OK;
}

// ---- IDatabaseObject ---------------------------------------------------------------------

// A property value handed to the caller on the object's own thread.
template <class T> HRESULT CDatabaseObjectImpl::Answer(T* result, T value) const {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return E_POINTER;
    *result = value;
    return S_OK;
}

HRESULT CDatabaseObjectImpl::get_Id(uint32_t* result) {
    // Only the low 32 bits are kept: an ID of 0x100000005 would come out as 5. get_Id64 returns
    // the wider value.
    return Answer(result, static_cast<uint32_t>(object_.objectId));
}

HRESULT CDatabaseObjectImpl::get_Id64(int64_t* result) {
    // T is named here so that the stored ID converts to int64_t; deduction from both arguments
    // would fail if their types differed.
    return Answer<int64_t>(result, object_.objectId);
}

HRESULT CDatabaseObjectImpl::get_signature(uint16_t* result) {
    return Answer(result, object_.signature);
}

HRESULT CDatabaseObjectImpl::get_matchingRow(uint32_t* result) {
    // The row is set from outside through the MatchingRow() pointer and is 0 again after
    // ClearDescriptor.
    return Answer(result, matchingRow_);
}

HRESULT CDatabaseObjectImpl::Read(uint32_t field, VARIANT* result) {
    return ReadTop(field, result);
}

// The writes settle the client's value (which may run the client's code) before they look at
// the field, the schema or the object's buffer (valueconv::SettledValue).
HRESULT CDatabaseObjectImpl::Write(uint32_t field, VARIANT newVal) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    const valueconv::SettledValue value(newVal);
    return StoreVariant(field, value);
}

HRESULT CDatabaseObjectImpl::ReadVariable(uint32_t field, VARIANT* result) {
    const uint64_t top = uint64_t{firstVariableField_} + field;
    // A sum beyond 32 bits is refused before the cast, which would otherwise wrap it to a low and
    // possibly valid field number.
    if (top > 0xFFFFFFFFu) return Fail(kOutOfBounds);
    return ReadTop(static_cast<uint32_t>(top), result);
}

HRESULT CDatabaseObjectImpl::WriteVariable(uint32_t field, VARIANT newVal) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    const valueconv::SettledValue value(newVal);
    // Computed after the value is settled, because the client's code may have changed the schema
    // and with it firstVariableField_.
    const uint64_t top = uint64_t{firstVariableField_} + field;
    if (top > 0xFFFFFFFFu) return Fail(kOutOfBounds);
    return StoreVariant(static_cast<uint32_t>(top), value);
}

HRESULT CDatabaseObjectImpl::ReadSubTable(uint32_t subTable, uint32_t row, uint32_t field, VARIANT* result) {
    return ReadSub(subTable, row, field, result);
}

HRESULT CDatabaseObjectImpl::WriteSubTable(uint32_t subTable, uint32_t row, uint32_t field, VARIANT newVal) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    const valueconv::SettledValue value(newVal);
    return StoreSub(subTable, row, field, value);
}

HRESULT CDatabaseObjectImpl::ReadField(BSTR name, VARIANT* result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    HRESULT hr = S_OK;
    uint32_t number = 0;
    if (!FieldByName(name, &number, &hr)) return hr;
    // The number found is a top-level one, so this works for fixed and variable fields alike.
    return ReadTop(number, result);
}

HRESULT CDatabaseObjectImpl::WriteField(BSTR name, VARIANT newVal) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    const valueconv::SettledValue value(newVal);
    HRESULT hr = EnterCall(); // as StoreVariant
    uint32_t number = 0;
    // The name is looked up only after settling, so the number belongs to the schema that is bound
    // now. If EnterCall failed, the lookup is skipped and its result is returned.
    if (FAILED(hr) || !FieldByName(name, &number, &hr)) return hr;
    return StoreVariant(number, value);
}

HRESULT CDatabaseObjectImpl::ReadSubField(BSTR name, uint32_t row, BSTR subName, VARIANT* result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    HRESULT hr = S_OK;
    uint32_t number = 0;
    const CQuarnix::SchemaField* record = FieldByName(name, &number, &hr);
    if (!record) return hr;
    // A field that is not a sub-table is read as a whole, and row and subName are ignored.
    // WriteSubField refuses such a field instead.
    if (record->type != CQuarnix::SUB_TABLE) return ReadTop(number, result);
    const int32_t sub = SubFieldByName(*record, subName);
    if (sub < 0) return Fail(kUnknownSubName);
    // ReadSub counts from the first variable field and adds firstVariableField_ back: field number
    // 5 with 3 leading fixed fields is passed as 2.
    return ReadSub(number - firstVariableField_, row, static_cast<uint32_t>(sub), result);
}

HRESULT CDatabaseObjectImpl::WriteSubField(BSTR name, uint32_t row, BSTR subName, VARIANT newVal) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    const valueconv::SettledValue value(newVal);
    HRESULT hr = EnterCall(); // as StoreVariant
    uint32_t number = 0;
    // When EnterCall fails, the lookup is skipped and the null record makes the next line return
    // that failure.
    const CQuarnix::SchemaField* record = SUCCEEDED(hr) ? FieldByName(name, &number, &hr) : nullptr;
    if (!record) return hr;
    if (record->type != CQuarnix::SUB_TABLE) return Fail(kUnknownName);
    const int32_t sub = SubFieldByName(*record, subName);
    if (sub < 0) return Fail(kUnknownSubName);
    return StoreSub(number - firstVariableField_, row, static_cast<uint32_t>(sub), value);
}

// ---- Dispatch ----------------------------------------------------------------------------

namespace {

// The pointer must have been a CDatabaseObjectImpl* when it became void*. A pointer to one of the
// bases could have another address, and this cast would not correct it.
CDatabaseObjectImpl* Self(void* self) {
    return static_cast<CDatabaseObjectImpl*>(self);
}

// The property handlers set the type tag and let the getter write straight into the union member
// that belongs to it, so the tag, the member and the type in kMembers must agree.
HRESULT CallId(void* self, VARIANT*, VARIANT* result) {
    result->vt = VT_UI4;
    return Self(self)->get_Id(&result->ulVal);
}
HRESULT CallId64(void* self, VARIANT*, VARIANT* result) {
    result->vt = VT_I8;
    return Self(self)->get_Id64(&result->llVal);
}
HRESULT CallSignature(void* self, VARIANT*, VARIANT* result) {
    result->vt = VT_UI2;
    return Self(self)->get_signature(&result->uiVal);
}
HRESULT CallMatchingRow(void* self, VARIANT*, VARIANT* result) {
    result->vt = VT_UI4;
    return Self(self)->get_matchingRow(&result->ulVal);
}
// The handlers read the union members without testing vt. They rely on the arguments having the
// order and types of the list that their kMembers row names.
HRESULT CallRead(void* self, VARIANT* a, VARIANT* result) {
    return Self(self)->Read(a[0].ulVal, result);
}
// The write handlers leave the result parameter unused, matching the VT_EMPTY return type in their
// rows.
HRESULT CallWrite(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->Write(a[0].ulVal, a[1]);
}
HRESULT CallReadVariable(void* self, VARIANT* a, VARIANT* result) {
    return Self(self)->ReadVariable(a[0].ulVal, result);
}
HRESULT CallWriteVariable(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->WriteVariable(a[0].ulVal, a[1]);
}
HRESULT CallReadSubTable(void* self, VARIANT* a, VARIANT* result) {
    return Self(self)->ReadSubTable(a[0].ulVal, a[1].ulVal, a[2].ulVal, result);
}
HRESULT CallWriteSubTable(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->WriteSubTable(a[0].ulVal, a[1].ulVal, a[2].ulVal, a[3]);
}
HRESULT CallReadField(void* self, VARIANT* a, VARIANT* result) {
    return Self(self)->ReadField(a[0].bstrVal, result);
}
HRESULT CallWriteField(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->WriteField(a[0].bstrVal, a[1]);
}
HRESULT CallReadSubField(void* self, VARIANT* a, VARIANT* result) {
    return Self(self)->ReadSubField(a[0].bstrVal, a[1].ulVal, a[2].bstrVal, result);
}
HRESULT CallWriteSubField(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->WriteSubField(a[0].bstrVal, a[1].ulVal, a[2].bstrVal, a[3]);
}

const VARTYPE kField[] = {VT_UI4};
// The new value stays a VT_VARIANT because its target type depends on the schema field, which is
// known only when the write runs.
const VARTYPE kFieldValue[] = {VT_UI4, VT_VARIANT};
const VARTYPE kSub[] = {VT_UI4, VT_UI4, VT_UI4};
const VARTYPE kSubValue[] = {VT_UI4, VT_UI4, VT_UI4, VT_VARIANT};
const VARTYPE kName[] = {VT_BSTR};
const VARTYPE kNameValue[] = {VT_BSTR, VT_VARIANT};
const VARTYPE kSubName[] = {VT_BSTR, VT_UI4, VT_BSTR};
const VARTYPE kSubNameValue[] = {VT_BSTR, VT_UI4, VT_BSTR, VT_VARIANT};
// Each name list serves a read and its matching write. The read's row gives an argument count one
// lower, so the final newVal is not used for it.
const char16_t* const kFieldNames[] = {u"field", u"newVal"};
const char16_t* const kSubNames[] = {u"subTable", u"row", u"field", u"newVal"};
const char16_t* const kNameNames[] = {u"name", u"newVal"};
const char16_t* const kSubNameNames[] = {u"name", u"row", u"subName", u"newVal"};

constexpr uint16_t GET = DISPATCH_PROPERTYGET;
constexpr uint16_t METHOD = DISPATCH_METHOD;

// The argument count in each row must equal the length of its type list, for example 3 with kSub
// and 4 with kSubValue. The numbers 1 to 14 are dispatch IDs, which clients may have stored, so a
// new member needs a new number and existing ones must stay.
const DispatchMember kMembers[] = {
    {u"Id", 1, GET, VT_UI4, 0, 0, nullptr, nullptr, CallId},
    {u"Id64", 2, GET, VT_I8, 0, 0, nullptr, nullptr, CallId64},
    {u"signature", 3, GET, VT_UI2, 0, 0, nullptr, nullptr, CallSignature},
    {u"matchingRow", 4, GET, VT_UI4, 0, 0, nullptr, nullptr, CallMatchingRow},
    {u"Read", 5, METHOD, VT_VARIANT, 1, 0, kField, kFieldNames, CallRead},
    {u"Write", 6, METHOD, VT_EMPTY, 2, 0, kFieldValue, kFieldNames, CallWrite},
    {u"ReadVariable", 7, METHOD, VT_VARIANT, 1, 0, kField, kFieldNames, CallReadVariable},
    {u"WriteVariable", 8, METHOD, VT_EMPTY, 2, 0, kFieldValue, kFieldNames, CallWriteVariable},
    {u"ReadSubTable", 9, METHOD, VT_VARIANT, 3, 0, kSub, kSubNames, CallReadSubTable},
    {u"WriteSubTable", 10, METHOD, VT_EMPTY, 4, 0, kSubValue, kSubNames, CallWriteSubTable},
    {u"ReadField", 11, METHOD, VT_VARIANT, 1, 0, kName, kNameNames, CallReadField},
    {u"WriteField", 12, METHOD, VT_EMPTY, 2, 0, kNameValue, kNameNames, CallWriteField},
    {u"ReadSubField", 13, METHOD, VT_VARIANT, 3, 0, kSubName, kSubNameNames, CallReadSubField},
    {u"WriteSubField", 14, METHOD, VT_EMPTY, 4, 0, kSubNameValue, kSubNameNames, CallWriteSubField},
};

} // namespace

// The member count comes from the array size, so a row added to kMembers is included without
// another change. The extern declaration in the header gives this const object external linkage;
// without it the table would be local to this source.
const InterfaceTable kDatabaseObjectTable = {&IID_IDatabaseObject, u"IDatabaseObject", kMembers,
                                             sizeof kMembers / sizeof kMembers[0]};
