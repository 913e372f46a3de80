// The index pane "Table Indexes": the table's indexes as a tree (one root item per index, one
// child per segment), the display index marked with "*", and the index commands: display by
// an index or by object ID, search a non-B+ Tree index, add, edit, delete and reorder indexes
// (each through SetTableSchema).
//
// Item values (Qt::UserRole): a root item holds its 1-based index number + 0x10000, a segment
// item its index's number; commands take the number from the low 16 bits, so they act on an
// index whether its root or one of its segments is selected.  The tree is filled when the
// pane first gets a host and again after Edit, Delete, Move Up and Move Down; Add appends the
// new index.  Deleting the display index goes back to object-ID order; deleting one before it
// moves the display index down with it.  A schema that cannot be read again after a change is
// reported as "Get Table Schema".
#pragma once

#include "editor/app/searchindexdlg.h"

#include "editor/app/indexdlg.h"

#include <QWidget>

#include <memory>
#include <vector>

class CQRNTableDoc;
class QTreeWidget;
class QTreeWidgetItem;

// The table document as the host of the schema windows: its engine, table, schema copy,
// display index and views.
class DocumentTableHost : public TableSchemaHost {
public:
    explicit DocumentTableHost(CQRNTableDoc* document) : document_(document) {}
    CQuarnix* Engine() override;
    uint32_t TableId() const override;
    const CQuarnix::Schema* Schema() const override;
    bool LoadTableSchema() override;
    uint32_t DisplayIndex() const override;
    void SetDisplayIndex(uint32_t index) override;
    void UpdateAllViews() override;
    bool Exclusive() const override;

private:
    CQRNTableDoc* document_;
};

// Puts the index pane into every table frame and the schema editor behind the table
// document's Table Schema command (called once at start-up).
void RegisterSchemaWindows();

constexpr int ID_DISPLAY_BY_INDEX = 32879;
constexpr int ID_SEARCH_INDEX = 32880;
constexpr int ID_DISPLAY_BY_OBJECT_ID = 32881;
constexpr int ID_ADD_INDEX = 32882;
constexpr int ID_EDIT_INDEX = 32883;
constexpr int ID_DELETE_INDEX = 32884;
constexpr int ID_MOVE_INDEX_UP = 32885;
constexpr int ID_MOVE_INDEX_DOWN = 32886;

class CIndexToolBar : public QWidget {
    Q_OBJECT
public:
    explicit CIndexToolBar(QWidget* parent = nullptr);
    // The pane of a table frame: works on the frame's document.
    CIndexToolBar(CQRNTableDoc* document, QWidget* parent);

    // The table the pane works on (null: "No table open").  Fills the tree.
    void SetHost(TableSchemaHost* host);
    void FillTree();

    QTreeWidget* Tree() const { return tree_; }
    // The index number of the selected item, 0 when none.
    uint32_t SelectedIndex() const;
    void SelectIndex(uint32_t number);
    // Whether a command of the context menu is enabled now.
    bool CommandEnabled(int id) const;
    const SearchKeep& Keep() const { return keep_; }
    // The number of objects the last successful search found.
    long long lastFound = 0;

    void OnDisplayByIndex();
    void OnSearchIndex();
    void OnDisplayByObjectId();
    void OnAddIndex();
    void OnEditIndex();
    void OnDeleteIndex();
    void OnMoveIndex(bool up);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct IndexItem {
        QTreeWidgetItem* root;
        bool expanded;
    };
    bool HandleKey(QKeyEvent* event);
    static bool PaneShortcut(const QKeyEvent* event);
    QTreeWidgetItem* AddIndexItems(uint32_t number, bool added);
    void MarkDisplay(uint32_t oldDisplay, uint32_t newDisplay);
    void ShowContextMenu(const QPoint& at);
    uint32_t IndexTotal() const;
    bool Exclusive() const;

    std::unique_ptr<DocumentTableHost> documentHost_;
    TableSchemaHost* host_ = nullptr;
    QTreeWidget* tree_;
    std::vector<IndexItem> items_;
    SearchKeep keep_;
};
