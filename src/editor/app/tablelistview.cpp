#include "editor/app/tablelistview.h"

#include "editor/app/databasedoc.h"

CQRNTableListView::CQRNTableListView(CQRNEditorDoc* document, QWidget* parent)
    : QTreeWidget(parent), document_(document) {
    setObjectName(QStringLiteral("tableList"));
    setRootIsDecorated(false);
    setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Table ID"), QStringLiteral("Lock Order")});
    addAction(document->CommitAction());
    addAction(document->AbortAction());
    OnUpdate();
    connect(document, &CEditorDocument::updated, this, &CQRNTableListView::OnUpdate);
}

void CQRNTableListView::OnUpdate() {
    clear();
    for (const CQRNEditorDoc::TableRow& row : document_->ListTables())
        new QTreeWidgetItem(this, {row.name, QString::number(row.tableId), QString::number(row.lockOrder)});
}
