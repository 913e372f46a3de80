/*
 * Shows rows in a list in one of two forms: the editable rows of a sub-table field, held in rows_,
 * or the read-only rows of a script structure, held in structureRows_. A non-null structure_ marks
 * the second form. In the first, the delegate writes an edit into rows_ and ShowRow redraws the
 * row; closing the window puts the packed rows into result_, which the dialog one level up stores
 * in its own cell. In the second, CStructureCells adds a button and a text pop-up over the list.
 * Nested values open modally in the same class, one depth further down.
 */
#include "editor/app/subtabledlg.h"

#include "editor/app/contentminimum.h"
#include "editor/app/errorbox.h"
#include "editor/app/gridwidgets.h"
#include "editor/core/objectgrid.h"
#include "editor/core/settings.h"
#include "editor/core/valuefit.h"
#include "editor/core/valuetext.h"
#include "wendal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstring>

namespace {

using Q = CQuarnix;

// The structure form has no sub-fields.
const Q::SchemaField noSubFields{};

} // namespace

// The depth is capped because depth_ indexes the stored placements in the settings. The rows must
// be read before CreateList, which needs their number.
CSubTableDlg::CSubTableDlg(const Q::SchemaField& field, const uint8_t* value, uint32_t length, QWidget* parent,
                           uint32_t depth, bool readOnly)
    : QDialog(parent), rows_(field), depth_(std::min(depth, SUBTABLE_MAX_DEPTH - 1)), readOnly_(readOnly) {
    rows_.Read(value, length);
    const QString name = QString::fromUtf16(field.name ? field.name : u"");
    // Nested titles grow from the owner's: in a window titled "Table - Orders", the field "Lines"
    // opens as "Table - Orders - Lines".
    QWidget* owner = parent ? parent->window() : nullptr;
    setWindowTitle(owner && !owner->windowTitle().isEmpty() ? QStringLiteral("%1 - %2").arg(owner->windowTitle(), name)
                                                           : QStringLiteral("Table - %1").arg(name));
    // One list row more than stored rows: with 3 rows the list has 4, and row 3 is the "<Click to
    // Add>" line. List row numbers therefore equal rows_ numbers below RowCount(), and row ==
    // RowCount() means the add line throughout this class.
    CreateList(static_cast<int>(rows_.RowCount()) + 1, field.subFieldTotal);
    list_->setItemDelegate(new CSubTableDelegate(this));
    list_->setEditTriggers(readOnly ? QAbstractItemView::NoEditTriggers
                                    : QAbstractItemView::SelectedClicked | QAbstractItemView::DoubleClicked |
                                          QAbstractItemView::EditKeyPressed);
    for (uint32_t i = 0; i < field.subFieldTotal; ++i) {
        const Q::SchemaField& sub = field.subFields[i];
        list_->setHorizontalHeaderItem(static_cast<int>(i), new QTableWidgetItem(QString::fromUtf16(sub.name)));
        list_->setColumnWidth(static_cast<int>(i), TitleFitWidth(list_->horizontalHeader(), static_cast<int>(i),
                                                                 FieldColumnLayout(sub.type, editorSettings.alignFlags, true).width));
    }
    for (size_t row = 0; row < rows_.RowCount(); ++row) ShowRow(static_cast<int>(row));
    list_->setItem(static_cast<int>(rows_.RowCount()), 0, new QTableWidgetItem(QStringLiteral("<Click to Add>")));
    // The delegate makes no editor for a SUB_TABLE cell, so this handler opens it instead. In a
    // read-only dialog a double click on any stored row just beeps.
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int row, int column) {
        if (row >= static_cast<int>(rows_.RowCount())) return;
        if (readOnly_) {
            QApplication::beep();
            return;
        }
        if (rows_.Table().subFields[column].type == Q::SUB_TABLE) OpenNested(row, column);
    });
}

// The dialog keeps the address of the caller's value, which must stay alive while the dialog is
// open. rows_ is built on an empty field because this form does not use it.
CSubTableDlg::CSubTableDlg(TVariable& structure, QWidget* parent, uint32_t depth)
    : QDialog(parent), rows_(noSubFields), structure_(&structure), depth_(std::min(depth, SUBTABLE_MAX_DEPTH - 1)),
      readOnly_(true) {
    setWindowTitle(QString::fromStdU16String(StructureCaption(structure)));
    structureRows_.Read(structure);
    CreateList(static_cast<int>(structureRows_.RowCount()), static_cast<int>(structureRows_.Columns().size()));
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ShowStructure();
    // Created after CreateList because it works on list_, which also becomes its parent. The
    // callback tells it which cells hold a structure, so it needs no knowledge of structureRows_.
    cells_ = new CStructureCells(list_, [this](int row, int column) {
        return structureRows_.NestedStructure(static_cast<size_t>(row), static_cast<size_t>(column)) != nullptr;
    });
    connect(cells_, &CStructureCells::openStructure, this, &CSubTableDlg::OpenNestedStructure);
}

// Builds what both forms share: list, row menu and stored placement. depth_ must be set before,
// since it picks the object name and the placement.
void CSubTableDlg::CreateList(int rows, int columns) {
    setObjectName(QStringLiteral("subTable%1").arg(depth_));
    KeepContentMinimum(this, QSize(200, 200));
    setSizeGripEnabled(true);
    list_ = new QTableWidget(rows, columns, this);
    list_->setObjectName(QStringLiteral("list1001"));
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setWordWrap(false);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setSectionsMovable(true);
    // Even rows (from 0) on 255, 249, 243, odd rows on white.
    list_->setAlternatingRowColors(true);
    QPalette colours = list_->palette();
    colours.setColor(QPalette::Base, QColor(255, 249, 243));
    colours.setColor(QPalette::AlternateBase, QColor(255, 255, 255));
    list_->setPalette(colours);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list_);
    // Mouse presses on the cells go to the viewport, not to the dialog, so they have to be caught
    // there.
    list_->viewport()->installEventFilter(this);

    rowMenu_ = new QMenu(this);
    QAction* zero = rowMenu_->addAction(QStringLiteral("Zero Row"), this, &CSubTableDlg::OnZeroRow);
    zero->setObjectName(QStringLiteral("command%1").arg(ID_ZERO_ROW));
    rowMenu_->addSeparator();
    QAction* remove = rowMenu_->addAction(QStringLiteral("Delete Row"), this, &CSubTableDlg::OnDeleteRow);
    remove->setObjectName(QStringLiteral("command%1").arg(ID_DELETE_ROW));

    // Each value packs a position in its upper 16 bits and a size in its lower 16, as
    // SavePlacement writes them: a y value of 3277100 gives top 50 and height 300. -1 in either
    // one means that no placement is stored for this depth.
    const int32_t x = editorSettings.viewXPos[depth_], y = editorSettings.viewYPos[depth_];
    if (x != -1 && y != -1) {
        setGeometry(static_cast<int>(static_cast<uint32_t>(x) >> 16), static_cast<int>(static_cast<uint32_t>(y) >> 16),
                    x & 0xFFFF, y & 0xFFFF);
    } else {
        resize(480, 300);
    }
}

void CSubTableDlg::ShowStructure() {
    const std::vector<StructureColumn>& columns = structureRows_.Columns();
    for (size_t i = 0; i < columns.size(); ++i) {
        const int column = static_cast<int>(i);
        list_->setHorizontalHeaderItem(column, new QTableWidgetItem(QString::fromStdU16String(columns[i].header)));
        list_->setColumnWidth(column, TitleFitWidth(list_->horizontalHeader(), column, columns[i].layout.width));
    }
    for (size_t row = 0; row < structureRows_.RowCount(); ++row) {
        const std::vector<std::u16string>& cells = structureRows_.Cells(row);
        for (size_t i = 0; i < cells.size(); ++i) {
            auto* item = new QTableWidgetItem(QString::fromStdU16String(cells[i]));
            item->setTextAlignment(ColumnQtAlignment(columns[i].layout.alignment));
            // Takes the editable flag from each cell, in addition to the edit triggers switched
            // off for the whole list.
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            list_->setItem(static_cast<int>(row), static_cast<int>(i), item);
        }
    }
}

// Opens the structure held in a cell. The nested dialog works on the element itself, not on a
// copy, and nothing is stored back because this form does not change the value. The depth is
// tested here because the constructor would cap it silently, and the nested dialog would then
// share this one's placement.
bool CSubTableDlg::OpenNestedStructure(int row, int column) {
    TVariable* element = structureRows_.NestedStructure(static_cast<size_t>(row), static_cast<size_t>(column));
    if (element == nullptr || depth_ + 1 >= SUBTABLE_MAX_DEPTH) {
        QApplication::beep();
        return false;
    }
    CSubTableDlg nested(*element, this, depth_ + 1);
    nested.exec();
    return true;
}

// Rebuilds the cells of one row from rows_. Calling it after a change shows the value as stored,
// which may read differently from what was typed. setItem takes ownership of the new item and
// deletes the one it replaces.
void CSubTableDlg::ShowRow(int row) {
    const std::vector<std::u16string> texts = rows_.CellTexts(static_cast<size_t>(row));
    for (int column = 0; column < static_cast<int>(texts.size()); ++column) {
        auto* item = new QTableWidgetItem(QString::fromStdU16String(texts[column]));
        item->setTextAlignment(
            ColumnQtAlignment(FieldColumnLayout(rows_.Table().subFields[column].type, editorSettings.alignFlags, true).alignment));
        list_->setItem(row, column, item);
    }
}

void CSubTableDlg::AddRow() {
    if (readOnly_) {
        QApplication::beep();
        return;
    }
    rows_.AppendZeroRow();
    const int row = static_cast<int>(rows_.RowCount()) - 1;
    // Inserting at the new row's number pushes the add line down. With 3 rows before, RowCount()
    // is now 4, the new row goes in at 3 and the add line moves to 4.
    list_->insertRow(row);
    ShowRow(row);
}

void CSubTableDlg::OnZeroRow() {
    if (structure_) return; // a script value is never changed here
    const int row = list_->currentRow();
    // The last list row is the add line, which has no stored row behind it, so it is refused like
    // no selection.
    if (row < 0 || row >= static_cast<int>(rows_.RowCount()) || readOnly_) {
        QApplication::beep();
        return;
    }
    rows_.ZeroRowAt(static_cast<size_t>(row));
    ShowRow(row);
}

// Deletes the current row from both the row store and the list, so that their numbers keep
// matching. The structure form allows it although readOnly_ is set there, because just the display
// changes.
void CSubTableDlg::OnDeleteRow() {
    const int row = list_->currentRow();
    if (structure_) {
        // The row leaves the list; the value keeps its element.
        if (row < 0 || row >= static_cast<int>(structureRows_.RowCount())) {
            QApplication::beep();
            return;
        }
        // Done before the rows shift, as the chosen row number would otherwise point at a
        // different row. It also keeps the current-cell signal raised by the removal from moving
        // the choice.
        cells_->Reset();
        structureRows_.DeleteRow(static_cast<size_t>(row));
        list_->removeRow(row);
        return;
    }
    if (row < 0 || row >= static_cast<int>(rows_.RowCount()) || readOnly_) {
        QApplication::beep();
        return;
    }
    rows_.DeleteRow(static_cast<size_t>(row));
    list_->removeRow(row);
}

// Edits a SUB_TABLE cell in a nested dialog and stores its result in this dialog's rows; the
// change travels further up when this dialog is closed in turn. The read-only state is passed
// down.
bool CSubTableDlg::OpenNested(int row, int column) {
    if (depth_ + 1 >= SUBTABLE_MAX_DEPTH) {
        QApplication::beep();
        return false;
    }
    const Q::SchemaField& sub = rows_.Table().subFields[column];
    uint32_t length = 0;
    const uint8_t* value = rows_.Value(static_cast<size_t>(row), static_cast<uint32_t>(column), &length);
    if (value == nullptr) {
        QApplication::beep();
        return false;
    }
    const std::vector<uint8_t> copy(value, value + length); // the row may move while nested
    CSubTableDlg nested(sub, copy.data(), length, this, depth_ + 1, readOnly_);
    nested.exec();
    // The row is redrawn only if the result was stored.
    if (!rows_.StoreNested(static_cast<size_t>(row), static_cast<uint32_t>(column), nested.Result())) return false;
    ShowRow(row);
    return true;
}

bool CSubTableDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport() && event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // rowAt gives -1 below the last row, which matches neither test, so a press in the empty
        // area goes on to the list.
        const int row = list_->rowAt(mouse->position().toPoint().y());
        // A press with any button on the add line appends a row, and the press is consumed so that
        // the list does not handle it too.
        if (structure_ == nullptr && row == static_cast<int>(rows_.RowCount())) {
            AddRow();
            return true;
        }
        if (row >= 0 && mouse->button() == Qt::RightButton) {
            // The menu commands work on the current row, so the row under the pointer is made
            // current before the menu opens. A press to the right of the last column has column -1
            // and falls back to column 0.
            list_->setCurrentCell(row, std::max(list_->columnAt(mouse->position().toPoint().x()), 0));
            rowMenu_->popup(mouse->globalPosition().toPoint());
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CSubTableDlg::keyPressEvent(QKeyEvent* event) {
    // Return outside a text box closes the window as its close button does (the edits are
    // handed back); Escape leaves without handing anything back.
    // The structure form's read-only text pop-up keeps its Return.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // cells_ exists in the structure form alone, so it is tested first. While its pop-up has
        // the focus, the key is dropped and the window stays open.
        if (cells_ == nullptr || !cells_->Popup()->hasFocus()) close();
        return;
    }
    QDialog::keyPressEvent(event);
}

// structure_ has to be tested first, since readOnly_ is true in that form as well. The structure
// form has nothing to hand back and skips saving its placement in LOCK_FREE mode; a read-only
// table neither saves nor hands back.
void CSubTableDlg::closeEvent(QCloseEvent* event) {
    rowMenu_->close();
    if (structure_) {
        if (editorSettings.transactionMode != Q::LOCK_FREE) SavePlacement();
    } else if (!readOnly_) {
        SavePlacement();
        HandBack();
    }
    QDialog::closeEvent(event);
}

void CSubTableDlg::SavePlacement() {
    // A maximized window sets the flag and leaves the stored rectangle alone, so the size it had
    // before is not overwritten by the full-screen one.
    if (isMaximized()) {
        editorSettings.openFlags |= OPEN_SUBTABLE_MAXIMIZED;
        return;
    }
    editorSettings.openFlags &= ~OPEN_SUBTABLE_MAXIMIZED;
    const QRect area = geometry();
    // Position in the upper half, size in the lower: a window at 100, 50 of 480 x 300 is stored as
    // 100 * 65536 + 480 = 6554080 and 50 * 65536 + 300 = 3277100.
    editorSettings.viewXPos[depth_] = static_cast<int32_t>((static_cast<uint32_t>(area.x()) << 16) | (area.width() & 0xFFFF));
    editorSettings.viewYPos[depth_] = static_cast<int32_t>((static_cast<uint32_t>(area.y()) << 16) | (area.height() & 0xFFFF));
}

void CSubTableDlg::HandBack() {
    // An editor still open is committed first.
    if (QWidget* editor = list_->indexWidget(list_->currentIndex())) {
        // The view answers this signal by calling setModelData at once, so the typed value is in
        // rows_ before the rows are packed below.
        emit list_->itemDelegate()->commitData(editor);
    }
    result_ = rows_.HandBack();
}

// ---------------------------------------------------------------------------------------------

QWidget* CSubTableDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    // A null editor tells the view not to start editing; the add line has no stored value to edit.
    if (dialog_->IsReadOnly() || index.row() >= static_cast<int>(dialog_->Rows().RowCount())) return nullptr;
    const Q::SchemaField& sub = dialog_->Rows().Table().subFields[index.column()];
    if (sub.type == Q::SUB_TABLE) return nullptr; // the nested dialog, on a double click
    uint32_t length = 0;
    const uint8_t* value = dialog_->Rows().Value(static_cast<size_t>(index.row()), static_cast<uint32_t>(index.column()), &length);
    if (sub.type == Q::BOOL) {
        auto* list = new QComboBox(parent);
        list->addItems({QStringLiteral("False"), QStringLiteral("True")});
        // The choice is set here because setEditorData has no branch for a combo box.
        list->setCurrentIndex(index.data().toString() == QStringLiteral("True") ? 1 : 0);
        return list;
    }
    if (sub.type == Q::DATE || sub.type == Q::FILETIME) {
        FILETIME time{};
        // Reads the stored time only if all its bytes are there, 4 for a DATE and 8 for a
        // FILETIME. A missing or shorter value starts the editor at the current time.
        if (value && length >= (sub.type == Q::DATE ? 4u : 8u)) {
            if (sub.type == Q::DATE) {
                time = PickerTime(Q::DATE, value);
            } else {
                std::memcpy(&time, value, 8); // shown as stored (UTC)
            }
        } else {
            GetSystemTimeAsFileTime(&time);
        }
        return MakeCalendarEditor(sub.type == Q::FILETIME, time, parent);
    }
    // Fixed-size values fit a single line; the other types get a multi-line box, in which Tab
    // leaves the cell instead of inserting a tab character.
    if (IsFixedSizeType(sub.type)) return new QLineEdit(parent);
    auto* box = new QPlainTextEdit(parent);
    box->setTabChangesFocus(true);
    return box;
}

// FilterCellEditorEvent sees the event first. A true result ends it there; skipDelegate lets the
// editor have it but bypasses the standard delegate, which would commit or close the editor on
// keys such as Return, Tab and Escape or on loss of focus.
bool CSubTableDelegate::eventFilter(QObject* object, QEvent* event) {
    bool skipDelegate = false;
    if (FilterCellEditorEvent(this, object, event, &skipDelegate))
        return true;
    return skipDelegate ? false : QStyledItemDelegate::eventFilter(object, event);
}

// The view can call this again while the editor is open, when the cell's data changes, hence the
// comparisons with the text already shown.
void CSubTableDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (qobject_cast<CDateCellEdit*>(editor) != nullptr) return; // opened on the stored value
    // The cell's text, selected as in the grid, so that typing replaces it instead of going in
    // front of it; an editor already showing the text keeps what the user did in it.
    const QString text = index.data().toString();
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        if (line->text() == text) return;
        line->setText(text);
        line->selectAll();
    } else if (auto* box = qobject_cast<QPlainTextEdit*>(editor)) {
        if (box->toPlainText() == text) return;
        box->setPlainText(text);
        box->selectAll();
    }
}

// Writes to the dialog's rows and not to the model it is given; the list is refreshed by ShowRow
// at the end. On each early return and on a beep the row is not redrawn.
void CSubTableDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
    SubTableRows& rows = dialog_->Rows();
    const auto row = static_cast<size_t>(index.row());
    const auto sub = static_cast<uint32_t>(index.column());
    if (row >= rows.RowCount()) return;
    std::u16string cell;
    bool stored = false;
    if (auto* list = qobject_cast<QComboBox*>(editor)) {
        stored = rows.StoreBool(row, sub, list->currentIndex() == 1 ? 1 : 0);
    } else if (auto* calendar = qobject_cast<CDateCellEdit*>(editor)) {
        FILETIME time{};
        if (!EditedFileTime(calendar, &time))
            return; // opened and left, or unreadable: the stored value stays as it is
        stored = rows.StoreCalendar(row, sub, time, &cell);
    } else {
        // createEditor makes four kinds of editor and two are handled above, so one that is not a
        // line edit is the multi-line box.
        const QString text = qobject_cast<QLineEdit*>(editor) ? qobject_cast<QLineEdit*>(editor)->text()
                                                               : qobject_cast<QPlainTextEdit*>(editor)->toPlainText();
        const std::u16string typed = text.toStdU16String();
        const Q::SchemaField& f = rows.Table().subFields[sub];
        // Tested before CommitText so that a character the type cannot hold is named in its own
        // message.
        if (char32_t refused = FirstUnstorableCharacter(f.type, typed.c_str())) {
            QMessageBox::warning(editor->parentWidget(), QString::fromUtf16(APPLICATION_TITLE),
                                 QString::fromStdU16String(UnstorableCharacterMessage(f.name, refused)));
            return;
        }
        const EditOutcome outcome = rows.CommitText(row, sub, typed, &cell);
        if (outcome == EditOutcome::Unfit) {
            QMessageBox::warning(editor->parentWidget(), QString::fromUtf16(APPLICATION_TITLE),
                                 QString::fromStdU16String(UnfitValueMessage(f.name, f.type, f.length, typed.c_str())));
            return;
        }
        // Unfit has been reported above; any outcome other than Written ends in the beep below.
        stored = outcome == EditOutcome::Written;
    }
    if (!stored) {
        QApplication::beep();
        return;
    }
    dialog_->ShowRow(index.row());
}

// ---------------------------------------------------------------------------------------------

CStructureCells::CStructureCells(QTableWidget* list, std::function<bool(int, int)> isStructure)
    : QObject(list), list_(list), viewport_(list->viewport()), isStructure_(std::move(isStructure)) {
    // Button and pop-up are children of the viewport, so they use the same coordinates as
    // visualRect and are clipped to the list's visible area.
    button_ = new QToolButton(list->viewport());
    button_->setObjectName(QStringLiteral("button%1").arg(ID_STRUCTURE_BUTTON));
    button_->setArrowType(Qt::DownArrow);
    // Without a focus policy, a click on the button leaves the keyboard focus where it was.
    button_->setFocusPolicy(Qt::NoFocus);
    button_->hide();
    connect(button_, &QToolButton::clicked, this, &CStructureCells::OnButton);
    popup_ = new QPlainTextEdit(list->viewport());
    popup_->setObjectName(QStringLiteral("text%1").arg(ID_TEXT_POPUP));
    popup_->setReadOnly(true);
    popup_->setFont(list->font());
    popup_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    popup_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    popup_->document()->setDocumentMargin(2);
    popup_->hide();
    // Installed after the dialog's own filter, and Qt runs the newest filter first. Click
    // therefore sees a right press before the dialog consumes it to open the row menu.
    list->viewport()->installEventFilter(this);
    list->viewport()->setMouseTracking(true);
    // Scrolling, and resizing or moving a column, shifts the chosen cell, so whatever is shown
    // over it has to be placed again.
    connect(list->horizontalScrollBar(), &QScrollBar::valueChanged, this, &CStructureCells::Follow);
    connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, &CStructureCells::Follow);
    connect(list->horizontalHeader(), &QHeaderView::sectionResized, this, &CStructureCells::Follow);
    connect(list->horizontalHeader(), &QHeaderView::sectionMoved, this, &CStructureCells::Follow);
    // A key move: the chosen row follows the current row.
    connect(list, &QTableWidget::currentCellChanged, this, [this](int row) {
        if (chosenRow_ < 0 || row < 0 || row == chosenRow_) return;
        chosenRow_ = row;
        Follow();
    });
}

// -1 stands for nothing chosen. It must be called before the list's rows are renumbered.
void CStructureCells::Reset() {
    button_->hide();
    popup_->hide();
    chosenRow_ = chosenColumn_ = -1;
}

// The part of the chosen cell inside the viewport, or an empty rectangle when none is chosen. A
// cell starting at x = -30 with width 100 comes out at x = 0 with width 70. A cell whose top is
// scrolled off counts as not visible at all.
QRect CStructureCells::VisibleCell() const {
    if (chosenRow_ < 0 || chosenColumn_ < 0) return {};
    const QRect cell = list_->visualRect(list_->model()->index(chosenRow_, chosenColumn_));
    if (cell.top() < 0) return {}; // under the header
    return cell.intersected(list_->viewport()->rect());
}

// The first click in a row chooses it; a further click in that row opens the pop-up with the
// cell's full text. A structure cell gets its button on the first click and no pop-up.
void CStructureCells::Click(const QPoint& point) {
    popup_->hide();
    const int row = list_->rowAt(point.y());
    if (row < 0) {
        button_->hide();
        return;
    }
    const int column = list_->columnAt(point.x());
    if (column < 0) {
        // A click beside the columns keeps an existing choice in the same row. In another row it
        // chooses the row without a column, so the next click on a text cell there opens the
        // pop-up.
        if (row == chosenRow_) return;
        button_->hide();
        chosenRow_ = row;
        chosenColumn_ = -1;
        return;
    }
    // Must be worked out before chosenRow_ is overwritten below.
    const bool sameRow = row == chosenRow_;
    chosenRow_ = row;
    chosenColumn_ = column;
    // Measured at the click and kept: PlacePopup goes on using this width when the column is
    // resized later.
    cellWidth_ = VisibleCell().width();
    const bool structure = isStructure_(row, column);
    if (sameRow && !structure) {
        const QTableWidgetItem* item = list_->item(row, column);
        popup_->setPlainText(item ? item->text() : QString());
        // The text is set first because the pop-up's size is computed from it.
        PlacePopup();
        popup_->show();
        popup_->raise();
        popup_->setFocus();
    }
    if (structure) {
        PlaceButton();
    } else {
        button_->hide();
    }
}

void CStructureCells::PlaceButton() {
    const QRect cell = VisibleCell();
    const int width = layoutMetrics.inlineButtonWidth;
    // Hidden if the visible part is too narrow for it. Follow moves just what is visible, so a
    // button hidden here comes back with the next click on a structure cell.
    if (cell.isEmpty() || cell.width() < width) {
        button_->hide();
        return;
    }
    // QRect::right() is the last pixel inside, hence the + 1: a cell at x = 100 with width 80 ends
    // at 179, and a button 17 wide starts at 163 and ends at 179 too. The height leaves the cell's
    // bottom pixel row free.
    button_->setGeometry(cell.right() - width + 1, cell.top(), width, std::max(cell.height() - 1, 1));
    button_->show();
    button_->raise();
}

// The pop-up at the cell's top-left corner: the text word-wrapped at the larger of the cell's
// width and the room to its right, as wide and tall as the text (plus the frame and margins)
// within the room to the right and below.
void CStructureCells::PlacePopup() {
    const QRect cell = VisibleCell();
    if (cell.isEmpty()) {
        // Moved out of sight instead of hidden: it still counts as visible, so Follow puts it back
        // once the cell can be seen again.
        popup_->setGeometry(-99, -99, 10, 10);
        return;
    }
    const QRect area = list_->viewport()->rect();
    // The pixels from the cell's left edge to the viewport's end, both included: with a viewport
    // 400 wide and a cell at 250, 399 - 250 + 1 = 150.
    const int roomRight = area.right() - cell.left() + 1;
    const int roomBelow = area.bottom() - cell.top() + 1;
    QString text = popup_->toPlainText();
    // An empty text would measure as nothing, so one letter stands in to give the pop-up the
    // height of a line.
    if (text.isEmpty()) text = QStringLiteral("W");
    const QRect bounds = QFontMetrics(popup_->font())
                             .boundingRect(QRect(0, 0, std::max(cellWidth_, roomRight), 1 << 20), Qt::TextWordWrap, text);
    // With a cell width of 80, text 120 wide and 150 of room, this gives max(80, 128) = 128, which
    // fits. Text measuring 148 would ask for 156 and be cut to 150.
    const int width = std::min(std::max(cellWidth_, bounds.width() + 8), roomRight);
    const int height = std::min(bounds.height() + 6, roomBelow);
    popup_->setGeometry(cell.left(), cell.top(), width, height);
}

// Places the visible button and pop-up again after anything that may have moved the cell. After a
// key move the new row may hold no structure in this column, and then the button goes.
void CStructureCells::Follow() {
    if (chosenRow_ < 0 || chosenColumn_ < 0) return;
    if (button_->isVisible()) {
        if (isStructure_(chosenRow_, chosenColumn_)) {
            PlaceButton();
        } else {
            button_->hide();
        }
    }
    if (popup_->isVisible()) PlacePopup();
}

void CStructureCells::OnButton() {
    if (chosenRow_ < 0 || chosenColumn_ < 0) {
        QApplication::beep();
        return;
    }
    // In the structure dialog this signal leads to OpenNestedStructure, which checks the cell
    // again.
    emit openStructure(chosenRow_, chosenColumn_);
}

// Watches without consuming: the press goes on to the list, which still selects the row.
bool CStructureCells::eventFilter(QObject* watched, QEvent* event) {
    if (watched == viewport_) { // compared by the kept pointer: the list may be half destroyed
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton)
                Click(mouse->position().toPoint());
            break;
        }
        case QEvent::MouseMove:
        case QEvent::Resize: Follow(); break;
        default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}
