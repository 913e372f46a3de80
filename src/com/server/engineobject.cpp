// The engine object and the transaction information (see engineobject.h).
#include "com/server/engineobject.h"

#include "com/server/arrayargs.h"
#include "com/server/collections.h"
#include "com/server/schemaobject.h"
#include "com/server/searchkeys.h"
#include "com/server/valueconv.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char16_t* kSource = u"QuarnixLib.Quarnix.1";
constexpr const char16_t* kNotOpen = u"Table not open.";
// The value is 4294967328, which does not fit 32 bits. Engine results compared with it must stay
// in an unsigned long long, as they do in Find.
constexpr unsigned long long kNoKeyFound = 0x100000000ull + 32; // the engine's "no index key found"
// Counted from zero: tableId is 0, mode 1, Index 2 and key 3.
constexpr uint32_t kKeyArgument = 3; // the key's place among ReadObject's and DeleteObject's arguments

// Looks at the lowest bit alone. VARIANT_TRUE is -1 with all bits set and counts as true, and so
// does a plain 1, while 2 counts as false.
bool IsTrue(VARIANT_BOOL value) {
    return (value & 1) != 0;
}

// The cast checks nothing. Callers compare the number with kModeLimit first: 511 passes and 512 is
// refused.
CQuarnix::Mode AsMode(uint32_t mode) {
    return static_cast<CQuarnix::Mode>(mode);
}

// The mode and parameter enumerations hold bit fields below 512 and 2048: larger numbers from
// a client are refused before they could become enumeration values.
constexpr uint32_t kModeLimit = 511;
constexpr uint32_t kParameterLimit = 2047;
constexpr const char16_t* kInvalidMode = u"Invalid mode.";
constexpr const char16_t* kInvalidParameter = u"Invalid parameter.";

// The number of field records at every level of a list of a built schema block.
uint64_t RecordCount(const CQuarnix::SchemaField* fields, uint32_t count) {
    // A sub-table field counts once itself and then adds its own fields. Three fields, one of them
    // a sub-table with two fields, give 3 + 2 = 5. SetTableSchema compares this total with the
    // number of entries in the field map. A null list is not walked and yields just the count it
    // was given.
    uint64_t total = count;
    for (uint32_t i = 0; fields && i < count; ++i)
        if (fields[i].type == CQuarnix::SUB_TABLE) total += RecordCount(fields[i].subFields, fields[i].subFieldTotal);
    return total;
}

std::u16string Number(uint64_t n) {
    // Decimal digits are ASCII, so widening each char to char16_t gives the right UTF-16 text.
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

// What an array argument needs when ConvertIntegers or ViewArgument refused it with hr.
std::u16string IntegerArrayNeed(HRESULT hr) {
    // The texts here and in the helpers below are the second half of a sentence that
    // ArgumentFailure starts with the argument's name. They must begin with a verb and end with a
    // full stop.
    if (hr == DISP_E_OVERFLOW) return u"holds an integer that the index's value cannot hold.";
    return u"must be a one-dimensional array of integers (or of VARIANTs holding integers).";
}

// Whether a key of `count` elements is the box of a spatial index (its length in coordinates)
// or the two bounds of a temporal one; else false, with what the key needs in *need.  Other
// kinds of index take any count.
bool BoundsCounted(const CQuarnix::SchemaIndex& index, uint32_t count, std::u16string* need) {
    // With an index length of 4 and 3 elements given, the text reads "holds 3 coordinates where
    // the spatial index takes 4." Both forms of a spatial key, integers and VARIANTs, pass through
    // this check, so they are refused in the same words.
    if (index.type == CQuarnix::S_TREE && count != index.length) {
        *need = u"holds " + Number(count) + u" coordinates where the spatial index takes " + Number(index.length) +
                u".";
        return false;
    }
    if (index.type == CQuarnix::T_TREE && count != 2) {
        *need = u"holds " + Number(count) + u" bounds where a temporal search takes 2 (start and finish).";
        return false;
    }
    return true;
}

// The value SearchIndex reads for a spatial, temporal or pattern index, from an integer array:
// the box of `length` 32-bit words, two day numbers or two FILETIMEs, or the pattern value (its
// u32 length, then the 32-bit coordinates).  E_INVALIDARG for a count the index does not take
// or another kind of index, with what the argument needs in *need.
HRESULT SearchValue(const CQuarnix::SchemaIndex& index, const ArrayArgument& given, std::vector<uint8_t>* value,
                    std::u16string* need) {
    switch (index.type) {
        case CQuarnix::S_TREE:
            // The count is checked before the conversion, so an array of the wrong length is
            // refused without any element being converted.
            if (!BoundsCounted(index, given.count, need)) return E_INVALIDARG;
            if (HRESULT hr = ConvertIntegers(given, 4, true, value); FAILED(hr)) {
                *need = IntegerArrayNeed(hr);
                return hr;
            }
            return S_OK;
        case CQuarnix::T_TREE:
            if (!BoundsCounted(index, given.count, need)) return E_INVALIDARG;
            // An index length of 2 means 4-byte bounds and any other length 8-byte ones. The two
            // bounds thus make a value of 8 or of 16 bytes.
            if (HRESULT hr = ConvertIntegers(given, index.length == 2 ? 4 : 8, false, value); FAILED(hr)) {
                *need = IntegerArrayNeed(hr);
                return hr;
            }
            return S_OK;
        case CQuarnix::PATTERN: {
            // The points are converted into a vector of their own because the length that goes in
            // front of them is known only afterwards.
            std::vector<uint8_t> points;
            if (HRESULT hr = ConvertIntegers(given, 4, true, &points); FAILED(hr)) {
                *need = IntegerArrayNeed(hr);
                return hr;
            }
            // Keeps the sum of the points' bytes and the 4 bytes of the length within 32 bits, so
            // that the cast below loses nothing.
            if (points.size() > 0xFFFFFFF0u) {
                *need = u"holds more coordinates than a pattern value holds.";
                return DISP_E_OVERFLOW;
            }
            // The length includes its own four bytes: 3 coordinates are 12 bytes, the stored
            // length is 16, and the whole value is 16 bytes long.
            const uint32_t length = static_cast<uint32_t>(4 + points.size());
            value->resize(4);
            std::memcpy(value->data(), &length, 4);
            value->insert(value->end(), points.begin(), points.end());
            return S_OK;
        }
        default:
            *need = u"is an integer array, which only a spatial, temporal or pattern index takes.";
            return E_INVALIDARG;
    }
}

// What an argument with a NUL inside its text needs (the engine takes texts up to their
// first NUL and would use the text cut short there).
constexpr const char16_t* kNoNulInside =
    u"holds a text with a NUL character inside it, which the engine would take cut short at the NUL.";

// The refusal that a client sees for a refusal of BuildKeyFromVariant (a text with a NUL is
// an argument the method does not take).
HRESULT KeyRefusal(HRESULT hr) {
    // kTextWithNul is a code used between the key builder and this class, so the client receives
    // E_INVALIDARG in its place. Callers pass the untranslated code to KeyNeed; after the
    // translation the text about the NUL could no longer be chosen.
    return hr == valueconv::kTextWithNul ? E_INVALIDARG : hr;
}

// What a key argument needs when BuildKeyFromVariant refused it with hr.
std::u16string KeyNeed(HRESULT hr) {
    if (hr == valueconv::kTextWithNul) return kNoNulInside;
    if (hr == DISP_E_OVERFLOW) return u"holds a value that its place in the key cannot hold exactly.";
    if (hr == DISP_E_TYPEMISMATCH) return u"holds a value of another kind than its place in the key takes.";
    // Also serves codes not named above. Find uses it with E_INVALIDARG for a single value given
    // where the index wants one element a segment.
    return u"must be a one-dimensional array of VARIANTs, one a segment (both bounds for a temporal index), "
           u"whose elements match it.";
}

// Runs body, answering STG_E_INSUFFICIENTMEMORY when memory runs out.
template <class Body> HRESULT Guarded(Body body) {
    // Bodies that build vectors and strings run in here, so that running out of memory becomes a
    // result code and no bad_alloc crosses the COM boundary. Other exceptions are not caught.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
}

} // namespace

// ---- The open-table record ---------------------------------------------------------------

CQuarnixImpl::Table::~Table() {
    // A client may still hold the object, which then outlives this record. Unbind therefore comes
    // before the record gives up its reference, while the object certainly still exists.
    object_->Unbind();
    object_->Release();
}

// Moving the new block in frees the old one, so the object must be given the new schema pointer at
// once or it would keep one into freed memory. A null block is allowed: ForgetObjects passes one
// to drop the copy, and BindTable later loads the schema again.
void CQuarnixImpl::Table::SetSchema(std::unique_ptr<unsigned char[]> block) {
    block_ = std::move(block);
    object_->SetSchema(Schema());
}

// ---- Lifetime ----------------------------------------------------------------------------

CQuarnixImpl::~CQuarnixImpl() {
    // The records are deleted in the destructor's body, before the members are destroyed. The
    // objects were bound to the address of engine_, which still exists at this point.
    UInt32AVLTree::DeleteTree(tables_);
    tables_ = nullptr;
}

// The cast must happen before the conversion to void*, because the two interface bases have
// different addresses inside the object. IDispatch is answered with the IQuarnix base, whose
// dispatch members are the ones clients expect.
void* CQuarnixImpl::FindInterface(REFIID iid) {
    if (iid == IID_IQuarnix || iid == IID_IDispatch) return static_cast<IQuarnix*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CQuarnixImpl::InterfaceSupportsErrorInfo(REFIID iid) {
    // Agrees with Fail and ArgumentFailure, which file their error information under IID_IQuarnix.
    return iid == IID_IQuarnix ? S_OK : S_FALSE;
}

HRESULT CQuarnixImpl::Fail(const char16_t* text) {
    return Error(kSource, IID_IQuarnix, text);
}

// The pieces form one sentence, such as "The argument key holds 3 coordinates where the spatial
// index takes 4." The argument number is the position counted from zero, and the code in hr is
// passed along with the text.
HRESULT CQuarnixImpl::ArgumentFailure(HRESULT hr, uint32_t argument, const char16_t* name, const std::u16string& need) {
    const std::u16string text = u"The argument " + std::u16string(name) + u" " + need;
    return ArgumentError(hr, argument, kSource, IID_IQuarnix, text.c_str());
}

HRESULT CQuarnixImpl::EngineFailure() {
    const char16_t* text = nullptr;
    // Asks the engine for the message of the failure just seen, so it belongs directly after the
    // failed call, before another engine call is made. Without a message the client gets an empty
    // text.
    engine_.GetErrorMessage(&text);
    return Fail(text ? text : u"");
}

// ---- Records -----------------------------------------------------------------------------

CQuarnixImpl::Table* CQuarnixImpl::FindTable(uint32_t tableId) const {
    // The cast rests on the tree holding nothing but Table nodes, which BindTable inserts. The
    // pointer is good until DropTable removes the record.
    return static_cast<Table*>(UInt32AVLTree::Find(tables_, tableId));
}

// Writes *hr only when the record is missing. Callers return that code when they get null.
CQuarnixImpl::Table* CQuarnixImpl::NeedTable(uint32_t tableId, HRESULT* hr) {
    Table* table = FindTable(tableId);
    if (!table) *hr = Fail(kNotOpen);
    return table;
}

// Finds the record of a table or makes it, then sees to its schema. An existing record is kept
// together with its object, so an object that a client got before CloseDatabase serves again once
// OpenTable binds the same ID. A schema already present is not read again. If loading fails, the
// record stays without a schema and the next call tries once more.
HRESULT CQuarnixImpl::BindTable(uint32_t tableId) {
    Table* table = FindTable(tableId);
    if (!table) {
        IDatabaseObject* made = nullptr;
        // The creation yields one reference, and the record takes it over. That is why it is
        // released here only when no record could be made.
        HRESULT hr = CreateComObject<CDatabaseObjectImpl>(ModuleLock(), nullptr, IID_IDatabaseObject,
                                                          reinterpret_cast<void**>(&made));
        if (FAILED(hr)) return hr == E_OUTOFMEMORY ? STG_E_INSUFFICIENTMEMORY : hr;
        auto* object = static_cast<CDatabaseObjectImpl*>(made);
        table = new (std::nothrow) Table(object);
        if (!table) {
            made->Release();
            return STG_E_INSUFFICIENTMEMORY;
        }
        // The object learns its engine and table ID before the record enters the tree, so a record
        // found there has a bound object.
        object->Bind(&engine_, tableId);
        UInt32AVLTree::InsertWithKey(table, &tables_, tableId);
    }
    return table->Schema() ? S_OK : LoadSchema(table);
}

// Asks twice: with a null buffer the engine answers the size, and the second call fills a block of
// that size. The record receives the block only after both calls succeed; until then it keeps what
// it had.
HRESULT CQuarnixImpl::LoadSchema(Table* table) {
    unsigned int size = 0;
    if (engine_.GetTableSchema(table->TableId(), nullptr, &size)) return EngineFailure();
    // A size of zero still allocates one byte, so the second call gets a real pointer and is not
    // mistaken for another question about the size.
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size ? size : 1]);
    if (!block) return STG_E_INSUFFICIENTMEMORY;
    if (engine_.GetTableSchema(table->TableId(), reinterpret_cast<CQuarnix::Schema*>(block.get()), &size))
        return EngineFailure();
    table->SetSchema(std::move(block));
    return S_OK;
}

void CQuarnixImpl::DropTable(uint32_t tableId) {
    if (Table* table = FindTable(tableId)) {
        // The node leaves the tree before it is deleted, or the tree would keep a pointer to freed
        // memory. An ID without a record is simply ignored.
        UInt32AVLTree::Remove(table, &tables_);
        delete table;
    }
}

// Empties the row of each table's object but keeps records and objects, so pointers held by
// clients remain valid. The schema copies go as well when dropSchemas is set, as on CloseDatabase.
void CQuarnixImpl::ForgetObjects(bool dropSchemas) {
    for (UInt32AVLTree* node = UInt32AVLTree::First(tables_); node;
         node = UInt32AVLTree::Next(tables_, node)) {
        Table* table = static_cast<Table*>(node);
        table->Object()->ClearDescriptor();
        if (dropSchemas) table->SetSchema(nullptr);
    }
}

void CQuarnixImpl::RefreshObjects() {
    for (UInt32AVLTree* node = UInt32AVLTree::First(tables_); node;
         node = UInt32AVLTree::Next(tables_, node)) {
        Table* table = static_cast<Table*>(node);
        CQuarnix::Object* descriptor = table->Object()->Descriptor();
        // Reads field 0 without a place for the value, purely to learn whether the engine still
        // accepts the row. A refusal empties the object and is not reported to the client. Objects
        // that hold no row are skipped.
        if (descriptor->data && engine_.GetVariableField(table->TableId(), 0, nullptr, descriptor))
            table->Object()->ClearDescriptor();
    }
}

// Each table has one object, and every method that returns a row hands out that same object with a
// new reference. An object the client received earlier therefore shows the newest row as well.
HRESULT CQuarnixImpl::HandOut(Table* table, IDatabaseObject** result) {
    return table->Object()->QueryInterface(IID_IDatabaseObject, reinterpret_cast<void**>(result));
}

// ---- Databases and transactions ----------------------------------------------------------

HRESULT CQuarnixImpl::CheckText(BSTR text, uint32_t argument, const char16_t* name) {
    // SysStringLen gives the stored length of the BSTR, including anything behind a NUL, where a
    // search for the terminator would stop short. It is 0 for a null BSTR, which passes.
    if (!valueconv::HoldsNul(text, SysStringLen(text))) return S_OK;
    return ArgumentFailure(E_INVALIDARG, argument, name, kNoNulInside); // another path, another table's name
}

HRESULT CQuarnixImpl::CreateDatabase(BSTR controlFileName) {
    // Methods called by clients begin with EnterCall and return its failure before they look at
    // any argument. A new method needs the same first line.
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (HRESULT hr = CheckText(controlFileName, 0, u"controlFileName"); FAILED(hr)) return hr;
    // By COM convention a null BSTR is an empty string, so the engine is given an empty text
    // instead of a null pointer.
    return Check(engine_.CreateDatabase(controlFileName ? controlFileName : u""));
}

HRESULT CQuarnixImpl::OpenDatabase(BSTR controlFileName) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (HRESULT hr = CheckText(controlFileName, 0, u"controlFileName"); FAILED(hr)) return hr;
    return Check(engine_.OpenDatabase(controlFileName ? controlFileName : u""));
}

// The rows and schemas are dropped before the engine closes, and they stay dropped if it refuses.
// Each record then has no schema until BindTable loads it again.
HRESULT CQuarnixImpl::CloseDatabase() {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    // The schema copies belong to the database now closed; the records stay for a later
    // OpenTable of their IDs.
    ForgetObjects(true);
    return Check(engine_.CloseDatabase());
}

HRESULT CQuarnixImpl::BeginTransaction(uint32_t mode, uint32_t milliseconds) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (mode > kModeLimit) return Fail(kInvalidMode);
    return Check(engine_.BeginTransaction(AsMode(mode), milliseconds));
}

HRESULT CQuarnixImpl::EndTransaction() {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    // The rows are emptied before the transaction ends, whatever the engine answers. The schema
    // copies stay, as the tables remain open.
    ForgetObjects(false);
    return Check(engine_.EndTransaction());
}

HRESULT CQuarnixImpl::AbortTransaction(VARIANT_BOOL releaseObjectLocks) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    // The engine's answer becomes a result code before RefreshObjects makes engine calls of its
    // own. Unlike EndTransaction, an abort keeps those rows that can still be read, and the
    // refresh runs after a failed abort too.
    const HRESULT hr = Check(engine_.AbortTransaction(IsTrue(releaseObjectLocks)));
    RefreshObjects();
    return hr;
}

HRESULT CQuarnixImpl::CommitTransaction(VARIANT_BOOL releaseObjectLocks) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    // Follows the same order as AbortTransaction: the answer first, then the check of every
    // table's row.
    const HRESULT hr = Check(engine_.CommitTransaction(IsTrue(releaseObjectLocks)));
    RefreshObjects();
    return hr;
}

HRESULT CQuarnixImpl::GetDatabaseParameter(uint32_t parameter, uint32_t tableId, int64_t* value) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!value) return E_POINTER;
    if (parameter > kParameterLimit) return Fail(kInvalidParameter);
    // The engine wants a long long pointer, and int64_t may be a different type of the same size,
    // so a local variable stands between. It also leaves *value untouched when the call fails.
    long long read = 0;
    if (engine_.GetDatabaseParameter(static_cast<CQuarnix::Parameter>(parameter), &read, tableId))
        return EngineFailure();
    *value = read;
    return S_OK;
}

// The size variable changes its meaning between the calls: the first answers the bytes needed,
// from which the buffer is made.
HRESULT CQuarnixImpl::ReadMembers(std::vector<unsigned char>* buffer, uint32_t* count) {
    unsigned int bytes = 0;
    if (engine_.GetDatabaseMembers(nullptr, &bytes)) return EngineFailure();
    // At least one byte is kept because data() of an empty vector may be null, and a null pointer
    // is how the first call asks for the size.
    buffer->assign(bytes ? bytes : 1, 0);
    if (engine_.GetDatabaseMembers(reinterpret_cast<CQuarnix::DatabaseMember*>(buffer->data()), &bytes))
        return EngineFailure();
    *count = bytes; // the second call answers the number of tables
    return S_OK;
}

HRESULT CQuarnixImpl::GetDatabaseMembers(IDatabaseMemberList** result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return STG_E_INSUFFICIENTMEMORY;
    *result = nullptr;
    return Guarded([&]() -> HRESULT {
        std::vector<unsigned char> buffer;
        uint32_t count = 0;
        if (HRESULT hr = ReadMembers(&buffer, &count); FAILED(hr)) return hr;
        // The buffer is freed when this body returns, so the new list must not keep pointers into
        // it.
        return NewDatabaseMemberList(
            ModuleLock(), reinterpret_cast<const CQuarnix::DatabaseMember*>(buffer.data()), count, result);
    });
}

// ---- Tables ------------------------------------------------------------------------------

HRESULT CQuarnixImpl::AddTable(BSTR tableName, uint32_t tableId, BSTR indexPath, uint32_t tableLockOrder) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    // The number is the argument's position in the method, counted from zero: tableName is 0 and
    // indexPath is 2.
    if (HRESULT hr = CheckText(tableName, 0, u"tableName"); FAILED(hr)) return hr;
    if (HRESULT hr = CheckText(indexPath, 2, u"indexPath"); FAILED(hr)) return hr;
    return Guarded([&]() -> HRESULT {
        // With ID 0 the engine chooses the ID: the one table ID that was not there before.
        std::vector<unsigned char> before;
        uint32_t beforeCount = 0;
        if (tableId == 0)
            if (HRESULT hr = ReadMembers(&before, &beforeCount); FAILED(hr)) return hr;
        // An empty index path is passed as null, the same as one that was not given.
        if (engine_.AddTable(tableName, tableId, indexPath && indexPath[0] ? indexPath : nullptr,
                             tableLockOrder))
            return EngineFailure();
        uint32_t bound = tableId;
        if (tableId == 0) {
            std::vector<unsigned char> after;
            uint32_t afterCount = 0;
            if (HRESULT hr = ReadMembers(&after, &afterCount); FAILED(hr)) return hr;
            const auto* old = reinterpret_cast<const CQuarnix::DatabaseMember*>(before.data());
            const auto* now = reinterpret_cast<const CQuarnix::DatabaseMember*>(after.data());
            // With tables 3 and 5 before the call and 3, 5 and 6 after it, 6 is the one not known
            // and becomes the ID to bind. The order of the two lists does not matter.
            for (uint32_t i = 0; i < afterCount; ++i) {
                bool known = false;
                for (uint32_t j = 0; j < beforeCount && !known; ++j) known = old[j].tableId == now[i].tableId;
                if (!known) bound = now[i].tableId;
            }
        }
        // Makes the record and loads the schema, so the methods that need a record find the new
        // table without a separate OpenTable.
        return BindTable(bound);
    });
}

HRESULT CQuarnixImpl::OpenTable(uint32_t tableId) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    return Guarded([&]() -> HRESULT {
        // The engine opens the table first, so a refused ID leaves no record behind.
        if (engine_.OpenTable(tableId)) return EngineFailure();
        return BindTable(tableId);
    });
}

HRESULT CQuarnixImpl::CloseTable(uint32_t tableId) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    // The object is unbound before the engine closes the table, so a client that still holds it
    // has no object bound to a closed table.
    DropTable(tableId);
    return Check(engine_.CloseTable(tableId));
}

HRESULT CQuarnixImpl::RemoveTable(uint32_t tableId, VARIANT_BOOL deleteFiles) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    // Here the engine goes first, the reverse of CloseTable: a refused removal leaves the record
    // and its object in use.
    if (engine_.RemoveTable(tableId, IsTrue(deleteFiles))) return EngineFailure();
    DropTable(tableId);
    return S_OK;
}

HRESULT CQuarnixImpl::CreateTable(ITableSchema* schema, uint32_t* tableId) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!tableId) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        // The block owns the serialised schema and must live until the engine call is over. It is
        // also asked afterwards why serialising failed.
        SchemaBlock block;
        if (!schema || !BuildSchemaFromTableSchema(schema, block))
            return SchemaRefused(block, 0, u"Unable to serialise table schema");
        unsigned int made = 0;
        if (engine_.CreateTable(block.Get(), &made)) return EngineFailure();
        *tableId = made;
        // No record is made for the new table. NewObject, ReadObject and the like answer "Table
        // not open." until the ID is bound, for instance by OpenTable.
        return S_OK;
    });
}

HRESULT CQuarnixImpl::SchemaRefused(const SchemaBlock& block, uint32_t argument, const char16_t* text) {
    // The block remembers which text held a NUL, and that description goes into the message.
    // Without one, the general text of the calling method is used.
    if (!block.NulInside()) return Fail(text);
    return ArgumentFailure(E_INVALIDARG, argument, u"schema",
                           u"holds " + std::u16string(block.NulInside()) +
                               u" with a NUL character inside it, which the engine would take cut short at the NUL.");
}

HRESULT CQuarnixImpl::GetTableSchema(uint32_t tableId, ITableSchema** result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return STG_E_INSUFFICIENTMEMORY;
    *result = nullptr;
    return Guarded([&]() -> HRESULT {
        // Binding makes a record if there is none and fails without a schema, so the lookup on the
        // next line cannot come back null.
        if (HRESULT hr = BindTable(tableId); FAILED(hr)) return hr;
        return NewTableSchemaFromBlock(ModuleLock(), FindTable(tableId)->Schema(), result);
    });
}

HRESULT CQuarnixImpl::SetTableSchema(uint32_t tableId, ITableSchema* schema, VARIANT fieldMapping) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    return Guarded([&]() -> HRESULT {
        SchemaBlock block;
        if (!schema || !BuildSchemaFromTableSchema(schema, block))
            return SchemaRefused(block, 1, u"Unable to serialize table schema");
        // The field map: one u32 per field record of the new schema, at every level.
        constexpr uint32_t kFieldMapping = 2;
        ArrayArgument given;
        if (HRESULT hr = ViewArgument(fieldMapping, &given); FAILED(hr))
            return ArgumentFailure(hr, kFieldMapping, u"fieldMapping", IntegerArrayNeed(hr));
        std::vector<uint8_t> entries;
        if (given.present) {
            // The map must cover the fields of sub-tables too. A new schema with two fields, one
            // of them a sub-table with three, takes 2 + 3 = 5 entries. The count is compared
            // first, so a map of the wrong length is refused before conversion.
            const uint64_t records = RecordCount(block.Get()->fields, block.Get()->fieldTotal);
            if (given.count != records)
                return ArgumentFailure(E_INVALIDARG, kFieldMapping, u"fieldMapping",
                                       u"holds " + Number(given.count) + u" entries where the new schema has " +
                                           Number(records) + u" field records.");
            if (HRESULT hr = ConvertIntegers(given, 4, false, &entries); FAILED(hr))
                return ArgumentFailure(hr, kFieldMapping, u"fieldMapping", IntegerArrayNeed(hr));
        }
        // Null tells the engine that there is no map. This covers an argument that is no array as
        // well as an empty one.
        const auto* map = given.present && !entries.empty() ? reinterpret_cast<const unsigned int*>(entries.data())
                                                              : nullptr;
        // An ID of 0 in the new schema keeps the old one. For table 7, a schema with ID 0 leaves
        // 7, and one with ID 9 makes the table 9.
        const uint32_t newId = block.Get()->tableId ? block.Get()->tableId : tableId;
        // The row held by the object was laid out by the old schema, so it is emptied before the
        // change. It stays empty if the engine then refuses.
        if (Table* table = FindTable(tableId)) table->Object()->ClearDescriptor();
        if (engine_.SetTableSchema(tableId, block.Get(), map, static_cast<CQuarnix::Parameter>(0)))
            return EngineFailure();
        // The table is open under its new schema (and its new ID): the record follows it.
        DropTable(tableId);
        // A fresh record with a new object is made even if the ID is unchanged. Objects handed out
        // earlier are unbound, and the client has to ask for the table's object again.
        return BindTable(newId);
    });
}

// ---- Objects -----------------------------------------------------------------------------

HRESULT CQuarnixImpl::NewObject(uint32_t tableId, IDatabaseObject** result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return E_POINTER;
    *result = nullptr;
    HRESULT hr = S_OK;
    Table* table = NeedTable(tableId, &hr);
    if (!table) return hr;
    *table->Object()->MatchingRow() = 0;
    // The row does not come from a search, so the matching row left by an earlier ReadObject or
    // DeleteObject has just been set to 0. The engine then writes into the table's shared
    // descriptor.
    if (engine_.NewObject(tableId, table->Object()->Descriptor(), 0)) return EngineFailure();
    return HandOut(table, result);
}

HRESULT CQuarnixImpl::AddObject(uint32_t tableId, int64_t Id64, IDatabaseObject** result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return E_POINTER;
    *result = nullptr;
    HRESULT hr = S_OK;
    Table* table = NeedTable(tableId, &hr);
    if (!table) return hr;
    *table->Object()->MatchingRow() = 0;
    // Works as NewObject does, except that the client's Id64 goes to the engine where NewObject
    // passes 0.
    if (engine_.AddObject(tableId, table->Object()->Descriptor(), Id64)) return EngineFailure();
    return HandOut(table, result);
}

HRESULT CQuarnixImpl::RewriteObject(uint32_t tableId, IDatabaseObject** result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return E_POINTER;
    *result = nullptr;
    HRESULT hr = S_OK;
    Table* table = NeedTable(tableId, &hr);
    if (!table) return hr;
    *table->Object()->MatchingRow() = 0;
    // Uses the row now in the table's object, so the client has to have brought the right one
    // there beforehand.
    if (engine_.RewriteObject(tableId, table->Object()->Descriptor())) return EngineFailure();
    return HandOut(table, result);
}

// Serves both ReadObject and DeleteObject, which differ in remove alone. It checks the mode,
// builds the key from the table's schema, lets the engine fill the shared descriptor and hands out
// the table's object.
HRESULT CQuarnixImpl::Find(uint32_t tableId, uint32_t mode, uint32_t index, const VARIANT& key, bool remove,
                           IDatabaseObject** result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return E_POINTER;
    *result = nullptr;
    if (mode > kModeLimit) return Fail(kInvalidMode);
    return Guarded([&]() -> HRESULT {
        HRESULT hr = S_OK;
        Table* table = NeedTable(tableId, &hr);
        if (!table) return hr;
        // A single value where an index takes one element a segment builds no key: a mode that
        // needs a key refuses it here rather than have the engine report a missing one.
        const uint32_t search = mode & 0x3F;
        // The low six bits of the mode select the kind of search, and the higher ones are left out
        // of this comparison: a mode of 0x45 gives 5. The range test relies on the modes that need
        // a key lying between EQUALTO and GREATER_EQUALTO.
        if (search >= CQuarnix::EQUALTO && search <= CQuarnix::GREATER_EQUALTO &&
            IsScalarForSegments(table->Schema(), index, key))
            return ArgumentFailure(E_INVALIDARG, kKeyArgument, u"key", KeyNeed(E_INVALIDARG));
        std::unique_ptr<unsigned char[]> built;
        // For a read, VT_NULL means no key, and the engine gets a null pointer. A delete goes
        // through the key builder even then, so that the builder decides about a null.
        if (remove || key.vt != VT_NULL) {
            built = BuildKeyFromVariant(table->Schema(), index, key, nullptr, &hr);
            if (FAILED(hr)) return ArgumentFailure(KeyRefusal(hr), kKeyArgument, u"key", KeyNeed(hr));
        }
        CDatabaseObjectImpl* object = table->Object();
        // Both calls take the same arguments. The engine also receives the place for the matching
        // row, which belongs to the object and stays with it after the call.
        const unsigned long long r = remove
                                         ? engine_.DeleteObject(tableId, AsMode(mode), object->Descriptor(),
                                                                index, built.get(), object->MatchingRow())
                                         : engine_.ReadObject(tableId, AsMode(mode), object->Descriptor(),
                                                              index, built.get(), object->MatchingRow());
        if (r) {
            // An unsuccessful search leaves no earlier row in the shared object. When no key is
            // found the client gets S_OK and a null object; any other code is an error.
            object->ClearDescriptor();
            return r == kNoKeyFound ? S_OK : EngineFailure();
        }
        return HandOut(table, result);
    });
}

HRESULT CQuarnixImpl::ReadObject(uint32_t tableId, uint32_t mode, uint32_t Index, VARIANT key,
                                 IDatabaseObject** result) {
    return Find(tableId, mode, Index, key, false, result);
}

HRESULT CQuarnixImpl::DeleteObject(uint32_t tableId, uint32_t mode, uint32_t Index, VARIANT key,
                                   IDatabaseObject** result) {
    return Find(tableId, mode, Index, key, true, result);
}

HRESULT CQuarnixImpl::GetObject(uint32_t tableId, IDatabaseObject** result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return E_POINTER;
    *result = nullptr;
    HRESULT hr = S_OK;
    Table* table = NeedTable(tableId, &hr);
    // Gives out the table's object as it stands, without calling the engine. It may hold no row
    // yet.
    return table ? HandOut(table, result) : hr;
}

HRESULT CQuarnixImpl::RestoreObject(uint32_t tableId, int64_t Id64, VARIANT_BOOL releaseObjectLocks) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    // Needs no record for the table and leaves judging the ID to the engine. Afterwards the rows
    // of all tables are checked, not just this one's.
    const HRESULT hr = Check(engine_.RestoreObject(tableId, Id64, IsTrue(releaseObjectLocks)));
    RefreshObjects();
    return hr;
}

// ---- Searches ----------------------------------------------------------------------------

HRESULT CQuarnixImpl::SearchTokenIndex(uint32_t tableId, uint32_t Index, VARIANT binaryKey, VARIANT tokenKey,
                                       uint32_t mode, int64_t* objectCount) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!objectCount) return E_POINTER;
    if (mode > kModeLimit) return Fail(kInvalidMode);
    return Guarded([&]() -> HRESULT {
        // The binary prefix: the bytes of an integer array, else none; a list index reads
        // exactly its binary length of them.
        constexpr uint32_t kBinaryKey = 2, kTokenKey = 3;
        ArrayArgument prefix;
        if (HRESULT hr = ViewArgument(binaryKey, &prefix); FAILED(hr))
            return ArgumentFailure(hr, kBinaryKey, u"binaryKey", IntegerArrayNeed(hr));
        // Tests whether the elements can be integers at all before the text is converted, since
        // that conversion may run the client's code.
        if (prefix.present && !MayHoldIntegers(prefix))
            return ArgumentFailure(E_INVALIDARG, kBinaryKey, u"binaryKey", IntegerArrayNeed(E_INVALIDARG));
        // The search text: UTF-16 for a wide list, 8-bit for an ASCII list (a B+Tree searched
        // after a list takes the form of that list).  An object's value property is the client's
        // code: it runs here, before the table's record is looked at.
        VARIANT text;
        // VariantChangeType clears its destination first, so text must be a valid empty VARIANT.
        VariantInit(&text);
        if (HRESULT hr = VariantChangeType(&text, &tokenKey, 0, VT_BSTR); FAILED(hr))
            return ArgumentFailure(hr, kTokenKey, u"tokenKey", u"must be a text, or a value that has one.");
        // The length comes from SysStringLen, not from the terminator. A NUL inside the text
        // survives the copy and is found by the check below.
        const std::u16string wide(text.bstrVal ? text.bstrVal : u"", SysStringLen(text.bstrVal));
        VariantClear(&text);
        if (valueconv::HoldsNul(wide.data(), static_cast<uint32_t>(wide.size())))
            return ArgumentFailure(E_INVALIDARG, kTokenKey, u"tokenKey", kNoNulInside);
        // A missing record is no error yet. Without a binary prefix the search goes on, and the
        // engine reports the table.
        Table* table = FindTable(tableId);
        const CQuarnix::Schema* schema = table ? table->Schema() : nullptr;
        // Index numbers start at 1: Index 1 is indexes[0]. For 0, or a number above indexTotal,
        // the pointer stays null.
        const CQuarnix::SchemaIndex* index = schema && schema->indexes && Index >= 1 && Index <= schema->indexTotal
                                                 ? &schema->indexes[Index - 1]
                                                 : nullptr;
        // Without a known index the search is treated as one in an ASCII list, so the text is sent
        // in its 8-bit form.
        const uint8_t kind = index ? index->type : static_cast<uint8_t>(CQuarnix::A_LIST);
        const bool list = kind == CQuarnix::A_LIST || kind == CQuarnix::W_LIST;
        // The count is compared before any element is read (one byte an element).
        if (prefix.present && list) {
            if (!schema) return Fail(kNotOpen);
            if (index && prefix.count != index->binaryLength)
                return ArgumentFailure(E_INVALIDARG, kBinaryKey, u"binaryKey",
                                       u"holds " + Number(prefix.count) + u" bytes where the list index's binary "
                                       u"prefix takes " + Number(index->binaryLength) + u".");
        }
        std::vector<uint8_t> bytes;
        if (prefix.present)
            if (HRESULT hr = ConvertIntegers(prefix, 1, false, &bytes); FAILED(hr))
                return ArgumentFailure(hr, kBinaryKey, u"binaryKey", IntegerArrayNeed(hr));
        // Without its index the engine reports the index and reads no prefix.
        const void* binary = prefix.present && (index || !list) ? bytes.data() : nullptr;
        // A B+Tree takes wide text only if the last successful list search in this table was a
        // wide one. After a search in a W_LIST index, a B_TREE search on the same table sends
        // UTF-16; after one in an A_LIST index it sends 8-bit text.
        const bool asWide =
            kind == CQuarnix::W_LIST || (kind == CQuarnix::B_TREE && table && table->wideListSearched);
        // 8-bit text holds U+0000 to U+00FF, one byte each; any other character cannot be
        // searched for in it.
        std::string narrow;
        if (!asWide) {
            // FirstWideUnit gives 0 when every character fits one byte. Otherwise its result names
            // the character in the message.
            if (const char32_t character = valueconv::FirstWideUnit(wide.data(), static_cast<uint32_t>(wide.size())))
                return Fail(valueconv::NoNarrowFormText(u"The search text", character).c_str());
            for (char16_t unit : wide) narrow.push_back(static_cast<char>(unit)); // each at most 0xFF
        }
        long long found = 0;
        // Both pointers lead into local strings, which have to live until SearchIndex returns.
        const void* search = asWide ? static_cast<const void*>(wide.c_str()) : narrow.c_str();
        if (engine_.SearchIndex(tableId, Index, binary, search, AsMode(mode), &found)) return EngineFailure();
        // Remembered only after a successful search in a list. A B+Tree search leaves the flag
        // alone, so several of them can follow the same list search.
        if (table && (kind == CQuarnix::W_LIST || kind == CQuarnix::A_LIST))
            table->wideListSearched = kind == CQuarnix::W_LIST;
        *objectCount = found;
        return S_OK;
    });
}

HRESULT CQuarnixImpl::SearchSpatialIndex(uint32_t tableId, uint32_t Index, VARIANT key, uint32_t errorMargin,
                                         uint32_t mode, int64_t* objectCount) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!objectCount) return E_POINTER;
    if (mode > kModeLimit) return Fail(kInvalidMode);
    return Guarded([&]() -> HRESULT {
        const Table* table = FindTable(tableId);
        const CQuarnix::Schema* schema = table ? table->Schema() : nullptr;
        // The same lookup as in SearchTokenIndex: numbers start at 1, and an unknown table or
        // index gives null.
        const CQuarnix::SchemaIndex* index = schema && schema->indexes && Index >= 1 && Index <= schema->indexTotal
                                                 ? &schema->indexes[Index - 1]
                                                 : nullptr;
        constexpr uint32_t kSpatialKey = 2;
        ArrayArgument given;
        if (HRESULT hr = ViewArgument(key, &given); FAILED(hr))
            return ArgumentFailure(hr, kSpatialKey, u"key", IntegerArrayNeed(hr));
        // Every index this form searches takes a value that only an array gives.
        if (!given.present)
            return ArgumentFailure(E_INVALIDARG, kSpatialKey, u"key",
                                   u"must be an array: the box's coordinates for a spatial index, the start and the "
                                   u"finish for a temporal index, the points for a pattern index.");
        // Declared outside the branches because search points into one of the two and must still
        // be valid when the engine is called.
        std::vector<uint8_t> value;
        std::unique_ptr<unsigned char[]> built;
        const void* search = nullptr;
        if (given.present && given.type != VT_VARIANT) {
            // An integer array is the value itself, in the widths the index reads; without the
            // index the engine reports the table or index and reads no value.
            if (index) {
                // SearchValue converts to the layout that the type of the index asks for and
                // supplies the text for a refusal.
                std::u16string need;
                if (HRESULT hr = SearchValue(*index, given, &value, &need); FAILED(hr))
                    return ArgumentFailure(hr, kSpatialKey, u"key", need);
                search = value.data();
            }
        } else {
            // A box or the two bounds as VARIANTs are counted as the integer form is.
            std::u16string need;
            // The key builder gets the array only after its length was compared, so a box with a
            // wrong number of coordinates is described by its count.
            if (index && given.present && !BoundsCounted(*index, given.count, &need))
                return ArgumentFailure(E_INVALIDARG, kSpatialKey, u"key", need);
            HRESULT refused = S_OK;
            built = BuildKeyFromVariant(schema, Index, key, nullptr, &refused);
            if (FAILED(refused))
                return ArgumentFailure(KeyRefusal(refused), kSpatialKey, u"key", KeyNeed(refused));
            search = built.get();
        }
        long long found = 0;
        // The error margin takes the place that the search text has in SearchTokenIndex and so
        // selects another form of SearchIndex.
        if (engine_.SearchIndex(tableId, Index, search, errorMargin, AsMode(mode), &found))
            return EngineFailure();
        *objectCount = found;
        return S_OK;
    });
}

// ---- Replication -------------------------------------------------------------------------

HRESULT CQuarnixImpl::WaitNextCommit(uint32_t logNumber, int64_t position, uint32_t milliseconds,
                                     ITransactionInfo** result) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    if (!result) return E_POINTER;
    *result = nullptr;
    // The information object is made before the engine is asked to wait, so a lack of memory shows
    // up before the wait. Its one reference goes to the client at the end, and every failure in
    // between has to release it.
    ITransactionInfo* made = nullptr;
    HRESULT hr = CreateComObject<CTransactionInfoImpl>(ModuleLock(), nullptr, IID_ITransactionInfo,
                                                       reinterpret_cast<void**>(&made));
    if (FAILED(hr)) return hr;
    auto* info = static_cast<CTransactionInfoImpl*>(made);
    // The first call waits for the block after the given position and moves the position to
    // it; the second copies the block at that (already advanced) position.
    unsigned int number = logNumber;
    // The engine changes these variables, so they start as copies of the arguments. Their final
    // values tell the client where the block is, and passing them to the next call asks for the
    // one after it.
    long long offset = position;
    unsigned int transaction = 0;
    long long size = 0;
    if (engine_.WaitNextCommit(&number, &offset, &transaction, &size, nullptr, milliseconds)) {
        made->Release();
        return EngineFailure();
    }
    // Without any bytes there is no second call, and the buffer of the information object stays as
    // it was created.
    if (size > 0) {
        // The engine reports a 64-bit size, but the array takes a 32-bit count. Anything above
        // 2147483632 bytes is refused before the cast.
        if (static_cast<unsigned long long>(size) > 0x7FFFFFF0u) {
            made->Release();
            return STG_E_INSUFFICIENTMEMORY;
        }
        SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, static_cast<uint32_t>(size));
        if (!bytes) {
            made->Release();
            return STG_E_INSUFFICIENTMEMORY;
        }
        // The second call gets copies, so the position reported to the client is the one the first
        // call found, whatever the engine writes back.
        unsigned int copyNumber = number;
        long long copyOffset = offset;
        unsigned int copyTransaction = transaction;
        long long copied = size;
        if (engine_.WaitNextCommit(&copyNumber, &copyOffset, &copyTransaction, &copied, bytes->pvData,
                                   milliseconds)) {
            // Neither the array nor the object is held by a smart pointer, so both are freed by
            // hand on this path.
            SafeArrayDestroy(bytes);
            made->Release();
            return EngineFailure();
        }
        // The information object owns the array from here on, so it must not be destroyed
        // separately.
        VARIANT* buffer = info->Buffer();
        buffer->vt = VT_ARRAY | VT_UI1;
        buffer->parray = bytes;
    }
    info->logNumber = number;
    info->position = offset;
    info->transactionID = transaction;
    *result = made;
    return S_OK;
}

HRESULT CQuarnixImpl::AppendTransaction(uint32_t logNumber, int64_t position, uint32_t transactionID,
                                        VARIANT buffer) {
    if (HRESULT hr = EnterCall(); FAILED(hr)) return hr;
    // The block: the bytes of an integer array (as WaitNextCommit hands it out), else none.
    constexpr uint32_t kBuffer = 3;
    ArrayArgument given;
    // Checks the form of the argument first; the bytes are converted later inside Guarded, where a
    // lack of memory is caught.
    if (HRESULT hr = ViewArgument(buffer, &given); FAILED(hr))
        return ArgumentFailure(hr, kBuffer, u"buffer", IntegerArrayNeed(hr));
    return Guarded([&]() -> HRESULT {
        std::vector<uint8_t> block;
        // An argument that is not an array leaves the block empty, and the engine is then called
        // with size 0 and a null pointer.
        if (given.present)
            if (HRESULT hr = ConvertIntegers(given, 1, false, &block); FAILED(hr))
                return ArgumentFailure(hr, kBuffer, u"buffer", IntegerArrayNeed(hr));
        return Check(engine_.AppendTransaction(logNumber, position, transactionID,
                                               static_cast<unsigned int>(block.size()),
                                               block.empty() ? nullptr : block.data()));
    });
}

// ---- Transaction information -------------------------------------------------------------

void* CTransactionInfoImpl::FindInterface(REFIID iid) {
    // IDispatch and ITransactionInfo share one base. As in CQuarnixImpl, the cast has to come
    // before the conversion to void*.
    if (iid == IID_ITransactionInfo || iid == IID_IDispatch) return static_cast<ITransactionInfo*>(this);
    return nullptr;
}

namespace {

// The common end of the simple getters: a null place for the result is refused, anything else
// receives the value that WaitNextCommit stored.
template <class T> HRESULT Answer(T* result, T value) {
    if (!result) return E_POINTER;
    *result = value;
    return S_OK;
}

} // namespace

HRESULT CTransactionInfoImpl::get_logNumber(uint32_t* result) {
    return Answer(result, logNumber);
}

HRESULT CTransactionInfoImpl::get_position(int64_t* result) {
    return Answer(result, position);
}

HRESULT CTransactionInfoImpl::get_transactionID(uint32_t* result) {
    return Answer(result, transactionID);
}

// The client gets a copy of its own, so clearing it does not touch the buffer kept here. Reading
// the property again gives the same bytes.
HRESULT CTransactionInfoImpl::get_buffer(VARIANT* result) {
    if (!result) return E_POINTER;
    VARIANT copy;
    VariantInit(&copy);
    // Copies into a local VARIANT first, so a failed copy leaves the caller's result as it was.
    if (HRESULT hr = VariantCopy(&copy, &buffer_); FAILED(hr)) return hr;
    // Frees what result held, which requires it to be initialised. The assignment then moves the
    // copy over bit by bit, so the local one must not be cleared afterwards.
    VariantClear(result);
    *result = copy;
    return S_OK;
}
