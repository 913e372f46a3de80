/*
 * Keeps the records of open databases on a linked list and carries out what their windows ask for:
 * finding a record by path, opening or rebuilding a table, and committing or aborting. A table
 * document is bound to its record, loaded, and then entered in the record's table list; that entry
 * also holds the IDs of objects changed through the document. Engine calls return a number where
 * zero is success; failures go to an error box. When a table document dies it closes its table and
 * detaches, and the detachment that leaves no window behind may ask about a commit and then frees
 * the record. So a record pointer must not be used after such a call.
 */
#include "editor/app/editordatabase.h"

#include "editor/app/errorbox.h"
#include "editor/app/shell.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

EditorDatabase* openDatabases = nullptr;

const QString kControlSuffix = QStringLiteral(".qsc");

namespace {

constexpr char16_t kSeparator = u'/';

// A wait cursor for the length of an engine call that can take long (rebuild, commit).
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { End(); }
    // May be called early, for example before a message box. Qt stacks override cursors, so
    // active_ makes sure that the destructor does not pop a second one.
    void End() {
        if (active_)
            QApplication::restoreOverrideCursor();
        active_ = false;
    }

private:
    bool active_ = true;
};

QMessageBox::StandardButton AskUser(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QString::fromUtf16(APPLICATION_TITLE), text, buttons, EditorWindow());
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// Keeps the low 32 bits of an engine result, which hold the code compared here: 0x500000016 gives
// 0x16, that is 22. Success is tested on the full value instead.
uint32_t EngineCode(unsigned long long result) {
    return static_cast<uint32_t>(result);
}

// Makes two spellings of a path comparable: a relative path is taken from the current directory,
// and "." and ".." are folded textually. The file need not exist, and symbolic links are not
// resolved.
QString AbsoluteClean(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

// "/data/shop/Main.QSC" gives folder "/data/shop" and name "Main". The size test keeps a file name
// that is nothing but the suffix from becoming an empty name.
EditorDatabase::EditorDatabase(const QString& controlFilePath) {
    qsizetype slash = controlFilePath.lastIndexOf(kSeparator);
    folder = slash < 0 ? QString() : controlFilePath.left(slash);
    name = controlFilePath.mid(slash + 1);
    if (name.size() > kControlSuffix.size() && name.endsWith(kControlSuffix, Qt::CaseInsensitive))
        name.chop(kControlSuffix.size());
}

EditorDatabase::~EditorDatabase() = default;

void EditorDatabase::Link() {
    Q_ASSERT(next == nullptr && openDatabases != this);
    next = openDatabases;
    openDatabases = this;
}

QString EditorDatabase::FolderPath(const QString& fileName) const {
    return folder.isEmpty() ? fileName : folder + kSeparator + fileName;
}

QString EditorDatabase::ControlFilePath() const {
    return FolderPath(name + kControlSuffix);
}

EditorDatabase* DatabaseOfDocument(const CEditorDocument* document) {
    if (auto* table = qobject_cast<const CEditorTableDoc*>(document))
        return table->Database();
    // The null test on document matters: a record without a control-file window has a null
    // ownerDocument and would otherwise match a null document.
    for (EditorDatabase* database = openDatabases; database != nullptr && document != nullptr; database = database->next)
        if (database->ownerDocument == document)
            return database;
    return nullptr;
}

QString TransactionModeName(CQuarnix::Mode mode) {
    // Only the low six bits select the mode, so a mode with higher bits set still gets its name.
    // An unknown mode is shown as its whole number, higher bits included.
    switch (mode & 0x3F) {
    case CQuarnix::EXCLUSIVE: return QStringLiteral("Exclusive");
    case CQuarnix::SHARED: return QStringLiteral("Shared");
    case CQuarnix::LOCK_FREE: return QStringLiteral("Lock Free");
    default: return QString::number(mode);
    }
}

QString NeedsExclusiveText() {
    return QStringLiteral("Needs an exclusive transaction: this database was opened in another mode. Close its "
                          "windows, choose File > Transaction Mode > Exclusive and open it again.");
}

// Both paths are made absolute and clean, then compared without their suffix.
// "/data/old/../Main.QSC" therefore finds the record with folder "/data" and name "Main", while
// "/data/main.qsc" does not, since the stem is compared with regard to case.
EditorDatabase* FindOpenDatabase(const QString& controlFilePath) {
    QString wanted = AbsoluteClean(controlFilePath);
    if (!wanted.endsWith(kControlSuffix, Qt::CaseInsensitive))
        return nullptr;
    QString stem = wanted.chopped(kControlSuffix.size());
    for (EditorDatabase* record = openDatabases; record != nullptr; record = record->next) {
        QString own = AbsoluteClean(record->ControlFilePath());
        if (own.chopped(kControlSuffix.size()) == stem)
            return record;
    }
    return nullptr;
}

EditorDatabase::TableEntry* EditorDatabase::FindEntry(uint32_t tableId) const {
    for (TableEntry* entry = tables; entry != nullptr; entry = entry->next)
        if (entry->tableId == tableId && entry->document != nullptr)
            return entry;
    return nullptr;
}

EditorDatabase::TableEntry* EditorDatabase::EntryOf(const CEditorTableDoc* document) const {
    for (TableEntry* entry = tables; entry != nullptr; entry = entry->next)
        if (entry->document == document)
            return entry;
    return nullptr;
}

bool EditorDatabase::HasPendingChanges() const {
    if (changed)
        return true;
    for (TableEntry* entry = tables; entry != nullptr; entry = entry->next)
        if (entry->changedIds != nullptr)
            return true;
    return false;
}

void EditorDatabase::ClearChangedIds() {
    for (TableEntry* entry = tables; entry != nullptr; entry = entry->next) {
        // The entries stay, as their windows are still open. The pointer must go back to null
        // because that is how HasPendingChanges recognises an empty set.
        Int64AVLTree::DeleteTree(entry->changedIds);
        entry->changedIds = nullptr;
    }
}

// ---- Table windows ----------------------------------------------------------------------------

bool EditorDatabase::BringForward(uint32_t tableId, CEditorTableDoc** document) {
    // The output is written only when an entry is found, so callers must look at the return value
    // first. Without a shell the document is still returned, just not activated.
    TableEntry* entry = FindEntry(tableId);
    if (entry == nullptr)
        return false;
    if (CEditorShell* shell = EditorShell())
        shell->ActivateDocument(entry->document);
    *document = entry->document;
    return true;
}

unsigned long long EditorDatabase::RebuildInEngine(uint32_t tableId) {
    WaitCursor wait;
    auto parameter = static_cast<CQuarnix::Parameter>(skipErroringObjects ? CQuarnix::SKIP_ERRORING_OBJECTS : 0);
    return database.SetTableSchema(tableId, nullptr, nullptr, parameter);
}

CEditorTableDoc* EditorDatabase::ShowNewTableDocument(uint32_t tableId) {
    const CDocTemplate& kind = documentKinds()[KIND_TABLE];
    if (!kind.create)
        return nullptr;
    std::unique_ptr<CEditorDocument> made = kind.create();
    auto* document = qobject_cast<CEditorTableDoc*>(made.get());
    if (document == nullptr)
        return nullptr;
    // Binding comes first because loading the schema needs the database and the table ID.
    document->BindDatabase(this, tableId);
    if (!document->LoadTableSchema()) {
        // Unbinding makes the destructor, which runs when the unique_ptr goes out of scope, return
        // at once. Otherwise it would close the table and call DetachDocument, which destroys a
        // record that has no other window.
        document->BindDatabase(nullptr, 0);
        return nullptr;
    }
    // From here the document outlives this function; the entry refers to it by a plain pointer,
    // which the document's destructor removes through DetachDocument.
    made.release();
    tables = new TableEntry{document, tableId, tables, nullptr};
    if (CEditorShell* shell = EditorShell())
        shell->AddDocumentFrame(document);
    return document;
}

CEditorTableDoc* EditorDatabase::OpenTable(uint32_t tableId) {
    unsigned long long result = database.OpenTable(tableId);
    if (result != 0) {
        QString operation = QStringLiteral("Open Table (%1)").arg(tableId);
        // Only code 22 leads to the upgrade question. Any other code ends the call, and declining
        // the upgrade reports the original result.
        if (EngineCode(result) != 22) {
            ShowEngineError(&database, operation.toStdU16String().c_str(), result, EditorWindow());
            return nullptr;
        }
        QString question = QStringLiteral("The table (%1) you are trying to open is an invalid version .\n"
                                          "Would you like to attempt an upgrade?")
                               .arg(tableId);
        if (AskUser(QMessageBox::Critical, question, QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
            ShowEngineError(&database, operation.toStdU16String().c_str(), result, EditorWindow());
            return nullptr;
        }
        if (unsigned long long rebuilt = RebuildInEngine(tableId)) {
            ShowEngineError(&database, u"Set Table Schema", rebuilt, EditorWindow());
            return nullptr;
        }
    }
    CEditorTableDoc* document = nullptr;
    if (BringForward(tableId, &document))
        return document;
    return ShowNewTableDocument(tableId);
}

CEditorTableDoc* EditorDatabase::RebuildTable(uint32_t tableId) {
    CEditorTableDoc* document = nullptr;
    if (BringForward(tableId, &document))
        return document;
    if (unsigned long long result = RebuildInEngine(tableId)) {
        ShowEngineError(&database, u"Set Table Schema", result, EditorWindow());
        return nullptr;
    }
    return ShowNewTableDocument(tableId);
}

// ---- Transaction --------------------------------------------------------------------------------

void EditorDatabase::AbortChanges() {
    if (!HasPendingChanges())
        return;
    // A failed abort returns with the flag and the ID sets untouched, so the changes still count
    // as pending and the command can be tried again.
    if (unsigned long long result = database.AbortTransaction(true)) {
        ShowEngineError(&database, u"Abort Transaction", result, EditorWindow());
        return;
    }
    changed = false;
    ClearChangedIds();
    for (TableEntry* entry = tables; entry != nullptr; entry = entry->next)
        entry->document->UpdateAllViews();
    ShowStatusMessage(QStringLiteral("Transaction aborted: the changes to %1 were dropped").arg(name));
}

void EditorDatabase::CommitChanges() {
    if (!HasPendingChanges())
        return;
    WaitCursor wait;
    unsigned long long result = database.CommitTransaction(true);
    if (result == 0) {
        changed = false;
        ClearChangedIds();
        for (TableEntry* entry = tables; entry != nullptr; entry = entry->next)
            entry->document->InvalidateAllViews();
        if (ownerDocument != nullptr)
            ownerDocument->InvalidateAllViews();
        ShowStatusMessage(QStringLiteral("Transaction committed: the changes to %1 are stored").arg(name));
        return;
    }
    // The normal cursor has to be back before the error box waits for the user.
    wait.End();
    ShowEngineError(&database, u"Commit Transaction", result, EditorWindow());
    // After a failed commit this call serves only to learn the state of the transaction. Code 3 is
    // taken to mean that it is gone, so the pending marks are cleared; with any other outcome they
    // stay, and the commit can be repeated.
    unsigned long long state = database.GetDatabaseMembers(nullptr, nullptr);
    if (state == 0 || EngineCode(state) != 3)
        return;
    changed = false;
    ClearChangedIds();
    AskUser(QMessageBox::Critical,
            QStringLiteral("Transaction has been forcible closed due to error.\nPlease restart transaction."),
            QMessageBox::Ok);
}

// ---- Lifetime -------------------------------------------------------------------------------------

void EditorDatabase::DetachDocument(CEditorTableDoc* document) {
    if (document == nullptr) {
        ownerDocument = nullptr;
    } else {
        // The link pointer refers to the field that leads to the current entry, so the head needs
        // no special case. After a removal it is not advanced, because it already leads to the
        // following entry.
        for (TableEntry** link = &tables; *link != nullptr;) {
            TableEntry* entry = *link;
            if (entry->document != document) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            Int64AVLTree::DeleteTree(entry->changedIds);
            delete entry;
        }
    }
    if (tables != nullptr || ownerDocument != nullptr)
        return;
    // No entries are left at this point, so the answer depends on the changed flag alone: IDs
    // recorded without a finished edit went with their entry and raise no question.
    if (HasPendingChanges() &&
        AskUser(QMessageBox::Warning, QStringLiteral("Commit changes before closing database?"),
                QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        CommitChanges();
    Destroy();
}

// Ends in "delete this", so the record must come from new, and neither it nor the caller's pointer
// may be used afterwards.
void EditorDatabase::Destroy() {
    while (tables != nullptr) {
        TableEntry* entry = tables;
        tables = entry->next;
        Int64AVLTree::DeleteTree(entry->changedIds);
        // A document that outlives the record must lose its pointer to it, or its destructor would
        // call into freed memory.
        if (entry->document != nullptr)
            entry->document->BindDatabase(nullptr, 0);
        delete entry;
    }
    // A record that was never linked is simply not found, and the list stays as it is.
    for (EditorDatabase** link = &openDatabases; *link != nullptr; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            break;
        }
    }
    if (ownerDocument != nullptr)
        ownerDocument->ForgetDatabase();
    delete this;
}

// ---- Table documents -------------------------------------------------------------------------------

CEditorTableDoc::~CEditorTableDoc() {
    EditorDatabase* database = database_;
    if (database == nullptr)
        return;
    // The table is closed first, since DetachDocument may free the record together with its engine
    // object.
    database->database.CloseTable(tableId_);
    database->DetachDocument(this);
}

void CEditorTableDoc::BindDatabase(EditorDatabase* database, uint32_t tableId) {
    database_ = database;
    tableId_ = tableId;
}

bool CEditorTableDoc::AddChangedObjectId(int64_t objectId) {
    EditorDatabase::TableEntry* entry = database_ == nullptr ? nullptr : database_->EntryOf(this);
    if (entry == nullptr)
        return false;
    // The lookup keeps an ID from being entered twice. The new node is not stored here: its
    // constructor receives the address of the root and links it in, and DeleteTree later frees it
    // with the set.
    if (Int64AVLTree::Find(entry->changedIds, objectId) == nullptr)
        new Int64AVLTree(&entry->changedIds, objectId);
    // The database window's Abort is enabled from the first locking read on.
    if (database_->ownerDocument != nullptr)
        database_->ownerDocument->UpdateCommandUI();
    return true;
}

bool CEditorTableDoc::IsChangedObjectId(int64_t objectId) const {
    EditorDatabase::TableEntry* entry = database_ == nullptr ? nullptr : database_->EntryOf(this);
    return entry != nullptr && Int64AVLTree::Find(entry->changedIds, objectId) != nullptr;
}
