// The compiled-script window: a read-only tree of what a ".cwd" file declares.  The document
// keeps only the path; the view reads the whole file every time it fills the tree (first
// display and Refresh), so a file rewritten by Save Compilation can be viewed again.
#pragma once

#include "editor/app/documents.h"

#include <QTreeWidget>

class CCompiledWDDoc : public CEditorDocument {
    Q_OBJECT
public:
    CCompiledWDDoc();
    bool OpenDocument(const QString& path) override;
    QString Title() const override { return title_; }

private:
    QString title_;
};

class CCompiledWDView : public QTreeWidget {
    Q_OBJECT
public:
    CCompiledWDView(CCompiledWDDoc* document, QWidget* parent);
    // Fills the tree from the file; errors show in a box "Wendal Decompiler Error Message".
    void readFile();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    CCompiledWDDoc* document_;
};
