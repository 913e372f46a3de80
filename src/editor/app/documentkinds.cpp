// The editor's four document kinds: their document strings, their documents and their views.
// This is the one file that knows every kind; documents and views include only what they use.
#include "editor/app/compiledview.h"
#include "editor/app/databasedoc.h"
#include "editor/app/documents.h"
#include "editor/app/scriptdoc.h"
#include "editor/app/scriptframe.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/app/tablelistview.h"

namespace {

// The factories of a document class D and of its view V (constructed from a D and a parent).
template <class D, class V>
CDocTemplate Kind(int resourceId, const char16_t* documentString) {
    return {resourceId, documentString, [] { return std::unique_ptr<CEditorDocument>(new D()); },
            [](CEditorDocument* document, QWidget* parent) -> QWidget* {
                auto* own = qobject_cast<D*>(document);
                return own != nullptr ? new V(own, parent) : nullptr;
            }};
}

} // namespace

void InstallDocumentKinds(std::vector<CDocTemplate>* kinds) {
    *kinds = {
        Kind<CQRNEditorDoc, CQRNEditorView>(
            130, u"\nQuarnstore++ GUI Editor\nQuarnstore++ Control File\nQuarnstore++ Control Files (*.qsc)\n.qsc\n"
                 u"QRNEditor.Document\nQRNEditor.Document"),
        Kind<CQRNTableDoc, CQRNTableFrame>(133, nullptr),
        Kind<CWendalDoc, CWendalFrame>(134, u"\nWendal\nWendal Query\nWendal File (*.wd)\n.wd\nWendal.Document\nWendal.Document"),
        Kind<CCompiledWDDoc, CCompiledWDView>(
            136, u"\nCompiled Wendal\nCompiled Wendal\nCompiled Wendal File (*.cwd)\n.cwd\nCompiledWD.Document\n"
                 u"CompiledWD.Document"),
    };
}
