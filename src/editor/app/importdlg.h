// The Import command of the table list: a file chosen in the open-file dialog becomes a new
// table (tableimport.h) - an XML document when its name ends in ".xml", delimited text
// otherwise (options from CExportTableDlg in import-options mode).  The fields proposed from
// the file go through the schema editor in import mode and the table's name and identifiers
// through the table properties dialog (both given as hooks by the table list); the loading runs
// with a progress dialog; each failing line or row shows its box as it happens (XML goes on with
// the next row and commits when its last row was added).  Afterwards a created table is opened
// (also after a failure); when rows were left uncommitted the database is marked changed, so
// Commit stays available.
#pragma once

#include "editor/core/tableimport.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class CQuarnix;

struct TableImportHooks {
    // The schema editor in import mode over the proposed fields (false: cancelled).  Without
    // one the proposal is taken as it stands.
    std::function<bool(QWidget* owner, std::vector<ImportField>* fields)> editFields;
    // The table properties dialog over the new table's header (false: cancelled).  Without one
    // the table is named after the file.
    std::function<bool(QWidget* owner, ImportTable* table)> editTable;
    // The delimited-text options (false: cancelled); by default CExportTableDlg in
    // import-options mode.
    std::function<bool(QWidget* owner, const QString& path, TextImportOptions* options)> textOptions;
    // Opens the new table in a table window and refreshes the table list.
    std::function<void(unsigned int tableId)> openTable;
    // Marks the database changed (rows added but not committed).
    std::function<void()> markChanged;
    // The open-file dialog ("Please choose the Import File"); empty: cancelled.
    std::function<QString(QWidget* owner)> chooseFile;
    // The error boxes.
    std::function<void(QWidget* owner, const QString& text)> showError;
};

// Runs the command for the database's engine object (inside its running transaction); true
// when the import committed its work.
bool RunTableImport(QWidget* owner, CQuarnix* engine, const TableImportHooks& hooks);

// The schema editor in import mode over the proposed fields: they become the dialog's tree
// (name, type, length, column, object-ID mark, sub-fields) and come back edited when the user
// saves; false (fields unchanged) when the dialog is cancelled.  Save is enabled when the
// database's transaction began (began) exclusive.
bool EditImportFields(QWidget* owner, std::vector<ImportField>* fields, CQuarnix::Mode began);

// Links the export dialog and the import into the table document's Export Table command and the
// table list's Import command: the import uses the schema editor in import mode
// (EditImportFields) and the table properties dialog, opens the new table through its database
// record and marks the record changed when rows stay uncommitted.
void InstallTableExportAndImport();
