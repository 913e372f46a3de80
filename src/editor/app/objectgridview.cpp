/*
 * Shows a table document as an editable grid and turns clicks, keys and menu commands into writes
 * to its objects. The model keeps one GridRow per object plus a virtual add row; the delegate
 * opens, commits and closes cell editors; the view handles whole-row, column and sub-table
 * commands. An edit notes whether the object was already in the changed set, locks it, writes it,
 * and gives the lock back if nothing was written. After a successful write the stored row is
 * patched in place, while the document's update signal makes the grid read everything again.
 */
#include "editor/app/objectgridview.h"

#include "editor/app/errorbox.h"
#include "editor/app/fieldvaluedlg.h"
#include "editor/app/newrowdlg.h"
#include "editor/app/subtabledlg.h"
#include "editor/app/tabledoc.h"
#include "editor/core/objectcommands.h"
#include "editor/core/objectrepair.h"
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTreeView>

// A const at namespace scope has internal linkage unless it was declared extern before. The extern
// declaration in the header is what lets other sources link to this one.
const char16_t* const TOPIC_EDITING_TABLE_DATA = u"CQuarnix/Editing-Table-Data";

namespace {

using Q = CQuarnix;

QString Text(const std::u16string& text) { return QString::fromStdU16String(text); }

} // namespace

// Turns the owning grid into a callback that appends a row to its model, then hands over to the
// constructor that takes such a function. A null ownerList gives an empty function, as when
// setting a column, where no row is added. The callback holds the raw view pointer, so the view
// must outlive the dialog.
CFieldEditDlg::CFieldEditDlg(QWidget* parent, CQRNTableDoc* document, int32_t mode, CQRNTableView* ownerList)
    : CFieldEditDlg(parent, document, mode,
                    ownerList == nullptr ? std::function<void(const GridRow&)>()
                                         : [ownerList](const GridRow& row) { ownerList->GridModel()->AppendObjectRow(row); }) {}

// ---------------------------------------------------------------------------------------------

CObjectGridModel::CObjectGridModel(CQRNTableDoc* document, QObject* parent)
    : QAbstractTableModel(parent), document_(document) {}

// The extra row is the add row, which has no entry in rows_: with 3 objects there are 4 rows and
// row 3 is the add row. Code that indexes rows_ must therefore rule it out first. A valid parent
// gives 0 because a table has no child rows.
int CObjectGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size()) + 1;
}

// Without a schema there are no columns, so no valid index exists and data() is not reached for
// cells that would need the schema.
int CObjectGridModel::columnCount(const QModelIndex& parent) const {
    const Q::Schema* schema = document_->Schema();
    return parent.isValid() || schema == nullptr ? 0 : schema->fieldTotal + GRID_FIXED_COLUMNS;
}

QVariant CObjectGridModel::data(const QModelIndex& index, int role) const {
    const int row = index.row(), column = index.column();
    const bool addRow = IsAddRow(row);
    // Negative for the two fixed columns: column 0 gives -2, column 1 gives -1 and column 2 is
    // field 0. Test for field < 0, not for -1 alone.
    const int32_t field = FieldOfColumn(column);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        // Must come before the uses of rows_[row] below, since the add row lies one past the end
        // of rows_.
        if (addRow) return column == 0 ? QStringLiteral("<Click to Add>") : QVariant();
        if (column == 0) return QString::number(rows_[row].objectId);
        if (column == 1) return Text(SignatureText(rows_[row].signature));
        // A row may hold fewer texts than the schema has fields; the cells beyond them stay empty
        // instead of being read out of range.
        return field < static_cast<int>(rows_[row].texts.size()) ? Text(rows_[row].texts[field]) : QVariant();
    case Qt::TextAlignmentRole:
        if (field < 0) return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant(ColumnQtAlignment(FieldColumnLayout(document_->Schema()->fields[field].type, editorSettings.alignFlags).alignment));
    // The first test that matches wins, so the order sets the priority: a changed row shows its
    // green even in a display index column, and the selected column covers both.
    case Qt::BackgroundRole: {
        if (addRow) return QColor(255, 255, 255);
        if (column == selectedColumn) return QColor(51, 153, 255);
        if (document_->IsChangedObjectId(rows_[row].objectId)) return QColor(243, 255, 249);
        if (column < static_cast<int>(shaded_.size()) && shaded_[column]) return QColor(249, 249, 249);
        // Rows count from 0, so row 0 is light orange, row 1 white, row 2 light orange again.
        return row % 2 ? QColor(255, 255, 255) : QColor(255, 249, 243);
    }
    case Qt::ForegroundRole:
        return !addRow && column == selectedColumn ? QColor(255, 255, 255) : QColor(0, 0, 0);
    // The object's ID for callers that work through the model's roles; the add row gives 0, the
    // value used throughout for no object.
    case Qt::UserRole: return QVariant::fromValue<qlonglong>(ObjectId(row));
    default: return QVariant();
    }
}

QVariant CObjectGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return QVariant();
    const int32_t field = FieldOfColumn(section);
    if (role == Qt::DisplayRole) {
        if (section == 0) return QStringLiteral("Object ID");
        if (section == 1) return QStringLiteral("Sgntr");
        const Q::SchemaField* record = FieldRecord(document_, field);
        return record ? QString::fromUtf16(record->name) : QVariant();
    }
    // Titles take the alignment of their column by asking data() for row 0. That row exists even
    // in an empty table, where it is the add row, because alignment is decided without looking at
    // the row's values.
    if (role == Qt::TextAlignmentRole && field >= 0) return data(index(0, section), role);
    return QVariant();
}

Qt::ItemFlags CObjectGridModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Only field cells of object rows can be edited. SUB_TABLE cells count as editable too, and
    // the view's edit() catches them before an editor is made.
    if (!IsAddRow(index.row()) && FieldOfColumn(index.column()) >= 0) flags |= Qt::ItemIsEditable;
    return flags;
}

// Replaces all rows and the column shading inside one model reset, which also drops the view's
// current index, selection and open editors. Without a schema or an engine the grid ends up with
// the add row alone.
void CObjectGridModel::Reload() {
    beginResetModel();
    rows_.clear();
    shaded_.clear();
    const Q::Schema* schema = document_->Schema();
    EditStatus status;
    if (schema != nullptr && document_->Engine() != nullptr) {
        document_->firstVariableField = FindFirstVariableField(*schema);
        shaded_ = DisplayIndexColumns(*schema, document_->displayIndex);
        // The schema may have lost fields. With 5 fields the columns are 0 to 6, so a selected
        // column 7 no longer exists and the selection is dropped.
        if (selectedColumn >= schema->fieldTotal + GRID_FIXED_COLUMNS) selectedColumn = -1;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        status = ReadGridRows(document_->Edit(), document_->displayIndex, &rows_);
        QApplication::restoreOverrideCursor();
    }
    // The error box comes after the reset has ended and the cursor is restored: its event loop
    // repaints the grid, which must not happen while the model is half rebuilt.
    endResetModel();
    if (status.outcome == EditOutcome::Failed)
        ShowEngineError(document_->Engine(), status.operation, status.result, nullptr);
}

// Changes only the text shown; the table has to be written beforehand. Requests for the add row or
// a field outside the row's texts are ignored.
void CObjectGridModel::SetCell(int row, int32_t field, const std::u16string& text) {
    if (IsAddRow(row) || field < 0 || field >= static_cast<int>(rows_[row].texts.size())) return;
    rows_[row].texts[field] = text;
    RepaintRow(row);
}

void CObjectGridModel::SetSignature(int row, uint16_t signature) {
    if (IsAddRow(row)) return;
    rows_[row].signature = signature;
    RepaintRow(row);
}

void CObjectGridModel::SetRow(int row, const GridRow& values) {
    if (IsAddRow(row)) return;
    rows_[row] = values;
    RepaintRow(row);
}

// The new object takes the index of the add row, yet the insertion is announced below it. With 3
// objects, row 3 was the add row: row 4 is announced as new and becomes the add row, while row 3
// now holds the object. As the view believes row 3 already existed, it has to be repainted
// explicitly.
void CObjectGridModel::AppendObjectRow(const GridRow& values) {
    const int row = static_cast<int>(rows_.size());
    beginInsertRows({}, row + 1, row + 1);
    rows_.push_back(values);
    endInsertRows();
    RepaintRow(row);
}

// Drops the row from the grid only; the caller deletes the object first. The add row cannot be
// removed because it is not an element of rows_.
void CObjectGridModel::RemoveObjectRow(int row) {
    if (IsAddRow(row) || row < 0) return;
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
}

void CObjectGridModel::RepaintRow(int row) { emit dataChanged(index(row, 0), index(row, columnCount() - 1)); }

void CObjectGridModel::RepaintAll() {
    // Without columns there is no valid corner index, so no cell change is announced then.
    if (rowCount() > 0 && columnCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    emit headerDataChanged(Qt::Horizontal, 0, std::max(columnCount() - 1, 0));
}

// ---------------------------------------------------------------------------------------------

CObjectGridDelegate::CObjectGridDelegate(CQRNTableDoc* document, CObjectGridModel* model, QObject* parent)
    : QStyledItemDelegate(parent), document_(document), model_(model) {}

// Locks the row's object and builds an editor holding the value just read, not the text the grid
// shows. Returning null means that no editor opens. From here on a lock is held that either a
// written commit keeps or destroyEditor() gives back.
QWidget* CObjectGridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    const int32_t field = CObjectGridModel::FieldOfColumn(index.column());
    const Q::SchemaField* record = FieldRecord(document_, field);
    const int64_t id = model_->ObjectId(index.row());
    if (record == nullptr || id == 0 || record->type == Q::SUB_TABLE) return nullptr;
    const TableEdit edit = document_->Edit();
    // Has to be read before LockForEdit, which puts the ID into the changed set; afterwards every
    // object would look known and no lock would be given back.
    const bool known = edit.InChangedSet(id);
    const bool picker = record->type == Q::BOOL || record->type == Q::DATE || record->type == Q::FILETIME;
    Q::Object object{};
    // The lambda limits the wait cursor to the locking read, so that it is gone before a failure
    // box can appear.
    EditStatus status = [&] {
        LockWaitCursor wait;
        return LockForEdit(edit, id, &object);
    }();
    if (status.outcome == EditOutcome::Failed) {
        // The list and calendar types only beep when the lock fails; text types explain the
        // failure in a box.
        if (picker) QApplication::beep(); else ShowEditStatus(document_, status, field, parent);
        return nullptr;
    }
    document_->UpdateCommandUI();
    QWidget* editor = nullptr;
    if (record->type == Q::BOOL) {
        auto* list = new QComboBox(parent);
        list->addItems({QStringLiteral("False"), QStringLiteral("True")});
        // Only a stored byte of exactly 1 shows as True; 0 and any other value, such as 2, show as
        // False.
        list->setCurrentIndex(object.data[record->offset] == 1 ? 1 : 0);
        editor = list;
    } else if (record->type == Q::DATE || record->type == Q::FILETIME) {
        editor = MakeCalendarEditor(record->type == Q::FILETIME, PickerTime(record->type, object.data + record->offset),
                                    parent);
    } else {
        std::u16string text;
        status = EditorText(edit, object, field, &text);
        if (status.outcome == EditOutcome::Failed) {
            ShowEditStatus(document_, status, field, parent);
            // No editor exists yet, so destroyEditor() will not run for this cell and the lock has
            // to be given back here.
            if (!known) ReleaseEditLock(edit, id);
            return nullptr;
        }
        if (IsFixedSizeType(record->type)) {
            auto* line = new QLineEdit(Text(text), parent);
            editor = line;
        } else {
            auto* box = new QPlainTextEdit(Text(text), parent);
            // Otherwise the box would take Tab as a character of the value instead of leaving the
            // cell.
            box->setTabChangesFocus(true);
            editor = box;
        }
        MarkValueCellEditor(editor, field, Text(text));
    }
    // These properties carry the edit's state to setModelData() and destroyEditor(). They sit on
    // the editor because the delegate is shared by all cells and these methods are const.
    editor->setProperty("qrnObject", QVariant::fromValue<qlonglong>(id));
    editor->setProperty("qrnKnown", known);
    return editor;
}

void CObjectGridDelegate::setEditorData(QWidget*, const QModelIndex&) const {
    // The editor opened with the value read under lock; a repaint must not overwrite typing.
}

// Writes the editor's value, choosing the store routine by the editor's widget class. On success
// the row's text and signature are patched from what the write returned, so the grid need not be
// read again.
void CObjectGridDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
    const int32_t field = CObjectGridModel::FieldOfColumn(index.column());
    // The ID stored when the editor opened, not the one the row holds now, so the write goes to
    // the object that was locked.
    const int64_t id = editor->property("qrnObject").toLongLong();
    const TableEdit edit = document_->Edit();
    CellUpdate update;
    EditStatus status;
    QString typed;
    if (auto* list = qobject_cast<QComboBox*>(editor)) {
        status = StoreBoolChoice(edit, id, field, list->currentIndex() == 1 ? 1 : 0, &update);
    } else if (auto* calendar = qobject_cast<CDateCellEdit*>(editor)) {
        FILETIME picked{};
        // Returning here leaves qrnWritten unset, so destroyEditor() gives back a lock this edit
        // took.
        if (!EditedFileTime(calendar, &picked))
            return; // opened and left, or unreadable: the stored value stays as it is
        status = StoreCalendarChoice(edit, id, field, picked, &update);
    } else {
        const QString text = qobject_cast<QLineEdit*>(editor) ? qobject_cast<QLineEdit*>(editor)->text()
                                                               : qobject_cast<QPlainTextEdit*>(editor)->toPlainText();
        status = CommitCellText(edit, id, field, text.toStdU16String(), &update);
        typed = text;
    }
    if (status.outcome == EditOutcome::Written) {
        // Tells destroyEditor() that the object now has a change and its lock must stay.
        editor->setProperty("qrnWritten", true);
        model_->SetCell(index.row(), field, update.text);
        model_->SetSignature(index.row(), update.signature);
        document_->MarkChanged();
    } else {
        // The typed text is passed along for text editors only; for a list or calendar it is
        // empty.
        ShowEditStatus(document_, status, field, editor->parentWidget(), typed);
    }
}

void CObjectGridDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const {
    QStyledItemDelegate::updateEditorGeometry(editor, option, index);
    if (auto* date = qobject_cast<CDateCellEdit*>(editor)) {
        // Room for the text, two wide letters and a square as high as the editor. If text and
        // letters take 130 pixels and the height is 22, 152 are needed, so an editor in a 100
        // pixel column is widened over its neighbour.
        const int needed = date->fontMetrics().horizontalAdvance(date->text() + QStringLiteral("WW")) + date->height();
        if (editor->width() < needed)
            editor->resize(needed, editor->height());
    }
}

// The two filters run in order, and the second is not asked once the first has taken the event.
// True means that the event is used up and does not reach the editor.
bool CObjectGridDelegate::eventFilter(QObject* object, QEvent* event) {
    bool skipDelegate = false;
    if (RefuseUnfitCellText(object, event, document_) || FilterCellEditorEvent(this, object, event, &skipDelegate))
        return true;
    // With skipDelegate set, the event goes on to the editor itself but bypasses the base
    // delegate's own handling of keys and focus changes.
    return skipDelegate ? false : QStyledItemDelegate::eventFilter(object, event);
}

// Runs for every editor that closes, whether committed or cancelled, which makes it the place to
// undo the lock. An object known before the edit keeps its lock, since an earlier change depends
// on it.
void CObjectGridDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const {
    if (!editor->property("qrnWritten").toBool() && !editor->property("qrnKnown").toBool()) {
        const EditStatus status = ReleaseEditLock(document_->Edit(), editor->property("qrnObject").toLongLong());
        ShowEditStatus(document_, status, -1, editor->parentWidget());
        document_->UpdateCommandUI();
    }
    // The row's background depends on the changed set, which the edit may have altered.
    model_->RepaintRow(index.row());
    QStyledItemDelegate::destroyEditor(editor, index);
}

// ---------------------------------------------------------------------------------------------

CQRNTableView::CQRNTableView(CQRNTableDoc* document, QWidget* parent) : QTableView(parent), document_(document) {
    setObjectName(QStringLiteral("objectGrid"));
    model_ = new CObjectGridModel(document, this);
    setModel(model_);
    setItemDelegate(new CObjectGridDelegate(document, model_, this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::DoubleClicked |
                    QAbstractItemView::EditKeyPressed);
    setWordWrap(false);
    setShowGrid(true);
    verticalHeader()->hide();
    // Dragging a header changes only the visual order. Qt reports logical column numbers, so
    // FieldOfColumn() still finds the right field.
    horizontalHeader()->setSectionsMovable(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, colours.color(QPalette::Button));
    setPalette(colours);

    const auto command = [this](const QString& text, int id, void (CQRNTableView::*handler)()) {
        auto* action = new QAction(text, this);
        action->setObjectName(QStringLiteral("command%1").arg(id));
        action->setData(id);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    zeroObject_ = command(QStringLiteral("Zero Object"), ID_ZERO_OBJECT, &CQRNTableView::OnZeroObject);
    repairObject_ = command(QStringLiteral("Repair Object"), ID_REPAIR_OBJECT, &CQRNTableView::OnRepairObject);
    deleteObject_ = command(QStringLiteral("Delete Object"), ID_DELETE_OBJECT, &CQRNTableView::OnDeleteObject);
    deleteObject_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
    // Ctrl+Delete acts only while the grid itself has the focus, not while a cell editor has it.
    // The action must also be added to the grid below, because being in the menu alone would not
    // make the shortcut work there.
    deleteObject_->setShortcutContext(Qt::WidgetShortcut);
    addAction(deleteObject_);
    rowMenu_ = new QMenu(this);
    rowMenu_->addActions({zeroObject_, repairObject_, deleteObject_});
    rowMenu_->addSeparator();
    rowMenu_->addAction(command(QStringLiteral("Add Object..."), ID_ADD_OBJECT, &CQRNTableView::OnAddObject));
    rowMenu_->addAction(command(QStringLiteral("Restore Object..."), ID_RESTORE_OBJECT, &CQRNTableView::OnRestoreObject));
    // The three object commands need a selected current row. Adding and restoring objects do not,
    // so they stay enabled.
    connect(rowMenu_, &QMenu::aboutToShow, this, [this] {
        const bool selected = document_ != nullptr && currentIndex().isValid() &&
                              selectionModel()->isRowSelected(currentIndex().row(), {});
        for (QAction* action : {zeroObject_, repairObject_, deleteObject_}) action->setEnabled(selected);
    });
    headerMenu_ = new QMenu(this);
    headerMenu_->addAction(command(QStringLiteral("Set Column..."), ID_SET_COLUMN, &CQRNTableView::OnSetColumn));
    headerMenu_->addAction(command(QStringLiteral("Zero Column"), ID_ZERO_COLUMN, &CQRNTableView::OnZeroColumn));
    auto* help = new QAction(QStringLiteral("&Contents"), this);
    help->setObjectName(QStringLiteral("command%1").arg(ID_GRID_HELP_CONTENTS));
    help->setShortcut(QKeySequence(Qt::Key_F1));
    help->setShortcutContext(Qt::WidgetShortcut);
    connect(help, &QAction::triggered, this, [] { OpenDocumentationPage(TOPIC_EDITING_TABLE_DATA); });
    addAction(help);

    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        SelectColumn(column);
        // Clicking a fixed column sets selectedColumn to -1, so no menu opens for it.
        if (model_->selectedColumn >= GRID_FIXED_COLUMNS) headerMenu_->popup(QCursor::pos());
    });
    // An update reads the whole table again; an invalidation only repaints what the model already
    // holds.
    connect(document, &CEditorDocument::updated, this, &CQRNTableView::OnUpdate);
    connect(document, &CEditorDocument::invalidated, model_, &CObjectGridModel::RepaintAll);
    OnUpdate();
}

// Reads the rows first, because the width of the fixed columns is measured from their texts.
// columnsBuilt_ remembers how many columns have a width, so widths the user has set survive a
// reload.
void CQRNTableView::OnUpdate() {
    const int previousColumns = columnsBuilt_;
    model_->Reload();
    const Q::Schema* schema = document_->Schema();
    if (schema == nullptr) return;
    // The object ID and signature columns: their usual widths, or what their title and texts need.
    for (const auto& [column, width] : {std::pair{0, 80}, std::pair{1, 40}})
        setColumnWidth(column, std::max(TitleFitWidth(horizontalHeader(), column, width), sizeHintForColumn(column)));
    // Existing field columns keep their widths; new ones get the width of their type.
    for (int32_t field = std::max(previousColumns - GRID_FIXED_COLUMNS, 0); field < schema->fieldTotal; ++field) {
        // On the first call the loop covers all fields. If 7 columns were built (5 fields) and the
        // schema now has 6, it starts at field 5 and sizes only column 7. Character fields added
        // that way get a width of 100.
        ColumnLayout layout = FieldColumnLayout(schema->fields[field].type, editorSettings.alignFlags);
        if (previousColumns > 0 && (schema->fields[field].type == Q::CHAR8 || schema->fields[field].type == Q::CHAR16))
            layout.width = 100;
        setColumnWidth(field + GRID_FIXED_COLUMNS, layout.width);
    }
    columnsBuilt_ = schema->fieldTotal + GRID_FIXED_COLUMNS;
}

// Selecting a column and selecting a row exclude each other: this clears the row selection, and a
// mouse press in the cells clears the column.
void CQRNTableView::SelectColumn(int column) {
    if (state() == QAbstractItemView::EditingState) {
        // Saves an open edit first, then takes the focus off its editor, so that a column command
        // does not run beside unsaved typing.
        if (QWidget* editor = indexWidget(currentIndex())) commitData(editor);
        setFocus();
    }
    model_->selectedColumn = column >= GRID_FIXED_COLUMNS ? column : -1;
    if (column >= GRID_FIXED_COLUMNS) clearSelection();
    model_->RepaintAll();
}

bool CQRNTableView::event(QEvent* event) {
    // Qt sends ShortcutOverride before it looks for shortcuts. Accepting it makes F1 arrive as an
    // ordinary key press, and only that second event opens the page, so it opens once. F1 with a
    // modifier is left to the base class.
    const bool keyEvent = event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress;
    if (keyEvent) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F1 && key->modifiers() == Qt::NoModifier) {
            event->accept();
            if (event->type() == QEvent::KeyPress)
                OpenDocumentationPage(TOPIC_EDITING_TABLE_DATA);
            return true;
        }
    }
    return QTableView::event(event);
}

// Diverts SUB_TABLE cells to their dialog, under the same triggers that would open an editor.
// False tells Qt that no cell editor was started.
bool CQRNTableView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    if (index.isValid() && (trigger & editTriggers()) && !model_->IsAddRow(index.row())) {
        const Q::SchemaField* record = FieldRecord(document_, CObjectGridModel::FieldOfColumn(index.column()));
        if (record != nullptr && record->type == Q::SUB_TABLE) {
            OpenSubTable(index.row(), CObjectGridModel::FieldOfColumn(index.column()));
            return false;
        }
    }
    return QTableView::edit(index, trigger, event);
}

void CQRNTableView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // Cleared before anything else, so a click anywhere in the cells ends the column selection,
    // even one that hits no cell.
    if (model_->selectedColumn >= 0) {
        model_->selectedColumn = -1;
        model_->RepaintAll();
    }
    // Any mouse button on the add row adds an object. The press is not passed to the base class,
    // so it does not select the row or start an edit. A right click opens the row menu here.
    if (index.isValid() && model_->IsAddRow(index.row())) {
        AddZeroRow();
        if (event->button() == Qt::RightButton) rowMenu_->popup(event->globalPosition().toPoint());
        return;
    }
    QTableView::mousePressEvent(event);
}

void CQRNTableView::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    // The add row is left out because mousePressEvent() has already opened the menu for it.
    if (index.isValid() && !model_->IsAddRow(index.row())) rowMenu_->popup(event->globalPos());
}

// Gives -1 when no row is selected, but may give the add row, for instance after the last object
// was deleted. Callers therefore also check for an object ID of 0.
int CQRNTableView::CurrentObjectRow() const {
    const QModelIndex index = currentIndex();
    if (!index.isValid() || !selectionModel()->isRowSelected(index.row(), {})) return -1;
    return index.row();
}

void CQRNTableView::AddZeroRow() {
    GridRow row;
    EditStatus status = AddZeroObject(document_->Edit(), 0, &row);
    // A new row is an object with zero values: a unique index that holds them already (an
    // earlier new row not yet filled in) refuses it.  The box says so and offers the new-row
    // form, in which the row is filled in before it is added.
    if (status.outcome == EditOutcome::Failed && IsEngineCode(status.result, ENGINE_DUPLICATE_KEY)) {
        QMessageBox ask(QMessageBox::Question, QString::fromUtf16(APPLICATION_TITLE),
                        QStringLiteral("A new row holds zero values, which a unique index already holds: fill in "
                                       "the key of the earlier new row, then add the next one.\n\n"
                                       "Or fill in this new row before it is added?"),
                        QMessageBox::Yes | QMessageBox::No, this);
        ask.setDefaultButton(QMessageBox::Yes);
        if (ask.exec() != QMessageBox::Yes) return;
        CNewRowDlg form(document_, this);
        if (form.exec() != QDialog::Accepted) return;
        model_->AppendObjectRow(form.Row());
        return;
    }
    if (status.outcome != EditOutcome::Written) {
        ShowEditStatus(document_, status, -1, this);
        return;
    }
    model_->AppendObjectRow(row);
    document_->MarkChanged();
}

// On failure the shown row stays untouched, so the grid keeps the values it had.
void CQRNTableView::ApplyRowResult(int row, const EditStatus& status, const GridRow& values) {
    if (status.outcome != EditOutcome::Written) {
        ShowEditStatus(document_, status, -1, this);
        return;
    }
    model_->SetRow(row, values);
    document_->MarkChanged();
}

void CQRNTableView::OnZeroObject() {
    const int row = CurrentObjectRow();
    const int64_t id = model_->ObjectId(row);
    // ObjectId() accepts -1 and the add row and gives 0 for both, so it can be called before this
    // test.
    if (row < 0 || id == 0) return;
    GridRow values;
    EditStatus status;
    {
        LockWaitCursor wait;
        status = ZeroObject(document_->Edit(), id, &values);
    }
    ApplyRowResult(row, status, values);
}

void CQRNTableView::OnRepairObject() {
    const int row = CurrentObjectRow();
    const int64_t id = model_->ObjectId(row);
    if (row < 0 || id == 0) {
        QApplication::beep();
        return;
    }
    GridRow values;
    EditStatus status;
    {
        LockWaitCursor wait;
        status = RepairObject(document_->Edit(), id, &values);
    }
    ApplyRowResult(row, status, values);
}

void CQRNTableView::OnDeleteObject() {
    const int row = CurrentObjectRow();
    const int64_t id = model_->ObjectId(row);
    if (row < 0 || id == 0) {
        QApplication::beep();
        return;
    }
    // Asked first: the key (Ctrl+Delete) is easily pressed by mistake.
    QMessageBox ask(QMessageBox::Warning, QString::fromUtf16(APPLICATION_TITLE),
                    QStringLiteral("Delete object %1?").arg(id), QMessageBox::Yes | QMessageBox::No, this);
    ask.setDefaultButton(QMessageBox::No);
    if (ask.exec() != QMessageBox::Yes)
        return;
    EditStatus status;
    {
        LockWaitCursor wait;
        status = DeleteObjectById(document_->Edit(), id);
    }
    // The row leaves the grid only after the object is really deleted; otherwise grid and table
    // would disagree.
    if (status.outcome != EditOutcome::Written) {
        ShowEditStatus(document_, status, -1, this);
        return;
    }
    document_->MarkChanged();
    model_->RemoveObjectRow(row);
    // The row that takes its place (the add row after the last object).
    setCurrentIndex(model_->index(row, 0));
    selectRow(row);
    setFocus();
}

void CQRNTableView::OnAddObject() {
    // Passing this view as the owner lets the dialog append each new row to the grid while it is
    // open.
    CFieldEditDlg dialog(this, document_, FIELD_EDIT_ADD, this);
    dialog.exec();
}

void CQRNTableView::OnRestoreObject() {
    CFieldEditDlg dialog(this, document_, FIELD_EDIT_RESTORE, this);
    dialog.exec();
}

void CQRNTableView::OnSetColumn() {
    const int32_t field = CObjectGridModel::FieldOfColumn(model_->selectedColumn);
    if (FieldRecord(document_, field) == nullptr) return;
    // The mode argument carries the field's index here, where the row commands pass FIELD_EDIT_ADD
    // or FIELD_EDIT_RESTORE.
    CFieldEditDlg dialog(this, document_, field, nullptr);
    dialog.exec();
}

void CQRNTableView::OnZeroColumn() {
    const int32_t field = CObjectGridModel::FieldOfColumn(model_->selectedColumn);
    if (FieldRecord(document_, field) == nullptr) return;
    EditStatus status;
    {
        LockWaitCursor wait;
        status = ZeroColumn(document_->Edit(), field);
    }
    document_->UpdateCommandUI();
    ShowEditStatus(document_, status, field, this);
    // Runs after a failure as well as after success, because the command concerns a whole column
    // and no single row could be patched.
    document_->UpdateAllViews();
}

// Does for a sub-table what the delegate does for other cells: lock, read, edit, write, and
// release if nothing was written. As no cell editor exists, destroyEditor() does not help and each
// way out after the lock has to see to it here.
void CQRNTableView::OpenSubTable(int row, int32_t field) {
    const Q::SchemaField* record = FieldRecord(document_, field);
    const int64_t id = model_->ObjectId(row);
    if (record == nullptr || id == 0) return;
    const TableEdit edit = document_->Edit();
    // Noted before the lock for the same reason as in createEditor().
    const bool known = edit.InChangedSet(id);
    Q::Object object{};
    EditStatus status;
    {
        LockWaitCursor wait;
        status = LockForEdit(edit, id, &object);
    }
    const uint8_t* stored = nullptr;
    uint32_t length = 0;
    // Takes no object ID, so it relies on the LockForEdit call just before it and must not be
    // moved away from it.
    if (status.outcome != EditOutcome::Failed) status = ReadSubTableValue(edit, field, &stored, &length);
    if (status.outcome == EditOutcome::Failed) {
        ShowEditStatus(document_, status, field, this);
        if (!known) ReleaseEditLock(edit, id);
        return;
    }
    EditorDatabase* database = document_->Database();
    // Only the low six bits of the mode are compared; higher bits are masked off, so 0x41 counts
    // as 0x01.
    const bool lockFree = database != nullptr && (database->transactionMode & 0x3F) == Q::LOCK_FREE;
    CSubTableDlg dialog(*record, stored, length, this, 0, lockFree);
    dialog.exec();
    CellUpdate update;
    // The value returned by exec() is not looked at: dialog.Result() alone tells the write what to
    // do.
    status = WriteSubTableResult(document_->Edit(), id, field, dialog.Result(), &update);
    if (status.outcome == EditOutcome::Written) {
        model_->SetCell(row, field, update.text);
        model_->SetSignature(row, update.signature);
        document_->MarkChanged();
    } else {
        ShowEditStatus(document_, status, field, this);
        // Nothing was written, so a lock taken above is given back, while an object changed
        // earlier stays in the changed set.
        if (!known) ReleaseEditLock(document_->Edit(), id);
    }
    document_->UpdateCommandUI();
    model_->RepaintRow(row);
}
