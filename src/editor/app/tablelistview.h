// The table list: the only view of a database window.  One row per table of the database, as
// large icons or as a report with up to five columns (Table Name always; Table ID, Lock Order,
// Table Size and Last Write while their width setting is non-zero).  It carries the table
// commands of the database window (open, create, import, rebuild, add, delete, remove, table
// and database properties), the view-mode and column commands and the refresh.
//
// State: the rows' table IDs (tableIds_, replaced at every successful refresh); the report mode
// is openFlags value 4 and the column widths are editorSettings.DetailsView, both changed here
// and saved by the main frame.  The widths of the shown columns are stored back when the view
// is destroyed.  The table-changing commands (create, import, add, delete, remove) need the
// exclusive transaction the database began with (its record's transactionMode), not the
// current setting.
#pragma once

#include <QListView>
#include <QMenu>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTreeView>

#include <functional>
#include <map>
#include <vector>

class CEditorTableDoc;
class CQRNEditorDoc;
class CQRNTableDoc;
struct EditorDatabase;

// Commands of the table list.
enum TableListCommand : int {
    ID_TABLE_OPEN = 32781,
    ID_TABLE_CREATE = 32782,
    ID_TABLE_IMPORT = 32783,
    ID_TABLE_ADD = 32784,
    ID_TABLE_DELETE = 32785,
    ID_TABLE_REMOVE = 32786,
    ID_TABLE_PROPERTIES = 32787,
    ID_VIEW_DETAILS = 32788,
    ID_VIEW_ICONS = 32789,
    ID_VIEW_REFRESH = 32790,
    ID_TABLE_REBUILD = 32806,
    ID_COLUMN_TABLE_ID = 32823,
    ID_COLUMN_LOCK_ORDER = 32824,
    ID_COLUMN_TABLE_SIZE = 32825,
    ID_COLUMN_LAST_WRITE = 32826,
    ID_DATABASE_PROPERTIES = 32916,
};

// Report columns, in order.
enum TableListColumn : int { COLUMN_NAME, COLUMN_TABLE_ID, COLUMN_LOCK_ORDER, COLUMN_TABLE_SIZE, COLUMN_LAST_WRITE };

// The help topic of the table list.
extern const char16_t* const TOPIC_OPENING_A_TABLE;

// Dialogs of other windows run by the table list; empty until linked in (the command then does
// nothing).  runCreateTable: the schema editor in create mode, true on OK.  runImportTable: the
// table import, true when it committed its work.
extern std::function<bool(CQRNEditorDoc*, QWidget*)> runCreateTable;
extern std::function<bool(CQRNEditorDoc*, QWidget*)> runImportTable;

class CQRNEditorView : public QStackedWidget {
    Q_OBJECT
public:
    CQRNEditorView(CQRNEditorDoc* document, QWidget* parent);
    ~CQRNEditorView() override;

    CQRNEditorDoc* GetDocument() const { return document_; }
    // Refreshes the list (the document's UpdateAllViews).
    void OnUpdate();
    bool IsReportMode() const { return currentWidget() == details_; }

    // The command's action (menu text, object name "command<id>"), null for none.
    QAction* Command(int id) const;
    // Whether a command is enabled now (the update rules of the menus and the context menu).
    bool IsCommandEnabled(int id) const;
    void UpdateCommandUI();
    // The context menu as a right click shows it (caller owns it).
    QMenu* CreateContextMenu();
    void OnCommand(int id);

    QTreeView* DetailsList() const { return details_; }
    QListView* IconList() const { return icons_; }
    QStandardItemModel* Model() const { return model_; }
    const std::vector<uint32_t>& TableIds() const { return tableIds_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    EditorDatabase* Database() const;
    bool IsRowSelected(int row) const;
    // The selection-mark row when it is selected; -1 otherwise.
    int MarkedRow() const;
    std::vector<int> SelectedRows() const;
    bool MarkedTableClosed() const;
    void SetReportMode(bool report);
    void ToggleColumn(int column);
    void StoreColumnWidths();
    void FillFileColumns(int row, const QString& tableName);
    void ShowContextMenu(const QPoint& position);
    void AttachMenus();
    void ShowTransactionCommands(CQRNTableDoc* table);

    void ForEachSelectedTable(CEditorTableDoc* (EditorDatabase::*action)(uint32_t));
    void OnCreate();
    void OnImport();
    void OnAdd();
    void OnRemove(bool deleteFiles);
    void OnTableProperties();
    void OnDatabaseProperties();

    CQRNEditorDoc* document_;
    QStandardItemModel* model_;
    QTreeView* details_;
    QListView* icons_;
    std::vector<uint32_t> tableIds_;
    bool refreshed_ = false;
    std::map<int, QAction*> commands_;
    QMenu* tableMenu_ = nullptr;
    QMenu* databaseMenu_ = nullptr;
};
