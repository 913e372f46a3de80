// The schema collections and member objects of QuarnixLib, early-bound and through IDispatch,
// and the table schema object with its schema block against the engine.
#include "schema_test_support.h"

#include <cstring>

namespace {

using namespace schematest;
using Q = CQuarnix;

// One lock serves every test here and is handed to each object they create.
// ThroughIDispatchWithEnumeration expects its count to be 0 at the end, so an object leaked by a
// test that ran earlier in the same process shows up there as well.
ComModuleLock gLock;

// A: INT32, B: SUB_TABLE {x, y: SUB_TABLE {p, q}}, C: USTR, D: SUB_TABLE {r}.
const std::vector<FieldSpec> kNested = {
    {Q::INT32, u"A", {}},
    {Q::SUB_TABLE,
     u"B",
     {{Q::INT32, u"x", {}}, {Q::SUB_TABLE, u"y", {{Q::INT32, u"p", {}}, {Q::USTR, u"q", {}}}}}},
    {Q::USTR, u"C", {}},
    {Q::SUB_TABLE, u"D", {{Q::INT16, u"r", {}}}},
};

// The creation reference passes straight into the returned Ref, with no AddRef, so the caller's
// Ref is the sole owner of the list. Positions in the result are A 0, B 1, C 2, D 3, x 4, y 5, p
// 6, q 7 and r 8, and the tests below depend on them.
Ref<IFieldList> NestedList() {
    CFieldList* list = nullptr;
    EXPECT_EQ(NewComObject(&gLock, &list), S_OK);
    AddFields(list, kNested);
    return Ref<IFieldList>(list);
}

// Fetches the item and reads its name in one step, handing back the code of Item itself so that
// refusals can be compared. On failure *name keeps its old value.
HRESULT ItemName(IFieldList* list, const VARIANT& index, std::u16string* name) {
    Ref<IObjectField> field;
    HRESULT hr = list->Item(index, field.Out());
    if (SUCCEEDED(hr)) *name = Name(field.get());
    return hr;
}

// Positions beyond Count go on into the sub-fields in the engine's field-record numbering, with
// all bits of the position counted; names compare exactly.
TEST(SchemaCollections, FieldListPositionsNamesAndTheirErrors) {
    Ref<IFieldList> list = NestedList();
    int32_t count = 0;
    ASSERT_EQ(list->get_Count(&count), S_OK);
    EXPECT_EQ(count, 4);
    // A list's own fields come first, then each SUB_TABLE field's whole subtree in turn. This is
    // not level by level: p and q, two levels down under B, come before r, which is only one level
    // down under D.
    const char16_t* order[] = {u"A", u"B", u"C", u"D", u"x", u"y", u"p", u"q", u"r"};
    for (int32_t i = 0; i < 9; ++i) {
        std::u16string name;
        ASSERT_EQ(ItemName(list.get(), I4(i), &name), S_OK) << i;
        EXPECT_EQ(name, order[i]) << i;
    }
    struct Case {
        const char* what;
        VARIANT index;
        HRESULT expected;
        const char16_t* name;
    };
    VARIANT empty;
    VariantInit(&empty);
    // The value is a whole number on purpose: 1.0 would name B if reals were converted, and it is
    // refused because of its type alone.
    VARIANT real = Typed(VT_R8, 0);
    real.dblVal = 1.0;
    Bstr lowerB(u"b"), upperB(u"B");
    VARIANT byName;
    VariantInit(&byName);
    byName.vt = VT_BSTR;
    // The VARIANT borrows the string that upperB holds, so it is never passed to VariantClear,
    // which would free it a first time too early.
    byName.bstrVal = upperB;
    VARIANT wrongCase = byName;
    wrongCase.bstrVal = lowerB;
    int32_t five = 5;
    VARIANT byRef;
    VariantInit(&byRef);
    // A by-reference index is followed to the variable, so five must outlive the calls below;
    // position 5 is y.
    byRef.vt = VT_BYREF | VT_I4;
    byRef.plVal = &five;
    // The 64-bit cases catch an index cut to 32 bits: 2^32 + 1 would become 1 and find B, and 2^32
    // would become 0 and find A. Position 9 is the first past r.
    const Case cases[] = {
        {"UI1", Typed(VT_UI1, 3), S_OK, u"D"},
        {"I2", Typed(VT_I2, 4), S_OK, u"x"},
        {"UI2", Typed(VT_UI2, 8), S_OK, u"r"},
        {"UI4", Typed(VT_UI4, 6), S_OK, u"p"},
        {"UI8", Typed(VT_UI8, 7), S_OK, u"q"},
        {"I8", Typed(VT_I8, 2), S_OK, u"C"},
        {"reference", byRef, S_OK, u"y"},
        {"name", byName, S_OK, u"B"},
        {"one past the deepest", I4(9), E_INVALIDARG, nullptr},
        {"I8 above 32 bits", Typed(VT_I8, (int64_t{1} << 32) + 1), E_INVALIDARG, nullptr},
        {"UI8 above 32 bits", Typed(VT_UI8, (int64_t{1} << 32)), E_INVALIDARG, nullptr},
        {"I1 negative", Typed(VT_I1, -1), E_INVALIDARG, nullptr},
        {"I4 negative", I4(-1), E_INVALIDARG, nullptr},
        {"case counts", wrongCase, E_FAIL, nullptr},
        {"empty", empty, E_POINTER, nullptr},
        {"double", real, E_INVALIDARG, nullptr},
    };
    for (const Case& c : cases) {
        std::u16string name;
        EXPECT_EQ(ItemName(list.get(), c.index, &name), c.expected) << c.what;
        // Refused cases carry no name, since ItemName leaves the text empty for them.
        if (c.name) {
            EXPECT_EQ(name, c.name) << c.what;
        }
    }
    EXPECT_EQ(list->Item(I4(0), nullptr), E_POINTER);
}

// The list is changed step by step and later positions depend on earlier steps: {A, B, C, D}
// becomes {B, D} after the removals, the added field lands at 2 and its appended copy at 3.
// Inserting or reordering a step shifts those numbers.
TEST(SchemaCollections, FieldListRemoveAddAppendAndCopies) {
    Ref<IFieldList> list = NestedList();
    Bstr unknown(u"nobody");
    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = unknown;
    int32_t count = 0;
    // Removing a name that nobody has succeeds and changes nothing, as the count of 4 below
    // confirms, whereas Item answers E_FAIL for a name it cannot find.
    EXPECT_EQ(list->Remove(name), S_OK);
    EXPECT_EQ(list->Remove(I4(-1)), E_INVALIDARG);
    // Item would accept 4 here and return x, so the two methods have different upper limits for
    // the same list.
    EXPECT_EQ(list->Remove(I4(4)), E_INVALIDARG) << "Remove takes top-level positions only";
    VARIANT empty;
    VariantInit(&empty);
    EXPECT_EQ(list->Remove(empty), E_POINTER);
    ASSERT_EQ(list->get_Count(&count), S_OK);
    EXPECT_EQ(count, 4);
    Bstr c(u"C");
    name.bstrVal = c;
    EXPECT_EQ(list->Remove(name), S_OK);
    // With C gone the list is {A, B, D}, so position 0 takes A and leaves {B, D}.
    EXPECT_EQ(list->Remove(I4(0)), S_OK);
    std::u16string first;
    ASSERT_EQ(ItemName(list.get(), I4(0), &first), S_OK);
    EXPECT_EQ(first, u"B");
    // The deep numbering follows: B {x, y {p, q}}, D {r}.
    std::u16string deep;
    // B 0, D 1, x 2, y 3, p 4, q 5, r 6: positions are worked out from the current contents, so
    // both removals shift the sub-fields too.
    ASSERT_EQ(ItemName(list.get(), I4(6), &deep), S_OK);
    EXPECT_EQ(deep, u"r");

    // Add hands out the list's own item; Append stores a copy.
    Ref<IObjectField> added;
    Bstr e(u"E"), renamed(u"renamed");
    ASSERT_EQ(list->Add(Q::INT32, 4, 4, e, nullptr, added.Out()), S_OK);
    // The rename goes through the returned pointer and is then read back through the list at
    // position 2, which shows that both are the same object.
    ASSERT_EQ(added->put_name(renamed), S_OK);
    std::u16string now;
    ASSERT_EQ(ItemName(list.get(), I4(2), &now), S_OK);
    EXPECT_EQ(now, u"renamed");
    ASSERT_EQ(list->Append(added.get()), S_OK);
    // Renaming the original after the Append separates the two: position 2 is "E" again, while the
    // copy at 3 must keep "renamed".
    ASSERT_EQ(added->put_name(e), S_OK);
    ASSERT_EQ(ItemName(list.get(), I4(3), &now), S_OK);
    EXPECT_EQ(now, u"renamed");

    // Add copies sub-fields one level deep and only into a SUB_TABLE field.
    Ref<IFieldList> source = NestedList();
    Ref<IObjectField> plain, table;
    // The sub-field list given for an INT32 field is ignored without an error, so a caller learns
    // of it only from the empty list read below. The name "E" is already in use at position 2, and
    // Add takes the duplicate.
    ASSERT_EQ(list->Add(Q::INT32, 0, 0, e, source.get(), plain.Out()), S_OK);
    ASSERT_EQ(list->Add(Q::SUB_TABLE, 0, 0, e, source.get(), table.Out()), S_OK);
    Ref<IFieldList> plainSubs, tableSubs;
    ASSERT_EQ(plain->get_subFields(plainSubs.Out()), S_OK);
    ASSERT_EQ(table->get_subFields(tableSubs.Out()), S_OK);
    ASSERT_EQ(plainSubs->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(tableSubs->get_Count(&count), S_OK);
    EXPECT_EQ(count, 4);
    Ref<IObjectField> copiedB;
    // Position 1 of the copied list is B, itself a SUB_TABLE field. It arrives with its type and
    // name but without x and y.
    ASSERT_EQ(tableSubs->Item(I4(1), copiedB.Out()), S_OK);
    Ref<IFieldList> copiedBSubs;
    ASSERT_EQ(copiedB->get_subFields(copiedBSubs.Out()), S_OK);
    ASSERT_EQ(copiedBSubs->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0) << "one level";

    // Append copies a SUB_TABLE field at every level.
    Ref<IObjectField> b;
    ASSERT_EQ(source->Item(I4(1), b.Out()), S_OK);
    CFieldList* target = nullptr;
    ASSERT_EQ(NewComObject(&gLock, &target), S_OK);
    // This Ref takes over the creation reference. The plain pointer stays in use for RecordTotal
    // and is valid only while heldTarget lives.
    Ref<IFieldList> heldTarget(target);
    ASSERT_EQ(target->Append(b.get()), S_OK);
    // The target holds B 0, x 1, y 2, p 3, q 4, so finding p at 3 proves that the second level was
    // copied, and the total of 5 that nothing else was.
    ASSERT_EQ(ItemName(target, I4(3), &now), S_OK);
    EXPECT_EQ(now, u"p");
    EXPECT_EQ(target->RecordTotal(), 5u);

    // A field appended to a list below it is copied as it was (no endless copy).
    Ref<IFieldList> bSubs;
    ASSERT_EQ(b->get_subFields(bSubs.Out()), S_OK);
    // B goes into its own sub-field list. The copy has to be complete before it is linked in;
    // otherwise it would contain itself and the walk would not end.
    ASSERT_EQ(bSubs->Append(b.get()), S_OK);
    ASSERT_EQ(bSubs->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3);
    CFieldList* bList = static_cast<CFieldList*>(bSubs.get());
    EXPECT_EQ(bList->RecordTotal(), 3u + 2u + 4u) << "x, y, the copy of B; p, q; the copy's x, y, p, q";

    // Putting subFields on a field that is not SUB_TABLE empties its list and fails.
    Ref<IObjectField> a;
    ASSERT_EQ(source->Item(I4(0), a.Out()), S_OK);
    EXPECT_EQ(a->put_subFields(source.get()), E_FAIL);
    Ref<IFieldList> aSubs;
    ASSERT_EQ(a->get_subFields(aSubs.Out()), S_OK);
    ASSERT_EQ(aSubs->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    // A SUB_TABLE field given its own list keeps it.
    ASSERT_EQ(b->put_subFields(bSubs.get()), S_OK);
    // Emptying the list before copying from the same list would leave 0 here instead of 3.
    ASSERT_EQ(bSubs->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(list->Clear(), S_OK);
    ASSERT_EQ(list->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
}

// Builds the deepest chain the lists accept, one field per level, and then uses it to check
// positions at the bottom, the depth check of Append at two heights, and error information
// support.
TEST(SchemaCollections, FieldListsNestAsDeepAsASchemaBlockAndNoDeeper) {
    // A chain of SUB_TABLE fields, each added to the list of the one before, until refused.
    CFieldList* top = nullptr;
    ASSERT_EQ(NewComObject(&gLock, &top), S_OK);
    Ref<IFieldList> held(top);
    Ref<IFieldList> list;
    // Both held and list will release the top list, and writing through Out() adds no reference,
    // so the second one is taken by hand.
    top->AddRef();
    *list.Out() = top;
    Bstr name(u"level");
    uint32_t levels = 0;
    // The loop ends only when Add refuses. At that point list is the empty sub-field list of the
    // deepest field, which the check on below relies on.
    for (;;) {
        Ref<IObjectField> field;
        const HRESULT hr = list->Add(CQuarnix::SUB_TABLE, 0, 0, name, nullptr, field.Out());
        if (hr != S_OK) {
            EXPECT_EQ(hr, E_FAIL);
            break;
        }
        ++levels;
        // Without a depth limit the loop would never end; this bound turns that into a test
        // failure.
        ASSERT_LT(levels, 100000u) << "no limit";
        ASSERT_EQ(field->get_subFields(list.Out()), S_OK);
    }
    // The top list and kMaxDepth lists beneath it each accept one field, which makes kMaxDepth + 1
    // fields. The next Add would have filled a list one step deeper.
    EXPECT_EQ(levels, CFieldList::kMaxDepth + 1);
    // Positions past Count walk the levels; the last is the deepest field.
    EXPECT_EQ(top->RecordTotal(), levels);
    Ref<IObjectField> deepest;
    // There is one record per level, so positions run from 0 to levels - 1 and the last one needs
    // a walk through the whole chain.
    ASSERT_EQ(top->Item(I4(static_cast<int32_t>(levels - 1)), deepest.Out()), S_OK);
    Ref<IFieldList> below;
    ASSERT_EQ(deepest->get_subFields(below.Out()), S_OK);
    EXPECT_EQ(below.get(), list.get());
    EXPECT_EQ(top->Item(I4(static_cast<int32_t>(levels)), deepest.Out()), E_INVALIDARG);
    // A copy appended at the top goes as deep as the chain, one level more is refused.
    Ref<IObjectField> first;
    ASSERT_EQ(top->Item(I4(0), first.Out()), S_OK);
    Ref<IFieldList> second;
    ASSERT_EQ(first->get_subFields(second.Out()), S_OK);
    // The field brings a chain of full height with it. Placed one list down, its deepest copy
    // would lie one level past the limit, so Append has to measure the depth of what it copies as
    // well as its own.
    EXPECT_EQ(second->Append(first.get()), E_FAIL);
    EXPECT_EQ(top->Append(first.get()), S_OK);
    // Items set no error information, and say so; lists set it for the refusals of their
    // argument index (below), and say that.
    void* support = reinterpret_cast<void*>(1);
    EXPECT_EQ(first->QueryInterface(IID_ISupportErrorInfo, &support), E_NOINTERFACE);
    ASSERT_EQ(top->QueryInterface(IID_ISupportErrorInfo, &support), S_OK);
    EXPECT_EQ(static_cast<ISupportErrorInfo*>(support)->InterfaceSupportsErrorInfo(IID_IFieldList), S_OK);
    EXPECT_EQ(static_cast<ISupportErrorInfo*>(support)->InterfaceSupportsErrorInfo(IID_IObjectField), S_FALSE);
    static_cast<ISupportErrorInfo*>(support)->Release();
}

TEST(SchemaCollections, IndexAndSegmentListsAndTheirAnswers) {
    CIndexList* indexes = nullptr;
    ASSERT_EQ(NewComObject(&gLock, &indexes), S_OK);
    Ref<IIndexList> held(indexes);
    CIndexSegmentList* segments = nullptr;
    ASSERT_EQ(NewComObject(&gLock, &segments), S_OK);
    Ref<IIndexSegmentList> heldSegments(segments);
    Ref<IIndexSegment> segment;
    // The segments become -1, 3 and a copy of 3, in that order; the count of 3 and the look at
    // position 2 below rest on this.
    ASSERT_EQ(segments->Add(-1, Q::DESCENDING, segment.Out()), S_OK);
    ASSERT_EQ(segments->Add(3, 0, segment.Out()), S_OK);
    ASSERT_EQ(segments->Append(segment.get()), S_OK);
    ASSERT_EQ(segment->put_field(9), S_OK); // the appended copy keeps 3
    Ref<IIndex> index;
    ASSERT_EQ(indexes->Add(1, Q::A_LIST, 7, 16, 100, segments, index.Out()), S_OK);
    ASSERT_EQ(segments->Clear(), S_OK); // the index holds copies
    Ref<IIndexSegmentList> own;
    ASSERT_EQ(index->get_segments(own.Out()), S_OK);
    int32_t count = 0;
    ASSERT_EQ(own->get_Count(&count), S_OK);
    ASSERT_EQ(count, 3);
    int32_t field = 0;
    // Position 2 is the appended copy. Reading 9 here would mean that Append had stored the
    // caller's object, whose field was changed after the call.
    ASSERT_EQ(own->Item(I4(2), segment.Out()), S_OK);
    ASSERT_EQ(segment->get_field(&field), S_OK);
    EXPECT_EQ(field, 3);
    ASSERT_EQ(indexes->Append(index.get()), S_OK);
    Ref<IIndex> copy;
    ASSERT_EQ(indexes->Item(I4(1), copy.Out()), S_OK);
    // These values are read from the appended index, not from the one Add returned, so they show
    // that Append carries over all of them: length 7, binary length 16, and 100 objects at most.
    uint8_t type = 0;
    uint16_t binaryLength = 0, maxObjects = 0;
    uint32_t length = 0;
    ASSERT_EQ(copy->get_type(&type), S_OK);
    ASSERT_EQ(copy->get_length(&length), S_OK);
    ASSERT_EQ(copy->get_binaryLength(&binaryLength), S_OK);
    ASSERT_EQ(copy->get_maxObjects(&maxObjects), S_OK);
    EXPECT_EQ(type, Q::A_LIST);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(binaryLength, 16);
    EXPECT_EQ(maxObjects, 100);
    EXPECT_NE(copy.get(), index.get());

    VARIANT empty;
    VariantInit(&empty);
    Bstr name(u"x");
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = name;
    Ref<IIndex> item;
    // The lists differ in their codes, and clients can see the difference: for a position past the
    // end the index list answers E_INVALIDARG from Item but E_FAIL from Remove, and for an empty
    // index it answers E_POINTER where the segment list answers E_FAIL. Sharing code between the
    // lists must keep this.
    EXPECT_EQ(indexes->Item(I4(2), item.Out()), E_INVALIDARG);
    // Cut to 32 bits this index would be 0 and return the first index.
    EXPECT_EQ(indexes->Item(Typed(VT_I8, int64_t{1} << 32), item.Out()), E_INVALIDARG);
    EXPECT_EQ(indexes->Item(empty, item.Out()), E_POINTER);
    // Indexes and segments have no names to look up, so a text fails whatever it says.
    EXPECT_EQ(indexes->Item(text, item.Out()), E_FAIL);
    EXPECT_EQ(indexes->Remove(I4(2)), E_FAIL);
    EXPECT_EQ(indexes->Remove(empty), E_POINTER);
    EXPECT_EQ(indexes->Remove(text), E_FAIL);
    EXPECT_EQ(own->Item(I4(3), segment.Out()), E_INVALIDARG);
    EXPECT_EQ(own->Item(empty, segment.Out()), E_FAIL);
    EXPECT_EQ(own->Item(text, segment.Out()), E_FAIL);
    EXPECT_EQ(own->Remove(I4(-1)), E_FAIL);
    EXPECT_EQ(own->Remove(empty), E_FAIL);
    EXPECT_EQ(own->Remove(I4(0)), S_OK);
    ASSERT_EQ(own->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    // An index given its own segment list keeps it.
    ASSERT_EQ(index->put_segments(own.get()), S_OK);
    // Copying from the list after clearing it would leave 0; two segments remain from the Remove
    // above.
    ASSERT_EQ(own->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(index->put_segments(nullptr), S_OK);
    ASSERT_EQ(own->get_Count(&count), S_OK);
    // The pointer fetched long before sees the list emptied, so put_segments changes the index's
    // one list in place and does not replace it. A client's earlier pointer therefore stays
    // connected.
    EXPECT_EQ(count, 0);
}

TEST(SchemaCollections, DatabaseMembersByPositionAndName) {
    // Each entry gives the table ID, then the lock order, then the name. The list keeps the order
    // of the array, not that of the IDs: Orders is at 0 although its ID 7 is the higher.
    const CQuarnix::DatabaseMember members[] = {{7, 3, u"Orders"}, {2, 5, u"Lines"}};
    Ref<IDatabaseMemberList> list;
    ASSERT_EQ(NewDatabaseMemberList(&gLock, members, 2, list.Out()), S_OK);
    Bstr lines(u"Lines"), lower(u"lines");
    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = lines;
    Ref<IDatabaseMember> member;
    ASSERT_EQ(list->Item(name, member.Out()), S_OK);
    uint32_t id = 0, order = 0;
    ASSERT_EQ(member->get_tableId(&id), S_OK);
    ASSERT_EQ(member->get_tableLockOrder(&order), S_OK);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(order, 5u);
    ASSERT_EQ(list->Item(I4(0), member.Out()), S_OK);
    BSTR table = nullptr;
    ASSERT_EQ(member->get_tableName(&table), S_OK);
    EXPECT_EQ(std::u16string(table), u"Orders");
    // The getter returns a string that the caller owns and must free.
    SysFreeString(table);
    name.bstrVal = lower;
    EXPECT_EQ(list->Item(name, member.Out()), E_FAIL);
    EXPECT_EQ(list->Item(I4(2), member.Out()), E_INVALIDARG);
    // A real number gives E_FAIL here, while the field list answers E_INVALIDARG for one.
    EXPECT_EQ(list->Item(Typed(VT_R4, 0), member.Out()), E_FAIL);
    // Fetched again because the refused calls above may have left member empty, and the null check
    // needs a live object.
    ASSERT_EQ(list->Item(I4(1), member.Out()), S_OK);
    EXPECT_EQ(member->get_tableName(nullptr), E_POINTER);
}

// ---- Late binding --------------------------------------------------------------------------

HRESULT Call(IDispatch* object, const char16_t* name, uint16_t flags, std::vector<VARIANT> arguments,
             VARIANT* result, EXCEPINFO* exception = nullptr) {
    DISPID id = 0;
    LPCOLESTR names[] = {name};
    // An unknown name returns here, before result is initialised, so callers may read result only
    // when the lookup has succeeded.
    HRESULT hr = object->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    // IDispatch takes its arguments last first. The VARIANTs are copied bit by bit and still
    // belong to the caller, so nothing here clears them.
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    // A property put has to pass its new value as a named argument with this ID. The test on flags
    // is for equality, so DISPATCH_PROPERTYPUT combined with another flag would go without it.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                      static_cast<uint32_t>(reversed.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    // Initialises without clearing, so result may be raw stack memory; a value still held in it
    // would leak.
    VariantInit(result);
    EXCEPINFO ignored{};
    hr = object->Invoke(id, GUID_NULL, 0, flags, &params, result, exception ? exception : &ignored, nullptr);
    // The strings of an error belong to whoever receives the EXCEPINFO: they are freed here when
    // the caller passed none, and otherwise the caller must free them.
    if (!exception) {
        SysFreeString(ignored.bstrSource);
        SysFreeString(ignored.bstrDescription);
        SysFreeString(ignored.bstrHelpFile);
    }
    return hr;
}

std::u16string DispatchName(IDispatch* field) {
    VARIANT name;
    EXPECT_EQ(Call(field, u"name", DISPATCH_PROPERTYGET, {}, &name), S_OK);
    // Anything other than a text, and a null text, comes out as the empty string, so a wrong type
    // shows up as a wrong name.
    std::u16string out = name.vt == VT_BSTR && name.bstrVal ? name.bstrVal : u"";
    VariantClear(&name);
    return out;
}

TEST(SchemaCollections, ThroughIDispatchWithEnumeration) {
    CTableSchemaImpl* schema = nullptr;
    ASSERT_EQ(NewComObject(&gLock, &schema), S_OK);
    Ref<ITableSchema> held(schema);
    IDispatch* dispatch = schema;
    VARIANT fields;
    // The name is in capitals on purpose: lookup through IDispatch ignores case, unlike the names
    // of fields inside a list.
    ASSERT_EQ(Call(dispatch, u"FIELDS", DISPATCH_PROPERTYGET, {}, &fields), S_OK);
    ASSERT_EQ(fields.vt, VT_DISPATCH);
    // Add with the optional sub-field list left out; arguments coerced (texts to numbers).
    Bstr a(u"a"), seventeen(u"17");
    VARIANT type;
    VariantInit(&type);
    type.vt = VT_BSTR;
    type.bstrVal = seventeen;
    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = a;
    VARIANT added;
    ASSERT_EQ(Call(fields.pdispVal, u"Add", DISPATCH_METHOD, {type, I4(0), I4(4), name}, &added), S_OK);
    ASSERT_EQ(added.vt, VT_DISPATCH);
    VARIANT value;
    ASSERT_EQ(Call(added.pdispVal, u"type", DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_EQ(value.vt, VT_UI4);
    EXPECT_EQ(value.ulVal, 17u);
    Bstr b(u"b");
    name.bstrVal = b;
    ASSERT_EQ(Call(added.pdispVal, u"name", DISPATCH_PROPERTYPUT, {name}, &value), S_OK);
    VARIANT second;
    // The list is passed as the sub-fields of a field being added to it. It holds only the field
    // "b" at that moment, so the new field, also called "b", gets one sub-field.
    ASSERT_EQ(Call(fields.pdispVal, u"Add", DISPATCH_METHOD, {I4(Q::SUB_TABLE), I4(0), I4(0), name, fields},
                   &second),
              S_OK);
    // Item as a method and as the value property.
    VARIANT item;
    // Both flags are set together, as script clients do when they cannot tell a method from a
    // property. Positions 0 and 1 are the two top-level fields and 2 is the sub-field.
    ASSERT_EQ(Call(fields.pdispVal, u"Item", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {I4(2)}, &item), S_OK)
        << "the sub-field copied from the list itself";
    EXPECT_EQ(DispatchName(item.pdispVal), u"b");
    VariantClear(&item);
    // Position 3 is one past the last sub-field. The refusal by Item reaches a late-bound caller
    // as DISP_E_EXCEPTION instead of its own code.
    EXPECT_EQ(Call(fields.pdispVal, u"Item", DISPATCH_PROPERTYGET, {I4(3)}, &item), DISP_E_EXCEPTION);
    // An object that is not a field list, given as one.
    EXPECT_EQ(Call(added.pdispVal, u"subFields", DISPATCH_PROPERTYPUT, {added}, &value), DISP_E_TYPEMISMATCH);
    // The number 5 cannot stand for a list, so the call is refused, and the two items enumerated
    // below show that it added no field.
    EXPECT_EQ(Call(fields.pdispVal, u"Add", DISPATCH_METHOD, {I4(1), I4(0), I4(0), name, I4(5)}, &value),
              DISP_E_TYPEMISMATCH);

    // _NewEnum (DISPID_NEWENUM) enumerates the items in order and keeps the list alive.
    VARIANT enumerator;
    VariantInit(&enumerator);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Invoked directly because the helper finds members by name, and this one is reached by its
    // fixed ID.
    ASSERT_EQ(fields.pdispVal->Invoke(DISPID_NEWENUM, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &enumerator,
                                      nullptr, nullptr),
              S_OK);
    ASSERT_EQ(enumerator.vt, VT_UNKNOWN);
    IEnumVARIANT* items = nullptr;
    ASSERT_EQ(enumerator.punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items)), S_OK);
    VariantClear(&enumerator);
    // All other references to the list and its schema are given up before the first Next, so from
    // here on only the enumerator can be keeping the items alive.
    VariantClear(&fields);
    VariantClear(&added);
    VariantClear(&second);
    held.Reset();
    VARIANT got[3];
    uint32_t fetched = 0;
    // Three are asked for and two exist, hence S_FALSE with a count of 2. The enumeration stays at
    // the top level and does not go on to the sub-field that Item finds at position 2.
    EXPECT_EQ(items->Next(3, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(got[0].vt, VT_DISPATCH);
    EXPECT_EQ(DispatchName(got[0].pdispVal), u"b");
    EXPECT_EQ(DispatchName(got[1].pdispVal), u"b");
    // Only the two fetched entries hold references; the third was not filled.
    VariantClear(&got[0]);
    VariantClear(&got[1]);
    items->Release();
    EXPECT_EQ(gLock.Count(), 0) << "every object is gone";
}

// ---- The schema block ----------------------------------------------------------------------

// A (INT32), B (SUB_TABLE x, y), C (USTR); three indexes with 1, 2 and 1 segments.
TEST(SchemaBlock, LayoutOfFieldIndexAndSegmentRecords) {
    Ref<ITableSchema> schema;
    // The field records are numbered A 0, B 1, C 2, x 3, y 4, so the second index has x and y as
    // its segments, which are sub-fields addressed by record number.
    MakeSchema(&gLock, u"t",
               {{Q::INT32, u"A", {}},
                {Q::SUB_TABLE, u"B", {{Q::INT32, u"x", {}}, {Q::INT32, u"y", {}}}},
                {Q::USTR, u"C", {}}},
               {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{3, 1}, {4, 2}}}, {Q::A_LIST, {{2, 0}}}}, 1, &schema);
    ASSERT_TRUE(schema);
    ASSERT_EQ(schema->put_tableId(9), S_OK);
    ASSERT_EQ(schema->put_indexLockOrder(4), S_OK);
    Ref<IIndexList> indexes;
    ASSERT_EQ(schema->get_indexes(indexes.Out()), S_OK);
    Ref<IIndex> list;
    ASSERT_EQ(indexes->Item(I4(2), list.Out()), S_OK);
    ASSERT_EQ(list->put_binaryLength(12), S_OK);
    ASSERT_EQ(list->put_maxObjects(50), S_OK);
    SchemaBlock block;
    ASSERT_TRUE(BuildSchemaFromTableSchema(schema.get(), block));
    const unsigned char* base = reinterpret_cast<const unsigned char*>(block.Get());
    // The block is one piece: a 56-byte header, five field records of 32 bytes, three index
    // records of 16 and four segments of 8, which is 56 + 160 + 48 + 32 = 296 bytes.
    ASSERT_EQ(block.Size(), 56u + 5 * 32 + 3 * 16 + 4 * 8);
    const Q::Schema& h = *block.Get();
    EXPECT_EQ(h.indexLockOrder, 4);
    EXPECT_EQ(h.indexTotal, 3);
    EXPECT_EQ(h.tableId, 9u);
    EXPECT_EQ(h.fieldTotal, 3);
    // The builder leaves this at 0 although the block has five records; in the round trip below
    // the schema that the engine returns has it filled in.
    EXPECT_EQ(h.nestedFieldTotal, 0);
    EXPECT_EQ(h.flags, 1u);
    EXPECT_EQ(std::u16string(h.tableName), u"t");
    EXPECT_EQ(h.indexPath, nullptr);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(h.fields), base + 56);
    const char16_t* names[] = {u"A", u"B", u"C", u"x", u"y"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(std::u16string(h.fields[i].name), names[i]);
    EXPECT_EQ(h.fields[1].subFieldTotal, 2);
    // Sub-fields are no separate allocation: B points into the same array, at record 3, where x
    // and y follow the three top-level records.
    EXPECT_EQ(h.fields[1].subFields, &h.fields[3]);
    EXPECT_EQ(h.fields[0].subFields, nullptr);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(h.indexes), base + 56 + 5 * 32);
    // Segments start at 56 + 160 + 48 = 264. They lie in index order without gaps, so the second
    // index begins after one segment (8 bytes) and the third after three (24 bytes).
    const unsigned char* segments = base + 56 + 5 * 32 + 3 * 16;
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(h.indexes[0].segments), segments);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(h.indexes[1].segments), segments + 8);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(h.indexes[2].segments), segments + 24);
    EXPECT_EQ(h.indexes[1].segmentTotal, 2);
    EXPECT_EQ(h.indexes[1].segments[1].field, 4);
    EXPECT_EQ(h.indexes[1].segments[1].mode, 2u);
    EXPECT_EQ(h.indexes[2].binaryLength, 12);
    EXPECT_EQ(h.indexes[2].maxObjects, 50);
}

// Counts that do not fit their 16-bit places are refused.
TEST(SchemaBlock, CountsBeyondSixteenBitsAreRefused) {
    Ref<ITableSchema> schema;
    MakeSchema(&gLock, u"big", {{Q::SUB_TABLE, u"S", {}}}, {}, 0, &schema);
    ASSERT_TRUE(schema);
    Ref<IFieldList> fields;
    ASSERT_EQ(schema->get_fields(fields.Out()), S_OK);
    Ref<IObjectField> s;
    ASSERT_EQ(fields->Item(I4(0), s.Out()), S_OK);
    Ref<IFieldList> sub;
    ASSERT_EQ(s->get_subFields(sub.Out()), S_OK);
    CFieldList* list = static_cast<CFieldList*>(sub.get());
    CFieldImpl* field = nullptr;
    // S is itself a record, so 65534 sub-fields bring the total to 65535, the largest number that
    // 16 bits hold.
    for (int i = 0; i < 0xFFFE; ++i) ASSERT_EQ(list->AddField(Q::INT8, 0, 0, u"f", &field), S_OK);
    SchemaBlock block;
    EXPECT_TRUE(BuildSchemaFromTableSchema(schema.get(), block)) << "65535 records in all";
    ASSERT_EQ(list->AddField(Q::INT8, 0, 0, u"f", &field), S_OK);
    EXPECT_FALSE(BuildSchemaFromTableSchema(schema.get(), block)) << "65536 records";
    // The block was filled by the successful build just before, so a refused build must also drop
    // the earlier contents and not leave them to be used by mistake.
    EXPECT_EQ(block.Get(), nullptr);
    EXPECT_FALSE(BuildSchemaFromTableSchema(nullptr, block));
}

// A schema object built by a client becomes a table; the table's schema, read back into an
// object, has the engine's values and builds the same table again.
TEST(SchemaBlock, RoundTripThroughTheEngine) {
    Database db("roundtrip");
    ASSERT_EQ(db.q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    Ref<ITableSchema> schema;
    // The second index uses record 4, which is x inside B, and the special field number -1; both
    // must come back unchanged from the engine.
    MakeSchema(&gLock, u"orders", kNested, {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{4, 0}, {-1, 0}}}}, 0,
               &schema);
    ASSERT_TRUE(schema);
    SchemaBlock block;
    ASSERT_TRUE(BuildSchemaFromTableSchema(schema.get(), block));
    unsigned tableId = 0;
    ASSERT_EQ(db.q.CreateTable(block.Get(), &tableId), 0u) << db.Error();
    // The engine pointer below points into these bytes, so the vector has to live, unchanged,
    // until the last comparison.
    const std::vector<unsigned char> stored = db.Schema(tableId);
    const Q::Schema* engine = AsSchema(stored);
    // Nine records: the four top-level fields and x, y, p, q, r.
    ASSERT_EQ(engine->nestedFieldTotal, 9);

    Ref<ITableSchema> loaded;
    ASSERT_EQ(NewTableSchemaFromBlock(&gLock, engine, loaded.Out()), S_OK);
    uint16_t fieldTotal = 0;
    ASSERT_EQ(loaded->get_fieldTotal(&fieldTotal), S_OK);
    // The object counts the fields of every level here, nine and not the four at the top.
    EXPECT_EQ(fieldTotal, 9);
    BSTR path = nullptr;
    ASSERT_EQ(loaded->get_indexPath(&path), S_OK);
    ASSERT_NE(path, nullptr) << "index files in the database folder: the empty text, not a null one";
    EXPECT_EQ(SysStringLen(path), 0u);
    SysFreeString(path);
    uint32_t id = 0;
    ASSERT_EQ(loaded->get_tableId(&id), S_OK);
    EXPECT_EQ(id, tableId);

    // The field list's deep positions are the engine's field-record numbers.
    Ref<IFieldList> fields;
    ASSERT_EQ(loaded->get_fields(fields.Out()), S_OK);
    const Q::SchemaField* records = engine->fields;
    // Going through every record compares the two numberings directly: the list computes a
    // position by walking its sub-lists, while the engine stores the records in one flat array.
    for (int32_t k = 0; k < engine->nestedFieldTotal; ++k) {
        Ref<IObjectField> field;
        ASSERT_EQ(fields->Item(I4(k), field.Out()), S_OK) << k;
        EXPECT_EQ(Name(field.get()), records[k].name) << k;
        uint32_t offset = 0, length = 0;
        ASSERT_EQ(field->get_offset(&offset), S_OK);
        ASSERT_EQ(field->get_length(&length), S_OK);
        EXPECT_EQ(offset, records[k].offset) << k;
        EXPECT_EQ(length, records[k].length) << k;
    }
    Ref<IObjectField> b;
    ASSERT_EQ(fields->Item(I4(1), b.Out()), S_OK);
    uint16_t subTotal = 0;
    ASSERT_EQ(b->get_subFieldTotal(&subTotal), S_OK);
    EXPECT_EQ(subTotal, 4) << "x, y and y's p, q";
    Ref<IIndexList> indexes;
    ASSERT_EQ(loaded->get_indexes(indexes.Out()), S_OK);
    Ref<IIndex> second;
    ASSERT_EQ(indexes->Item(I4(1), second.Out()), S_OK);
    uint32_t length = 0;
    ASSERT_EQ(second->get_length(&length), S_OK);
    EXPECT_EQ(length, engine->indexes[1].length) << "the key length the engine set";

    // Changing the object changes nothing in the table.
    Bstr renamed(u"renamed");
    ASSERT_EQ(loaded->put_tableName(renamed), S_OK);
    // The schema is read afresh from the engine. The temporary bytes live to the end of the
    // statement, long enough for the name to be copied into the string.
    EXPECT_EQ(std::u16string(AsSchema(db.Schema(tableId))->tableName), u"orders");

    // Built again (texts, offsets and lengths as the engine gave them), it makes a like table.
    ASSERT_EQ(loaded->put_tableId(0), S_OK);
    // The object still carries the first table's ID and lock order; both are set to 0 so that the
    // second table does not ask for the same ones.
    ASSERT_EQ(loaded->put_tableLockOrder(0), S_OK);
    SchemaBlock again;
    ASSERT_TRUE(BuildSchemaFromTableSchema(loaded.get(), again));
    unsigned secondId = 0;
    ASSERT_EQ(db.q.CreateTable(again.Get(), &secondId), 0u) << db.Error();
    const std::vector<unsigned char> copy = db.Schema(secondId);
    const Q::Schema* twin = AsSchema(copy);
    EXPECT_EQ(std::u16string(twin->tableName), u"renamed");
    ASSERT_EQ(twin->nestedFieldTotal, engine->nestedFieldTotal);
    // The names are copied into strings for comparison because the two schemas hold different
    // pointers. Offsets must agree even though the second build started from filled-in values and
    // the first from a client's bare description.
    for (int k = 0; k < engine->nestedFieldTotal; ++k) {
        EXPECT_EQ(std::u16string(twin->fields[k].name), engine->fields[k].name);
        EXPECT_EQ(twin->fields[k].type, engine->fields[k].type);
        EXPECT_EQ(twin->fields[k].offset, engine->fields[k].offset);
        EXPECT_EQ(twin->fields[k].nestedFieldTotal, engine->fields[k].nestedFieldTotal);
    }
    ASSERT_EQ(twin->indexTotal, 2);
    EXPECT_EQ(twin->indexes[1].segmentTotal, 2);
    EXPECT_EQ(twin->indexes[1].segments[1].field, -1);
    EXPECT_EQ(twin->indexes[1].length, engine->indexes[1].length);
    EXPECT_EQ(db.q.CommitTransaction(false), 0u) << db.Error();
}

} // namespace
