// The editor's open databases.
//
// Every database the editor has open is one EditorDatabase record: the engine object through
// which all calls on that database go, the control file's folder and base name, the table
// windows that show its tables (one TableEntry each, with the set of object IDs changed in the
// running transaction) and whether that transaction holds edits made in the editor.  Records
// are linked into the global list `openDatabases` (newest first); a record lives while its
// control-file window (ownerDocument) or any of its table windows is open.
//
// Contract:
// - A record is born unlinked; the opener calls OpenDatabase/CreateDatabase and
//   BeginTransaction on `database`, records the mode in `transactionMode` and links it with
//   Link().  Opened and created databases are both linked, so a second open of the same path
//   finds the record (FindOpenDatabase) instead of building a second engine object that would
//   wait behind the first one's transaction.
// - The editor begins one transaction when it opens the database and never ends it itself:
//   commit and abort keep it running; Destroy closes the database, which drops what was not
//   committed.
// - Pending edits: `changed` is set by the editing commands; every edit starts with a locking
//   read whose object ID goes into the table's changed-ID set (CEditorTableDoc::
//   AddChangedObjectId).  HasPendingChanges() (changed, or any set non-empty) is what enables
//   Commit and Abort and lets them reach the engine, so that an edit abandoned after its
//   locking read still has its lock released.
// - A table ID stands in at most one entry whose document is open; a record with no owner
//   document and no entries is destroyed by the operation that left it so (DetachDocument).
// - User-interface thread only.
#pragma once

#include "editor/app/documents.h"
#include "quarnix.h"
#include "shared/avl.h"

#include <QString>

#include <cstdint>

class CEditorTableDoc;

// The extension of a control file (".qsc").
extern const QString kControlSuffix;

// The control-file window's document as its database record reaches it (CQRNEditorDoc).
class CDatabaseOwnerDoc : public CEditorDocument {
public:
    using CEditorDocument::CEditorDocument;
    // Called by the record when it is destroyed while this document still owns it.
    virtual void ForgetDatabase() = 0;
    // Commit and Abort follow the record's pending changes.
    virtual void UpdateCommandUI() = 0;
};

struct EditorDatabase {
    struct TableEntry {
        CEditorTableDoc* document;
        uint32_t tableId;
        TableEntry* next;
        Int64AVLTree* changedIds; // null while empty
    };

    // The record of a control file: no entries, flags clear, no owner, folder and name split
    // from the path.  The database is not opened here.
    explicit EditorDatabase(const QString& controlFilePath);
    EditorDatabase(const EditorDatabase&) = delete;
    EditorDatabase& operator=(const EditorDatabase&) = delete;

    TableEntry* tables = nullptr; // newest first
    CQuarnix database;
    QString name;   // control-file base name (file name less a final ".qsc")
    QString folder; // path before the last separator; empty without one
    bool changed = false;
    bool skipErroringObjects = false;
    CDatabaseOwnerDoc* ownerDocument = nullptr;
    EditorDatabase* next = nullptr;
    // The mode the running transaction began with (0 before it began).  Schema and table
    // commands test this, not the current transaction-mode setting.
    CQuarnix::Mode transactionMode = static_cast<CQuarnix::Mode>(0);

    // Opens a table into a table window (an open one is brought forward); null on failure.
    CEditorTableDoc* OpenTable(uint32_t tableId);
    // Rebuilds a table under its own schema and opens it; an open table is only brought
    // forward.  Null on failure.
    CEditorTableDoc* RebuildTable(uint32_t tableId);
    // Forgets a table document (null: the control-file document); the last window going asks
    // whether to commit and destroys the record.
    void DetachDocument(CEditorTableDoc* document);
    void AbortChanges();
    void CommitChanges();
    // Unlinks and frees the record; closing the engine object drops an uncommitted transaction.
    void Destroy();

    // Links the record at the head of openDatabases.
    void Link();
    // The control file's path: folder, one separator, name, ".qsc".
    QString ControlFilePath() const;
    // A file of the database's folder: folder + one separator + file name (the file name
    // alone for an empty folder).
    QString FolderPath(const QString& fileName) const;
    bool IsExclusive() const { return (transactionMode & 0x3F) == CQuarnix::EXCLUSIVE; }
    // The entry of a table with an open document, or of a document; null when none.
    TableEntry* FindEntry(uint32_t tableId) const;
    TableEntry* EntryOf(const CEditorTableDoc* document) const;
    // Edits pending in the running transaction: `changed`, or any changed-ID set non-empty.
    // Commit and Abort are enabled exactly while this holds.
    bool HasPendingChanges() const;
    // Empties every changed-ID set.
    void ClearChangedIds();

private:
    ~EditorDatabase();
    CEditorTableDoc* ShowNewTableDocument(uint32_t tableId);
    bool BringForward(uint32_t tableId, CEditorTableDoc** document);
    unsigned long long RebuildInEngine(uint32_t tableId);
};

// Head of the list of open databases, newest first.
extern EditorDatabase* openDatabases;

// The record whose control file is this path (folder, any one separator, name, ".qsc" compared
// without regard to case); null when none.
EditorDatabase* FindOpenDatabase(const QString& controlFilePath);
// The database a window's document works in: a control-file document's or a table
// document's record; null for other documents.
EditorDatabase* DatabaseOfDocument(const CEditorDocument* document);
// A transaction mode as the File > Transaction Mode menu names it ("Exclusive", "Shared",
// "Lock Free").
QString TransactionModeName(CQuarnix::Mode mode);
// Why the commands that change schemas, indexes or the table list are greyed in a database
// whose transaction is not exclusive: their tooltip and status text.
QString NeedsExclusiveText();


// The part of a table document that its database drives.  The table template's factory
// (documentKinds()[KIND_TABLE].create) makes documents of a class derived from this one.
// The destructor closes the table in the engine and detaches the document from its database
// (which may ask the commit question and destroy the record).
class CEditorTableDoc : public CEditorDocument {
    Q_OBJECT
public:
    CEditorTableDoc() : CEditorDocument(KIND_TABLE) {}
    ~CEditorTableDoc() override;
    bool OpenDocument(const QString&) override { return false; }

    // Binds the document to its database and table before the schema is loaded; a null
    // database unbinds it (nothing is closed or detached then).
    void BindDatabase(EditorDatabase* database, uint32_t tableId);
    EditorDatabase* Database() const { return database_; }
    uint32_t TableId() const { return tableId_; }
    // Reads the table's schema from the engine; false (error shown) when that fails.
    virtual bool LoadTableSchema() = 0;
    // Records an object ID in this table's changed-ID set (and updates the database window's
    // Abort command); false when the document has no entry in its database.
    bool AddChangedObjectId(int64_t objectId);
    // Whether an object ID is in this table's changed-ID set.
    bool IsChangedObjectId(int64_t objectId) const;

private:
    EditorDatabase* database_ = nullptr;
    uint32_t tableId_ = 0;
};
