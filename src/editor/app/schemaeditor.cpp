/*
 * Lets the user build or change the field tree of a table schema, with a list dialog for the tree
 * and a small dialog for a single field. The node tree is the data; the list rows are throwaway
 * views that carry raw node pointers. A structural edit finds the selected node, locates its level
 * and index, changes the tree, recomputes the offsets and rebuilds the rows. The mode decides
 * where the tree comes from and what Save does: create a table through the engine, apply a changed
 * schema through the host, or leave the edited tree to the caller.
 */
#include "editor/app/schemaeditor.h"

#include "editor/app/contentminimum.h"
#include "editor/app/editordatabase.h"
#include "editor/app/errorbox.h"
#include "editor/app/indexdlg.h"
#include "editor/app/gridwidgets.h"
#include "editor/core/schemaflatten.h"
#include "editor/core/settings.h"
#include "editor/core/tablelisttext.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr int NODE_ROLE = Qt::UserRole;

// The row does not own the node, so the pointer is good only while the node is still in the tree.
// A null item gives null.
SchemaTreeNode* NodeOf(const QTreeWidgetItem* item) {
    return item ? static_cast<SchemaTreeNode*>(item->data(0, NODE_ROLE).value<void*>()) : nullptr;
}

// A type that is not in the table maps to position 0, so the result can be used as a combo index
// without a check.
int TypePosition(uint32_t type) {
    for (size_t i = 0; i < FIELD_TYPE_COUNT; ++i)
        if (fieldTypes[i].value == type) return static_cast<int>(i);
    return 0;
}

// True only for OK; closing the box or pressing Escape counts as Cancel.
bool Ask(QWidget* owner, const std::u16string& text) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf16(APPLICATION_TITLE), QString::fromStdU16String(text),
                    QMessageBox::Ok | QMessageBox::Cancel, owner);
    return box.exec() == QMessageBox::Ok;
}

} // namespace

// ----- the field dialog -------------------------------------------------------------------------

CFieldDlg::CFieldDlg(SchemaTreeNode* node, QWidget* parent) : QDialog(parent), node_(node), lengthOnOpen_(node->length) {
    setWindowTitle(node->oldNumber >= 0 ? QStringLiteral("Editing Field") : QStringLiteral("Adding New Field"));
    name_ = new QLineEdit(QString::fromStdU16String(node->name), this);
    type_ = new QComboBox(this);
    for (const FieldTypeInfo& info : fieldTypes) type_->addItem(QString::fromUtf16(info.name));
    length_ = new QLineEdit(this);
    size_ = new QLabel(this);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &CFieldDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CFieldDlg::reject);
    auto* lengthRow = new QHBoxLayout;
    lengthRow->addWidget(length_);
    lengthRow->addWidget(size_);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Name:"), name_);
    form->addRow(QStringLiteral("Type:"), type_);
    form->addRow(QStringLiteral("Length:"), lengthRow);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    type_->setCurrentIndex(FindFieldType(node->type) ? TypePosition(node->type) : 0);
    ShowLength();
    // Connected only after the first selection and ShowLength. Earlier, setCurrentIndex could run
    // OnTypeChosen while the length box is still empty, and the node's length would be overwritten
    // with 0.
    connect(type_, &QComboBox::currentIndexChanged, this, &CFieldDlg::OnTypeChosen);
}

// The lowest bit of a type value marks a fixed size. Such a type shows its own size read-only and
// leaves the node's length alone; ARRAY has the bit too, but its length belongs to the field and
// stays editable.
void CFieldDlg::ShowLength() {
    const FieldTypeInfo& info = fieldTypes[type_->currentIndex() < 0 ? 0 : type_->currentIndex()];
    if (info.value & 1) {
        size_->setText(QStringLiteral("Fixed Size"));
        const bool array = info.value == CQuarnix::ARRAY;
        length_->setText(QString::number(array ? node_->length : FieldTypeSize(info.value)));
        length_->setReadOnly(!array);
        return;
    }
    // Raises the length to the type's size but never lowers it: with a type size of 8, a length of
    // 4 becomes 8 and a length of 20 stays. This writes to the node while the dialog is open,
    // which is why reject() has to restore it.
    node_->length = std::max(node_->length, FieldTypeSize(info.value));
    size_->setText(QStringLiteral("Expected Size"));
    length_->setText(QString::number(node_->length));
    length_->setReadOnly(false);
}

void CFieldDlg::OnTypeChosen() {
    // Carries the number in the box over to the new type, including a size shown for a fixed type.
    // Text that is no number becomes 0 here, which ShowLength then raises to the type's size if
    // the new type is variable.
    node_->length = length_->text().toUInt();
    ShowLength();
}

void CFieldDlg::accept() {
    // A typed length is read whole or refused (abc and 99999999999 were taken as 0).
    uint64_t length = 0;
    if (!ReadBoundedDecimal(length_->text().toStdU16String(), UINT32_MAX, &length)) {
        QMessageBox box(QMessageBox::Warning, QString::fromUtf16(APPLICATION_TITLE),
                        QStringLiteral("The length must be a whole number from 0 to 4294967295."), QMessageBox::Ok,
                        this);
        box.exec();
        length_->setFocus();
        length_->selectAll();
        return;
    }
    // The node gets its name and type only after the length has passed, so a refused length leaves
    // both as they were.
    node_->name = name_->text().toStdU16String();
    node_->type = fieldTypes[type_->currentIndex() < 0 ? 0 : type_->currentIndex()].value;
    node_->length = static_cast<uint32_t>(length);
    QDialog::accept();
}

// Name and type need no restoring, because only accept() writes them.
void CFieldDlg::reject() {
    // A cancelled dialog leaves the node as it was, its length included.
    node_->length = lengthOnOpen_;
    QDialog::reject();
}

// ----- the schema dialog ------------------------------------------------------------------------

CSchemaDlg::CSchemaDlg(CQuarnix* engine, CQuarnix::Mode began, QWidget* parent)
    : QDialog(parent), mode_(CREATE), exclusive_(IsExclusiveMode(began)), engine_(engine), tree_(&owned_) {
    setWindowTitle(QStringLiteral("Creating New Table Schema"));
    Build();
}

// Works on a private copy of the host's schema, so Cancel leaves the table untouched. The tree and
// packing must be loaded before Build, which fills the list from them. Without a schema the tree
// stays empty.
CSchemaDlg::CSchemaDlg(TableSchemaHost* host, QWidget* parent)
    : QDialog(parent), mode_(EDIT), exclusive_(host->Exclusive()), engine_(host->Engine()), host_(host), tree_(&owned_) {
    const CQuarnix::Schema* schema = host->Schema();
    setWindowTitle(QStringLiteral("Editing Table Schema - %1")
                       .arg(schema && schema->tableName ? QString::fromUtf16(schema->tableName) : QString()));
    if (schema) {
        packing_ = PackingOfFlags(schema->flags);
        LoadSchemaTree(*schema, &owned_);
    }
    Build();
}

// Edits the caller's tree in place: changes show there at once, Cancel does not undo them, and the
// tree must outlive the dialog. No engine or host is passed in, so the save paths that need one
// must not run in this mode.
CSchemaDlg::CSchemaDlg(SchemaLevel* importTree, CQuarnix::Mode began, QWidget* parent)
    : QDialog(parent), mode_(IMPORT), exclusive_(IsExclusiveMode(began)), tree_(importTree) {
    setWindowTitle(QStringLiteral("Importing Table Schema"));
    Build();
}

CSchemaDlg::~CSchemaDlg() = default;

void CSchemaDlg::Build() {
    setSizeGripEnabled(true);
    KeepContentMinimum(this, QSize(360, 240));
    list_ = new QTreeWidget(this);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Only the edit key starts renaming in place; a double click is left free to open the field
    // dialog.
    list_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    list_->setHeaderLabels({QStringLiteral("    Field Name"), QStringLiteral("Type"), QStringLiteral("Offest"),
                            QStringLiteral("Length")});
    // The usual widths, or what the titles need.
    SetColumnWidths(list_, {150, 100, 60, 60});
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->installEventFilter(this);
    connect(list_, &QTreeWidget::customContextMenuRequested, this, &CSchemaDlg::ShowContextMenu);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnEditField(); });
    connect(list_, &QTreeWidget::itemChanged, this, &CSchemaDlg::OnRenamed);
    buttons_ = new QDialogButtonBox(this);
    QPushButton* save = buttons_->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    save->setDefault(true);
    // Without exclusive access the fields can still be browsed and edited in the dialog, but not
    // saved.
    save->setEnabled(exclusive_);
    if (!exclusive_)
        save->setToolTip(NeedsExclusiveText());
    buttons_->addButton(QDialogButtonBox::Cancel);
    connect(buttons_, &QDialogButtonBox::accepted, this, &CSchemaDlg::OnSave);
    connect(buttons_, &QDialogButtonBox::rejected, this, &CSchemaDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addWidget(buttons_);
    // A loaded schema keeps the offsets it came with until the first edit or save; the other modes
    // need them computed before the rows are shown.
    if (mode_ != EDIT) ComputeOffsets(*tree_, packing_);
    Refresh();
}

// Flattens the tree depth first, a parent before its children, and goes down only into expanded
// sub-tables. With top-level fields A, B, D and C inside B, the rows are A, B, C, D, or A, B, D
// when B is collapsed.
void CSchemaDlg::AddRows(const SchemaLevel& level) {
    for (const auto& node : level) {
        const bool marked = node->objectId;
        QString name = QString::fromStdU16String(node->DisplayText());
        if (marked) name += u'*';
        auto* item = new QTreeWidgetItem(QStringList{name, QString::fromUtf16(FieldTypeName(node->type)),
                                                     QString::number(node->offset), QString::number(node->length)});
        item->setData(0, NODE_ROLE, QVariant::fromValue(static_cast<void*>(node.get())));
        item->setTextAlignment(2, Qt::AlignRight);
        item->setTextAlignment(3, Qt::AlignRight);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        list_->addTopLevelItem(item);
        if (node->IsSubTable() && node->expanded) AddRows(node->children);
    }
}

// Clearing the list destroys the rows, so the selection is remembered as a node and looked up
// again among the new rows. A node that no longer has a row leaves nothing selected.
void CSchemaDlg::Refresh() {
    const SchemaTreeNode* selected = SelectedNode();
    // Keeps OnRenamed from taking item changes made during the rebuild for renames by the user.
    refreshing_ = true;
    list_->clear();
    AddRows(*tree_);
    refreshing_ = false;
    SelectNode(selected);
}

SchemaTreeNode* CSchemaDlg::SelectedNode() const {
    QTreeWidgetItem* item = list_->currentItem();
    // Clearing the selection leaves the current item in place, so being current is not enough to
    // count as selected.
    return item && item->isSelected() ? NodeOf(item) : nullptr;
}

// A null node skips the search and just clears the selection.
void CSchemaDlg::SelectNode(const SchemaTreeNode* node) {
    for (int i = 0; node && i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        if (NodeOf(item) == node) {
            list_->setCurrentItem(item);
            item->setSelected(true);
            return;
        }
    }
    list_->clearSelection();
}

// Searches the whole tree depth first by node address, collapsed parts included, and yields the
// level that holds the node, its index there and its parent, which is null at the top. Callers
// test the level to see whether the node was found. The index holds only until that level is
// changed.
CSchemaDlg::Place CSchemaDlg::Locate(const SchemaTreeNode* node) const {
    struct Walk {
        static bool In(SchemaLevel* level, SchemaTreeNode* parent, const SchemaTreeNode* node, Place* place) {
            for (size_t i = 0; i < level->size(); ++i) {
                SchemaTreeNode* at = (*level)[i].get();
                if (at == node) {
                    *place = {level, i, parent};
                    return true;
                }
                if (In(&at->children, at, node, place)) return true;
            }
            return false;
        }
    };
    Place place;
    if (node) Walk::In(tree_, nullptr, node, &place);
    return place;
}

void CSchemaDlg::SetExpanded(SchemaTreeNode* node, bool expanded) {
    // Leaving early when nothing changes avoids a needless rebuild, and lets the arrow keys pass a
    // null selection or a plain field.
    if (!node || !node->IsSubTable() || node->expanded == expanded) return;
    node->expanded = expanded;
    Refresh();
}

// Only greys out menu entries. The keys call the handlers directly, so each handler must check its
// own conditions.
bool CSchemaDlg::CommandEnabled(int id) const {
    SchemaTreeNode* node = SelectedNode();
    const Place place = Locate(node);
    switch (id) {
        case ID_ADD_FIELD:
            return true;
        case ID_ADD_CHILD:
            return node && node->IsSubTable();
        case ID_EDIT_FIELD:
        case ID_DELETE_FIELD:
            return node != nullptr;
        case ID_MOVE_FIELD_UP:
            return place.level && CanMoveField(*place.level, place.index, true);
        case ID_MOVE_FIELD_DOWN:
            return place.level && CanMoveField(*place.level, place.index, false);
        case ID_MAKE_OBJECT_ID:
            return mode_ == IMPORT && node && !place.parent;
        default:
            return false;
    }
}

void CSchemaDlg::AddInto(SchemaLevel* level, int32_t depth) {
    auto node = std::make_unique<SchemaTreeNode>();
    node->type = 0;
    node->length = 0;
    CFieldDlg dialog(node.get(), this);
    // Until OK the new node belongs to this function alone, so a cancelled dialog drops it and the
    // tree is not touched.
    if (dialog.exec() != QDialog::Accepted) return;
    // The address is taken before ownership moves into the tree; the node itself stays where it is
    // on the heap, so the pointer can still select the new row.
    SchemaTreeNode* added = node.get();
    InsertField(*level, std::move(node), depth);
    ComputeOffsets(*tree_, packing_);
    Refresh();
    SelectNode(added);
}

void CSchemaDlg::OnAddField() {
    SchemaTreeNode* selected = SelectedNode();
    const Place place = Locate(selected);
    if (selected && !place.level) {
        QMessageBox::warning(this, QString::fromUtf16(APPLICATION_TITLE), QStringLiteral("Internal Error, unable to find field"));
        return;
    }
    // The new field joins the level of the selected one, or the top level when nothing is
    // selected. Next to a child of a depth 0 sub-table it gets depth 0 + 1 = 1.
    AddInto(place.level ? place.level : tree_, place.parent ? place.parent->depth + 1 : 0);
}

void CSchemaDlg::OnAddChild() {
    SchemaTreeNode* selected = SelectedNode();
    if (!selected) return;
    if (selected->IsSubTable()) {
        // AddRows skips the children of a collapsed node, so without expanding it first the new
        // field would have no row to select.
        if (!selected->expanded) SetExpanded(selected, true);
        SelectNode(selected);
        AddInto(&selected->children, selected->depth + 1);
        return;
    }
    // A field that is no sub-table cannot take children, so the new field is added beside it at
    // the same depth.
    const Place place = Locate(selected);
    AddInto(place.level, selected->depth);
}

void CSchemaDlg::OnEditField() {
    SchemaTreeNode* node = SelectedNode();
    const Place place = Locate(node);
    if (!node || !place.level) {
        QApplication::beep();
        return;
    }
    // The dialog overwrites the node on OK, so the old type and length must be saved first for
    // ApplyTypeChange.
    const uint32_t oldType = node->type;
    const uint32_t oldLength = node->length;
    CFieldDlg dialog(node, this);
    if (dialog.exec() != QDialog::Accepted) {
        QApplication::beep();
        return;
    }
    ApplyTypeChange(*place.level, place.index, oldType, oldLength);
    ComputeOffsets(*tree_, packing_);
    Refresh();
    SelectNode(node);
}

void CSchemaDlg::OnDeleteField() {
    SchemaTreeNode* node = SelectedNode();
    const Place place = Locate(node);
    if (!node || !place.level) {
        QApplication::beep();
        return;
    }
    // Must come before the erase. Refresh starts by asking for the selected node, and the old row
    // would still hand out the address of the node just destroyed.
    list_->clearSelection();
    // The level owns its nodes, so erasing a sub-table destroys all its children with it.
    place.level->erase(place.level->begin() + static_cast<ptrdiff_t>(place.index));
    ComputeOffsets(*tree_, packing_);
    Refresh();
}

void CSchemaDlg::OnMoveField(bool up) {
    SchemaTreeNode* node = SelectedNode();
    const Place place = Locate(node);
    // MoveField changes the tree itself and returns false when the field cannot go that way. After
    // a move the index in place is out of date, so the row is found again by node.
    if (!place.level || !MoveField(*place.level, place.index, up)) {
        QApplication::beep();
        return;
    }
    ComputeOffsets(*tree_, packing_);
    Refresh();
    SelectNode(node);
}

void CSchemaDlg::OnMakeObjectId() {
    SchemaTreeNode* node = SelectedNode();
    const Place place = Locate(node);
    // Only a field of the top level qualifies, so its level must be the tree itself and not the
    // children of a sub-table.
    if (mode_ != IMPORT || !node || place.level != tree_ || !MakeObjectId(*tree_, place.index)) {
        QApplication::beep();
        return;
    }
    ComputeOffsets(*tree_, packing_);
    Refresh();
    SelectNode(node);
}

// The cell holds display text, not the bare name, so leading dashes and white space are stripped,
// and for an object ID field also one trailing star: "--Price*" becomes "Price". A name therefore
// cannot begin with a dash when typed here.
void CSchemaDlg::OnRenamed(QTreeWidgetItem* item, int column) {
    if (refreshing_ || column != 0) return;
    SchemaTreeNode* node = NodeOf(item);
    if (!node) return;
    std::u16string text = item->text(0).toStdU16String();
    size_t start = 0;
    while (start < text.size() && (text[start] == u'-' || QChar(text[start]).isSpace())) ++start;
    node->name = text.substr(start);
    if (!node->name.empty() && node->objectId && node->name.back() == u'*') node->name.pop_back();
    // Queued because this runs from the item's own change signal; rebuilding at once would delete
    // the item while the list is still finishing the edit.
    QMetaObject::invokeMethod(this, [this] { Refresh(); }, Qt::QueuedConnection);
}

bool CSchemaDlg::AskWarnings() {
    std::vector<LayoutWarning> warnings;
    // Recomputes all offsets to collect the warnings, and refreshes so that the list behind the
    // questions shows the same layout. The questions come one at a time, and the first Cancel
    // stops the save.
    ComputeOffsets(*tree_, packing_, &warnings);
    Refresh();
    for (const LayoutWarning& warning : warnings)
        if (!Ask(this, LayoutWarningText(warning))) return false;
    return true;
}

void CSchemaDlg::OnSave() {
    if (tree_->empty()) {
        QMessageBox::information(this, QString::fromUtf16(APPLICATION_TITLE),
                                 QStringLiteral("You must supply field(s) before you can save."));
        return;
    }
    // Import ends here: the caller already holds the edited tree, and no layout warnings are
    // asked.
    if (mode_ == IMPORT) {
        QDialog::accept();
        return;
    }
    if (!AskWarnings()) return;
    // A failed or cancelled save keeps the dialog open with the tree intact, so the user can
    // correct it and try again.
    if (mode_ == CREATE ? SaveCreate() : SaveEdit()) QDialog::accept();
}

bool CSchemaDlg::SaveCreate() {
    FlatSchema flat;
    if (!FlattenSchemaTree(*tree_, &flat)) return false;
    CQuarnix::Schema header{};
    header.fieldTotal = flat.fieldTotal;
    header.nestedFieldTotal = static_cast<unsigned short>(flat.fields.size());
    // The header only points into flat, so flat must stay alive and unchanged until CreateTable
    // has returned.
    header.fields = flat.fields.data();
    // The callback gets the header to complete before the table is created. If it is not set or
    // returns false, nothing is created.
    if (!tableProperties || !tableProperties(&header, this)) return false;
    unsigned tableId = 0;
    // Any nonzero result is a failure, shown to the user before the dialog returns to editing.
    if (uint64_t result = engine_->CreateTable(&header, &tableId)) {
        ShowEngineError(engine_, u"Create Table", result, this);
        return false;
    }
    createdTableId = tableId;
    if (openTable) openTable(tableId);
    return true;
}

bool CSchemaDlg::SaveEdit() {
    const CQuarnix::Schema* current = host_->Schema();
    if (!current) return false;
    FlatSchema flat;
    if (!FlattenSchemaTree(*tree_, &flat)) return false;
    CarriedIndexes carried;
    // Works out which of the current indexes can go along with the edited fields; those that
    // cannot are listed, and the user must agree to lose them before anything is applied.
    CarryIndexes(*current, *tree_, &carried);
    if (!carried.dropped.empty()) {
        std::u16string text;
        for (const std::u16string& line : carried.dropped) text += line + u"\n";
        if (!Ask(this, text + u"Do you wish to continue?")) return false;
    }
    CQuarnix::Schema header{};
    header.indexLockOrder = current->indexLockOrder;
    header.flags = current->flags;
    // Name and index path are borrowed from the host's current schema, not copied, so the header
    // must not be used after LoadTableSchema has reloaded it.
    header.tableName = current->tableName;
    header.indexPath = current->indexPath;
    header.fieldTotal = flat.fieldTotal;
    header.nestedFieldTotal = static_cast<unsigned short>(flat.fields.size());
    header.fields = flat.fields.data();
    header.indexTotal = static_cast<unsigned short>(carried.indexes.size());
    header.indexes = carried.indexes.empty() ? nullptr : carried.indexes.data();
    // Zero means success. The field map from flattening goes along with the new header, and the
    // host reloads its schema only once the change has been applied.
    if (ApplyTableSchema(host_, header, flat.fieldMap.data(), this) != 0) return false;
    host_->LoadTableSchema();
    return true;
}

void CSchemaDlg::reject() {
    QDialog::reject();
}

void CSchemaDlg::ShowContextMenu(const QPoint& at) {
    QMenu menu(this);
    struct Entry {
        int id;
        const char* text;
    };
    // The texts are the menu's own: the shortcuts they name are not keys of the list, whose
    // plain keys (Insert or A, C, Enter, ...) are handled in eventFilter.
    static const Entry entries[] = {{ID_ADD_FIELD, "Add Field\tCtrl+F"}, {ID_ADD_CHILD, "Add Child\tCtrl+C"},
                                    {ID_EDIT_FIELD, "Edit\tEnter"},      {ID_DELETE_FIELD, "Delete\tDelete"},
                                    {ID_MOVE_FIELD_UP, "Move Up\tPage Up"}, {ID_MOVE_FIELD_DOWN, "Move Down\tPage Down"}};
    for (const Entry& entry : entries) {
        QAction* action = menu.addAction(QString::fromLatin1(entry.text));
        action->setData(entry.id);
        // The state is worked out once, as the menu opens, from the row selected at that moment.
        action->setEnabled(CommandEnabled(entry.id));
    }
    if (mode_ == IMPORT) {
        menu.addSeparator();
        QAction* action = menu.addAction(QStringLiteral("Make ObjectID"));
        action->setData(ID_MAKE_OBJECT_ID);
    }
    // Blocks until a choice is made and returns null when the menu is dismissed. The position
    // arrives in viewport coordinates, so it is mapped from there and not from the list.
    QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at));
    if (!chosen) return;
    switch (chosen->data().toInt()) {
        case ID_ADD_FIELD: return OnAddField();
        case ID_ADD_CHILD: return OnAddChild();
        case ID_EDIT_FIELD: return OnEditField();
        case ID_DELETE_FIELD: return OnDeleteField();
        case ID_MOVE_FIELD_UP: return OnMoveField(true);
        case ID_MOVE_FIELD_DOWN: return OnMoveField(false);
        case ID_MAKE_OBJECT_ID: return OnMakeObjectId();
        default: return;
    }
}

// Keys of the field list, acted on without regard to Ctrl or Shift.
bool CSchemaDlg::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses sent to the list are taken over. Returning true keeps them from the list's
    // own handling, so A and C do not start its type-ahead search, and Enter does not reach the
    // dialog's default Save button.
    if (watched != list_ || event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
        case Qt::Key_Insert:
        case Qt::Key_A:
            OnAddField();
            return true;
        case Qt::Key_C:
            OnAddChild();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            OnEditField();
            return true;
        case Qt::Key_Delete:
            OnDeleteField();
            return true;
        case Qt::Key_PageUp:
            OnMoveField(true);
            return true;
        case Qt::Key_PageDown:
            OnMoveField(false);
            return true;
        case Qt::Key_Right:
            // SetExpanded ignores a null node, so the arrow keys need no check for a selection.
            SetExpanded(SelectedNode(), true);
            return true;
        case Qt::Key_Left:
            SetExpanded(SelectedNode(), false);
            return true;
        case Qt::Key_F1:
            OpenDocumentationPage(mode_ == EDIT     ? u"CQuarnix/Editing-Table-Schema"
                                  : mode_ == CREATE ? u"CQuarnix/Creating-A-Table"
                                                    : u"CQuarnix/Importing-A-Table");
            return true;
        default:
            return QDialog::eventFilter(watched, event);
    }
}
