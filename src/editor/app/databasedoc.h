// The control-file document: one open database, its single long-running transaction and the
// Commit Transaction / Abort Transaction commands.  Its view is the table list.
//
// The document owns no engine object: it is the owner document of an EditorDatabase record,
// which outlives the document while table windows of the same database are open.  New creates
// the database and begins an exclusive transaction (60 s) whatever the setting says; Open
// reuses an open record of the same path (no engine call) or opens the database and begins a
// transaction in the transaction-mode setting (10 s).  Both link the record into
// openDatabases.  Destruction detaches from the record: with no table window left the commit
// question is asked (when edits are pending) and the database is closed.
#pragma once

#include "editor/app/editordatabase.h"

#include <QAction>

#include <cstdint>
#include <vector>

// Begins an opened database's transaction in *mode (the transaction-mode setting), waiting for
// another program that holds the database with the window kept responsive and a Cancel box.
// When the wait runs out, says why: other programs in shared mode (offering to open it shared
// at once) or one that holds it exclusively (offering shared mode and another wait).  *mode
// becomes the mode the transaction began in; false when none began (the reason was shown, or
// the user declined or cancelled).
bool BeginWhileHeld(EditorDatabase* database, CQuarnix::Mode* mode);

// Command ids of the database and table windows.
constexpr int ID_COMMIT_TRANSACTION = 57603;
constexpr int ID_ABORT_TRANSACTION = 32802;

class CQRNEditorDoc : public CDatabaseOwnerDoc {
    Q_OBJECT
public:
    CQRNEditorDoc();
    ~CQRNEditorDoc() override;
    bool OpenDocument(const QString& path) override;
    bool NewDocument() override;
    // The database's base name once it has a record, else the file name.
    QString Title() const override;

    EditorDatabase* Database() const { return database_; }
    void ForgetDatabase() override { database_ = nullptr; }

    // Creates a database at a path chosen elsewhere (New after its file dialog); false with
    // the error shown.
    bool CreateAt(const QString& path);

    // Commit Transaction and Abort Transaction; enabled exactly while the database has
    // pending changes (UpdateCommandUI).
    QAction* CommitAction() const { return commit_; }
    QAction* AbortAction() const { return abort_; }
    void OnCommitTransaction();
    void OnAbortTransaction();
    void UpdateCommandUI() override;

    struct TableRow {
        QString name;
        unsigned tableId;
        unsigned lockOrder;
    };
    // The tables listed by the engine (empty when listing failed, which is shown).
    std::vector<TableRow> ListTables();

private:
    bool Adopt(EditorDatabase* database, const QString& path);

    EditorDatabase* database_ = nullptr;
    QAction* commit_;
    QAction* abort_;
};
