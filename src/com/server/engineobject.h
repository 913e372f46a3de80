// The engine object of the automation server (coclass Quarnix, CQuarnixImpl) and the
// transaction information of replication (coclass TransactionInfo, CTransactionInfoImpl).
//
// CQuarnixImpl embeds one CQuarnix for its whole life (destroying it closes the database) and
// keeps one open-table record (CQuarnixImpl::Table) per table ID in an AVL tree.  A record is
// made by the first successful AddTable, OpenTable or GetTableSchema of its table and lives
// until CloseTable, a successful RemoveTable or the end of the engine object.  It owns:
//   - the table's schema copy (the block GetTableSchema gives), shared with its database
//     object; loaded when the table is bound, loaded again after SetTableSchema, dropped by
//     CloseDatabase (the next OpenTable of the ID loads the schema of the database then open);
//   - one database object (databaseobject.h), bound to the engine and the table ID; every
//     method that hands out a database object for the table hands out this one.  When the
//     record goes, the database object is unbound: a client may keep it, but it no longer
//     touches the engine or the freed schema.
// The descriptors of the database objects are cleared whenever the engine may have dropped
// the tables' current objects (EndTransaction, CloseDatabase, CloseTable, RemoveTable,
// SetTableSchema) and taken again from the engine after CommitTransaction, AbortTransaction
// and RestoreObject.
//
// Every method forwards to the engine and maps its result: 0 is S_OK; anything else raises the
// engine's message as error information (source "QuarnixLib.Quarnix.1", interface IQuarnix)
// and returns E_FAIL.  ReadObject and DeleteObject answer S_OK and no object when the engine
// reports its own "no key found" (engine code 32); a Windows error of the same number is a
// failure.  Memory exhaustion answers STG_E_INSUFFICIENTMEMORY.
//
// Arguments are checked before the engine sees them, and a refusal names the argument
// (E_INVALIDARG with a text, or a coercion's code with its position): a text with a NUL inside
// its length wherever the engine would take it cut short (paths, table names, a schema's
// names, key texts, the search text); a box or temporal bounds of another count in either form
// of the key, and a search key that is no array; a single value where a key takes one element
// a segment, with a search mode that needs a key; a list index's binary prefix of another
// length, compared before any element of it is read.  An object given as the search text is
// read through its value property before the table's record is looked at.
#pragma once

#include "com/comobject.h"
#include "com/server/databaseobject.h"
#include "com/server/schemaobject.h"
#include <quarnixlib.h>
#include "quarnix.h"
#include "shared/avl.h"

#include <memory>
#include <vector>

extern const InterfaceTable kQuarnixTable;
extern const InterfaceTable kTransactionInfoTable;

class CQuarnixImpl final : public ComObjectRoot,
                           public DispatchImpl<CQuarnixImpl, IQuarnix, kQuarnixTable>,
                           public ISupportErrorInfo {
public:
    // The open-table record (keyed by the table ID).
    class Table final : public UInt32AVLTree {
    public:
        explicit Table(CDatabaseObjectImpl* object) : object_(object) {}
        ~Table() override;
        uint32_t TableId() const { return key; }
        // The schema copy; null until loaded.
        const CQuarnix::Schema* Schema() const {
            return reinterpret_cast<const CQuarnix::Schema*>(block_.get());
        }
        CDatabaseObjectImpl* Object() const { return object_; }
        void SetSchema(std::unique_ptr<unsigned char[]> block);
        // Whether the table's last list search was on a wide list (the text form of a B+Tree
        // search that follows it).
        bool wideListSearched = false;

    private:
        std::unique_ptr<unsigned char[]> block_;
        CDatabaseObjectImpl* object_; // one reference held
    };

    CQuarnixImpl(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    ~CQuarnixImpl() override;
    QUARN_COM_IUNKNOWN

    // The record of a table ID, or null.
    Table* FindTable(uint32_t tableId) const;

#define QUARNIX_CONSTANT(id, name, type, value)                                                              \
    HRESULT get_##name(type* result) override {                                                              \
        if (!result) return NoErrorInfo(E_POINTER);                                                          \
        *result = value;                                                                                     \
        return S_OK;                                                                                         \
    }
#include "com/server/engineconstants.inc"
#undef QUARNIX_CONSTANT

    HRESULT AbortTransaction(VARIANT_BOOL releaseObjectLocks) override;
    HRESULT AddObject(uint32_t tableId, int64_t Id64, IDatabaseObject** result) override;
    HRESULT AddTable(BSTR tableName, uint32_t tableId, BSTR indexPath, uint32_t tableLockOrder) override;
    HRESULT AppendTransaction(uint32_t logNumber, int64_t position, uint32_t transactionID,
                              VARIANT buffer) override;
    HRESULT BeginTransaction(uint32_t mode, uint32_t milliseconds) override;
    HRESULT CloseDatabase() override;
    HRESULT CloseTable(uint32_t tableId) override;
    HRESULT CommitTransaction(VARIANT_BOOL releaseObjectLocks) override;
    HRESULT CreateDatabase(BSTR controlFileName) override;
    HRESULT CreateTable(ITableSchema* schema, uint32_t* tableId) override;
    HRESULT DeleteObject(uint32_t tableId, uint32_t mode, uint32_t Index, VARIANT key,
                         IDatabaseObject** result) override;
    HRESULT EndTransaction() override;
    HRESULT GetDatabaseMembers(IDatabaseMemberList** result) override;
    HRESULT GetDatabaseParameter(uint32_t parameter, uint32_t tableId, int64_t* value) override;
    HRESULT GetObject(uint32_t tableId, IDatabaseObject** result) override;
    HRESULT GetTableSchema(uint32_t tableId, ITableSchema** result) override;
    HRESULT NewObject(uint32_t tableId, IDatabaseObject** result) override;
    HRESULT OpenDatabase(BSTR controlFileName) override;
    HRESULT OpenTable(uint32_t tableId) override;
    HRESULT ReadObject(uint32_t tableId, uint32_t mode, uint32_t Index, VARIANT key,
                       IDatabaseObject** result) override;
    HRESULT RemoveTable(uint32_t tableId, VARIANT_BOOL deleteFiles) override;
    HRESULT RestoreObject(uint32_t tableId, int64_t Id64, VARIANT_BOOL releaseObjectLocks) override;
    HRESULT RewriteObject(uint32_t tableId, IDatabaseObject** result) override;
    HRESULT SearchTokenIndex(uint32_t tableId, uint32_t Index, VARIANT binaryKey, VARIANT tokenKey,
                             uint32_t mode, int64_t* objectCount) override;
    HRESULT SearchSpatialIndex(uint32_t tableId, uint32_t Index, VARIANT key, uint32_t errorMargin,
                               uint32_t mode, int64_t* objectCount) override;
    HRESULT SetTableSchema(uint32_t tableId, ITableSchema* schema, VARIANT fieldMapping) override;
    HRESULT WaitNextCommit(uint32_t logNumber, int64_t position, uint32_t milliseconds,
                           ITransactionInfo** result) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

protected:
    void* FindInterface(REFIID iid) override;

private:
    // A failure that raises no error information of its own: clears the thread's.
    static HRESULT NoErrorInfo(HRESULT hr) {
        SetErrorInfo(0, nullptr);
        return hr;
    }
    HRESULT Fail(const char16_t* text);
    HRESULT EngineFailure();
    // The refusal hr of the argument at `argument` (its declared position), named with `name`
    // in the text that says what it needs (ComObjectRoot::ArgumentError).
    HRESULT ArgumentFailure(HRESULT hr, uint32_t argument, const char16_t* name, const std::u16string& need);
    // A text argument (a path, a table name) with a NUL inside its length, which the engine
    // would take cut short, is refused as the argument `argument` named `name` (E_INVALIDARG).
    HRESULT CheckText(BSTR text, uint32_t argument, const char16_t* name);
    // A schema object that BuildSchemaFromTableSchema refused: a name with a NUL inside as
    // the argument `argument` refused (E_INVALIDARG), anything else as the failure `text`.
    HRESULT SchemaRefused(const SchemaBlock& block, uint32_t argument, const char16_t* text);
    HRESULT Check(unsigned long long result) {
        return result ? EngineFailure() : S_OK;
    }
    // The record of the table, or null with "Table not open." raised.
    Table* NeedTable(uint32_t tableId, HRESULT* hr);
    // Finds or makes the record and loads its schema when it has none.
    HRESULT BindTable(uint32_t tableId);
    HRESULT LoadSchema(Table* table);
    // Removes and destroys the record of the table, when there is one.
    void DropTable(uint32_t tableId);
    // Forgets the current objects of every record (and with dropSchemas their schema copies).
    void ForgetObjects(bool dropSchemas);
    // Takes the tables' current objects from the engine again after calls that may move or drop
    // them (commit, abort, restore); a record whose table has none forgets its object.
    void RefreshObjects();
    HRESULT HandOut(Table* table, IDatabaseObject** result);
    // The engine's list of the database's tables (count records in buffer).
    HRESULT ReadMembers(std::vector<unsigned char>* buffer, uint32_t* count);
    // ReadObject and DeleteObject.
    HRESULT Find(uint32_t tableId, uint32_t mode, uint32_t index, const VARIANT& key, bool remove,
                 IDatabaseObject** result);

    CQuarnix engine_;
    UInt32AVLTree* tables_ = nullptr;
};

class CTransactionInfoImpl final
    : public ComObjectRoot,
      public DispatchImpl<CTransactionInfoImpl, ITransactionInfo, kTransactionInfoTable> {
public:
    CTransactionInfoImpl(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {
        VariantInit(&buffer_);
    }
    ~CTransactionInfoImpl() override { VariantClear(&buffer_); }
    QUARN_COM_IUNKNOWN

    HRESULT get_logNumber(uint32_t* result) override;
    HRESULT get_position(int64_t* result) override;
    HRESULT get_transactionID(uint32_t* result) override;
    HRESULT get_buffer(VARIANT* result) override;

    // Filled by CQuarnixImpl::WaitNextCommit.
    int64_t position = 0;
    uint32_t logNumber = 0;
    uint32_t transactionID = 0;
    VARIANT* Buffer() { return &buffer_; }

protected:
    void* FindInterface(REFIID iid) override;

private:
    VARIANT buffer_;
};
