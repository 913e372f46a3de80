/*
 * Keeps the table of document kinds and answers questions about it. The table is built on first
 * use and shared from then on: a document finds the factory of its view there by its kind index,
 * and a path finds its kind by extension.
 */
#include "editor/app/documents.h"

#include <QFileInfo>
#include <QStringList>

QWidget* CEditorDocument::CreateView(QWidget* parent) {
    const CDocTemplate& kind = documentKinds()[kindIndex_];
    return kind.createView ? kind.createView(this, parent) : nullptr;
}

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
    // The string opens with a newline, so part 0 is empty: "\nWendal\nWendal Query\nWendal File
    // (*.wd)\n.wd..." has its filter name in part 3.
    QStringList parts = DocumentStringParts(documentString);
    return parts.size() > 3 ? parts[3] : QString();
}

QString CDocTemplate::Extension() const {
    QStringList parts = DocumentStringParts(documentString);
    return parts.size() > 4 ? parts[4] : QString();
}

std::vector<CDocTemplate>& documentKinds() {
    static std::vector<CDocTemplate> kinds = [] {
        std::vector<CDocTemplate> installed;
        InstallDocumentKinds(&installed);
        return installed;
    }();
    return kinds;
}

int DocumentKindOfPath(const QString& path) {
    const std::vector<CDocTemplate>& kinds = documentKinds();
    for (size_t i = 0; i < kinds.size(); ++i) {
        QString extension = kinds[i].Extension();
        // Every path ends with an empty string, so a kind without an extension would match them
        // all.
        if (!extension.isEmpty() && path.endsWith(extension, Qt::CaseInsensitive))
            return static_cast<int>(i);
    }
    return -1;
}
