/*
 * Shows a table's indexes as a tree, one top-level row for an index with a child row for each
 * segment, and runs the commands on them from menu, double-click and keys. Data comes through a
 * TableSchemaHost; for a document, a small adapter forwards to it. Deleting and moving send a
 * changed copy of the index records to the engine, while adding and editing go through the index
 * dialog; the tree is then brought up to date from the reloaded schema. items_ runs parallel to
 * the schema's indexes and carries the expanded state across rebuilds, so it must be shifted
 * together with them.
 */
#include "editor/app/indexpane.h"

#include "editor/app/errorbox.h"
#include "editor/app/indexdlg.h"
#include "editor/app/databasedoc.h"
#include "editor/app/propertiesdlg.h"
#include "editor/app/schemaeditor.h"
#include "editor/app/tablelistview.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/core/indextext.h"
#include "editor/core/settings.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Marks a top-level row in the item data, above the 16 bits of the index number: index 3 is stored
// as 0x10003 on its own row and as 3 on its segment rows.
constexpr int ROOT_FLAG = 0x10000;

// Masking the flag off makes a segment row stand for its index. An item without data, such as the
// "No table open" row, gives 0, which is no index.
uint32_t ItemIndex(const QTreeWidgetItem* item) {
    return item ? static_cast<uint32_t>(item->data(0, Qt::UserRole).toInt() & 0xFFFF) : 0;
}

// The type of the field of an index's first segment (0 when it names no field).
uint32_t FirstSegmentType(const CQuarnix::Schema& schema, const CQuarnix::SchemaIndex& index) {
    if (index.segmentTotal == 0) return 0;
    const std::vector<NumberedField> numbered = NumberFields(schema);
    const int32_t field = index.segments[0].field;
    // The segment's field number is used as a position in the numbered list, so a negative one or
    // one past the end counts as no field.
    if (field < 0 || static_cast<size_t>(field) >= numbered.size()) return 0;
    return numbered[static_cast<size_t>(field)].field->type;
}

} // namespace

CQuarnix* DocumentTableHost::Engine() {
    return document_->Engine();
}

uint32_t DocumentTableHost::TableId() const {
    return document_->TableId();
}

const CQuarnix::Schema* DocumentTableHost::Schema() const {
    return document_->Schema();
}

bool DocumentTableHost::LoadTableSchema() {
    return document_->LoadTableSchema();
}

// The display index is kept in the document and not in the host, so it survives the short-lived
// hosts made for a single dialog.
uint32_t DocumentTableHost::DisplayIndex() const {
    return document_->displayIndex;
}

void DocumentTableHost::SetDisplayIndex(uint32_t index) {
    document_->displayIndex = index;
}

void DocumentTableHost::UpdateAllViews() {
    document_->UpdateAllViews();
}

// A document without a database counts as not exclusive, which keeps the index changes greyed.
bool DocumentTableHost::Exclusive() const {
    const EditorDatabase* database = document_->Database();
    return database != nullptr && database->IsExclusive();
}

// Fills the static hooks through which table frames, table documents and the create command open
// these windows; it has to run before the first of them is used.
void RegisterSchemaWindows() {
    CQRNTableFrame::indexPaneFactory = [](CQRNTableFrame* frame) -> QWidget* {
        return new CIndexToolBar(frame->Document(), frame);
    };
    CQRNTableDoc::schemaEditor = [](CQRNTableDoc* document, uint32_t) {
        if (!document->Schema() || !document->Engine()) return false;
        // The host lives on the stack, which is enough because the dialog is modal and ends before
        // it.
        DocumentTableHost host(document);
        CSchemaDlg dialog(&host, QApplication::activeWindow());
        return dialog.exec() == QDialog::Accepted;
    };
    runCreateTable = [](CQRNEditorDoc* document, QWidget* owner) {
        EditorDatabase* database = document->Database();
        if (!database) return false;
        CSchemaDlg dialog(&database->database, database->transactionMode, owner);
        // Declared outside the hook so that it outlasts each properties dialog; what one of them
        // leaves here is still there for the next and for the rest of the schema dialog's run.
        SchemaStrings strings;
        dialog.tableProperties = [&strings](CQuarnix::Schema* header, QWidget* parent) {
            CTablePropertiesDlg properties(header, &strings, parent);
            return properties.exec() == QDialog::Accepted;
        };
        dialog.openTable = [database](uint32_t tableId) { database->OpenTable(tableId); };
        return dialog.exec() == QDialog::Accepted;
    };
}

// The other constructor builds the widgets first, without a host; only then can SetHost fill the
// tree. The adapter made here is owned by the pane, whereas a host passed to SetHost is only
// pointed to and must outlive its use.
CIndexToolBar::CIndexToolBar(CQRNTableDoc* document, QWidget* parent) : CIndexToolBar(parent) {
    if (document) {
        documentHost_ = std::make_unique<DocumentTableHost>(document);
        SetHost(documentHost_.get());
    }
}

CIndexToolBar::CIndexToolBar(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Table Indexes"));
    tree_ = new QTreeWidget(this);
    tree_->setHeaderHidden(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_->installEventFilter(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tree_);
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, &CIndexToolBar::ShowContextMenu);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        // Only segment rows open the editor on a double-click; on an index row the tree's own
        // expanding and collapsing is left alone.
        if (item->parent()) OnEditIndex();
    });
    // Notes each expanding and collapsing in items_, from which FillTree restores it. The range
    // test skips the "No table open" row, whose number is 0.
    auto follow = [this](QTreeWidgetItem* item, bool expanded) {
        const uint32_t number = ItemIndex(item);
        if (!item->parent() && number >= 1 && number <= items_.size()) items_[number - 1].expanded = expanded;
    };
    connect(tree_, &QTreeWidget::itemExpanded, this, [follow](QTreeWidgetItem* item) { follow(item, true); });
    connect(tree_, &QTreeWidget::itemCollapsed, this, [follow](QTreeWidgetItem* item) { follow(item, false); });
    FillTree();
}

void CIndexToolBar::SetHost(TableSchemaHost* host) {
    host_ = host;
    // Another host means another table, so the expanded states of the previous one are dropped
    // before the tree is filled. A null host is allowed and shows the empty pane.
    items_.clear();
    FillTree();
}

uint32_t CIndexToolBar::IndexTotal() const {
    const CQuarnix::Schema* schema = host_ ? host_->Schema() : nullptr;
    return schema ? schema->indexTotal : 0;
}

bool CIndexToolBar::Exclusive() const {
    return host_ != nullptr && host_->Exclusive();
}

// Needs a host with a schema and a number from 1 to the index total; neither is tested here. The
// row goes to the end of the tree, so callers must add indexes in ascending order. The caller also
// records the returned item in items_.
QTreeWidgetItem* CIndexToolBar::AddIndexItems(uint32_t number, bool added) {
    const CQuarnix::Schema& schema = *host_->Schema();
    const CQuarnix::SchemaIndex& index = schema.indexes[number - 1];
    auto* root = new QTreeWidgetItem(
        QStringList{QString::fromStdU16String(IndexRootText(index, number, host_->DisplayIndex() == number))});
    root->setData(0, Qt::UserRole, static_cast<int>(number) + ROOT_FLAG);
    const std::vector<NumberedField> numbered = NumberFields(schema);
    for (size_t s = 0; s < index.segmentTotal; ++s) {
        const std::u16string text =
            SegmentItemText(schema, numbered, index, s, added ? ModeWordsStyle::PANE_ADDED : ModeWordsStyle::PANE);
        auto* child = new QTreeWidgetItem(QStringList{QString::fromStdU16String(text)});
        child->setData(0, Qt::UserRole, static_cast<int>(number));
        root->addChild(child);
    }
    tree_->addTopLevelItem(root);
    return root;
}

// Clearing the tree deletes the items that items_ points to, so each path below either renews
// those pointers or empties the list.
void CIndexToolBar::FillTree() {
    tree_->setUpdatesEnabled(false);
    tree_->clear();
    const CQuarnix::Schema* schema = host_ ? host_->Schema() : nullptr;
    if (!schema) {
        tree_->addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral("No table open")}));
        items_.clear();
    } else {
        // Existing entries keep their expanded state and new ones start collapsed. With 3 indexes,
        // the second expanded, and a fourth added, the second opens again and the fourth stays
        // closed.
        items_.resize(schema->indexTotal, IndexItem{nullptr, false});
        for (uint32_t number = 1; number <= schema->indexTotal; ++number) {
            QTreeWidgetItem* root = AddIndexItems(number, false);
            const bool expanded = items_[number - 1].expanded;
            items_[number - 1].root = root;
            // The row must already be in the tree, since expanding an item that belongs to no tree
            // has no effect.
            root->setExpanded(expanded);
        }
    }
    tree_->setUpdatesEnabled(true);
}

// Returns the 1-based number of the index whose own row or segment row is selected, or 0 for none.
uint32_t CIndexToolBar::SelectedIndex() const {
    QTreeWidgetItem* item = tree_->currentItem();
    return item && item->isSelected() ? ItemIndex(item) : 0;
}

void CIndexToolBar::SelectIndex(uint32_t number) {
    if (number >= 1 && number <= items_.size() && items_[number - 1].root) {
        tree_->setCurrentItem(items_[number - 1].root);
        items_[number - 1].root->setSelected(true);
    }
}

// Needs a host. The new display index is set before the views are updated, so that they redraw in
// the new order.
void CIndexToolBar::MarkDisplay(uint32_t oldDisplay, uint32_t newDisplay) {
    const CQuarnix::Schema* schema = host_->Schema();
    host_->SetDisplayIndex(newDisplay);
    // Just the two affected rows get new text; the tree is not rebuilt. Object-ID order is 0 and
    // has no row: going from 2 to 0 takes the mark off row 2 and touches nothing else.
    for (uint32_t number : {oldDisplay, newDisplay})
        if (number >= 1 && number <= items_.size() && items_[number - 1].root && schema && number <= schema->indexTotal)
            items_[number - 1].root->setText(
                0, QString::fromStdU16String(IndexRootText(schema->indexes[number - 1], number, number == newDisplay)));
    host_->UpdateAllViews();
}

// Judges the commands by the present selection, for the menu. The commands that need a selected
// index test it again themselves, because the keys call them directly.
bool CIndexToolBar::CommandEnabled(int id) const {
    const CQuarnix::Schema* schema = host_ ? host_->Schema() : nullptr;
    const uint32_t selected = SelectedIndex();
    const uint32_t total = IndexTotal();
    // Tested first in the conditions below, since it also guards the access to the index records
    // against a missing schema.
    const bool inRange = schema && selected >= 1 && selected <= total;
    switch (id) {
        case ID_DISPLAY_BY_INDEX:
            return inRange && schema->indexes[selected - 1].type == CQuarnix::B_TREE && host_->DisplayIndex() != selected;
        case ID_SEARCH_INDEX:
            return inRange && schema->indexes[selected - 1].type >= 1 && schema->indexes[selected - 1].type <= 5;
        case ID_DISPLAY_BY_OBJECT_ID:
            return host_ && host_->DisplayIndex() != 0;
        case ID_ADD_INDEX:
            return host_ && Exclusive();
        case ID_EDIT_INDEX:
        case ID_DELETE_INDEX:
            return selected != 0 && Exclusive();
        case ID_MOVE_INDEX_UP:
            return selected > 1;
        case ID_MOVE_INDEX_DOWN:
            // With 3 indexes, 1 and 2 can move down and 3 cannot; without a selection the number
            // is 0 and is excluded separately.
            return selected != 0 && selected < total;
        default:
            return false;
    }
}

void CIndexToolBar::OnDisplayByIndex() {
    const uint32_t selected = SelectedIndex();
    if (!host_ || selected == 0 || selected > IndexTotal()) return;
    MarkDisplay(host_->DisplayIndex(), selected);
}

void CIndexToolBar::OnDisplayByObjectId() {
    if (!host_) return;
    MarkDisplay(host_->DisplayIndex(), 0);
}

void CIndexToolBar::OnSearchIndex() {
    const CQuarnix::Schema* schema = host_ ? host_->Schema() : nullptr;
    const uint32_t number = SelectedIndex();
    if (!schema || number == 0 || number > schema->indexTotal) return;
    // Only the record is copied; its segments still lie in the host's schema block, so the schema
    // must not be reloaded before the search has run.
    const CQuarnix::SchemaIndex index = schema->indexes[number - 1];
    if (index.type == CQuarnix::B_TREE || index.type > 5) {
        QApplication::beep();
        return;
    }
    // keep_ is a member, so what is stored in it remains for the next search in this pane.
    CSearchIndexDlg dialog(this, index, FirstSegmentType(*schema, index), &keep_);
    if (dialog.exec() != QDialog::Accepted) return;
    long long found = 0;
    // A nonzero result is an error and leaves both lastFound and the display order as they were.
    if (uint64_t result = SearchWithDialogKey(host_->Engine(), host_->TableId(), number, index, dialog, keep_, &found)) {
        ShowEngineError(host_->Engine(), u"Search Index", result, this);
        return;
    }
    lastFound = found;
    // The table is shown by the searched index from here on, even when nothing was found. This
    // follows the search because it also makes the views redraw.
    MarkDisplay(host_->DisplayIndex(), number);
    if (found == 0) { // an empty grid alone does not say that the search ran
        QMessageBox box(QMessageBox::Information, QString::fromUtf16(APPLICATION_TITLE),
                        QStringLiteral("No object matches the search."), QMessageBox::Ok, this);
        box.exec();
    }
}

void CIndexToolBar::OnAddIndex() {
    if (!host_ || !host_->Schema()) return;
    CIndexDlg dialog(host_, 0, this);
    if (dialog.exec() != QDialog::Accepted) return;
    host_->UpdateAllViews();
    const uint32_t total = IndexTotal();
    if (total == 0) return;
    // One index more than the pane knows means that only the new one is missing: 2 entries and a
    // total of 3 append a row. Any other difference means the pane was out of step, and the whole
    // tree is rebuilt.
    if (items_.size() + 1 != total) {
        FillTree();
        return;
    }
    // A row numbered 0 is the "No table open" text and has to go before the first real row.
    if (tree_->topLevelItemCount() == 1 && ItemIndex(tree_->topLevelItem(0)) == 0) tree_->clear();
    // The dialog appends a new index at the end of the records, so its number equals the total.
    items_.push_back({AddIndexItems(total, true), false});
}

void CIndexToolBar::OnEditIndex() {
    const uint32_t number = SelectedIndex();
    if (!host_ || number == 0 || !host_->Engine()) return;
    CIndexDlg dialog(host_, number, this);
    if (dialog.exec() != QDialog::Accepted) return;
    FillTree();
    // Rebuilding deleted the selected item, so the selection is restored by number, which editing
    // does not change.
    SelectIndex(number);
    host_->UpdateAllViews();
}

void CIndexToolBar::OnDeleteIndex() {
    const CQuarnix::Schema* schema = host_ ? host_->Schema() : nullptr;
    const uint32_t number = SelectedIndex();
    if (!schema || number == 0 || number > schema->indexTotal) return;
    QMessageBox box(QMessageBox::Warning, QString::fromUtf16(APPLICATION_TITLE),
                    QStringLiteral("This action will delete index %1.\nDo you wish to continue?").arg(number),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    if (box.exec() != QMessageBox::Ok) return;
    // The records are copied because the host's block must stay as it is until the engine has
    // accepted the change.
    std::vector<CQuarnix::SchemaIndex> indexes(schema->indexes, schema->indexes + schema->indexTotal);
    indexes.erase(indexes.begin() + (number - 1));
    CQuarnix::Schema changed = *schema;
    changed.indexTotal = static_cast<unsigned short>(indexes.size());
    // Deleting the last remaining index passes a null array along with the total of 0.
    changed.indexes = indexes.empty() ? nullptr : indexes.data();
    if (ApplyTableSchema(host_, changed, nullptr, this) == 0) {
        // The display index follows its index; the deleted one gives way to object-ID order.
        const uint32_t display = host_->DisplayIndex();
        // With index 3 on display, deleting 1 makes it 2, deleting 3 makes it 0 and deleting 4
        // leaves it at 3.
        if (display == number)
            host_->SetDisplayIndex(0);
        else if (display > number)
            host_->SetDisplayIndex(display - 1);
        // Taking out the same entry keeps the expanded states beside their indexes; FillTree's
        // resize alone would drop the last entry instead.
        if (number <= items_.size()) items_.erase(items_.begin() + (number - 1));
    }
    // The local schema pointer must not be used after this, since a successful reload replaces
    // what it points to.
    host_->LoadTableSchema();
    FillTree();
    host_->UpdateAllViews();
}

void CIndexToolBar::OnMoveIndex(bool up) {
    const CQuarnix::Schema* schema = host_ ? host_->Schema() : nullptr;
    const uint32_t number = SelectedIndex();
    if (!schema || number < 1 || number > schema->indexTotal) return;
    // The number is at least 1 here, so moving up gives 0 at the lowest, and the unsigned value
    // cannot wrap before the next test refuses it.
    const uint32_t other = up ? number - 1 : number + 1;
    if (other < 1 || other > schema->indexTotal) return;
    std::vector<CQuarnix::SchemaIndex> indexes(schema->indexes, schema->indexes + schema->indexTotal);
    std::swap(indexes[number - 1], indexes[other - 1]);
    CQuarnix::Schema changed = *schema;
    changed.indexes = indexes.data();
    if (ApplyTableSchema(host_, changed, nullptr, this) == 0) {
        const uint32_t display = host_->DisplayIndex();
        // Both indexes change numbers, so the display index has to follow either one: moving 2 up
        // while 1 is displayed turns the display index into 2.
        if (display == number)
            host_->SetDisplayIndex(other);
        else if (display == other)
            host_->SetDisplayIndex(number);
        // Only the expanded states change places; the item pointers are renewed when the tree is
        // rebuilt.
        if (number <= items_.size() && other <= items_.size())
            std::swap(items_[number - 1].expanded, items_[other - 1].expanded);
        host_->LoadTableSchema();
    }
    FillTree();
    SelectIndex(other);
    host_->UpdateAllViews();
}

void CIndexToolBar::ShowContextMenu(const QPoint& at) {
    // The row under the pointer is selected before the menu is built, because enabling and running
    // the commands both go by the selection. A click on empty space keeps the selection as it was.
    if (QTreeWidgetItem* item = tree_->itemAt(at)) {
        tree_->setCurrentItem(item);
        item->setSelected(true);
    }
    struct Entry {
        int id;
        const char* text;
        void (CIndexToolBar::*run)();
    };
    // The part after the tab is only displayed as the shortcut; the keys themselves are handled in
    // HandleKey.
    static const Entry entries[] = {
        {ID_DISPLAY_BY_INDEX, "Display by Index\tCtrl+Shift+I", &CIndexToolBar::OnDisplayByIndex},
        {ID_SEARCH_INDEX, "Search Index\tCtrl+F", &CIndexToolBar::OnSearchIndex},
        {ID_DISPLAY_BY_OBJECT_ID, "Display by Object ID\tCtrl+Shift+O", &CIndexToolBar::OnDisplayByObjectId},
        {ID_ADD_INDEX, "Add  Index\tIns", &CIndexToolBar::OnAddIndex},
        {ID_EDIT_INDEX, "Edit Index", &CIndexToolBar::OnEditIndex},
        {ID_DELETE_INDEX, "Delete Index", &CIndexToolBar::OnDeleteIndex},
    };
    QMenu menu(this);
    // Qt menus do not show the tool tips of their actions unless this is set.
    menu.setToolTipsVisible(true);
    // Index changes need an exclusive transaction: greyed for that reason, they say so.
    const QString why = host_ && !Exclusive() ? NeedsExclusiveText() : QString();
    // The menu returns just the chosen action, so each one is kept with the command it runs.
    std::vector<std::pair<QAction*, void (CIndexToolBar::*)()>> actions;
    for (const Entry& entry : entries) {
        QAction* action = menu.addAction(QString::fromLatin1(entry.text));
        action->setEnabled(CommandEnabled(entry.id));
        if (entry.id == ID_ADD_INDEX || entry.id == ID_EDIT_INDEX || entry.id == ID_DELETE_INDEX)
            action->setToolTip(why);
        actions.push_back({action, entry.run});
    }
    QAction* up = menu.addAction(QStringLiteral("Move Up"));
    up->setEnabled(CommandEnabled(ID_MOVE_INDEX_UP));
    up->setToolTip(why);
    QAction* down = menu.addAction(QStringLiteral("Move Down"));
    down->setEnabled(CommandEnabled(ID_MOVE_INDEX_DOWN));
    down->setToolTip(why);
    QAction* chosen = menu.exec(tree_->viewport()->mapToGlobal(at));
    if (chosen == up) OnMoveIndex(true);
    if (chosen == down) OnMoveIndex(false);
    // A dismissed menu returns null, which matches no action, so no command runs.
    for (auto& [action, run] : actions)
        if (chosen == action) (this->*run)();
}

bool CIndexToolBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tree_ && event->type() == QEvent::ShortcutOverride) {
        // The pane's own keys (none of them a window's shortcut) go to the pane while the tree
        // has the focus; Ctrl+S, Ctrl+I, Ctrl+O and the others stay the window's.
        auto* key = static_cast<QKeyEvent*>(event);
        if (PaneShortcut(key)) {
            // Accepting the override makes Qt deliver the key to the tree as an ordinary key press
            // instead of firing a window shortcut; the command itself runs on that key press,
            // further down.
            event->accept();
            return true;
        }
        switch (key->key()) {
            case Qt::Key_Insert:
            case Qt::Key_Delete:
            case Qt::Key_F1:
                event->accept();
                return true;
            default:
                break;
        }
    }
    // The pane sees the key press before the tree does, and a key it uses goes no further.
    if (watched == tree_ && event->type() == QEvent::KeyPress && HandleKey(static_cast<QKeyEvent*>(event))) return true;
    return QWidget::eventFilter(watched, event);
}

// Serves key presses that arrive at the pane itself and not through the tree's event filter.
void CIndexToolBar::keyPressEvent(QKeyEvent* event) {
    if (!HandleKey(event)) QWidget::keyPressEvent(event);
}

// Keys of the pane's commands that no window uses: Ctrl+Shift+I (Display by Index), Ctrl+F
// (Search Index), Ctrl+Shift+O (Display by Object ID).
bool CIndexToolBar::PaneShortcut(const QKeyEvent* event) {
    // Other modifier bits, such as the keypad one, are masked off, while Alt is kept so that
    // Ctrl+Alt+F does not pass for Ctrl+F.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
    return (modifiers == ctrlShift && (event->key() == Qt::Key_I || event->key() == Qt::Key_O)) ||
           (modifiers == Qt::ControlModifier && event->key() == Qt::Key_F);
}

// Returns true when the key belongs to a command, even if that command then found nothing to do,
// so the key is not handled a second time elsewhere.
bool CIndexToolBar::HandleKey(QKeyEvent* event) {
    if (PaneShortcut(event)) {
        switch (event->key()) {
            case Qt::Key_I: return OnDisplayByIndex(), true;
            case Qt::Key_F: return OnSearchIndex(), true;
            // PaneShortcut lets only I, F and O through, so the default case is O.
            default: return OnDisplayByObjectId(), true;
        }
    }
    switch (event->key()) {
        case Qt::Key_Insert:
            return OnAddIndex(), true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return OnEditIndex(), true;
        case Qt::Key_Delete:
            return OnDeleteIndex(), true;
        case Qt::Key_F1:
            return OpenDocumentationPage(u"CQuarnix/Editing-Table-Index"), true;
        default:
            break;
    }
    return false;
}
