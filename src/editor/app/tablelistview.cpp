/*
 * Shows a database's tables in two Qt views that share one item model and one selection model, and
 * runs commands on the rows picked there. OnUpdate reads the members from the engine and fills
 * tableIds_ and the model in step, so a row number indexes both. Menu actions, context menu
 * entries and double clicks end in OnCommand, which checks IsCommandEnabled, dispatches, and then
 * brings the action states up to date. View mode and column widths live in the global
 * editorSettings, where a width of 0 means a hidden column. The constructor's order matters: the
 * actions must exist before AttachMenus and the first OnUpdate, which both look them up.
 */
#include "editor/app/tablelistview.h"

#include "editor/app/databasedoc.h"
#include "editor/app/editordatabase.h"
#include "editor/app/errorbox.h"
#include "editor/app/shell.h"
#include "editor/app/propertiesdlg.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/core/settings.h"
#include "editor/core/tablelisttext.h"
#include "editor/core/valuetext.h"

#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QStyle>

const char16_t* const TOPIC_OPENING_A_TABLE = u"CQuarnix/Opening-A-Table";
std::function<bool(CQRNEditorDoc*, QWidget*)> runCreateTable;
std::function<bool(CQRNEditorDoc*, QWidget*)> runImportTable;

namespace {

// One report column. Its position in kColumns is its TableListColumn value, its model column and
// its index in editorSettings.DetailsView.
struct ColumnSpec {
    const char* title;
    Qt::Alignment alignment;
    // Given by ToggleColumn to a column that is shown again; the constructor takes the stored
    // width instead.
    int16_t defaultWidth;
    int command; // show/hide command, 0 for the name column
};

// Must stay in TableListColumn order, since titles, alignments and commands are looked up by
// column number.
const ColumnSpec kColumns[DETAILS_COLUMNS] = {
    {"Table Name", Qt::AlignLeft, 250, 0},
    {"Table ID", Qt::AlignRight, 70, ID_COLUMN_TABLE_ID},
    {"Lock Order", Qt::AlignRight, 70, ID_COLUMN_LOCK_ORDER},
    {"Table Size", Qt::AlignRight, 70, ID_COLUMN_TABLE_SIZE},
    {"Last Write", Qt::AlignLeft, 135, ID_COLUMN_LAST_WRITE},
};

// One command: the constructor makes a QAction from it, and CreateContextMenu a separate entry if
// contextText is set.
struct CommandSpec {
    int id;
    const char* menuText;    // main menu
    const char* contextText; // context menu, null when it has no entry there
};

// The order here is also the order of the context menu. The column commands must stay listed,
// because their actions are used without a null check.
const CommandSpec kCommands[] = {
    {ID_TABLE_OPEN, "&Open", "Open Table"},
    {ID_TABLE_CREATE, "&Create...", "Create Table"},
    {ID_TABLE_IMPORT, "&Import...", "Import Table"},
    {ID_TABLE_ADD, "&Add...", "Add Table"},
    {ID_TABLE_DELETE, "&Delete", "Delete Table"},
    {ID_TABLE_REMOVE, "&Remove", "Remove Table"},
    {ID_TABLE_PROPERTIES, "&Properties...", "Properties"},
    {ID_TABLE_REBUILD, "R&ebuild", nullptr},
    {ID_VIEW_DETAILS, "Table &Details", "View Details"},
    {ID_VIEW_ICONS, "Table &Icons", "View Icons"},
    {ID_COLUMN_TABLE_ID, "Table ID", nullptr},
    {ID_COLUMN_LOCK_ORDER, "Lock Order", nullptr},
    {ID_COLUMN_TABLE_SIZE, "Table Size", nullptr},
    {ID_COLUMN_LAST_WRITE, "Last Write", nullptr},
    {ID_VIEW_REFRESH, "Refresh\tF5", "Refresh"},
    {ID_DATABASE_PROPERTIES, "&Properties...", nullptr},
};

// A wait cursor for one engine call.
struct WaitCursor {
    // Qt stacks override cursors, so each set needs exactly one restore; the destructor gives it
    // on every way out of the scope.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// The stored mode, used to pick the first view; afterwards IsReportMode asks which widget is
// showing.
bool ReportMode() {
    return editorSettings.openFlags & OPEN_LIST_DETAILS;
}

// 100-ns ticks since 1601 of a file's last write.
FILETIME FileTimeOf(const QDateTime& time) {
    // Milliseconds from 1601 to the Unix epoch. One millisecond is 10000 ticks, so Unix time 0
    // becomes 116444736000000000 ticks, split below into its low and high 32 bits.
    constexpr long long kEpochDifferenceMs = 11644473600000LL;
    auto ticks = static_cast<unsigned long long>(time.toMSecsSinceEpoch() + kEpochDifferenceMs) * 10000ULL;
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

} // namespace

// Builds the model and both views, then the actions, then the menus, and fills the list last. The
// widgets, model and actions are children of the view, so Qt deletes them with it.
CQRNEditorView::CQRNEditorView(CQRNEditorDoc* document, QWidget* parent)
    : QStackedWidget(parent),
      document_(document),
      model_(new QStandardItemModel(0, DETAILS_COLUMNS, this)),
      details_(new QTreeView(this)),
      icons_(new QListView(this)) {
    setObjectName(QStringLiteral("tableList"));
    for (int column = 0; column < static_cast<int>(DETAILS_COLUMNS); ++column) {
        model_->setHeaderData(column, Qt::Horizontal, QString::fromLatin1(kColumns[column].title));
        model_->setHeaderData(column, Qt::Horizontal, QVariant::fromValue(kColumns[column].alignment | Qt::AlignVCenter),
                              Qt::TextAlignmentRole);
    }
    details_->setObjectName(QStringLiteral("tableDetails"));
    details_->setModel(model_);
    details_->setRootIsDecorated(false);
    details_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    details_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    details_->header()->setStretchLastSection(false);
    icons_->setObjectName(QStringLiteral("tableIcons"));
    icons_->setModel(model_);
    // Sharing the selection model keeps the selection when the mode changes and lets the code ask
    // details_ alone. It has to follow both setModel calls, since setModel gives a view a new
    // selection model.
    icons_->setSelectionModel(details_->selectionModel());
    icons_->setViewMode(QListView::IconMode);
    icons_->setIconSize(QSize(32, 32));
    icons_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    icons_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    addWidget(icons_);
    addWidget(details_);
    for (int column = 0; column < static_cast<int>(DETAILS_COLUMNS); ++column) {
        int16_t width = editorSettings.DetailsView[column];
        // Width 0 hides a column, except the name column, which stays visible whatever is stored.
        details_->setColumnHidden(column, column != COLUMN_NAME && width == 0);
        if (width != 0 || column == COLUMN_NAME)
            details_->setColumnWidth(column, width);
    }
    for (QAbstractItemView* list : {static_cast<QAbstractItemView*>(details_), static_cast<QAbstractItemView*>(icons_)}) {
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        // The position arrives in the coordinates of that list's viewport, so each connection
        // keeps its own list for the mapping to the screen.
        connect(list, &QWidget::customContextMenuRequested, this,
                [this, list](const QPoint& at) { ShowContextMenu(list->viewport()->mapToGlobal(at)); });
        connect(list, &QAbstractItemView::doubleClicked, this, [this] { OnCommand(ID_TABLE_OPEN); });
    }

    for (const CommandSpec& spec : kCommands) {
        // Drops the part after a tab: "Refresh\tF5" becomes "Refresh", as the key is set as a real
        // shortcut below.
        auto* action = new QAction(QString::fromLatin1(spec.menuText).section(u'\t', 0, 0), this);
        action->setObjectName(QStringLiteral("command%1").arg(spec.id));
        action->setData(spec.id);
        commands_[spec.id] = action;
        connect(action, &QAction::triggered, this, [this, id = spec.id] { OnCommand(id); });
    }
    // Starts after the name column, whose command is 0 and has no action. The actions are
    // connected through triggered, which setChecked does not emit, so UpdateCommandUI can set the
    // marks without toggling a column.
    for (int column = COLUMN_TABLE_ID; column <= COLUMN_LAST_WRITE; ++column)
        Command(kColumns[column].command)->setCheckable(true);
    QAction* refresh = Command(ID_VIEW_REFRESH);
    refresh->setShortcut(QKeySequence(Qt::Key_F5));
    // F5 works only while the focus is in this view or a child of it; adding the action to the
    // view below is what ties the shortcut to it.
    refresh->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(refresh);
    addAction(document->CommitAction());
    addAction(document->AbortAction());
    AttachMenus();

    SetReportMode(ReportMode());
    OnUpdate();
    connect(document, &CEditorDocument::updated, this, &CQRNEditorView::OnUpdate);
    // One connection serves both views because they share this selection model.
    connect(details_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &CQRNEditorView::UpdateCommandUI);
}

// The child widgets are still alive here, as QObject deletes them after this body, so the header
// widths can still be read.
CQRNEditorView::~CQRNEditorView() {
    StoreColumnWidths();
}

QAction* CQRNEditorView::Command(int id) const {
    auto found = commands_.find(id);
    return found == commands_.end() ? nullptr : found->second;
}

// Null without a document or when the document has no database; callers check for it or rely on a
// command rule that implies a database.
EditorDatabase* CQRNEditorView::Database() const {
    return document_ != nullptr ? document_->Database() : nullptr;
}

// ---- Menus ------------------------------------------------------------------------------------------

// The Table and Database menus join the main menu bar while this view's window is active.
void CQRNEditorView::AttachMenus() {
    // Both menus are built even without a shell; they are then just not placed in a menu bar.
    tableMenu_ = new QMenu(QStringLiteral("&Table"), this);
    for (int id : {ID_TABLE_OPEN, ID_TABLE_CREATE, ID_TABLE_IMPORT, ID_TABLE_ADD, ID_TABLE_DELETE, ID_TABLE_REMOVE,
                   ID_TABLE_PROPERTIES, ID_TABLE_REBUILD})
        tableMenu_->addAction(Command(id));
    tableMenu_->addSeparator();
    tableMenu_->addAction(Command(ID_VIEW_DETAILS));
    tableMenu_->addAction(Command(ID_VIEW_ICONS));
    QMenu* columns = tableMenu_->addMenu(QStringLiteral("&Columns"));
    for (int column = COLUMN_TABLE_ID; column <= COLUMN_LAST_WRITE; ++column)
        columns->addAction(Command(kColumns[column].command));
    tableMenu_->addSeparator();
    tableMenu_->addAction(Command(ID_VIEW_REFRESH));
    databaseMenu_ = new QMenu(QStringLiteral("&Database"), this);
    databaseMenu_->addAction(Command(ID_DATABASE_PROPERTIES));
    databaseMenu_->addSeparator();
    databaseMenu_->addAction(document_->CommitAction());
    databaseMenu_->addAction(document_->AbortAction());
    for (QMenu* menu : {tableMenu_, databaseMenu_}) {
        // Qt menus hide tooltips by default, and UpdateCommandUI uses them to explain greyed
        // commands.
        menu->setToolTipsVisible(true);
        connect(menu, &QMenu::aboutToShow, this, &CQRNEditorView::UpdateCommandUI);
        // Hidden until the subWindowActivated handler below finds that the active window belongs
        // to this database.
        menu->menuAction()->setVisible(false);
    }
    CEditorShell* shell = EditorShell();
    if (shell == nullptr)
        return;
    QMenuBar* menuBar = shell->ShellWindow()->menuBar();
    QList<QAction*> bar = menuBar->actions();
    QAction* before = bar.size() > 1 ? bar[1] : nullptr; // after File
    // Database goes in front of the second entry and Table in front of Database: File, Window
    // becomes File, Table, Database, Window. With fewer than two entries before is null and both
    // are appended.
    menuBar->insertMenu(before, databaseMenu_);
    menuBar->insertMenu(databaseMenu_->menuAction(), tableMenu_);
    // Shown while this window is active, and while a table window of the same database is:
    // its tables and its transaction stay at hand from there.
    connect(shell->MdiArea(), &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* active) {
        // Null when no subwindow is active; both menus are then hidden.
        bool mine = active != nullptr && active->widget() == this;
        CQRNTableDoc* tableDocument = nullptr;
        if (auto* table = active != nullptr ? qobject_cast<CQRNTableFrame*>(active->widget()) : nullptr) {
            // The null test keeps two documents without a database from counting as a match.
            mine = table->Document()->Database() != nullptr && table->Document()->Database() == Database();
            tableDocument = mine ? table->Document() : nullptr;
        }
        tableMenu_->menuAction()->setVisible(mine);
        databaseMenu_->menuAction()->setVisible(mine);
        if (mine) { // table windows may have edited meanwhile: Abort follows
            ShowTransactionCommands(tableDocument);
            UpdateCommandUI();
        }
    });
}

// The Database menu's Commit and Abort: those of the active table window, which commit its
// edits, or the table list's own (Abort only; the list never commits).
void CQRNEditorView::ShowTransactionCommands(CQRNTableDoc* table) {
    // A null table selects the list document's own pair.
    QAction* commit = table != nullptr ? table->CommitAction() : document_->CommitAction();
    QAction* abort = table != nullptr ? table->AbortAction() : document_->AbortAction();
    const QList<QAction*> shown = databaseMenu_->actions(); // Properties, a separator, Commit, Abort
    // An action that is destroyed leaves the menu by itself, so fewer than four entries are
    // possible and the size is tested before indexing.
    if (shown.size() == 4 && shown[2] == commit && shown[3] == abort)
        return;
    // Detaches the old pair without deleting it, since the actions belong to their documents. The
    // list is a copy, so the indexes hold while entries are removed.
    for (int i = 2; i < shown.size(); ++i)
        databaseMenu_->removeAction(shown[i]);
    databaseMenu_->addAction(commit);
    databaseMenu_->addAction(abort);
}

// The row's name cell carries its selection: the details view selects whole rows, the icon
// view (which shows the name column only) just that cell.
bool CQRNEditorView::IsRowSelected(int row) const {
    return details_->selectionModel()->isSelected(model_->index(row, COLUMN_NAME));
}

// The mark is the selection model's current index. It can stay on a row that was just deselected
// with Ctrl+click, hence the extra selection test.
int CQRNEditorView::MarkedRow() const {
    QModelIndex mark = details_->selectionModel()->currentIndex();
    if (!mark.isValid() || mark.row() >= model_->rowCount() || !IsRowSelected(mark.row()))
        return -1;
    return mark.row();
}

// Empty without a marked row, even if other rows are selected: with rows 1 and 3 selected,
// Ctrl+click on 3 leaves the mark there unselected, so row 1 is not returned either. This matches
// the rule by which Open and Rebuild are enabled. Rows come back in ascending order, whatever the
// order of clicking.
std::vector<int> CQRNEditorView::SelectedRows() const {
    std::vector<int> rows;
    if (MarkedRow() < 0)
        return rows;
    for (int row = 0; row < model_->rowCount(); ++row)
        if (IsRowSelected(row) && row < static_cast<int>(tableIds_.size()))
            rows.push_back(row);
    return rows;
}

// Closed means that the database has no entry for the row's ID. The answer is false until a
// refresh has succeeded, and for a row without an ID.
bool CQRNEditorView::MarkedTableClosed() const {
    int row = MarkedRow();
    EditorDatabase* database = Database();
    return row >= 0 && refreshed_ && row < static_cast<int>(tableIds_.size()) && database != nullptr &&
           database->FindEntry(tableIds_[row]) == nullptr;
}

// The single rule set for menus, context menu and OnCommand. Commands that change the set of
// tables need an exclusive transaction; Delete and Remove also need a marked table that is not
// open. The default covers refresh, the column commands and the database properties.
bool CQRNEditorView::IsCommandEnabled(int id) const {
    EditorDatabase* database = Database();
    bool exclusive = database != nullptr && database->IsExclusive();
    switch (id) {
    case ID_TABLE_OPEN:
    case ID_TABLE_PROPERTIES:
    case ID_TABLE_REBUILD: return MarkedRow() >= 0;
    case ID_TABLE_CREATE:
    case ID_TABLE_IMPORT:
    case ID_TABLE_ADD: return exclusive;
    case ID_TABLE_DELETE:
    case ID_TABLE_REMOVE: return exclusive && MarkedTableClosed();
    case ID_VIEW_DETAILS: return !IsReportMode();
    case ID_VIEW_ICONS: return IsReportMode();
    default: return true;
    }
}

// Must run after anything that changes the selection, the mode, the columns or the set of open
// tables, as the actions keep the state set here.
void CQRNEditorView::UpdateCommandUI() {
    EditorDatabase* database = Database();
    const bool exclusive = database != nullptr && database->IsExclusive();
    for (const auto& [id, action] : commands_) {
        action->setEnabled(IsCommandEnabled(id));
        // The commands that need an exclusive transaction say so where they are greyed.
        if (id == ID_TABLE_CREATE || id == ID_TABLE_IMPORT || id == ID_TABLE_ADD || id == ID_TABLE_DELETE ||
            id == ID_TABLE_REMOVE) {
            // The hint depends on the transaction alone: Delete greyed because its table is open
            // gets no explanation.
            const QString why = exclusive ? QString() : NeedsExclusiveText();
            action->setToolTip(why); // empty: the action's own text
            action->setStatusTip(why);
        }
    }
    // The marks follow the settings, which overrides the flip Qt makes itself when a checkable
    // action is clicked.
    for (int column = COLUMN_TABLE_ID; column <= COLUMN_LAST_WRITE; ++column)
        Command(kColumns[column].command)->setChecked(editorSettings.DetailsView[column] != 0);
    document_->UpdateCommandUI();
}

// Makes new actions with the context texts, apart from those in commands_. Their enabled state is
// a snapshot, so the menu is built anew for each right click.
QMenu* CQRNEditorView::CreateContextMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("tableListContextMenu"));
    menu->setToolTipsVisible(true);
    for (const CommandSpec& spec : kCommands) {
        if (spec.contextText == nullptr)
            continue;
        QAction* action = menu->addAction(QString::fromLatin1(spec.contextText));
        action->setObjectName(QStringLiteral("context%1").arg(spec.id));
        action->setEnabled(IsCommandEnabled(spec.id));
        connect(action, &QAction::triggered, this, [this, id = spec.id] { OnCommand(id); });
    }
    return menu;
}

void CQRNEditorView::ShowContextMenu(const QPoint& position) {
    QMenu* menu = CreateContextMenu();
    // popup returns at once, so the menu cannot live on the stack; it deletes itself when closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(position);
}

// F1 is accepted here so that it does not travel on to the parent widgets; other keys take the
// normal path.
void CQRNEditorView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        OpenDocumentationPage(TOPIC_OPENING_A_TABLE);
        event->accept();
        return;
    }
    QStackedWidget::keyPressEvent(event);
}

// ---- Refresh --------------------------------------------------------------------------------------

void CQRNEditorView::OnUpdate() {
    EditorDatabase* database = Database();
    if (database == nullptr)
        return;
    CQuarnix* engine = &database->database;
    unsigned size = 0;
    if (unsigned long long result = engine->GetDatabaseMembers(nullptr, &size)) {
        ShowEngineError(engine, u"Get Members", result, this);
        return;
    }
    model_->removeRows(0, model_->rowCount());
    // An empty database is a valid result: it counts as refreshed and needs no second call.
    if (size < 1) {
        tableIds_.clear();
        refreshed_ = true;
        UpdateCommandUI();
        return;
    }
    std::vector<unsigned char> buffer(size + sizeof(CQuarnix::DatabaseMember));
    auto* members = reinterpret_cast<CQuarnix::DatabaseMember*>(buffer.data());
    // Goes in as the size from the first call and comes back as the number of members, which
    // bounds the loop.
    unsigned count = size;
    if (unsigned long long result = engine->GetDatabaseMembers(members, &count)) {
        ShowEngineError(engine, u"Get Members", result, this);
        return;
    }
    tableIds_.assign(count, 0);
    refreshed_ = true;
    QIcon icon = style()->standardIcon(QStyle::SP_FileIcon);
    for (unsigned i = 0; i < count; ++i) {
        tableIds_[i] = members[i].tableId;
        // fromUtf16 copies the text, so the rows do not depend on buffer after the return.
        QString name = QString::fromUtf16(members[i].tableName);
        QList<QStandardItem*> row;
        row << new QStandardItem(icon, name) << new QStandardItem(QString::number(members[i].tableId))
            << new QStandardItem(QString::number(members[i].tableLockOrder)) << new QStandardItem()
            << new QStandardItem();
        for (int column = 0; column < static_cast<int>(DETAILS_COLUMNS); ++column) {
            row[column]->setTextAlignment(kColumns[column].alignment | Qt::AlignVCenter);
            row[column]->setEditable(false);
        }
        model_->appendRow(row);
        // Comes after appendRow because it reaches the cells through the model by row number.
        FillFileColumns(static_cast<int>(i), name);
    }
    UpdateCommandUI();
}

// Size and last write of the table file; both empty when it cannot be read.
void CQRNEditorView::FillFileColumns(int row, const QString& tableName) {
    // With both file columns hidden the disk is not touched at all. The cells then stay empty,
    // which is why ToggleColumn refreshes when it shows a column. The caller must have checked
    // that there is a database.
    if (editorSettings.DetailsView[COLUMN_TABLE_SIZE] == 0 && editorSettings.DetailsView[COLUMN_LAST_WRITE] == 0)
        return;
    QFileInfo file(Database()->FolderPath(tableName + QStringLiteral(".qst")));
    if (!file.exists())
        return;
    if (editorSettings.DetailsView[COLUMN_TABLE_SIZE] != 0)
        model_->item(row, COLUMN_TABLE_SIZE)
            ->setText(QString::fromStdU16String(FormatTableSize(static_cast<uint64_t>(file.size()))));
    if (editorSettings.DetailsView[COLUMN_LAST_WRITE] != 0) {
        char16_t text[128] = {};
        FILETIME written = FileTimeOf(file.lastModified());
        model_->item(row, COLUMN_LAST_WRITE)->setText(QString::fromUtf16(FormatFileTime(written, text, 128)));
    }
}

// ---- View mode and columns --------------------------------------------------------------------------

void CQRNEditorView::SetReportMode(bool report) {
    // Switches the widget and records the mode in its openFlags bit, leaving the other bits alone;
    // the next view starts in that mode.
    setCurrentWidget(report ? static_cast<QWidget*>(details_) : static_cast<QWidget*>(icons_));
    if (report)
        editorSettings.openFlags |= OPEN_LIST_DETAILS;
    else
        editorSettings.openFlags &= ~OPEN_LIST_DETAILS;
}

void CQRNEditorView::ToggleColumn(int column) {
    // A reference into the settings, so the assignments below change the stored width itself.
    int16_t& width = editorSettings.DetailsView[column];
    if (width != 0) {
        width = 0;
        details_->setColumnHidden(column, true);
        return;
    }
    // A width the user had dragged is lost by hiding: Last Write always returns at 135.
    width = kColumns[column].defaultWidth;
    details_->setColumnHidden(column, false);
    details_->setColumnWidth(column, width);
    // Fills the size and time cells that were skipped while the column was hidden.
    OnUpdate();
}

// Keeps hidden columns at 0 and never writes 0 for a shown one, since that would hide it next
// time. Widths are capped to fit int16_t: 40000 is stored as 32767.
void CQRNEditorView::StoreColumnWidths() {
    for (int column = 0; column < static_cast<int>(DETAILS_COLUMNS); ++column) {
        if (editorSettings.DetailsView[column] == 0)
            continue;
        int width = details_->columnWidth(column);
        if (width > 0)
            editorSettings.DetailsView[column] = static_cast<int16_t>(std::min(width, 0x7FFF));
    }
}

// ---- Commands ---------------------------------------------------------------------------------------

void CQRNEditorView::OnCommand(int id) {
    // Needed because a double click arrives here without passing through an action that could be
    // greyed.
    if (!IsCommandEnabled(id))
        return;
    switch (id) {
    case ID_TABLE_OPEN: ForEachSelectedTable(&EditorDatabase::OpenTable); break;
    case ID_TABLE_REBUILD: ForEachSelectedTable(&EditorDatabase::RebuildTable); break;
    case ID_TABLE_CREATE: OnCreate(); break;
    case ID_TABLE_IMPORT: OnImport(); break;
    case ID_TABLE_ADD: OnAdd(); break;
    case ID_TABLE_DELETE: OnRemove(true); break;
    case ID_TABLE_REMOVE: OnRemove(false); break;
    case ID_TABLE_PROPERTIES: OnTableProperties(); break;
    case ID_VIEW_DETAILS: SetReportMode(true); break;
    case ID_VIEW_ICONS: SetReportMode(false); break;
    case ID_VIEW_REFRESH: OnUpdate(); break;
    case ID_DATABASE_PROPERTIES: OnDatabaseProperties(); break;
    default:
        // The column commands have no case of their own; they are matched against kColumns.
        for (int column = COLUMN_TABLE_ID; column <= COLUMN_LAST_WRITE; ++column)
            if (kColumns[column].command == id)
                ToggleColumn(column);
        break;
    }
    // Brings enabled states and check marks in line with what the command just changed, such as
    // the view mode.
    UpdateCommandUI();
}

// Open and Rebuild act on every selected row, in row order (IDs taken first: a table window
// opened meanwhile may refresh nothing, but the list must not shift under the loop).
void CQRNEditorView::ForEachSelectedTable(CEditorTableDoc* (EditorDatabase::*action)(uint32_t)) {
    std::vector<uint32_t> ids;
    for (int row : SelectedRows())
        ids.push_back(tableIds_[row]);
    for (uint32_t id : ids)
        if (EditorDatabase* database = Database())
            (database->*action)(id);
}

void CQRNEditorView::OnCreate() {
    // Calling an empty std::function would throw, so it is tested first. A cancelled dialog leaves
    // the list as it is.
    if (runCreateTable && runCreateTable(document_, this))
        OnUpdate();
}

void CQRNEditorView::OnImport() {
    // The import opens its new table and refreshes the list itself (also after a failure).
    if (!runImportTable || !runImportTable(document_, this))
        return;
    // The import committed the whole running transaction: nothing is pending any more, and the
    // table windows' Commit, Abort and Export follow (as after a commit of their own).
    if (EditorDatabase* database = Database()) {
        database->changed = false;
        database->ClearChangedIds();
        for (EditorDatabase::TableEntry* entry = database->tables; entry != nullptr; entry = entry->next)
            entry->document->InvalidateAllViews();
    }
}

// Reached only with an exclusive transaction, which implies a database. The dialog gets header and
// strings by pointer, so both live until AddTable has returned. The list is refreshed after a
// cancel or an error too.
void CQRNEditorView::OnAdd() {
    CQuarnix::Schema header = {};
    SchemaStrings strings;
    CTablePropertiesDlg dialog(&header, &strings, this);
    if (dialog.exec() == QDialog::Accepted) {
        CQuarnix* engine = &Database()->database;
        if (unsigned long long result =
                engine->AddTable(header.tableName, header.tableId, header.indexPath, header.tableLockOrder))
            ShowEngineError(engine, u"Add Table", result, this);
    }
    OnUpdate();
}

// Delete and Remove share this path: deleteFiles is passed on to the engine, and only when it is
// true is the user asked first.
void CQRNEditorView::OnRemove(bool deleteFiles) {
    int row = MarkedRow();
    if (row < 0 || !MarkedTableClosed())
        return;
    if (deleteFiles) {
        QString text = QStringLiteral("This option will delete all files associated\nwith table:- \"%1\".\nContinue?")
                           .arg(model_->item(row, COLUMN_NAME)->text());
        QMessageBox box(QMessageBox::Warning, QString::fromUtf16(APPLICATION_TITLE), text,
                        QMessageBox::Ok | QMessageBox::Cancel, this);
        // Closing the box with Escape counts as Cancel, so nothing is removed.
        if (box.exec() != QMessageBox::Ok)
            return;
    }
    CQuarnix* engine = &Database()->database;
    if (unsigned long long result = engine->RemoveTable(tableIds_[row], deleteFiles)) {
        ShowEngineError(engine, u"Remove Table", result, this);
        return;
    }
    OnUpdate();
}

// Reads the marked table's schema, lets the dialog edit it in place and writes it back only if
// something differs. Each engine error is shown and ends the command.
void CQRNEditorView::OnTableProperties() {
    int row = MarkedRow();
    EditorDatabase* database = Database();
    if (row < 0 || database == nullptr)
        return;
    uint32_t id = tableIds_[row];
    CQuarnix* engine = &database->database;
    if (unsigned long long result = engine->OpenTable(id)) {
        ShowEngineError(engine, u"Open Table", result, this);
        return;
    }
    unsigned size = 0;
    if (unsigned long long result = engine->GetTableSchema(id, nullptr, &size)) {
        ShowEngineError(engine, u"Get Table Schema", result, this);
        return;
    }
    // Words of 64 bits give the block the alignment a Schema needs. The size is rounded up and one
    // word added: 20 bytes become 3 + 1 words, or 32 bytes.
    std::vector<uint64_t> block((size + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1);
    auto* schema = reinterpret_cast<CQuarnix::Schema*>(block.data());
    if (unsigned long long result = engine->GetTableSchema(id, schema, &size)) {
        ShowEngineError(engine, u"Get Table Schema", result, this);
        return;
    }
    SchemaStrings strings{schema->tableName != nullptr ? schema->tableName : u"",
                          schema->indexPath != nullptr ? schema->indexPath : u""};
    // The schema now points at the editable copies. A null index path stays null, because no path
    // and an empty path are different states.
    schema->tableName = strings.tableName.c_str();
    schema->indexPath = schema->indexPath != nullptr ? strings.indexPath.c_str() : nullptr;
    // The copied pointers are not followed later: the texts are compared through beforeStrings,
    // and indexPath only for being null.
    const CQuarnix::Schema before = *schema;
    const SchemaStrings beforeStrings = strings;
    CTablePropertiesDlg dialog(schema, &strings, this);
    // A table shown in a window keeps its ID: the window's document is bound to it.
    if (database->FindEntry(id) != nullptr)
        dialog.LockTableId();
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Null and empty index paths both give an empty string, so the null state is compared
    // separately.
    bool unchanged = schema->tableId == before.tableId && schema->tableLockOrder == before.tableLockOrder &&
                     schema->indexLockOrder == before.indexLockOrder && schema->flags == before.flags &&
                     strings.tableName == beforeStrings.tableName &&
                     (schema->indexPath != nullptr) == (before.indexPath != nullptr) &&
                     strings.indexPath == beforeStrings.indexPath;
    if (unchanged)
        return; // nothing to rebuild
    unsigned long long result = 0;
    {
        // The inner scope ends the wait cursor before an error box can appear.
        WaitCursor wait;
        result = engine->SetTableSchema(id, schema, nullptr, static_cast<CQuarnix::Parameter>(0));
    }
    if (result != 0) {
        ShowEngineError(engine, u"Set Table Schema", result, this);
        return;
    }
    OnUpdate();
}

void CQRNEditorView::OnDatabaseProperties() {
    if (EditorDatabase* database = Database()) {
        CDatabasePropertiesDlg dialog(database, this);
        dialog.exec();
    }
}
