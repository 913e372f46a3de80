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
// Depth.  Field lists nest at most CFieldList::kMaxDepth levels, as a schema block is built:
// Add, Append and the copies that would go deeper answer E_FAIL.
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
// A refusal of Item's or Remove's argument sets error information (source the collection's
// ProgID, "QuarnixLib.FieldList.1" and so on, interface its own) whose text names the argument
// index and says what it holds or needs; the collections say so through ISupportErrorInfo.
// Every member clears the thread's error information first.
//
// Every object is created on its client's thread and answers RPC_E_WRONG_THREAD elsewhere.
#pragma once

#include "com/comobject.h"
#include "com/server/schemadispatch.h"
#include <quarnixlib.h>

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

// ---- Common bases --------------------------------------------------------------------------

// A schema class: its dual interface I described by Table, and the interfaces Iid and
// IDispatch.  Its failures are plain HRESULTs without error information, so it does not
// offer ISupportErrorInfo (a client that asked would read another call's stale message).
template <class Derived, class I, const InterfaceTable& Table, const IID& Iid>
class SchemaObject : public ComObjectRoot, public DispatchImpl<Derived, I, Table> {
public:
    SchemaObject(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    QUARN_COM_IUNKNOWN

protected:
    void* FindInterface(REFIID iid) override {
        if (iid == Iid || iid == IID_IDispatch) return static_cast<I*>(this);
        return nullptr;
    }
};

// ---- Items ---------------------------------------------------------------------------------

class CFieldImpl final : public SchemaObject<CFieldImpl, IObjectField, kObjectFieldTable, IID_IObjectField> {
public:
    using SchemaObject::SchemaObject;
    ~CFieldImpl() override;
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

    // Direct access for the list and the schema conversions.
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint16_t subFieldTotal = 0;
    BSTR name = nullptr; // owned
    CFieldList* SubFields() const { return subFields_; }

private:
    CFieldList* subFields_ = nullptr; // owned reference, made in FinalConstruct
};

class CIndexImpl final : public SchemaObject<CIndexImpl, IIndex, kIndexTable, IID_IIndex> {
public:
    using SchemaObject::SchemaObject;
    ~CIndexImpl() override;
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

    uint8_t flags = 0;
    uint8_t type = 0;
    uint32_t length = 0;
    uint16_t binaryLength = 0;
    uint16_t maxObjects = 0;
    CIndexSegmentList* Segments() const { return segments_; }

private:
    CIndexSegmentList* segments_ = nullptr; // owned reference, made in FinalConstruct
};

class CIndexSegmentImpl final
    : public SchemaObject<CIndexSegmentImpl, IIndexSegment, kIndexSegmentTable, IID_IIndexSegment> {
public:
    using SchemaObject::SchemaObject;

    HRESULT get_field(int32_t* value) override;
    HRESULT put_field(int32_t value) override;
    HRESULT get_mode(uint32_t* value) override;
    HRESULT put_mode(uint32_t value) override;

    int32_t field = 0;
    uint32_t mode = 0;
};

class CDatabaseMemberImpl final
    : public SchemaObject<CDatabaseMemberImpl, IDatabaseMember, kDatabaseMemberTable, IID_IDatabaseMember> {
public:
    using SchemaObject::SchemaObject;
    ~CDatabaseMemberImpl() override;

    HRESULT get_tableId(uint32_t* value) override;
    HRESULT get_tableLockOrder(uint32_t* value) override;
    HRESULT get_tableName(BSTR* value) override;

    uint32_t tableId = 0;
    uint32_t tableLockOrder = 0;
    BSTR tableName = nullptr; // owned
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

// A collection argument of Item or Remove: a position (all bits of the integer; `negative`
// for a value below 0), a name, VT_EMPTY or anything else.  References are followed.
struct CollectionArgument {
    enum Kind { Position, Name, Empty, Other } kind = Other;
    bool negative = false;
    uint64_t position = 0;
    const OLECHAR* name = nullptr;
    uint32_t nameLength = 0;

    explicit CollectionArgument(const VARIANT& value);
    // Exact comparison with a stored name (a null text is the empty one).
    bool Names(BSTR text) const;
};

// What Item or Remove answers for an argument it cannot use.
struct LookupAnswers {
    HRESULT empty;      // VT_EMPTY
    HRESULT outOfRange; // a position below 0 or at or beyond the end
    HRESULT other;      // any other type (a name where the collection takes none)
};

// The text of a collection's refusal of the argument index of Item or Remove, naming it:
// `names` for the lists that take a name too, `what` for the items ("field", "table").
std::u16string IndexRefusalText(const CollectionArgument& a, bool names, const char16_t* what);

// A collection of Item objects on interface I: _NewEnum, Count, the items and their lookup.
// Derived gives kSource (its class's ProgID, the source of its error information), kTakesNames
// and kItem (what its items are called).  A refusal of the argument index sets error
// information that names it, which the collection says it gives (ISupportErrorInfo).
template <class Derived, class I, class Item, const InterfaceTable& Table, const IID& Iid>
class CollectionImpl : public SchemaObject<Derived, I, Table, Iid>, public ISupportErrorInfo {
public:
    using SchemaObject<Derived, I, Table, Iid>::SchemaObject;
    using ComObjectRoot::Controlling;
    QUARN_COM_IUNKNOWN

    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == Iid ? S_OK : S_FALSE; }

    HRESULT get__NewEnum(IUnknown** value) override {
        QUARN_APARTMENT_CHECK();
        return items_.NewEnum(this->ModuleLock(), this->Controlling(), value);
    }
    HRESULT get_Count(int32_t* value) override {
        QUARN_APARTMENT_CHECK();
        if (!value) return E_POINTER;
        *value = static_cast<int32_t>(items_.Count());
        return S_OK;
    }

    const ItemArray<Item>& Items() const { return items_; }
    // Appends `item`, taking over the caller's reference (released on failure).
    HRESULT Adopt(Item* item) { return items_.Push(item); }

protected:
    void* FindInterface(REFIID iid) override {
        if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
        return SchemaObject<Derived, I, Table, Iid>::FindInterface(iid);
    }
    // The refusal hr of the argument index, with error information that names it.
    HRESULT IndexRefused(HRESULT hr, const CollectionArgument& a) const {
        return ComObjectRoot::ArgumentError(hr, 0, Derived::kSource, Iid,
                                            IndexRefusalText(a, Derived::kTakesNames, Derived::kItem).c_str());
    }
    // The top-level position the argument names (by position only), or its answer.
    HRESULT Locate(const CollectionArgument& a, const LookupAnswers& answers, uint32_t* position) const {
        if (a.kind == CollectionArgument::Empty) return IndexRefused(answers.empty, a);
        if (a.kind != CollectionArgument::Position) return IndexRefused(answers.other, a);
        if (a.negative || a.position >= items_.Count()) return IndexRefused(answers.outOfRange, a);
        *position = static_cast<uint32_t>(a.position);
        return S_OK;
    }
    // Item by position, handed out with a new reference.
    template <class IItem> HRESULT ItemAt(const VARIANT& index, const LookupAnswers& answers, IItem** value) {
        QUARN_APARTMENT_CHECK();
        if (!value) return E_POINTER;
        *value = nullptr;
        uint32_t position = 0;
        HRESULT hr = Locate(CollectionArgument(index), answers, &position);
        return SUCCEEDED(hr) ? HandOut(items_.At(position), value) : hr;
    }
    // Remove by position.
    HRESULT RemoveAt(const VARIANT& index, const LookupAnswers& answers) {
        QUARN_APARTMENT_CHECK();
        uint32_t position = 0;
        HRESULT hr = Locate(CollectionArgument(index), answers, &position);
        if (SUCCEEDED(hr)) items_.RemoveAt(position);
        return hr;
    }
    HRESULT ClearItems() {
        QUARN_APARTMENT_CHECK();
        items_.Clear();
        return S_OK;
    }

    ItemArray<Item> items_;
};

class CFieldList final
    : public CollectionImpl<CFieldList, IFieldList, CFieldImpl, kFieldListTable, IID_IFieldList> {
public:
    using CollectionImpl::CollectionImpl;
    static constexpr const char16_t* kSource = u"QuarnixLib.FieldList.1";
    static constexpr bool kTakesNames = true;
    static constexpr const char16_t* kItem = u"field";

    HRESULT Item(VARIANT index, IObjectField** value) override;
    HRESULT Add(uint32_t type, uint32_t offset, uint32_t length, BSTR name, IFieldList* subFields,
                IObjectField** value) override;
    HRESULT Append(IObjectField* item) override;
    HRESULT Remove(VARIANT index) override;
    HRESULT Clear() override { return ClearItems(); }

    // Appends a new field with these values (name copied); the new field is returned without
    // an extra reference (the list holds it).
    HRESULT AddField(uint32_t type, uint32_t offset, uint32_t length, const OLECHAR* name,
                     CFieldImpl** field);
    // Appends copies (type, offset, length, name) of the items of `source`; `deep` copies the
    // sub-fields of SUB_TABLE items at every level, else the copies have no sub-fields.
    HRESULT CopyFrom(IFieldList* source, bool deep);
    // The field at `position` in the engine's field-record numbering below this list, or null
    // (one walk over the records).
    CFieldImpl* Deep(uint64_t position) const;
    // The number of field records at every level below this list.
    uint64_t RecordTotal() const;
    // Appends the field (taking over the caller's reference) one level below this list.
    HRESULT Join(CFieldImpl* field);
    // The level of this list: 0 for a schema's or a client's own list, one more for each
    // field it lies below.  Lists below kMaxDepth take no more fields.
    void SetDepth(uint32_t depth);
    static constexpr uint32_t kMaxDepth = 256;

private:
    // Deep, taking the records passed over off *position.
    CFieldImpl* Walk(uint64_t* position) const;
    uint32_t depth_ = 0;
};

class CIndexSegmentList final : public CollectionImpl<CIndexSegmentList, IIndexSegmentList, CIndexSegmentImpl,
                                                      kIndexSegmentListTable, IID_IIndexSegmentList> {
public:
    using CollectionImpl::CollectionImpl;
    static constexpr const char16_t* kSource = u"QuarnixLib.IndexSegmentList.1";
    static constexpr bool kTakesNames = false;
    static constexpr const char16_t* kItem = u"segment";

    HRESULT Item(VARIANT index, IIndexSegment** value) override;
    HRESULT Add(int32_t field, uint32_t mode, IIndexSegment** value) override;
    HRESULT Append(IIndexSegment* item) override;
    HRESULT Remove(VARIANT index) override;
    HRESULT Clear() override { return ClearItems(); }

    HRESULT AddSegment(int32_t field, uint32_t mode, CIndexSegmentImpl** segment);
    // Appends copies (field, mode) of the items of `source`.
    HRESULT CopyFrom(IIndexSegmentList* source);
};

class CIndexList final
    : public CollectionImpl<CIndexList, IIndexList, CIndexImpl, kIndexListTable, IID_IIndexList> {
public:
    using CollectionImpl::CollectionImpl;
    static constexpr const char16_t* kSource = u"QuarnixLib.IndexList.1";
    static constexpr bool kTakesNames = false;
    static constexpr const char16_t* kItem = u"index";

    HRESULT Item(VARIANT index, IIndex** value) override;
    HRESULT Add(uint8_t flags, uint8_t type, uint32_t length, uint16_t binaryLength, uint16_t maxObjects,
                IIndexSegmentList* segments, IIndex** value) override;
    HRESULT Append(IIndex* item) override;
    HRESULT Remove(VARIANT index) override;
    HRESULT Clear() override { return ClearItems(); }

    HRESULT AddIndex(uint8_t flags, uint8_t type, uint32_t length, uint16_t binaryLength, uint16_t maxObjects,
                     CIndexImpl** index);
    // Appends copies (flags, type, length, binaryLength, maxObjects, segments) of the items.
    HRESULT CopyFrom(IIndexList* source);
};

class CDatabaseMemberList final
    : public CollectionImpl<CDatabaseMemberList, IDatabaseMemberList, CDatabaseMemberImpl,
                            kDatabaseMemberListTable, IID_IDatabaseMemberList> {
public:
    using CollectionImpl::CollectionImpl;
    static constexpr const char16_t* kSource = u"QuarnixLib.DatabaseMemberList.1";
    static constexpr bool kTakesNames = true;
    static constexpr const char16_t* kItem = u"table";

    HRESULT Item(VARIANT index, IDatabaseMember** value) override;

    // Appends one member per record (name copied); E_OUTOFMEMORY when a copy fails.
    HRESULT Fill(const CQuarnix::DatabaseMember* members, uint32_t count);
};

// A new member list filled from the engine's records (for IQuarnix::GetDatabaseMembers).
HRESULT NewDatabaseMemberList(ComModuleLock* module, const CQuarnix::DatabaseMember* members, uint32_t count,
                              IDatabaseMemberList** list);
