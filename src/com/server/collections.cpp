// The schema item objects and their collections.
#include "com/server/collections.h"

#include <cstring>

namespace {

// Deeper field lists than this are refused when copied (the engine holds far fewer levels);
// it keeps the recursive copies and walks within a small stack.
constexpr uint32_t kMaxDepth = 256;

constexpr uint32_t kSubTable = CQuarnix::SUB_TABLE;

// ---- VARIANT arguments --------------------------------------------------------------------

enum class ArgumentKind { Position, Name, Empty, Other };

// A collection argument: a position (all bits of the integer; `negative` for a value below
// 0), a name, VT_EMPTY or anything else.  References are followed.
struct Argument {
    ArgumentKind kind = ArgumentKind::Other;
    bool negative = false;
    uint64_t position = 0;
    const OLECHAR* name = nullptr;
    uint32_t nameLength = 0;
};

const VARIANT& Dereference(const VARIANT& value) {
    if (value.vt == (VT_BYREF | VT_VARIANT) && value.pvarVal) return *value.pvarVal;
    return value;
}

void SetSigned(Argument* out, int64_t value) {
    out->kind = ArgumentKind::Position;
    out->negative = value < 0;
    out->position = static_cast<uint64_t>(value);
}

void SetUnsigned(Argument* out, uint64_t value) {
    out->kind = ArgumentKind::Position;
    out->position = value;
}

Argument ReadArgument(const VARIANT& given) {
    const VARIANT& v = Dereference(given);
    Argument out;
    const bool ref = (v.vt & VT_BYREF) != 0;
    if (ref && !v.byref) return out;
    switch (v.vt & ~VT_BYREF) {
        case VT_EMPTY:
            out.kind = ref ? ArgumentKind::Other : ArgumentKind::Empty;
            break;
        case VT_I1:
            SetSigned(&out, ref ? *v.pcVal : v.cVal);
            break;
        case VT_UI1:
            SetUnsigned(&out, ref ? *v.pbVal : v.bVal);
            break;
        case VT_I2:
            SetSigned(&out, ref ? *v.piVal : v.iVal);
            break;
        case VT_UI2:
            SetUnsigned(&out, ref ? *v.puiVal : v.uiVal);
            break;
        case VT_I4:
            SetSigned(&out, ref ? *v.plVal : v.lVal);
            break;
        case VT_UI4:
            SetUnsigned(&out, ref ? *v.pulVal : v.ulVal);
            break;
        case VT_I8:
            SetSigned(&out, ref ? *v.pllVal : v.llVal);
            break;
        case VT_UI8:
            SetUnsigned(&out, ref ? *v.pullVal : v.ullVal);
            break;
        case VT_BSTR: {
            BSTR text = ref ? *v.pbstrVal : v.bstrVal;
            out.kind = ArgumentKind::Name;
            out.name = text;
            out.nameLength = SysStringLen(text);
            break;
        }
        default:
            break;
    }
    return out;
}

// Exact comparison of a name with a stored text (a null text is the empty one).
bool SameName(const Argument& a, BSTR name) {
    const uint32_t length = SysStringLen(name);
    return length == a.nameLength &&
           (length == 0 || std::memcmp(a.name, name, length * sizeof(OLECHAR)) == 0);
}

// The item position of an argument within `count` items, or false.
bool InRange(const Argument& a, uint32_t count, uint32_t* position) {
    if (a.kind != ArgumentKind::Position || a.negative || a.position >= count) return false;
    *position = static_cast<uint32_t>(a.position);
    return true;
}

HRESULT CopyText(BSTR text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!text) return S_OK;
    *out = SysAllocStringLen(text, SysStringLen(text));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT KeepText(const OLECHAR* text, uint32_t length, BSTR* target) {
    BSTR copy = nullptr;
    if (text) {
        copy = SysAllocStringLen(text, length);
        if (!copy) return E_OUTOFMEMORY;
    }
    SysFreeString(*target);
    *target = copy;
    return S_OK;
}

template <class T> HRESULT Get(const T& field, T* out) {
    if (!out) return E_POINTER;
    *out = field;
    return S_OK;
}

// Hands out `item` through its interface I with a new reference.
template <class I, class T> HRESULT HandOut(T* item, I** out) {
    I* face = static_cast<I*>(item);
    face->AddRef();
    *out = face;
    return S_OK;
}

VARIANT PositionVariant(int32_t position) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = position;
    return v;
}

bool SameObject(IUnknown* a, IUnknown* b) {
    if (!a || !b) return false;
    IUnknown* x = nullptr;
    IUnknown* y = nullptr;
    bool same = SUCCEEDED(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&x))) &&
                SUCCEEDED(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&y))) && x == y;
    if (x) x->Release();
    if (y) y->Release();
    return same;
}

// Reads one field of a client's list and builds a detached copy of it (sub-fields copied at
// every level when `deep`, else none).
HRESULT CopyField(ComModuleLock* module, IObjectField* source, bool deep, uint32_t depth, CFieldImpl** copy);

HRESULT CopyFieldList(ComModuleLock* module, IFieldList* source, bool deep, uint32_t depth,
                      CFieldList* target) {
    if (depth > kMaxDepth) return E_FAIL;
    int32_t count = 0;
    HRESULT hr = source->get_Count(&count);
    for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
        IObjectField* item = nullptr;
        hr = source->Item(PositionVariant(i), &item);
        if (FAILED(hr)) break;
        if (!item) {
            hr = E_POINTER;
            break;
        }
        CFieldImpl* copy = nullptr;
        hr = CopyField(module, item, deep, depth, &copy);
        item->Release();
        if (SUCCEEDED(hr)) hr = target->Adopt(copy);
    }
    return hr;
}

HRESULT CopyField(ComModuleLock* module, IObjectField* source, bool deep, uint32_t depth, CFieldImpl** copy) {
    *copy = nullptr;
    CFieldImpl* field = nullptr;
    HRESULT hr = NewComObject(module, &field);
    if (FAILED(hr)) return hr;
    BSTR name = nullptr;
    hr = source->get_type(&field->type);
    if (SUCCEEDED(hr)) hr = source->get_offset(&field->offset);
    if (SUCCEEDED(hr)) hr = source->get_length(&field->length);
    if (SUCCEEDED(hr)) hr = source->get_name(&name);
    if (SUCCEEDED(hr)) field->name = name;
    if (SUCCEEDED(hr) && deep && field->type == kSubTable) {
        IFieldList* sub = nullptr;
        hr = source->get_subFields(&sub);
        if (SUCCEEDED(hr) && sub) {
            hr = CopyFieldList(module, sub, true, depth + 1, field->SubFields());
            sub->Release();
        }
    }
    if (FAILED(hr)) {
        field->Release();
        return hr;
    }
    *copy = field;
    return S_OK;
}

HRESULT CopySegment(ComModuleLock* module, IIndexSegment* source, CIndexSegmentImpl** copy) {
    *copy = nullptr;
    CIndexSegmentImpl* segment = nullptr;
    HRESULT hr = NewComObject(module, &segment);
    if (SUCCEEDED(hr)) hr = source->get_field(&segment->field);
    if (SUCCEEDED(hr)) hr = source->get_mode(&segment->mode);
    if (FAILED(hr)) {
        if (segment) segment->Release();
        return hr;
    }
    *copy = segment;
    return S_OK;
}

HRESULT CopyIndex(ComModuleLock* module, IIndex* source, CIndexImpl** copy) {
    *copy = nullptr;
    CIndexImpl* index = nullptr;
    HRESULT hr = NewComObject(module, &index);
    if (FAILED(hr)) return hr;
    IIndexSegmentList* segments = nullptr;
    hr = source->get_flags(&index->flags);
    if (SUCCEEDED(hr)) hr = source->get_type(&index->type);
    if (SUCCEEDED(hr)) hr = source->get_length(&index->length);
    if (SUCCEEDED(hr)) hr = source->get_binaryLength(&index->binaryLength);
    if (SUCCEEDED(hr)) hr = source->get_maxObjects(&index->maxObjects);
    if (SUCCEEDED(hr)) hr = source->get_segments(&segments);
    if (SUCCEEDED(hr) && segments) {
        hr = index->Segments()->CopyFrom(segments);
        segments->Release();
    }
    if (FAILED(hr)) {
        index->Release();
        return hr;
    }
    *copy = index;
    return S_OK;
}

} // namespace

// ---- ItemArray -----------------------------------------------------------------------------

template <class Item> HRESULT ItemArray<Item>::Push(Item* item) {
    try {
        items_.push_back(item);
    } catch (...) {
        item->Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

template <class Item> void ItemArray<Item>::RemoveAt(uint32_t position) {
    Item* item = items_[position];
    items_.erase(items_.begin() + position);
    item->Release();
}

template <class Item> void ItemArray<Item>::Clear() {
    std::vector<Item*> items;
    items.swap(items_);
    for (Item* item : items) item->Release();
}

template <class Item>
HRESULT ItemArray<Item>::NewEnum(ComModuleLock* module, IUnknown* owner, IUnknown** enumerator) const {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    std::vector<VARIANT> items;
    try {
        items.resize(items_.size());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // The enumerator copies the VARIANTs (and so takes its own references).
    for (size_t i = 0; i < items_.size(); ++i) {
        VariantInit(&items[i]);
        items[i].vt = VT_DISPATCH;
        items[i].pdispVal = static_cast<IDispatch*>(items_[i]);
    }
    IEnumVARIANT* created = nullptr;
    HRESULT hr =
        CreateVariantEnumerator(module, owner, items.data(), static_cast<uint32_t>(items.size()), &created);
    *enumerator = created;
    return hr;
}

template class ItemArray<CFieldImpl>;
template class ItemArray<CIndexImpl>;
template class ItemArray<CIndexSegmentImpl>;
template class ItemArray<CDatabaseMemberImpl>;

// ---- CFieldImpl ----------------------------------------------------------------------------

CFieldImpl::~CFieldImpl() {
    SysFreeString(name);
    if (subFields_) subFields_->Release();
}

HRESULT CFieldImpl::FinalConstruct() {
    return NewComObject(ModuleLock(), &subFields_);
}

void* CFieldImpl::FindInterface(REFIID iid) {
    if (iid == IID_IObjectField || iid == IID_IDispatch) return static_cast<IObjectField*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CFieldImpl::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_IObjectField ? S_OK : S_FALSE;
}

#define QUARN_APARTMENT_CHECK()                                                                              \
    if (HRESULT apartment = CheckApartment(); FAILED(apartment)) return apartment

HRESULT CFieldImpl::get_type(uint32_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(type, value);
}
HRESULT CFieldImpl::put_type(uint32_t value) {
    QUARN_APARTMENT_CHECK();
    type = value;
    return S_OK;
}
HRESULT CFieldImpl::get_offset(uint32_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(offset, value);
}
HRESULT CFieldImpl::put_offset(uint32_t value) {
    QUARN_APARTMENT_CHECK();
    offset = value;
    return S_OK;
}
HRESULT CFieldImpl::get_length(uint32_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(length, value);
}
HRESULT CFieldImpl::put_length(uint32_t value) {
    QUARN_APARTMENT_CHECK();
    length = value;
    return S_OK;
}
HRESULT CFieldImpl::get_subFieldTotal(uint16_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(subFieldTotal, value);
}
HRESULT CFieldImpl::get_name(BSTR* value) {
    QUARN_APARTMENT_CHECK();
    return CopyText(name, value);
}
HRESULT CFieldImpl::put_name(BSTR value) {
    QUARN_APARTMENT_CHECK();
    return KeepText(value, SysStringLen(value), &name);
}
HRESULT CFieldImpl::get_subFields(IFieldList** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    return HandOut(subFields_, value);
}
HRESULT CFieldImpl::put_subFields(IFieldList* value) {
    QUARN_APARTMENT_CHECK();
    // The own list given back: nothing to copy (emptying it first would lose it).
    if (SameObject(value, static_cast<IFieldList*>(subFields_))) return type == kSubTable ? S_OK : E_FAIL;
    subFields_->Clear();
    if (type != kSubTable) return E_FAIL;
    if (!value) return S_OK;
    return subFields_->CopyFrom(value, false);
}

// ---- CIndexImpl ----------------------------------------------------------------------------

CIndexImpl::~CIndexImpl() {
    if (segments_) segments_->Release();
}

HRESULT CIndexImpl::FinalConstruct() {
    return NewComObject(ModuleLock(), &segments_);
}

void* CIndexImpl::FindInterface(REFIID iid) {
    if (iid == IID_IIndex || iid == IID_IDispatch) return static_cast<IIndex*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CIndexImpl::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_IIndex ? S_OK : S_FALSE;
}

HRESULT CIndexImpl::get_flags(uint8_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(flags, value);
}
HRESULT CIndexImpl::put_flags(uint8_t value) {
    QUARN_APARTMENT_CHECK();
    flags = value;
    return S_OK;
}
HRESULT CIndexImpl::get_type(uint8_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(type, value);
}
HRESULT CIndexImpl::put_type(uint8_t value) {
    QUARN_APARTMENT_CHECK();
    type = value;
    return S_OK;
}
HRESULT CIndexImpl::get_length(uint32_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(length, value);
}
HRESULT CIndexImpl::get_binaryLength(uint16_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(binaryLength, value);
}
HRESULT CIndexImpl::put_binaryLength(uint16_t value) {
    QUARN_APARTMENT_CHECK();
    binaryLength = value;
    return S_OK;
}
HRESULT CIndexImpl::get_maxObjects(uint16_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(maxObjects, value);
}
HRESULT CIndexImpl::put_maxObjects(uint16_t value) {
    QUARN_APARTMENT_CHECK();
    maxObjects = value;
    return S_OK;
}
HRESULT CIndexImpl::get_segments(IIndexSegmentList** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    return HandOut(segments_, value);
}
HRESULT CIndexImpl::put_segments(IIndexSegmentList* value) {
    QUARN_APARTMENT_CHECK();
    if (SameObject(value, static_cast<IIndexSegmentList*>(segments_))) return S_OK;
    segments_->Clear();
    return value ? segments_->CopyFrom(value) : S_OK;
}

// ---- CIndexSegmentImpl ---------------------------------------------------------------------

void* CIndexSegmentImpl::FindInterface(REFIID iid) {
    if (iid == IID_IIndexSegment || iid == IID_IDispatch) return static_cast<IIndexSegment*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CIndexSegmentImpl::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_IIndexSegment ? S_OK : S_FALSE;
}

HRESULT CIndexSegmentImpl::get_field(int32_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(field, value);
}
HRESULT CIndexSegmentImpl::put_field(int32_t value) {
    QUARN_APARTMENT_CHECK();
    field = value;
    return S_OK;
}
HRESULT CIndexSegmentImpl::get_mode(uint32_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(mode, value);
}
HRESULT CIndexSegmentImpl::put_mode(uint32_t value) {
    QUARN_APARTMENT_CHECK();
    mode = value;
    return S_OK;
}

// ---- CDatabaseMemberImpl -------------------------------------------------------------------

CDatabaseMemberImpl::~CDatabaseMemberImpl() {
    SysFreeString(tableName);
}

void* CDatabaseMemberImpl::FindInterface(REFIID iid) {
    if (iid == IID_IDatabaseMember || iid == IID_IDispatch) return static_cast<IDatabaseMember*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CDatabaseMemberImpl::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_IDatabaseMember ? S_OK : S_FALSE;
}

HRESULT CDatabaseMemberImpl::get_tableId(uint32_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(tableId, value);
}
HRESULT CDatabaseMemberImpl::get_tableLockOrder(uint32_t* value) {
    QUARN_APARTMENT_CHECK();
    return Get(tableLockOrder, value);
}
HRESULT CDatabaseMemberImpl::get_tableName(BSTR* value) {
    QUARN_APARTMENT_CHECK();
    return CopyText(tableName, value);
}

// ---- CFieldList ----------------------------------------------------------------------------

void* CFieldList::FindInterface(REFIID iid) {
    if (iid == IID_IFieldList || iid == IID_IDispatch) return static_cast<IFieldList*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CFieldList::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_IFieldList ? S_OK : S_FALSE;
}

HRESULT CFieldList::get__NewEnum(IUnknown** value) {
    QUARN_APARTMENT_CHECK();
    return items_.NewEnum(ModuleLock(), Controlling(), value);
}

HRESULT CFieldList::get_Count(int32_t* value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = static_cast<int32_t>(items_.Count());
    return S_OK;
}

uint64_t CFieldList::RecordTotal() const {
    uint64_t total = items_.Count();
    for (uint32_t i = 0; i < items_.Count(); ++i)
        if (items_.At(i)->type == kSubTable) total += items_.At(i)->SubFields()->RecordTotal();
    return total;
}

CFieldImpl* CFieldList::Deep(uint64_t position) const {
    if (position < items_.Count()) return items_.At(static_cast<uint32_t>(position));
    position -= items_.Count();
    for (uint32_t i = 0; i < items_.Count(); ++i) {
        const CFieldImpl* item = items_.At(i);
        if (item->type != kSubTable) continue;
        const uint64_t block = item->SubFields()->RecordTotal();
        if (position < block) return item->SubFields()->Deep(position);
        position -= block;
    }
    return nullptr;
}

HRESULT CFieldList::Item(VARIANT index, IObjectField** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    const Argument a = ReadArgument(index);
    switch (a.kind) {
        case ArgumentKind::Empty:
            return E_POINTER;
        case ArgumentKind::Name:
            for (uint32_t i = 0; i < items_.Count(); ++i)
                if (SameName(a, items_.At(i)->name)) return HandOut(items_.At(i), value);
            return E_FAIL;
        case ArgumentKind::Position: {
            CFieldImpl* item = a.negative ? nullptr : Deep(a.position);
            return item ? HandOut(item, value) : E_INVALIDARG;
        }
        default:
            return E_INVALIDARG;
    }
}

HRESULT CFieldList::AddField(uint32_t fieldType, uint32_t fieldOffset, uint32_t fieldLength,
                             const OLECHAR* name, CFieldImpl** field) {
    *field = nullptr;
    CFieldImpl* created = nullptr;
    HRESULT hr = NewComObject(ModuleLock(), &created);
    if (FAILED(hr)) return hr;
    created->type = fieldType;
    created->offset = fieldOffset;
    created->length = fieldLength;
    if (name && !(created->name = SysAllocString(name))) {
        created->Release();
        return E_OUTOFMEMORY;
    }
    hr = items_.Push(created);
    if (SUCCEEDED(hr)) *field = created;
    return hr;
}

HRESULT CFieldList::Add(uint32_t type, uint32_t offset, uint32_t length, BSTR name, IFieldList* subFields,
                        IObjectField** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    CFieldImpl* field = nullptr;
    HRESULT hr = NewComObject(ModuleLock(), &field);
    if (FAILED(hr)) return hr;
    field->type = type;
    field->offset = offset;
    field->length = length;
    hr = KeepText(name, SysStringLen(name), &field->name);
    // The sub-fields are copied one level deep, and only into a SUB_TABLE field.
    if (SUCCEEDED(hr) && subFields && type == kSubTable)
        hr = CopyFieldList(ModuleLock(), subFields, false, 0, field->SubFields());
    if (FAILED(hr)) {
        field->Release();
        return hr;
    }
    hr = items_.Push(field);
    return SUCCEEDED(hr) ? HandOut(field, value) : hr;
}

HRESULT CFieldList::Append(IObjectField* item) {
    QUARN_APARTMENT_CHECK();
    if (!item) return E_POINTER;
    // The copy is made whole before it joins the list, so appending a field to a list below
    // it copies the list as it was.
    CFieldImpl* copy = nullptr;
    HRESULT hr = CopyField(ModuleLock(), item, true, 0, &copy);
    return SUCCEEDED(hr) ? items_.Push(copy) : hr;
}

HRESULT CFieldList::CopyFrom(IFieldList* source, bool deep) {
    return CopyFieldList(ModuleLock(), source, deep, 0, this);
}

HRESULT CFieldList::Remove(VARIANT index) {
    QUARN_APARTMENT_CHECK();
    const Argument a = ReadArgument(index);
    uint32_t position = 0;
    switch (a.kind) {
        case ArgumentKind::Empty:
            return E_POINTER;
        case ArgumentKind::Name:
            for (uint32_t i = 0; i < items_.Count(); ++i)
                if (SameName(a, items_.At(i)->name)) {
                    items_.RemoveAt(i);
                    break;
                }
            return S_OK;
        case ArgumentKind::Position:
            if (!InRange(a, items_.Count(), &position)) return E_INVALIDARG;
            items_.RemoveAt(position);
            return S_OK;
        default:
            return E_INVALIDARG;
    }
}

HRESULT CFieldList::Clear() {
    QUARN_APARTMENT_CHECK();
    items_.Clear();
    return S_OK;
}

// ---- CIndexSegmentList ---------------------------------------------------------------------

void* CIndexSegmentList::FindInterface(REFIID iid) {
    if (iid == IID_IIndexSegmentList || iid == IID_IDispatch) return static_cast<IIndexSegmentList*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CIndexSegmentList::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_IIndexSegmentList ? S_OK : S_FALSE;
}

HRESULT CIndexSegmentList::get__NewEnum(IUnknown** value) {
    QUARN_APARTMENT_CHECK();
    return items_.NewEnum(ModuleLock(), Controlling(), value);
}

HRESULT CIndexSegmentList::get_Count(int32_t* value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = static_cast<int32_t>(items_.Count());
    return S_OK;
}

HRESULT CIndexSegmentList::Item(VARIANT index, IIndexSegment** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    const Argument a = ReadArgument(index);
    if (a.kind != ArgumentKind::Position) return E_FAIL;
    uint32_t position = 0;
    if (!InRange(a, items_.Count(), &position)) return E_INVALIDARG;
    return HandOut(items_.At(position), value);
}

HRESULT CIndexSegmentList::AddSegment(int32_t field, uint32_t mode, CIndexSegmentImpl** segment) {
    *segment = nullptr;
    CIndexSegmentImpl* created = nullptr;
    HRESULT hr = NewComObject(ModuleLock(), &created);
    if (FAILED(hr)) return hr;
    created->field = field;
    created->mode = mode;
    hr = items_.Push(created);
    if (SUCCEEDED(hr)) *segment = created;
    return hr;
}

HRESULT CIndexSegmentList::Add(int32_t field, uint32_t mode, IIndexSegment** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    CIndexSegmentImpl* segment = nullptr;
    HRESULT hr = AddSegment(field, mode, &segment);
    return SUCCEEDED(hr) ? HandOut(segment, value) : hr;
}

HRESULT CIndexSegmentList::Append(IIndexSegment* item) {
    QUARN_APARTMENT_CHECK();
    if (!item) return E_POINTER;
    CIndexSegmentImpl* copy = nullptr;
    HRESULT hr = CopySegment(ModuleLock(), item, &copy);
    return SUCCEEDED(hr) ? items_.Push(copy) : hr;
}

HRESULT CIndexSegmentList::CopyFrom(IIndexSegmentList* source) {
    int32_t count = 0;
    HRESULT hr = source->get_Count(&count);
    for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
        IIndexSegment* item = nullptr;
        hr = source->Item(PositionVariant(i), &item);
        if (SUCCEEDED(hr) && !item) hr = E_POINTER;
        if (FAILED(hr)) break;
        CIndexSegmentImpl* copy = nullptr;
        hr = CopySegment(ModuleLock(), item, &copy);
        item->Release();
        if (SUCCEEDED(hr)) hr = items_.Push(copy);
    }
    return hr;
}

HRESULT CIndexSegmentList::Remove(VARIANT index) {
    QUARN_APARTMENT_CHECK();
    uint32_t position = 0;
    if (!InRange(ReadArgument(index), items_.Count(), &position)) return E_FAIL;
    items_.RemoveAt(position);
    return S_OK;
}

HRESULT CIndexSegmentList::Clear() {
    QUARN_APARTMENT_CHECK();
    items_.Clear();
    return S_OK;
}

// ---- CIndexList ----------------------------------------------------------------------------

void* CIndexList::FindInterface(REFIID iid) {
    if (iid == IID_IIndexList || iid == IID_IDispatch) return static_cast<IIndexList*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CIndexList::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_IIndexList ? S_OK : S_FALSE;
}

HRESULT CIndexList::get__NewEnum(IUnknown** value) {
    QUARN_APARTMENT_CHECK();
    return items_.NewEnum(ModuleLock(), Controlling(), value);
}

HRESULT CIndexList::get_Count(int32_t* value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = static_cast<int32_t>(items_.Count());
    return S_OK;
}

HRESULT CIndexList::Item(VARIANT index, IIndex** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    const Argument a = ReadArgument(index);
    if (a.kind == ArgumentKind::Empty) return E_POINTER;
    if (a.kind != ArgumentKind::Position) return E_FAIL;
    uint32_t position = 0;
    if (!InRange(a, items_.Count(), &position)) return E_INVALIDARG;
    return HandOut(items_.At(position), value);
}

HRESULT CIndexList::AddIndex(uint8_t flags, uint8_t type, uint32_t length, uint16_t binaryLength,
                             uint16_t maxObjects, CIndexImpl** index) {
    *index = nullptr;
    CIndexImpl* created = nullptr;
    HRESULT hr = NewComObject(ModuleLock(), &created);
    if (FAILED(hr)) return hr;
    created->flags = flags;
    created->type = type;
    created->length = length;
    created->binaryLength = binaryLength;
    created->maxObjects = maxObjects;
    hr = items_.Push(created);
    if (SUCCEEDED(hr)) *index = created;
    return hr;
}

HRESULT CIndexList::Add(uint8_t flags, uint8_t type, uint32_t length, uint16_t binaryLength,
                        uint16_t maxObjects, IIndexSegmentList* segments, IIndex** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    CIndexImpl* index = nullptr;
    HRESULT hr = NewComObject(ModuleLock(), &index);
    if (FAILED(hr)) return hr;
    index->flags = flags;
    index->type = type;
    index->length = length;
    index->binaryLength = binaryLength;
    index->maxObjects = maxObjects;
    if (segments) hr = index->Segments()->CopyFrom(segments);
    if (FAILED(hr)) {
        index->Release();
        return hr;
    }
    hr = items_.Push(index);
    return SUCCEEDED(hr) ? HandOut(index, value) : hr;
}

HRESULT CIndexList::Append(IIndex* item) {
    QUARN_APARTMENT_CHECK();
    if (!item) return E_POINTER;
    CIndexImpl* copy = nullptr;
    HRESULT hr = CopyIndex(ModuleLock(), item, &copy);
    return SUCCEEDED(hr) ? items_.Push(copy) : hr;
}

HRESULT CIndexList::CopyFrom(IIndexList* source) {
    int32_t count = 0;
    HRESULT hr = source->get_Count(&count);
    for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
        IIndex* item = nullptr;
        hr = source->Item(PositionVariant(i), &item);
        if (SUCCEEDED(hr) && !item) hr = E_POINTER;
        if (FAILED(hr)) break;
        CIndexImpl* copy = nullptr;
        hr = CopyIndex(ModuleLock(), item, &copy);
        item->Release();
        if (SUCCEEDED(hr)) hr = items_.Push(copy);
    }
    return hr;
}

HRESULT CIndexList::Remove(VARIANT index) {
    QUARN_APARTMENT_CHECK();
    const Argument a = ReadArgument(index);
    if (a.kind == ArgumentKind::Empty) return E_POINTER;
    uint32_t position = 0;
    if (!InRange(a, items_.Count(), &position)) return E_FAIL;
    items_.RemoveAt(position);
    return S_OK;
}

HRESULT CIndexList::Clear() {
    QUARN_APARTMENT_CHECK();
    items_.Clear();
    return S_OK;
}

// ---- CDatabaseMemberList -------------------------------------------------------------------

void* CDatabaseMemberList::FindInterface(REFIID iid) {
    if (iid == IID_IDatabaseMemberList || iid == IID_IDispatch)
        return static_cast<IDatabaseMemberList*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CDatabaseMemberList::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_IDatabaseMemberList ? S_OK : S_FALSE;
}

HRESULT CDatabaseMemberList::get__NewEnum(IUnknown** value) {
    QUARN_APARTMENT_CHECK();
    return items_.NewEnum(ModuleLock(), Controlling(), value);
}

HRESULT CDatabaseMemberList::get_Count(int32_t* value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = static_cast<int32_t>(items_.Count());
    return S_OK;
}

HRESULT CDatabaseMemberList::Item(VARIANT index, IDatabaseMember** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    const Argument a = ReadArgument(index);
    uint32_t position = 0;
    switch (a.kind) {
        case ArgumentKind::Empty:
            return E_POINTER;
        case ArgumentKind::Name:
            for (uint32_t i = 0; i < items_.Count(); ++i)
                if (SameName(a, items_.At(i)->tableName)) return HandOut(items_.At(i), value);
            return E_FAIL;
        case ArgumentKind::Position:
            return InRange(a, items_.Count(), &position) ? HandOut(items_.At(position), value) : E_INVALIDARG;
        default:
            return E_FAIL;
    }
}

HRESULT CDatabaseMemberList::Fill(const CQuarnix::DatabaseMember* members, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        CDatabaseMemberImpl* member = nullptr;
        HRESULT hr = NewComObject(ModuleLock(), &member);
        if (FAILED(hr)) return hr;
        member->tableId = members[i].tableId;
        member->tableLockOrder = members[i].tableLockOrder;
        if (members[i].tableName && !(member->tableName = SysAllocString(members[i].tableName))) {
            member->Release();
            return E_OUTOFMEMORY;
        }
        if (FAILED(hr = items_.Push(member))) return hr;
    }
    return S_OK;
}

HRESULT NewDatabaseMemberList(ComModuleLock* module, const CQuarnix::DatabaseMember* members, uint32_t count,
                              IDatabaseMemberList** list) {
    if (!list) return E_POINTER;
    *list = nullptr;
    CDatabaseMemberList* created = nullptr;
    HRESULT hr = NewComObject(module, &created);
    if (SUCCEEDED(hr)) hr = created->Fill(members, count);
    if (FAILED(hr)) {
        if (created) created->Release();
        return hr;
    }
    *list = created;
    return S_OK;
}
