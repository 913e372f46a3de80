/*
 * Shows the declarations of a compiled script as a tree. The document checks that the file can be
 * opened and keeps its path and title; the view reads the bytes itself, has ReadCompiledScript
 * turn them into a flat list of lines, and builds the items from the parent indexes in it. The
 * document's updated signal runs the same fill again.
 */
#include "editor/app/compiledview.h"

#include "editor/app/errorbox.h"
#include "editor/app/scriptdoc.h"
#include "editor/core/compiledscript.h"
#include "wendal.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>

namespace {

void DecompilerError(const QString& text) {
    scriptWindowBox(text, QStringLiteral("Wendal Decompiler Error Message"), QMessageBox::Critical, QMessageBox::Ok);
}

} // namespace

CCompiledWDDoc::CCompiledWDDoc() : CEditorDocument(KIND_COMPILED_SCRIPT) {}

bool CCompiledWDDoc::OpenDocument(const QString& path) {
    SetModified(false);
    QFile file(path);
    // The file is opened only to prove it readable; its contents are not kept. A path that exists
    // but is a directory or cannot be opened reports 5, one that does not exist reports 2.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        ShowFileError("Unable to open file, error = %d", QFileInfo::exists(path) ? 5 : 2);
        return false;
    }
    title_ = FileTitleOf(path);
    SetPath(path);
    return true;
}

CCompiledWDView::CCompiledWDView(CCompiledWDDoc* document, QWidget* parent)
    : QTreeWidget(parent), document_(document) {
    setHeaderHidden(true);
    setRootIsDecorated(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
    connect(document_, &CEditorDocument::updated, this, &CCompiledWDView::readFile);
    readFile();
}

void CCompiledWDView::readFile() {
    // The wait cursor and the halted repainting are undone at the single end of the function, so
    // failures below set error instead of returning.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    setUpdatesEnabled(false);
    clear();
    QString error;
    if (document_->Path().isEmpty()) {
        error = QStringLiteral("File not open");
    } else {
        QFile file(document_->Path());
        if (!file.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("Unable to open file");
        } else {
            QByteArray bytes = file.readAll();
            file.close();
            CompiledScriptTree tree = ReadCompiledScript(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                                         static_cast<size_t>(bytes.size()), CWendal::Version());
            std::vector<QTreeWidgetItem*> items;
            items.reserve(tree.lines.size());
            for (const CompiledScriptLine& line : tree.lines) {
                QStringList text{QString::fromStdU16String(line.text)};
                // A parent index refers to an item already made, so a parent must come before its
                // children: parents -1, 0, 0 give one top-level item with two children.
                auto* item = line.parent < 0 ? new QTreeWidgetItem(this, text) : new QTreeWidgetItem(items[line.parent], text);
                items.push_back(item);
            }
            for (size_t i = 0; i < items.size(); ++i)
                items[i]->setExpanded(tree.lines[i].expanded);
            // A reader error does not discard the lines: those delivered stay in the tree and the
            // error is shown as well.
            error = QString::fromStdU16String(tree.error);
        }
    }
    setUpdatesEnabled(true);
    QApplication::restoreOverrideCursor();
    // The box comes last, when the normal cursor and repainting are back.
    if (!error.isEmpty())
        DecompilerError(error);
}

void CCompiledWDView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1)
        OpenDocumentationPage(u"Wendal/Viewing-Compiled-Wendal");
    QTreeWidget::keyPressEvent(event);
}
