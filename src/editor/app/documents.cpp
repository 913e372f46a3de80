#include "editor/app/documents.h"

#include "editor/app/compiledview.h"
#include "editor/app/errorbox.h"
#include "editor/app/scriptdoc.h"
#include "editor/core/settings.h"
#include "quarnix.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QStringList>
#include <QTreeWidget>

QString CEditorDocument::Title() const {
    return QFileInfo(path_).fileName();
}

void CEditorDocument::SetModified(bool modified) {
    if (modified_ == modified)
        return;
    modified_ = modified;
    emit modifiedChanged(modified);
}

namespace {

QStringList DocumentStringParts(const char16_t* text) {
    return text == nullptr ? QStringList() : QString::fromUtf16(text).split(u'\n');
}

} // namespace

QString CDocTemplate::FilterName() const {
    QStringList parts = DocumentStringParts(documentString);
    return parts.size() > 3 ? parts[3] : QString();
}

QString CDocTemplate::Extension() const {
    QStringList parts = DocumentStringParts(documentString);
    return parts.size() > 4 ? parts[4] : QString();
}

std::vector<CDocTemplate>& documentKinds() {
    static std::vector<CDocTemplate> kinds = {
        {130,
         u"\nQuarnstore++ GUI Editor\nQuarnstore++ Control File\nQuarnstore++ Control Files (*.qsc)\n.qsc\n"
         u"QRNEditor.Document\nQRNEditor.Document",
         [] { return std::unique_ptr<CEditorDocument>(new CQRNEditorDoc()); }},
        {133, nullptr, {}},
        {134, u"\nWendal\nWendal Query\nWendal File (*.wd)\n.wd\nWendal.Document\nWendal.Document", [] { return std::unique_ptr<CEditorDocument>(new CWendalDoc()); }},
        {136,
         u"\nCompiled Wendal\nCompiled Wendal\nCompiled Wendal File (*.cwd)\n.cwd\nCompiledWD.Document\n"
         u"CompiledWD.Document",
         [] { return std::unique_ptr<CEditorDocument>(new CCompiledWDDoc()); }},
    };
    return kinds;
}

int DocumentKindOfPath(const QString& path) {
    const std::vector<CDocTemplate>& kinds = documentKinds();
    for (size_t i = 0; i < kinds.size(); ++i) {
        QString extension = kinds[i].Extension();
        if (!extension.isEmpty() && path.endsWith(extension, Qt::CaseInsensitive))
            return static_cast<int>(i);
    }
    return -1;
}

// ---- Control-file document ---------------------------------------------------------------

CQRNEditorDoc::CQRNEditorDoc() : CEditorDocument(KIND_CONTROL_FILE) {}

// Closing the database ends the transaction, which drops what was not committed.
CQRNEditorDoc::~CQRNEditorDoc() = default;

bool CQRNEditorDoc::OpenDocument(const QString& path) {
    auto database = std::make_unique<CQuarnix>();
    std::u16string name = path.toStdU16String();
    if (unsigned long long result = database->OpenDatabase(name.c_str())) {
        ShowEngineError(database.get(), u"Open Database", result, nullptr);
        return false;
    }
    auto mode = static_cast<CQuarnix::Mode>(editorSettings.transactionMode);
    if (unsigned long long result = database->BeginTransaction(mode, 5)) {
        ShowEngineError(database.get(), u"Begin Transaction", result, nullptr);
        return false;
    }
    database_ = std::move(database);
    SetPath(path);
    return true;
}

std::vector<CQRNEditorDoc::TableRow> CQRNEditorDoc::ListTables() {
    std::vector<TableRow> rows;
    if (!database_)
        return rows;
    unsigned size = 0;
    if (unsigned long long result = database_->GetDatabaseMembers(nullptr, &size)) {
        ShowEngineError(database_.get(), u"Get Database Members", result, nullptr);
        return rows;
    }
    std::vector<unsigned char> buffer(size + sizeof(CQuarnix::DatabaseMember));
    auto* members = reinterpret_cast<CQuarnix::DatabaseMember*>(buffer.data());
    unsigned count = size;
    if (unsigned long long result = database_->GetDatabaseMembers(members, &count)) {
        ShowEngineError(database_.get(), u"Get Database Members", result, nullptr);
        return rows;
    }
    for (unsigned i = 0; i < count; ++i)
        rows.push_back({QString::fromUtf16(members[i].tableName), members[i].tableId, members[i].tableLockOrder});
    return rows;
}

QWidget* CQRNEditorDoc::CreateView(QWidget* parent) {
    auto* view = new QTreeWidget(parent);
    view->setObjectName(QStringLiteral("tableList"));
    view->setRootIsDecorated(false);
    view->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Table ID"), QStringLiteral("Lock Order")});
    auto fill = [this, view] {
        view->clear();
        for (const TableRow& row : ListTables())
            new QTreeWidgetItem(view, {row.name, QString::number(row.tableId), QString::number(row.lockOrder)});
    };
    fill();
    connect(this, &CEditorDocument::updated, view, fill);
    return view;
}
