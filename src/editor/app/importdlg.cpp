// The Import command's flow (see importdlg.h).
#include "editor/app/importdlg.h"

#include "editor/app/errorbox.h"
#include "editor/app/databasedoc.h"
#include "editor/app/editordatabase.h"
#include "editor/app/exportdlg.h"
#include "editor/app/shell.h"
#include "editor/app/propertiesdlg.h"
#include "editor/app/schemaeditor.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tablelistview.h"
#include "quarnix.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>

#include <memory>

namespace {

// Flags packs two choices into bits: 1 for headers, 2 for quotes, so 3 sets both. The options are
// left untouched when the dialog is cancelled.
bool DefaultTextOptions(QWidget* owner, const QString& path, TextImportOptions* options) {
    CExportTableDlg dialog(owner, path);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    options->tabDelimited = dialog.TabDelimited();
    options->delimiter = dialog.Delimiter();
    options->headers = (dialog.Flags() & 1) != 0;
    options->quotes = (dialog.Flags() & 2) != 0;
    return true;
}

// Qt's own dialog, like the editor's other file dialogs: it runs modally in this process, so the
// command can be driven offscreen.
QString DefaultChooseFile(QWidget* owner) {
    QFileDialog dialog(owner, QStringLiteral("Please choose the Import File"));
    dialog.setObjectName(QStringLiteral("importFileDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOptions(QFileDialog::DontUseNativeDialog);
    // The filter constant holds its entries in one string with ";;" between them, whereas
    // setNameFilters wants a list.
    dialog.setNameFilters(QString::fromLatin1(IMPORT_EXPORT_FILTER).split(QStringLiteral(";;")));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().front();
}

void DefaultShowError(QWidget* owner, const QString& text) {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf16(APPLICATION_TITLE), text, QMessageBox::Ok, owner);
    box.exec();
}

// The importer's fields as schema-editor nodes and back.  Only a SUB_TABLE node hands its
// sub-fields back: the ones a changed type keeps hidden do not belong to the table.
void ToTree(const std::vector<ImportField>& fields, SchemaLevel* level) {
    // The level is emptied first, so whatever tree it held is replaced. Each node owns its
    // children, and the recursion copies sub-fields to any depth.
    level->clear();
    level->reserve(fields.size());
    for (const ImportField& field : fields) {
        auto node = std::make_unique<SchemaTreeNode>();
        node->name = field.name;
        node->type = field.type;
        node->length = field.length;
        node->oldNumber = field.oldNumber;
        node->objectId = field.objectId;
        node->subFieldCount = static_cast<uint32_t>(field.children.size());
        ToTree(field.children, &node->children);
        // Called once the children are attached to the node.
        SetDepth(*node, 0);
        level->push_back(std::move(node));
    }
}

void FromTree(const SchemaLevel& level, std::vector<ImportField>* fields) {
    fields->clear();
    fields->reserve(level.size());
    for (const auto& node : level) {
        ImportField field;
        field.name = node->name;
        field.type = node->type;
        field.length = node->length;
        field.oldNumber = node->oldNumber;
        field.objectId = node->objectId;
        // subFieldCount is not read back; the children themselves decide what a sub-table holds.
        if (node->IsSubTable())
            FromTree(node->children, &field.children);
        fields->push_back(std::move(field));
    }
}

// Carries one import from the choice of a file to the opened table. Start reads the file and
// branches to Text or Xml; both propose fields, let the user edit them, load the rows under a
// progress window and end in Finish. The object serves a single Start, since reported_ and
// committed_ are not reset.
class Run {
public:
    // The hooks are copied, so filling in the default error display leaves the caller's set as it
    // was. The other hooks may stay empty and are tested where they are used.
    Run(QWidget* owner, CQuarnix* engine, const TableImportHooks& hooks) : owner_(owner), engine_(engine), hooks_(hooks) {
        if (!hooks_.showError)
            hooks_.showError = DefaultShowError;
    }

    bool Start() {
        const QString path = hooks_.chooseFile ? hooks_.chooseFile(owner_) : DefaultChooseFile(owner_);
        // An empty path means that the user cancelled, so no error is shown.
        if (path.isEmpty())
            return false;
        std::u16string error;
        if (!ReadImportFile(path.toStdU16String(), &data_, &error)) {
            hooks_.showError(owner_, QStringLiteral("Unable to open file.\n") + QString::fromStdU16String(error));
            return false;
        }
        // The file's name without its last suffix is the proposed table name: "stock.2.csv" gives
        // "stock.2". The editTable hook may change it.
        table_.tableName = QFileInfo(path).completeBaseName().toStdU16String();
        // The suffix alone picks the reader, in upper or lower case; everything that does not end
        // in .xml is read as text.
        const bool xml = path.size() >= 5 && path.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive);
        xml ? Xml() : Text(path);
        return committed_;
    }

private:
    // Points into data_, which must stay unchanged while an import works on it.
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(data_.data()); }

    // Fields are edited before the table's properties, and a cancel in either ends the import
    // before any row is loaded. A hook that is not set counts as agreement.
    bool Edit(std::vector<ImportField>* fields) {
        if (hooks_.editFields && !hooks_.editFields(owner_, fields))
            return false;
        return !hooks_.editTable || hooks_.editTable(owner_, &table_);
    }

    // The window's range is 0 to 1000, so 250 of 2000 done shows as 125. The returned function
    // keeps the dialog's address and must not be called after the dialog is gone.
    ImportProgress Progress(QProgressDialog* dialog) {
        return [dialog](uint64_t done, uint64_t total) {
            // A total of 0 leaves the bar where it is and avoids a division by zero.
            if (total > 0)
                dialog->setValue(static_cast<int>(done * 1000 / total));
            // The import runs on this thread, so without this call a click on Cancel would not be
            // noticed; returning false then tells the importer of the cancel.
            QCoreApplication::processEvents();
            return !dialog->wasCanceled();
        };
    }

    void Text(const QString& path) {
        TextImportOptions options;
        const bool chosen = hooks_.textOptions ? hooks_.textOptions(owner_, path, &options)
                                               : DefaultTextOptions(owner_, path, &options);
        if (!chosen)
            return;
        // ProposeTextFields sets this, and ImportText is given the same value along with the same
        // bytes and options.
        size_t start = 0;
        std::vector<ImportField> fields = ProposeTextFields(Bytes(), data_.size(), options, &start);
        if (!Edit(&fields))
            return;
        QProgressDialog progress(QStringLiteral("Importing %1").arg(path), QStringLiteral("Cancel"), 0, 1000, owner_);
        progress.setWindowModality(Qt::WindowModal);
        // An import that is done within half a second shows no progress window, which is why
        // ShowFailure asks whether the window is visible.
        progress.setMinimumDuration(500);
        progress_ = &progress;
        // Finish runs while the progress window still exists, so a box for the final failure can
        // belong to it as well.
        Finish(ImportText(*engine_, table_, fields, Bytes(), data_.size(), start, options, Progress(&progress), Report()));
        // The window is a local of this method; the pointer must not outlast it.
        progress_ = nullptr;
    }

    void Xml() {
        if (data_.empty()) {
            hooks_.showError(owner_, QStringLiteral("Unable to small.\nfile size = %1").arg(0));
            return;
        }
        XmlImportDocument document;
        std::u16string message;
        // Parse returns 0 on success; otherwise the message says what went wrong.
        if (document.Parse(Bytes(), data_.size(), &message) != 0) {
            hooks_.showError(owner_, QString::fromStdU16String(message));
            return;
        }
        std::vector<ImportField> fields = document.ProposeFields();
        // A document that yields no fields ends the import without a message, as a cancel does.
        if (fields.empty() || !Edit(&fields))
            return;
        QProgressDialog progress(QStringLiteral("Importing"), QStringLiteral("Cancel"), 0, 1000, owner_);
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(500);
        progress_ = &progress;
        Finish(ImportXml(*engine_, table_, fields, document, Progress(&progress), Report()));
        progress_ = nullptr;
    }

    // A failing line or row gets its box at once: the engine's error text read by the box is
    // still that call's.
    ImportFailureReport Report() {
        return [this](const ImportFailure& failure) {
            // Counted even if ShowFailure finds nothing to show; Finish uses the count to avoid
            // reporting the same failure twice.
            ++reported_;
            ShowFailure(failure.operation, failure.engineResult, failure.message);
        };
    }

    // A box shown while the progress window is up belongs to it: owned by the window below it,
    // the box came up behind the progress window, which kept the keys (Return did not close it).
    void ShowFailure(const char16_t* operation, unsigned long long engineResult, std::u16string_view message) {
        QWidget* owner = progress_ != nullptr && progress_->isVisible() ? progress_ : owner_;
        if (operation != nullptr)
            ShowEngineError(engine_, operation, engineResult, owner);
        else if (!message.empty())
            hooks_.showError(owner, QString::fromUtf16(message.data(), static_cast<qsizetype>(message.size())));
    }

    void Finish(const ImportResult& result) {
        committed_ = result.committed;
        // Failing lines and rows were shown as they happened; a failed commit is the result's own.
        if (reported_ == 0 || result.status == IMPORT_COMMIT_FAILED)
            ShowFailure(result.operation, result.engineResult, result.message);
        // A table id without a commit still marks the database as changed. An id of 0 means that
        // there is no table to mark or open.
        if (result.tableId != 0 && !result.committed && hooks_.markChanged)
            hooks_.markChanged();
        if (result.tableId != 0 && hooks_.openTable)
            hooks_.openTable(result.tableId);
    }

    QWidget* owner_;
    QProgressDialog* progress_ = nullptr; // while rows are loaded
    CQuarnix* engine_;
    TableImportHooks hooks_;
    std::string data_;
    ImportTable table_;
    bool committed_ = false;
    uint64_t reported_ = 0; // failing lines or rows shown as they happened
};

} // namespace

bool RunTableImport(QWidget* owner, CQuarnix* engine, const TableImportHooks& hooks) {
    if (engine == nullptr)
        return false;
    // The temporary Run lives until Start returns, and with it the file's bytes that the importer
    // reads.
    return Run(owner, engine, hooks).Start();
}

// The dialog works on a tree made from the fields, and the fields are rewritten only after it is
// accepted, so a cancel leaves them as they were. The tree is declared before the dialog because
// the dialog is given its address.
bool EditImportFields(QWidget* owner, std::vector<ImportField>* fields, CQuarnix::Mode began) {
    SchemaLevel tree;
    ToTree(*fields, &tree);
    CSchemaDlg dialog(&tree, began, owner);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    FromTree(tree, fields);
    return true;
}

// Sets the two function hooks through which the export and import commands reach their dialogs, so
// it has to run before either command is used.
void InstallTableExportAndImport() {
    CQRNTableDoc::exportDialog = [](CQRNTableDoc* document) {
        CExportTableDlg::Source source;
        source.engine = document->Engine();
        source.tableId = document->TableId();
        source.schema = document->Schema();
        source.folder = document->Database() ? document->Database()->folder : QString();
        // Owned by the main window (the table window is one of its MDI children).
        QWidget* owner = EditorWindow();
        // Without a main window the active window becomes the owner.
        CExportTableDlg dialog(owner != nullptr ? owner : QApplication::activeWindow(), source);
        dialog.exec();
    };
    runImportTable = [](CQRNEditorDoc* document, QWidget* owner) {
        EditorDatabase* database = document ? document->Database() : nullptr;
        if (database == nullptr)
            return false;
        TableImportHooks hooks;
        // The lambdas keep bare pointers to the database and document. That suffices because
        // RunTableImport uses the hooks only until it returns.
        hooks.editFields = [database](QWidget* parent, std::vector<ImportField>* fields) {
            return EditImportFields(parent, fields, database->transactionMode);
        };
        hooks.editTable = [](QWidget* parent, ImportTable* table) {
            // The header holds pointers to text, not text of its own: its name points into
            // strings, which is therefore declared before the dialog and kept until the results
            // are copied into the table.
            CQuarnix::Schema header{};
            SchemaStrings strings;
            strings.tableName = table->tableName;
            header.tableName = strings.tableName.c_str();
            CTablePropertiesDlg dialog(&header, &strings, parent);
            if (dialog.exec() != QDialog::Accepted)
                return false;
            // A null pointer becomes an empty string, since a std::u16string cannot be assigned
            // from null.
            table->tableName = header.tableName ? header.tableName : u"";
            table->indexPath = header.indexPath ? header.indexPath : u"";
            table->tableId = header.tableId;
            table->lockOrder = header.tableLockOrder;
            table->flags = header.flags;
            return true;
        };
        // The new table opens in its window and the list shows it, also after a failure.
        hooks.openTable = [database, document](unsigned int tableId) {
            database->OpenTable(tableId);
            document->UpdateAllViews();
        };
        hooks.markChanged = [database] { database->changed = true; };
        return RunTableImport(owner, &database->database, hooks);
    };
}
