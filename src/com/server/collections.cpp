// The schema item objects and their collections.
#include "com/server/collections.h"

#include <cstring>
#include <string>

namespace {

// Field lists deeper than this are refused, whether built by copies or item by item (the
// engine holds far fewer levels, and a schema block is built to the same depth); it keeps the
// recursive copies, walks and releases within a small stack.
constexpr uint32_t kMaxDepth = CFieldList::kMaxDepth;
constexpr uint32_t kAnyCount = 0x7FFFFFFF;
// The one field type whose sub-fields count. Each field owns a sub-field list whatever its type,
// but totals, walks and copies pass over the list of any other type.
constexpr uint32_t kSubTable = CQuarnix::SUB_TABLE;

// What each collection answers for an argument it cannot use (empty, out of range, other).
constexpr LookupAnswers kFieldItem = {E_POINTER, E_INVALIDARG, E_INVALIDARG};
constexpr LookupAnswers kFieldRemove = {E_POINTER, E_INVALIDARG, E_INVALIDARG};
constexpr LookupAnswers kIndexItem = {E_POINTER, E_INVALIDARG, E_FAIL};
constexpr LookupAnswers kIndexRemove = {E_POINTER, E_FAIL, E_FAIL};
constexpr LookupAnswers kSegmentItem = {E_FAIL, E_INVALIDARG, E_FAIL};
constexpr LookupAnswers kSegmentRemove = {E_FAIL, E_FAIL, E_FAIL};
constexpr LookupAnswers kMemberItem = {E_POINTER, E_INVALIDARG, E_FAIL};

// ---- Copies of a client's items ------------------------------------------------------------

// Builds a detached copy of a field (sub-fields copied at every level when `deep`, else none).
HRESULT CopyField(ComModuleLock* module, IObjectField* source, bool deep, uint32_t depth, CFieldImpl** copy);

// Appends to `target` copies of the items of `source`, each made whole before it joins.
HRESULT CopyFieldList(ComModuleLock* module, IFieldList* source, bool deep, uint32_t depth,
                      CFieldList* target) {
    return ForEachItem<IObjectField>(source, kAnyCount, [&](IObjectField* item, uint32_t) {
        // The test is made per item and not per list, so a sub-table at the deepest level can
        // still be copied while its own list is empty.
        if (depth > kMaxDepth) return E_FAIL; // a list that deep holds no fields
        CFieldImpl* copy = nullptr;
        HRESULT hr = CopyField(module, item, deep, depth, &copy);
        // Join takes over the reference even when it fails, so the copy is not released here.
        return SUCCEEDED(hr) ? target->Join(copy) : hr;
    });
}

// Recurses through CopyFieldList, one level of `depth` for each level of sub-tables. The depth is
// passed along because the copy is still detached: its own list does not know its final level
// until Join numbers it.
HRESULT CopyField(ComModuleLock* module, IObjectField* source, bool deep, uint32_t depth, CFieldImpl** copy) {
    *copy = nullptr;
    CFieldImpl* field = nullptr;
    HRESULT hr = NewComObject(module, &field);
    if (FAILED(hr)) return hr;
    hr = source->get_type(&field->type);
    if (SUCCEEDED(hr)) hr = source->get_offset(&field->offset);
    if (SUCCEEDED(hr)) hr = source->get_length(&field->length);
    // The text lands in the new field, whose destructor frees it, so a failure further down needs
    // no separate clean-up.
    if (SUCCEEDED(hr)) hr = source->get_name(&field->name);
    // Decided on the type just copied, which is why the type is read first. A shallow copy of a
    // sub-table keeps the type but has an empty list.
    if (SUCCEEDED(hr) && deep && field->type == kSubTable) {
        Held<IFieldList> sub;
        hr = source->get_subFields(&sub.p);
        if (SUCCEEDED(hr) && sub.p) hr = CopyFieldList(module, sub.p, true, depth + 1, field->SubFields());
    }
    if (FAILED(hr)) {
        // Drops the only reference, and with it the name and whatever sub-fields were copied so
        // far.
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
        // A failed creation also arrives here, with no segment to release.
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
    // The holder releases the source's list on each way out, including the failures.
    Held<IIndexSegmentList> segments;
    hr = source->get_flags(&index->flags);
    if (SUCCEEDED(hr)) hr = source->get_type(&index->type);
    if (SUCCEEDED(hr)) hr = source->get_length(&index->length);
    if (SUCCEEDED(hr)) hr = source->get_binaryLength(&index->binaryLength);
    if (SUCCEEDED(hr)) hr = source->get_maxObjects(&index->maxObjects);
    if (SUCCEEDED(hr)) hr = source->get_segments(&segments.p);
    // A source that reports success but gives no list yields an index without segments.
    if (SUCCEEDED(hr) && segments.p) hr = index->Segments()->CopyFrom(segments.p);
    if (FAILED(hr)) {
        index->Release();
        return hr;
    }
    *copy = index;
    return S_OK;
}

} // namespace

// ---- CollectionArgument --------------------------------------------------------------------

std::u16string IndexRefusalText(const CollectionArgument& a, bool names, const char16_t* what) {
    const std::u16string takes = std::u16string(u"a position (an integer, counted from 0)") +
                                 (names ? u" or the name of a " + std::u16string(what) : u"");
    switch (a.kind) {
        case CollectionArgument::Empty:
            return u"The argument index is empty; it must be " + takes + u".";
        case CollectionArgument::Position: {
            // Tested before the number is printed, because a negative position is stored wrapped:
            // -1 would read as 18446744073709551615.
            if (a.negative) return u"The argument index holds a negative position; positions count from 0.";
            const std::string digits = std::to_string(a.position);
            // The digits are plain ASCII, so widening them one by one to UTF-16 gives the right
            // text.
            return u"The argument index holds the position " + std::u16string(digits.begin(), digits.end()) +
                   u", where the list has no " + what + u" (positions count from 0).";
        }
        case CollectionArgument::Name:
            if (names)
                return u"The argument index names no " + std::u16string(what) +
                       u" of the list (names compare exactly).";
            [[fallthrough]]; // a list that takes no names
        default:
            return u"The argument index must be " + takes + u".";
    }
}

CollectionArgument::CollectionArgument(const VARIANT& given) {
    // One reference to a VARIANT is followed. If its pointer is null the outer value is kept, and
    // the null test below then ends the constructor with the members at their defaults.
    const VARIANT& v = given.vt == (VT_BYREF | VT_VARIANT) && given.pvarVal ? *given.pvarVal : given;
    const bool ref = (v.vt & VT_BYREF) != 0;
    if (ref && !v.byref) return;
    auto setSigned = [this](int64_t value) {
        kind = Position;
        // The sign is kept apart because the cast to unsigned loses it. Users of `position` must
        // look at `negative` first.
        negative = value < 0;
        position = static_cast<uint64_t>(value);
    };
    auto setUnsigned = [this](uint64_t value) {
        kind = Position;
        position = value;
    };
    // Only the reference bit is masked off, so each case serves both the direct and the referenced
    // value. An array keeps its VT_ARRAY bit and matches no case.
    switch (v.vt & ~VT_BYREF) {
        case VT_EMPTY:
            kind = ref ? Other : Empty;
            break;
        case VT_I1:
            setSigned(ref ? *v.pcVal : v.cVal);
            break;
        case VT_UI1:
            setUnsigned(ref ? *v.pbVal : v.bVal);
            break;
        case VT_I2:
            setSigned(ref ? *v.piVal : v.iVal);
            break;
        case VT_UI2:
            setUnsigned(ref ? *v.puiVal : v.uiVal);
            break;
        case VT_I4:
            setSigned(ref ? *v.plVal : v.lVal);
            break;
        case VT_UI4:
            setUnsigned(ref ? *v.pulVal : v.ulVal);
            break;
        case VT_I8:
            setSigned(ref ? *v.pllVal : v.llVal);
            break;
        case VT_UI8:
            setUnsigned(ref ? *v.pullVal : v.ullVal);
            break;
        case VT_BSTR:
            kind = Name;
            // The text is borrowed from the caller's VARIANT and not copied, so this object must
            // not outlive it.
            name = ref ? *v.pbstrVal : v.bstrVal;
            nameLength = SysStringLen(const_cast<BSTR>(name));
            break;
        default:
            break;
    }
}

bool CollectionArgument::Names(BSTR text) const {
    // SysStringLen gives 0 for a null BSTR, so a null name and an empty one are equal here, and
    // memcmp is not reached with a null pointer. The stored lengths are compared, so embedded null
    // characters count as part of a name.
    const uint32_t length = SysStringLen(text);
    return length == nameLength && (length == 0 || std::memcmp(name, text, length * sizeof(OLECHAR)) == 0);
}

// ---- ItemArray -----------------------------------------------------------------------------

template <class Item> HRESULT ItemArray<Item>::Push(Item* item) {
    // Takes over the caller's reference in both outcomes. After a failure the item has been
    // released and the caller must not touch it again.
    try {
        items_.push_back(item);
    } catch (...) {
        item->Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

template <class Item> void ItemArray<Item>::RemoveAt(uint32_t position) {
    // The position must be below the count, as it is not checked here. The item leaves the vector
    // before its release, so a destructor that runs then meets a list that no longer holds it.
    Item* item = items_[position];
    items_.erase(items_.begin() + position);
    item->Release();
}

template <class Item> void ItemArray<Item>::Clear() {
    // The items are moved to a local vector first, so the list is already empty while the releases
    // run.
    std::vector<Item*> items;
    items.swap(items_);
    for (Item* item : items) item->Release();
}

template <class Item>
HRESULT ItemArray<Item>::NewEnum(ComModuleLock* module, IUnknown* owner, IUnknown** enumerator) const {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    // These VARIANTs borrow the item pointers without adding references, so they must not be
    // cleared when the vector goes.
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

// The member bodies live in this file, so the item types are instantiated here for the other files
// to link against. A new item type needs its own line.
template class ItemArray<CFieldImpl>;
template class ItemArray<CIndexImpl>;
template class ItemArray<CIndexSegmentImpl>;
template class ItemArray<CDatabaseMemberImpl>;

// ---- CFieldImpl ----------------------------------------------------------------------------

CFieldImpl::~CFieldImpl() {
    SysFreeString(name);
    // Null when FinalConstruct could not create the list. A client that still holds a reference to
    // the list keeps it alive beyond the field.
    if (subFields_) subFields_->Release();
}

HRESULT CFieldImpl::FinalConstruct() {
    // The list is made for each field, whatever its type, so other code can use SubFields()
    // without a null test.
    HRESULT hr = NewComObject(ModuleLock(), &subFields_);
    // A provisional level for a field that is in no list yet; Join replaces it with the level
    // below the list it enters.
    if (SUCCEEDED(hr)) subFields_->SetDepth(1);
    return hr;
}

QUARN_VALUE_PROPERTY(CFieldImpl, type, uint32_t, type)
QUARN_VALUE_PROPERTY(CFieldImpl, offset, uint32_t, offset)
QUARN_VALUE_PROPERTY(CFieldImpl, length, uint32_t, length)
QUARN_VALUE_GETTER(CFieldImpl, subFieldTotal, uint16_t, subFieldTotal)
QUARN_TEXT_PROPERTY(CFieldImpl, name, name)

HRESULT CFieldImpl::get_subFields(IFieldList** value) {
    QUARN_APARTMENT_CHECK();
    return value ? HandOut(subFields_, value) : E_POINTER;
}
HRESULT CFieldImpl::put_subFields(IFieldList* value) {
    QUARN_APARTMENT_CHECK();
    // The own list given back: nothing to copy (emptying it first would lose it).
    if (SameObject(value, static_cast<IFieldList*>(subFields_))) return type == kSubTable ? S_OK : E_FAIL;
    // Emptied before the type is tested, so giving a list to a field that is not a sub-table loses
    // its old sub-fields and still answers E_FAIL.
    subFields_->Clear();
    if (type != kSubTable) return E_FAIL;
    // Null just leaves the list empty. Otherwise one level is copied: a sub-table among the new
    // items arrives without its own sub-fields.
    return value ? subFields_->CopyFrom(value, false) : S_OK;
}

// ---- CIndexImpl ----------------------------------------------------------------------------

CIndexImpl::~CIndexImpl() {
    if (segments_) segments_->Release();
}

HRESULT CIndexImpl::FinalConstruct() {
    return NewComObject(ModuleLock(), &segments_);
}

QUARN_VALUE_PROPERTY(CIndexImpl, flags, uint8_t, flags)
QUARN_VALUE_PROPERTY(CIndexImpl, type, uint8_t, type)
QUARN_VALUE_GETTER(CIndexImpl, length, uint32_t, length)
QUARN_VALUE_PROPERTY(CIndexImpl, binaryLength, uint16_t, binaryLength)
QUARN_VALUE_PROPERTY(CIndexImpl, maxObjects, uint16_t, maxObjects)

HRESULT CIndexImpl::get_segments(IIndexSegmentList** value) {
    QUARN_APARTMENT_CHECK();
    return value ? HandOut(segments_, value) : E_POINTER;
}
HRESULT CIndexImpl::put_segments(IIndexSegmentList* value) {
    QUARN_APARTMENT_CHECK();
    // As with put_subFields, the own list must be caught before the Clear, which would empty the
    // source as well.
    if (SameObject(value, static_cast<IIndexSegmentList*>(segments_))) return S_OK;
    segments_->Clear();
    // The old segments are gone by now, so a copy that fails does not bring them back.
    return value ? segments_->CopyFrom(value) : S_OK;
}

// ---- CIndexSegmentImpl, CDatabaseMemberImpl ------------------------------------------------

QUARN_VALUE_PROPERTY(CIndexSegmentImpl, field, int32_t, field)
QUARN_VALUE_PROPERTY(CIndexSegmentImpl, mode, uint32_t, mode)

CDatabaseMemberImpl::~CDatabaseMemberImpl() {
    SysFreeString(tableName);
}

QUARN_VALUE_GETTER(CDatabaseMemberImpl, tableId, uint32_t, tableId)
QUARN_VALUE_GETTER(CDatabaseMemberImpl, tableLockOrder, uint32_t, tableLockOrder)
QUARN_TEXT_GETTER(CDatabaseMemberImpl, tableName, tableName)

// ---- CFieldList ----------------------------------------------------------------------------

uint64_t CFieldList::RecordTotal() const {
    // Counts the fields of this level and those of each sub-table below it: three fields, one of
    // them a sub-table with two, make 5. It is the number of positions that Deep can resolve.
    uint64_t total = items_.Count();
    for (uint32_t i = 0; i < items_.Count(); ++i)
        if (items_.At(i)->type == kSubTable) total += items_.At(i)->SubFields()->RecordTotal();
    return total;
}

CFieldImpl* CFieldList::Deep(uint64_t position) const {
    // Walk counts the position down as it goes, so it is given the address of this method's own
    // copy.
    return Walk(&position);
}

// Positions number the fields of a level first, then the block of each sub-table in list order.
// With three fields, the second a sub-table of two, positions 0 to 2 are the level itself and 3
// and 4 the sub-fields: 4 - 3 = 1 finds the second sub-field. Position 5 leaves 2, then 0 after
// the block, and the result is null.
CFieldImpl* CFieldList::Walk(uint64_t* position) const {
    // One pass: a block that does not hold the position takes its whole record count off it.
    if (*position < items_.Count()) return items_.At(static_cast<uint32_t>(*position));
    *position -= items_.Count();
    for (uint32_t i = 0; i < items_.Count(); ++i) {
        const CFieldImpl* item = items_.At(i);
        if (item->type != kSubTable) continue;
        // A block that misses has already lowered the shared position, so the next sub-table goes
        // on from what is left.
        if (CFieldImpl* found = item->SubFields()->Walk(position)) return found;
    }
    return nullptr;
}

void CFieldList::SetDepth(uint32_t depth) {
    depth_ = depth;
    // Fields of other types are numbered too, since their type may become SUB_TABLE later and
    // their list must then know its level.
    for (uint32_t i = 0; i < items_.Count(); ++i) items_.At(i)->SubFields()->SetDepth(depth + 1);
}

HRESULT CFieldList::Join(CFieldImpl* field) {
    // Done before the push, because a failed push releases the field. The call renumbers the whole
    // tree below the field, which was built while detached.
    field->SubFields()->SetDepth(depth_ + 1);
    return items_.Push(field);
}

HRESULT CFieldList::Item(VARIANT index, IObjectField** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    const CollectionArgument a(index);
    // Names are looked up among this list's own fields only, while positions also reach into the
    // sub-tables. Of several equal names the first is found.
    if (a.kind == CollectionArgument::Name) {
        for (uint32_t i = 0; i < items_.Count(); ++i)
            if (a.Names(items_.At(i)->name)) return HandOut(items_.At(i), value);
        return IndexRefused(E_FAIL, a);
    }
    if (a.kind != CollectionArgument::Position)
        return IndexRefused(a.kind == CollectionArgument::Empty ? kFieldItem.empty : kFieldItem.other, a);
    // A negative position holds a wrapped number, so it is turned into a miss without asking Deep.
    CFieldImpl* item = a.negative ? nullptr : Deep(a.position);
    return item ? HandOut(item, value) : IndexRefused(kFieldItem.outOfRange, a);
}

HRESULT CFieldList::Remove(VARIANT index) {
    QUARN_APARTMENT_CHECK();
    const CollectionArgument a(index);
    if (a.kind != CollectionArgument::Name) return RemoveAt(index, kFieldRemove);
    for (uint32_t i = 0; i < items_.Count(); ++i)
        if (a.Names(items_.At(i)->name)) {
            // Only the first field of that name goes. The loop must end here, as the removal has
            // shifted the later positions.
            items_.RemoveAt(i);
            break;
        }
    return S_OK; // an unknown name removes nothing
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
    // A null name is allowed and leaves the field without one; only a failed allocation is an
    // error.
    if (name && !(created->name = SysAllocString(name))) {
        created->Release();
        return E_OUTOFMEMORY;
    }
    hr = Join(created);
    // The list owns the only reference. The caller gets a borrowed pointer, valid while the field
    // stays in the list, and must not release it.
    if (SUCCEEDED(hr)) *field = created;
    return hr;
}

HRESULT CFieldList::Add(uint32_t type, uint32_t offset, uint32_t length, BSTR name, IFieldList* subFields,
                        IObjectField** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    // Checked before anything is created; CopyFieldList makes the same test for the sub-fields,
    // one level further down.
    if (depth_ > kMaxDepth) return E_FAIL;
    CFieldImpl* field = nullptr;
    HRESULT hr = NewComObject(ModuleLock(), &field);
    if (FAILED(hr)) return hr;
    field->type = type;
    field->offset = offset;
    field->length = length;
    hr = KeepText(name, &field->name);
    // The sub-fields are copied one level deep, and only into a SUB_TABLE field.
    if (SUCCEEDED(hr) && subFields && type == kSubTable)
        hr = CopyFieldList(ModuleLock(), subFields, false, depth_ + 1, field->SubFields());
    // The field is not in the list yet, so releasing it undoes everything and the list stays as it
    // was.
    if (FAILED(hr)) {
        field->Release();
        return hr;
    }
    // Joined only when complete. A client that passes this very list as the sub-fields therefore
    // gets a copy of it without the new field.
    hr = Join(field);
    return SUCCEEDED(hr) ? HandOut(field, value) : hr;
}

HRESULT CFieldList::Append(IObjectField* item) {
    QUARN_APARTMENT_CHECK();
    if (!item) return E_POINTER;
    // The copy is made whole before it joins the list, so appending a field to a list below
    // it copies the list as it was.
    CFieldImpl* copy = nullptr;
    HRESULT hr = CopyField(ModuleLock(), item, true, depth_, &copy);
    return SUCCEEDED(hr) ? Join(copy) : hr;
}

HRESULT CFieldList::CopyFrom(IFieldList* source, bool deep) {
    // Adds to what the list already holds, so a caller that means to replace the items clears them
    // first. Copies that joined before a failure stay in the list.
    return CopyFieldList(ModuleLock(), source, deep, depth_, this);
}

// ---- CIndexSegmentList ---------------------------------------------------------------------

HRESULT CIndexSegmentList::Item(VARIANT index, IIndexSegment** value) {
    return ItemAt(index, kSegmentItem, value);
}

HRESULT CIndexSegmentList::Remove(VARIANT index) {
    return RemoveAt(index, kSegmentRemove);
}

HRESULT CIndexSegmentList::AddSegment(int32_t field, uint32_t mode, CIndexSegmentImpl** segment) {
    *segment = nullptr;
    CIndexSegmentImpl* created = nullptr;
    HRESULT hr = NewComObject(ModuleLock(), &created);
    if (FAILED(hr)) return hr;
    created->field = field;
    created->mode = mode;
    hr = items_.Push(created);
    // Borrowed, as in AddField: the reference belongs to the list.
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
    // The copy's reference passes to the list, and Push releases it if there is no memory.
    return SUCCEEDED(hr) ? items_.Push(copy) : hr;
}

HRESULT CIndexSegmentList::CopyFrom(IIndexSegmentList* source) {
    // Segments have no levels below them, so no depth is passed. As in the field list, the copies
    // are appended and those made before a failure remain.
    return ForEachItem<IIndexSegment>(source, kAnyCount, [this](IIndexSegment* item, uint32_t) {
        CIndexSegmentImpl* copy = nullptr;
        HRESULT hr = CopySegment(ModuleLock(), item, &copy);
        return SUCCEEDED(hr) ? items_.Push(copy) : hr;
    });
}

// ---- CIndexList ----------------------------------------------------------------------------

HRESULT CIndexList::Item(VARIANT index, IIndex** value) {
    return ItemAt(index, kIndexItem, value);
}

HRESULT CIndexList::Remove(VARIANT index) {
    return RemoveAt(index, kIndexRemove);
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
    // A borrowed pointer again; it lets Add go on to fill the segments of an index that the list
    // already owns.
    if (SUCCEEDED(hr)) *index = created;
    return hr;
}

HRESULT CIndexList::Add(uint8_t flags, uint8_t type, uint32_t length, uint16_t binaryLength,
                        uint16_t maxObjects, IIndexSegmentList* segments, IIndex** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    CIndexImpl* index = nullptr;
    HRESULT hr = AddIndex(flags, type, length, binaryLength, maxObjects, &index);
    if (FAILED(hr)) return hr;
    // Unlike a new field, the index is already in the list when its parts are copied, so a failure
    // has to take it out again.
    if (segments && FAILED(hr = index->Segments()->CopyFrom(segments))) {
        // AddIndex pushed it at the end, hence the last position. The removal also releases it,
        // and `index` must not be used afterwards.
        items_.RemoveAt(items_.Count() - 1);
        return hr;
    }
    return HandOut(index, value);
}

HRESULT CIndexList::Append(IIndex* item) {
    QUARN_APARTMENT_CHECK();
    if (!item) return E_POINTER;
    CIndexImpl* copy = nullptr;
    HRESULT hr = CopyIndex(ModuleLock(), item, &copy);
    // CopyIndex hands over a complete index with its segments, so the list never shows one that is
    // half copied.
    return SUCCEEDED(hr) ? items_.Push(copy) : hr;
}

HRESULT CIndexList::CopyFrom(IIndexList* source) {
    return ForEachItem<IIndex>(source, kAnyCount, [this](IIndex* item, uint32_t) {
        CIndexImpl* copy = nullptr;
        HRESULT hr = CopyIndex(ModuleLock(), item, &copy);
        return SUCCEEDED(hr) ? items_.Push(copy) : hr;
    });
}

// ---- CDatabaseMemberList -------------------------------------------------------------------

HRESULT CDatabaseMemberList::Item(VARIANT index, IDatabaseMember** value) {
    const CollectionArgument a(index);
    // Only names are resolved in this method; positions and unusable arguments go the common way
    // with this list's answers.
    if (a.kind != CollectionArgument::Name) return ItemAt(index, kMemberItem, value);
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    for (uint32_t i = 0; i < items_.Count(); ++i)
        if (a.Names(items_.At(i)->tableName)) return HandOut(items_.At(i), value);
    return IndexRefused(E_FAIL, a);
}

HRESULT CDatabaseMemberList::Fill(const CQuarnix::DatabaseMember* members, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        CDatabaseMemberImpl* member = nullptr;
        HRESULT hr = NewComObject(ModuleLock(), &member);
        if (FAILED(hr)) return hr;
        member->tableId = members[i].tableId;
        member->tableLockOrder = members[i].tableLockOrder;
        // The name is copied, so the caller's array need not outlive the call. A null name stays
        // null and is no error.
        if (members[i].tableName && !(member->tableName = SysAllocString(members[i].tableName))) {
            member->Release();
            return E_OUTOFMEMORY;
        }
        // Push has already released the member. Those added earlier stay, and the caller discards
        // them along with the list.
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
        // Also reached when the creation itself failed, with no list to release. Otherwise this
        // drops the partly filled list, so the caller gets either a complete list or null.
        if (created) created->Release();
        return hr;
    }
    *list = created;
    return S_OK;
}
