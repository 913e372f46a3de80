#include "editor/app/documents.h"

#include "editor/app/databasedoc.h"
#include "editor/app/tabledoc.h"

#include <QFileInfo>
#include <QStringList>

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
        {133, nullptr, [] { return std::unique_ptr<CEditorDocument>(new CQRNTableDoc()); }},
        {134, u"\nWendal\nWendal Query\nWendal File (*.wd)\n.wd\nWendal.Document\nWendal.Document", {}},
        {136,
         u"\nCompiled Wendal\nCompiled Wendal\nCompiled Wendal File (*.cwd)\n.cwd\nCompiledWD.Document\n"
         u"CompiledWD.Document",
         {}},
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
