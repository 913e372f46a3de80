// The table list: the only view of a database window.  One row per table of the database.
#pragma once

#include <QTreeWidget>

class CQRNEditorDoc;

class CQRNTableListView : public QTreeWidget {
    Q_OBJECT
public:
    CQRNTableListView(CQRNEditorDoc* document, QWidget* parent);

    CQRNEditorDoc* GetDocument() const { return document_; }
    // Reads the table list again.
    void OnUpdate();

private:
    CQRNEditorDoc* document_;
};
