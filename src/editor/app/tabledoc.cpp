/*
 * Builds a table's command actions, fetches its schema block from the engine and bundles table
 * state for edits. The engine is reached through the bound database, so LoadTableSchema needs a
 * bound database, and Schema() stays null until a load succeeds. UpdateCommandUI turns the
 * database's pending and changed state into enabled commands and the title's mark, so code that
 * alters that state must call it afterwards.
 */
#include "editor/app/tabledoc.h"

#include "editor/app/databasedoc.h"
#include "editor/app/errorbox.h"

#include <QKeySequence>

std::function<bool(CQRNTableDoc*, uint32_t)> CQRNTableDoc::schemaEditor;
std::function<void(CQRNTableDoc*)> CQRNTableDoc::exportDialog;

namespace {

QAction* MakeAction(QObject* owner, const QString& text, int id, const QKeySequence& keys = {}) {
    auto* action = new QAction(text, owner);
    action->setObjectName(QStringLiteral("command%1").arg(id));
    action->setData(id);
    if (!keys.isEmpty()) {
        action->setShortcut(keys);
        // The frame and its index pane may both bind keys: each binding holds only inside the
        // window that owns it.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    }
    return action;
}

} // namespace

CQRNTableDoc::CQRNTableDoc() {
    schemaAction_ = MakeAction(this, QStringLiteral("&Table Schema..."), ID_TABLE_SCHEMA, QKeySequence(Qt::CTRL | Qt::Key_T));
    commit_ = MakeAction(this, QStringLiteral("Commit &Transaction"), ID_COMMIT_TRANSACTION, QKeySequence(Qt::CTRL | Qt::Key_S));
    abort_ = MakeAction(this, QStringLiteral("&Abort Transaction"), ID_ABORT_TRANSACTION);
    export_ = MakeAction(this, QStringLiteral("&Export Table"), ID_EXPORT_TABLE, QKeySequence(Qt::CTRL | Qt::Key_E));
    refresh_ = MakeAction(this, QStringLiteral("Refresh"), ID_REFRESH, QKeySequence(Qt::Key_F5));
    connect(schemaAction_, &QAction::triggered, this, &CQRNTableDoc::OnTableSchema);
    connect(commit_, &QAction::triggered, this, [this] {
        if (Database()) Database()->CommitChanges();
        UpdateCommandUI();
    });
    connect(abort_, &QAction::triggered, this, [this] {
        if (Database()) Database()->AbortChanges();
        UpdateCommandUI();
    });
    connect(export_, &QAction::triggered, this, &CQRNTableDoc::OnExport);
    connect(refresh_, &QAction::triggered, this, &CEditorDocument::UpdateAllViews);
    connect(this, &CEditorDocument::updated, this, &CQRNTableDoc::UpdateCommandUI);
    connect(this, &CEditorDocument::invalidated, this, &CQRNTableDoc::UpdateCommandUI);
    // With no database bound this disables Commit, Abort and Export, so they are not left in
    // QAction's enabled default.
    UpdateCommandUI();
}

CQRNTableDoc::~CQRNTableDoc() = default;

bool CQRNTableDoc::LoadTableSchema() {
    CQuarnix* engine = Engine();
    if (engine == nullptr) return false;
    unsigned size = 0;
    if (uint64_t r = engine->GetTableSchema(TableId(), nullptr, &size)) {
        ShowEngineError(engine, u"Get Table Schema", r, nullptr);
        return false;
    }
    // Rounds the byte size up to whole 8-byte words and adds a spare one: a size of 20 gives 27 /
    // 8 + 1 = 4 words, and a size of 0 still gives one word, so a loaded schema_ is not empty and
    // Schema() is not null.
    std::vector<uint64_t> block((size + 7) / 8 + 1, 0);
    if (uint64_t r = engine->GetTableSchema(TableId(), reinterpret_cast<CQuarnix::Schema*>(block.data()), &size)) {
        ShowEngineError(engine, u"Get Table Schema", r, nullptr);
        return false;
    }
    // Swapping only after both engine calls succeed keeps the former schema on failure. The former
    // block is freed on return, so pointers taken from Schema() before a successful reload must
    // not be used after it.
    schema_.swap(block);
    const CQuarnix::Schema* schema = Schema();
    firstVariableField = FindFirstVariableField(*schema);
    title_ = QStringLiteral("%1 - %2").arg(Database()->name, QString::fromUtf16(schema->tableName ? schema->tableName : u""));
    UpdateCommandUI();
    return true;
}

CQuarnix* CQRNTableDoc::Engine() { return Database() ? &Database()->database : nullptr; }

// The bundle borrows rather than owns: its schema points into schema_ and its flag and ID set into
// the database's records. Take a fresh one after a schema reload. Without a database the engine is
// null, and without a table entry changedIds is not assigned.
TableEdit CQRNTableDoc::Edit() {
    TableEdit edit;
    edit.engine = Engine();
    edit.tableId = TableId();
    edit.schema = Schema();
    edit.firstVariableField = firstVariableField;
    if (EditorDatabase* database = Database()) {
        if (EditorDatabase::TableEntry* entry = database->EntryOf(this)) edit.changedIds = &entry->changedIds;
        edit.changed = &database->changed;
    }
    return edit;
}

void CQRNTableDoc::MarkChanged() {
    if (Database() == nullptr) return;
    // Set before the refresh below, because UpdateCommandUI compares this flag with marked_ to
    // decide whether the title changes.
    Database()->changed = true;
    UpdateCommandUI();
    if (Database()->ownerDocument) Database()->ownerDocument->UpdateCommandUI();
}

uint32_t CQRNTableDoc::StructurePacking(const CQuarnix::Schema* schema) {
    if (schema == nullptr) return 8;
    // The packing code sits in bits 4 to 7 of the flags: 0x30 yields code 3 and so 4 bytes. Code 0
    // and codes above 3 fall back to 8, as does a null schema.
    switch ((schema->flags >> 4) & 0xF) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    default: return 8;
    }
}

QString CQRNTableDoc::Title() const {
    return Database() != nullptr && Database()->changed ? title_ + u'*' : title_;
}

void CQRNTableDoc::UpdateCommandUI() {
    const bool pending = Database() != nullptr && Database()->HasPendingChanges();
    commit_->setEnabled(pending);
    abort_->setEnabled(pending);
    export_->setEnabled(Database() != nullptr && !pending);
    const bool marked = Database() != nullptr && Database()->changed;
    // Emits only when the mark flips, so repeated refreshes do not reset the window title. marked_
    // is stored first, so a nested call from a slot finds no difference and does not emit again.
    if (marked != marked_) {
        marked_ = marked;
        emit titleChanged(Title());
    }
}

void CQRNTableDoc::OnTableSchema() {
    if (schemaEditor && schemaEditor(this, StructurePacking(Schema()))) UpdateAllViews();
}

void CQRNTableDoc::OnExport() {
    // Tested here as well as through the action's enabled state, which is only as fresh as the
    // last UpdateCommandUI call.
    if (Database() == nullptr || Database()->HasPendingChanges()) return;
    const CQuarnix::Schema* schema = Schema();
    if (schema == nullptr || schema->tableName == nullptr || schema->tableName[0] == 0) return;
    if (exportDialog) exportDialog(this);
}
