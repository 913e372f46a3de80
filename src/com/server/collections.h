// The schema item objects of QuarnixLib and their collections (see quarnixlib.h for the
// members clients see).
//
// Items: CFieldImpl (type, offset, length, subFieldTotal, name, and its own sub-field list,
// made with the field), CIndexImpl (flags, kind, length, binaryLength, maxObjects, and its own
// segment list), CIndexSegmentImpl (field, mode), CDatabaseMemberImpl (tableId,
// tableLockOrder, tableName; read-only).  Collections: CFieldList, CIndexList,
// CIndexSegmentList and CDatabaseMemberList, each an ordered array holding one reference per
// item.  The items of a collection are always objects of these classes (Add and Append make
// them; Append copies the given item through its interface, so a foreign implementation is
// read, never stored).
//
// Positions.  Item and Remove take VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8 or
// VT_UI8 (by reference too) and use all bits of the value: a negative position or one at or
// beyond the end is out of range, never wrapped.  A field list's Item goes on beyond Count
// into the sub-fields in the engine's field-record numbering: the nested block of each
// SUB_TABLE field in field order, each block being its field's sub-fields followed by the
// nested blocks of those of them that are SUB_TABLE fields, and so on at every level.
//
// Answers (positions out of range, unknown names, other VARIANT types, VT_EMPTY):
//   FieldList Item:  E_INVALIDARG / E_FAIL / E_INVALIDARG / E_POINTER
//   FieldList Remove: E_INVALIDARG / S_OK (nothing removed) / E_INVALIDARG / E_POINTER
//   IndexList Item:  E_INVALIDARG / - / E_FAIL / E_POINTER
//   IndexList Remove: E_FAIL / - / E_FAIL / E_POINTER
//   IndexSegmentList Item: E_INVALIDARG / - / E_FAIL / E_FAIL
//   IndexSegmentList Remove: E_FAIL / - / E_FAIL / E_FAIL
//   DatabaseMemberList Item: E_INVALIDARG / E_FAIL / E_FAIL / E_POINTER
// Copy rules: FieldList Add copies the given sub-fields (type, offset, length, name) one
// level deep and only into a SUB_TABLE field; FieldList Append copies the field and, for a
// SUB_TABLE field, its sub-fields at every level; IndexList Add copies the given segments;
// IndexList Append copies the index with its segments; IndexSegmentList Append copies field
// and mode.  Putting subFields on a field that is not SUB_TABLE empties its list and answers
// E_FAIL.
//
// Every object is created on its client's thread and answers RPC_E_WRONG_THREAD elsewhere.
#pragma once

#include "com/comobject.h"
#include "com/server/quarnixlib.h"

#include <quarnix.h>

#include <cstdint>
#include <vector>

extern const InterfaceTable kObjectFieldTable;
extern const InterfaceTable kIndexTable;
extern const InterfaceTable kIndexSegmentTable;
extern const InterfaceTable kDatabaseMemberTable;
extern const InterfaceTable kFieldListTable;
extern const InterfaceTable kIndexListTable;
extern const InterfaceTable kIndexSegmentListTable;
extern const InterfaceTable kDatabaseMemberListTable;

class CFieldList;
class CIndexSegmentList;

// Creates an object of class T with one reference held by the caller (FinalConstruct run).
template <class T> HRESULT NewComObject(ComModuleLock* module, T** object) {
    *object = nullptr;
    T* created = new (std::nothrow) T(module, nullptr);
    if (!created) return E_OUTOFMEMORY;
    created->Inner()->AddRef();
    HRESULT hr = created->FinalConstruct();
    if (FAILED(hr)) {
        created->Inner()->Release();
        return hr;
    }
    *object = created;
    return S_OK;
}

// ---- Items ---------------------------------------------------------------------------------

class CFieldImpl final : public ComObjectRoot,
                         public DispatchImpl<CFieldImpl, IObjectField, kObjectFieldTable>,
                         public ISupportErrorInfo {
public:
    CFieldImpl(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    ~CFieldImpl() override;
    QUARN_COM_IUNKNOWN
    HRESULT FinalConstruct() override;

    HRESULT get_type(uint32_t* value) override;
    HRESULT put_type(uint32_t value) override;
    HRESULT get_offset(uint32_t* value) override;
    HRESULT put_offset(uint32_t value) override;
    HRESULT get_length(uint32_t* value) override;
    HRESULT put_length(uint32_t value) override;
    HRESULT get_subFieldTotal(uint16_t* value) override;
    HRESULT get_name(BSTR* value) override;
    HRESULT put_name(BSTR value) override;
    HRESULT get_subFields(IFieldList** value) override;
    HRESULT put_subFields(IFieldList* value) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // Direct access for the list and the schema conversions.
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint16_t subFieldTotal = 0;
    BSTR name = nullptr; // owned
    CFieldList* SubFields() const { return subFields_; }

protected:
    void* FindInterface(REFIID iid) override;

private:
    CFieldList* subFields_ = nullptr; // owned reference, made in FinalConstruct
};

class CIndexImpl final : public ComObjectRoot,
                         public DispatchImpl<CIndexImpl, IIndex, kIndexTable>,
                         public ISupportErrorInfo {
public:
    CIndexImpl(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    ~CIndexImpl() override;
    QUARN_COM_IUNKNOWN
    HRESULT FinalConstruct() override;

    HRESULT get_flags(uint8_t* value) override;
    HRESULT put_flags(uint8_t value) override;
    HRESULT get_type(uint8_t* value) override;
    HRESULT put_type(uint8_t value) override;
    HRESULT get_length(uint32_t* value) override;
    HRESULT get_binaryLength(uint16_t* value) override;
    HRESULT put_binaryLength(uint16_t value) override;
    HRESULT get_maxObjects(uint16_t* value) override;
    HRESULT put_maxObjects(uint16_t value) override;
    HRESULT get_segments(IIndexSegmentList** value) override;
    HRESULT put_segments(IIndexSegmentList* value) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    uint8_t flags = 0;
    uint8_t type = 0;
    uint32_t length = 0;
    uint16_t binaryLength = 0;
    uint16_t maxObjects = 0;
    CIndexSegmentList* Segments() const { return segments_; }

protected:
    void* FindInterface(REFIID iid) override;

private:
    CIndexSegmentList* segments_ = nullptr; // owned reference, made in FinalConstruct
};

class CIndexSegmentImpl final : public ComObjectRoot,
                                public DispatchImpl<CIndexSegmentImpl, IIndexSegment, kIndexSegmentTable>,
                                public ISupportErrorInfo {
public:
    CIndexSegmentImpl(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    QUARN_COM_IUNKNOWN

    HRESULT get_field(int32_t* value) override;
    HRESULT put_field(int32_t value) override;
    HRESULT get_mode(uint32_t* value) override;
    HRESULT put_mode(uint32_t value) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    int32_t field = 0;
    uint32_t mode = 0;

protected:
    void* FindInterface(REFIID iid) override;
};

class CDatabaseMemberImpl final
    : public ComObjectRoot,
      public DispatchImpl<CDatabaseMemberImpl, IDatabaseMember, kDatabaseMemberTable>,
      public ISupportErrorInfo {
public:
    CDatabaseMemberImpl(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    ~CDatabaseMemberImpl() override;
    QUARN_COM_IUNKNOWN

    HRESULT get_tableId(uint32_t* value) override;
    HRESULT get_tableLockOrder(uint32_t* value) override;
    HRESULT get_tableName(BSTR* value) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    uint32_t tableId = 0;
    uint32_t tableLockOrder = 0;
    BSTR tableName = nullptr; // owned

protected:
    void* FindInterface(REFIID iid) override;
};

// ---- Collections ---------------------------------------------------------------------------

// The ordered item array of a collection: one reference per item.
template <class Item> class ItemArray {
public:
    ~ItemArray() { Clear(); }
    uint32_t Count() const { return static_cast<uint32_t>(items_.size()); }
    Item* At(uint32_t position) const { return items_[position]; }
    // Takes over the caller's reference; E_OUTOFMEMORY (and the reference released) on failure.
    HRESULT Push(Item* item);
    void RemoveAt(uint32_t position);
    void Clear();
    // An IEnumVARIANT over the items as VT_DISPATCH, keeping `owner` alive.
    HRESULT NewEnum(ComModuleLock* module, IUnknown* owner, IUnknown** enumerator) const;

private:
    std::vector<Item*> items_;
};

class CFieldList final : public ComObjectRoot,
                         public DispatchImpl<CFieldList, IFieldList, kFieldListTable>,
                         public ISupportErrorInfo {
public:
    CFieldList(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    QUARN_COM_IUNKNOWN

    HRESULT get__NewEnum(IUnknown** value) override;
    HRESULT Item(VARIANT index, IObjectField** value) override;
    HRESULT get_Count(int32_t* value) override;
    HRESULT Add(uint32_t type, uint32_t offset, uint32_t length, BSTR name, IFieldList* subFields,
                IObjectField** value) override;
    HRESULT Append(IObjectField* item) override;
    HRESULT Remove(VARIANT index) override;
    HRESULT Clear() override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    const ItemArray<CFieldImpl>& Items() const { return items_; }
    // Appends `field`, taking over the caller's reference (released on failure).
    HRESULT Adopt(CFieldImpl* field) { return items_.Push(field); }
    // Appends a new field with these values (name copied); the new field is returned without
    // an extra reference (the list holds it).
    HRESULT AddField(uint32_t type, uint32_t offset, uint32_t length, const OLECHAR* name,
                     CFieldImpl** field);
    // Appends copies (type, offset, length, name) of the items of `source`; `deep` copies the
    // sub-fields of SUB_TABLE items at every level, else the copies have no sub-fields.
    HRESULT CopyFrom(IFieldList* source, bool deep);
    // The field at `position` in the engine's field-record numbering below this list, or null.
    CFieldImpl* Deep(uint64_t position) const;
    // The number of field records at every level below this list.
    uint64_t RecordTotal() const;

protected:
    void* FindInterface(REFIID iid) override;

private:
    ItemArray<CFieldImpl> items_;
};

class CIndexSegmentList final
    : public ComObjectRoot,
      public DispatchImpl<CIndexSegmentList, IIndexSegmentList, kIndexSegmentListTable>,
      public ISupportErrorInfo {
public:
    CIndexSegmentList(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    QUARN_COM_IUNKNOWN

    HRESULT get__NewEnum(IUnknown** value) override;
    HRESULT Item(VARIANT index, IIndexSegment** value) override;
    HRESULT get_Count(int32_t* value) override;
    HRESULT Add(int32_t field, uint32_t mode, IIndexSegment** value) override;
    HRESULT Append(IIndexSegment* item) override;
    HRESULT Remove(VARIANT index) override;
    HRESULT Clear() override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    const ItemArray<CIndexSegmentImpl>& Items() const { return items_; }
    HRESULT AddSegment(int32_t field, uint32_t mode, CIndexSegmentImpl** segment);
    // Appends copies (field, mode) of the items of `source`.
    HRESULT CopyFrom(IIndexSegmentList* source);

protected:
    void* FindInterface(REFIID iid) override;

private:
    ItemArray<CIndexSegmentImpl> items_;
};

class CIndexList final : public ComObjectRoot,
                         public DispatchImpl<CIndexList, IIndexList, kIndexListTable>,
                         public ISupportErrorInfo {
public:
    CIndexList(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    QUARN_COM_IUNKNOWN

    HRESULT get__NewEnum(IUnknown** value) override;
    HRESULT Item(VARIANT index, IIndex** value) override;
    HRESULT get_Count(int32_t* value) override;
    HRESULT Add(uint8_t flags, uint8_t type, uint32_t length, uint16_t binaryLength, uint16_t maxObjects,
                IIndexSegmentList* segments, IIndex** value) override;
    HRESULT Append(IIndex* item) override;
    HRESULT Remove(VARIANT index) override;
    HRESULT Clear() override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    const ItemArray<CIndexImpl>& Items() const { return items_; }
    HRESULT AddIndex(uint8_t flags, uint8_t type, uint32_t length, uint16_t binaryLength, uint16_t maxObjects,
                     CIndexImpl** index);
    // Appends copies (flags, type, length, binaryLength, maxObjects, segments) of the items.
    HRESULT CopyFrom(IIndexList* source);

protected:
    void* FindInterface(REFIID iid) override;

private:
    ItemArray<CIndexImpl> items_;
};

class CDatabaseMemberList final
    : public ComObjectRoot,
      public DispatchImpl<CDatabaseMemberList, IDatabaseMemberList, kDatabaseMemberListTable>,
      public ISupportErrorInfo {
public:
    CDatabaseMemberList(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    QUARN_COM_IUNKNOWN

    HRESULT get__NewEnum(IUnknown** value) override;
    HRESULT Item(VARIANT index, IDatabaseMember** value) override;
    HRESULT get_Count(int32_t* value) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // Appends one member per record (name copied); E_OUTOFMEMORY when a copy fails.
    HRESULT Fill(const CQuarnix::DatabaseMember* members, uint32_t count);

protected:
    void* FindInterface(REFIID iid) override;

private:
    ItemArray<CDatabaseMemberImpl> items_;
};

// A new member list filled from the engine's records (for IQuarnix::GetDatabaseMembers).
HRESULT NewDatabaseMemberList(ComModuleLock* module, const CQuarnix::DatabaseMember* members, uint32_t count,
                              IDatabaseMemberList** list);
