// The editor's documents and the ordered table of their four kinds.
//
// A document is an object with a path, a modified flag and an update signal; its views are
// widgets inside an MDI child frame and reload when the document signals `updated`.  The
// application registers the four kinds in a fixed order, and other parts find a kind by its
// position (documentKinds()[i]):
//   0 control files (.qsc)   CQRNEditorDoc   resource 130
//   1 tables                 CQRNTableDoc    resource 133 (no file type: never offered by New
//                                            or Open; opened through its database)
//   2 script sources (.wd)   CWendalDoc      resource 134
//   3 compiled scripts (.cwd) CCompiledWDDoc resource 136
// Each kind carries the factories of its documents and of their views, so that a document needs
// no view's header (a view includes its document, never the other way round); the kinds are
// filled in by InstallDocumentKinds (documentkinds.cpp), the one place that knows them all.  A
// kind without a factory makes no documents: opening a file of it fails as an unreadable
// document does.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class CEditorDocument : public QObject {
    Q_OBJECT
public:
    explicit CEditorDocument(int kindIndex) : kindIndex_(kindIndex) {}
    ~CEditorDocument() override = default;

    // Opens the document from a file (false: nothing shown; the document reported why).
    virtual bool OpenDocument(const QString& path) = 0;
    // Initialises a new, empty document (false when the kind has no new documents).
    virtual bool NewDocument() { return false; }
    // A view of the document for an MDI child frame: the one its kind makes.
    virtual QWidget* CreateView(QWidget* parent);
    // The caption of the child frame.
    virtual QString Title() const;

    int KindIndex() const { return kindIndex_; }
    const QString& Path() const { return path_; }
    bool IsModified() const { return modified_; }
    void SetModified(bool modified);
    // Views reread the document.
    void UpdateAllViews() { emit updated(); }
    // Views repaint what they show (no reread), e.g. after a commit.
    void InvalidateAllViews() { emit invalidated(); }

signals:
    void updated();
    void invalidated();
    void modifiedChanged(bool modified);

protected:
    void SetPath(const QString& path) { path_ = path; }

private:
    int kindIndex_;
    QString path_;
    bool modified_ = false;
};

struct CDocTemplate {
    int resourceId;
    // "\nWindow title\nDocument name\nFilter name (*.ext)\n.ext\nFile type id\nFile type name",
    // or null for a kind without a file type.
    const char16_t* documentString;
    std::function<std::unique_ptr<CEditorDocument>()> create; // empty: not available
    std::function<QWidget*(CEditorDocument*, QWidget*)> createView; // a view of a document of the kind

    QString FilterName() const;  // "Quarnstore++ Control Files (*.qsc)", empty without a file type
    QString Extension() const;   // ".qsc", empty without a file type
};

constexpr int KIND_CONTROL_FILE = 0;
constexpr int KIND_TABLE = 1;
constexpr int KIND_SCRIPT = 2;
constexpr int KIND_COMPILED_SCRIPT = 3;

// The four kinds in their fixed order.
std::vector<CDocTemplate>& documentKinds();
// Fills the four kinds with their document strings and factories (documentkinds.cpp).
void InstallDocumentKinds(std::vector<CDocTemplate>* kinds);
// The kind whose extension matches the path's (case-insensitive); -1 when none.
int DocumentKindOfPath(const QString& path);
