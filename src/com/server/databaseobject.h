// The database object of the automation server (coclass DatabaseObject, CDatabaseObjectImpl):
// the view of one open table's current object, read and written field by field as VARIANTs.
//
// Each open-table record of an engine object (engineobject.h) owns one database object and
// binds it: the engine, the table ID and the record's schema copy.  The engine calls of the
// engine object fill its descriptor; its writes change the engine's current object in memory,
// and the client stores them with AddObject or RewriteObject.
//
// Field numbers: Read and Write count all top-level fields (0 = the first field of the
// schema); ReadVariable, WriteVariable, ReadSubTable and WriteSubTable count the variable
// fields (0 = field number firstVariableField), as the engine's variable-field calls do.
// Names compare exactly; the first match is taken.
//
// States: unbound (created alone, or its record was destroyed: every access fails with
// "Field out of bounds" and nothing touches the engine); bound without a schema; bound with a
// schema.  The descriptor is cleared when a read fails and when the binding changes.
//
// Failures set error information with the source "QuarnixLib.DatabaseObject.1" and the
// interface IDatabaseObject and return E_FAIL; a value that cannot be converted returns the
// coercion's result (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW) without error information, except a
// text with a character an ASTR field cannot hold, raised with a text naming the field, and a
// text with a NUL inside its length, refused with E_INVALIDARG and a text naming the argument
// newVal.  Reads and writes leave the caller's VARIANT unchanged when they fail.
//
// A value that is an object is read through its value property, which is the client's code and
// may call the engine object back (read another object, end the transaction, close the table
// or the database): every write settles its value first and only then looks at the binding,
// the schema, the field and the current object's buffer (valueconv::SettledValue).
#pragma once

#include "com/comobject.h"
#include <quarnixlib.h>
#include "quarnix.h"

#include <vector>

extern const InterfaceTable kDatabaseObjectTable;

namespace valueconv {
class SettledValue;
}

class CDatabaseObjectImpl final
    : public ComObjectRoot,
      public DispatchImpl<CDatabaseObjectImpl, IDatabaseObject, kDatabaseObjectTable>,
      public ISupportErrorInfo {
public:
    CDatabaseObjectImpl(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    QUARN_COM_IUNKNOWN

    // Binding by the open-table record.
    void Bind(CQuarnix* engine, uint32_t tableId);
    // The record's schema copy (may be null); computes the number of leading fixed fields.
    void SetSchema(const CQuarnix::Schema* schema);
    // The record is gone: forget the engine, the schema and the current object.
    void Unbind();
    CQuarnix::Object* Descriptor() { return &object_; }
    uint32_t* MatchingRow() { return &matchingRow_; }
    void ClearDescriptor();

    // IDatabaseObject
    HRESULT get_Id(uint32_t* result) override;
    HRESULT get_Id64(int64_t* result) override;
    HRESULT get_signature(uint16_t* result) override;
    HRESULT get_matchingRow(uint32_t* result) override;
    HRESULT Read(uint32_t field, VARIANT* result) override;
    HRESULT Write(uint32_t field, VARIANT newVal) override;
    HRESULT ReadVariable(uint32_t field, VARIANT* result) override;
    HRESULT WriteVariable(uint32_t field, VARIANT newVal) override;
    HRESULT ReadSubTable(uint32_t subTable, uint32_t row, uint32_t field, VARIANT* result) override;
    HRESULT WriteSubTable(uint32_t subTable, uint32_t row, uint32_t field, VARIANT newVal) override;
    HRESULT ReadField(BSTR name, VARIANT* result) override;
    HRESULT WriteField(BSTR name, VARIANT newVal) override;
    HRESULT ReadSubField(BSTR name, uint32_t row, BSTR subName, VARIANT* result) override;
    HRESULT WriteSubField(BSTR name, uint32_t row, BSTR subName, VARIANT newVal) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

protected:
    void* FindInterface(REFIID iid) override;

private:
    HRESULT Fail(const char16_t* text);
    HRESULT EngineFailure();
    // A conversion's refusal of a value for the field; a text an ASTR field cannot hold is
    // raised with a text naming the field and its first character beyond U+00FF (a code point).
    HRESULT Refused(const CQuarnix::SchemaField& field, HRESULT hr, char32_t unit);
    // The refusal hr of the value argument at `argument` (ComObjectRoot::ArgumentError); a
    // failure raised already (E_FAIL) or a lack of memory is passed on as it is.
    HRESULT ValueRefused(HRESULT hr, uint32_t argument);
    // The value's place among the arguments of Write, WriteVariable and WriteField, and of
    // WriteSubTable and WriteSubField.
    static constexpr uint32_t kFieldValueArgument = 1;
    static constexpr uint32_t kSubValueArgument = 3;
    template <class T> HRESULT Answer(T* result, T value) const;
    // The field record of a top-level field number, or null ("Field out of bounds" raised).
    const CQuarnix::SchemaField* TopField(uint32_t field, HRESULT* hr);
    // The first top-level field with the name, or null ("Unknown Field Name." raised).
    const CQuarnix::SchemaField* FieldByName(BSTR name, uint32_t* number, HRESULT* hr);
    const uint8_t* ObjectEnd() const { return object_.data ? object_.data + object_.dataLength : nullptr; }
    HRESULT ReadTop(uint32_t field, VARIANT* result);
    // The writes: a value settled before (see Write); every check is made after it.
    HRESULT StoreVariant(uint32_t field, const valueconv::SettledValue& value);
    HRESULT ReadSub(uint32_t subTable, uint32_t row, uint32_t field, VARIANT* result);
    HRESULT StoreSub(uint32_t subTable, uint32_t row, uint32_t field, const valueconv::SettledValue& value);

    CQuarnix::Object object_{};
    const CQuarnix::Schema* schema_ = nullptr; // the record's schema copy, not owned
    CQuarnix* engine_ = nullptr;               // the bound engine, not owned
    uint32_t matchingRow_ = 0;
    uint32_t tableId_ = 0;
    uint32_t firstVariableField_ = 0;
};
