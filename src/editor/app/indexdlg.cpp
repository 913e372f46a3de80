/*
 * Edits one index of a table on private copies and hands the engine a complete schema when the
 * user accepts. The kind and the segment list are copied from the host's schema on opening; the
 * list commands change that copy and redraw the tree from it, so the tree is never the source of
 * the data. Accepting builds a changed schema around the copied index records, applies it and then
 * reloads the host. The free functions do the reading and writing of schemas, and the index pane
 * uses the writing one as well.
 */
#include "editor/app/indexdlg.h"

#include "editor/app/contentminimum.h"
#include "editor/app/errorbox.h"
#include "editor/app/gridwidgets.h"
#include "editor/app/segmentdlg.h"
#include "editor/core/indextext.h"
#include "editor/core/searchkey.h"
#include "editor/core/settings.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstring>

namespace {

// The numbers are stored as action data only; the context menu picks the command by comparing the
// returned action pointer.
constexpr int ID_ADD_SEGMENT = 32888;
constexpr int ID_EDIT_SEGMENT = 32889;
constexpr int ID_DELETE_SEGMENT = 32890;
constexpr int ID_MOVE_SEGMENT_UP = 32891;
constexpr int ID_MOVE_SEGMENT_DOWN = 32892;

// A kind that is not in the table gives position 0, so the combo box still has a valid row to
// show.
int KindPosition(uint32_t kind) {
    for (size_t i = 0; i < INDEX_KIND_COUNT; ++i)
        if (indexKinds[i].kind == kind) return static_cast<int>(i);
    return 0;
}

} // namespace

// The pointer leads into the host's own block, so it is good only until the next successful
// LoadTableSchema, which swaps that block out. Before the first successful read the block is empty
// and the result is null.
const CQuarnix::Schema* EngineTableHost::Schema() const {
    return block_.empty() ? nullptr : reinterpret_cast<const CQuarnix::Schema*>(block_.data());
}

bool EngineTableHost::LoadTableSchema() {
    return ReadTableSchema(engine_, tableId_, &block_, owner_);
}

bool ReadTableSchema(CQuarnix* engine, uint32_t tableId, std::vector<uint64_t>* block, QWidget* owner) {
    unsigned size = 0;
    // With no buffer the call only reports the size needed.
    uint64_t result = engine->GetTableSchema(tableId, nullptr, &size);
    if (result == 0) {
        // The size in bytes is rounded up to whole 64-bit words: 20 bytes give (20 + 7) / 8 = 3
        // words. Words rather than bytes keep the block aligned for the structure laid over it.
        std::vector<uint64_t> read((size + 7) / 8, 0);
        result = engine->GetTableSchema(tableId, reinterpret_cast<CQuarnix::Schema*>(read.data()), &size);
        if (result == 0) {
            // The caller's block is replaced only here, after both calls succeeded, so a failure
            // in either leaves the previous schema usable.
            block->swap(read);
            return true;
        }
    }
    ShowEngineError(engine, u"Get Table Schema", result, owner);
    return false;
}

// The schema and all arrays it points to must stay alive until this returns. Zero means success;
// the caller decides what to reload or keep open.
uint64_t ApplyTableSchema(TableSchemaHost* host, const CQuarnix::Schema& schema, const unsigned* fieldMap,
                          QWidget* owner) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const uint64_t result = host->Engine()->SetTableSchema(host->TableId(), &schema, fieldMap, CQuarnix::Parameter{});
    // The cursor is restored before the error box, which would otherwise show under the wait
    // cursor.
    QApplication::restoreOverrideCursor();
    if (result != 0) ShowEngineError(host->Engine(), u"Set Table Schema", result, owner);
    return result;
}

CIndexDlg::CIndexDlg(TableSchemaHost* host, uint32_t number, QWidget* parent)
    : QDialog(parent), host_(host), number_(number) {
    setSizeGripEnabled(true);
    const CQuarnix::Schema* schema = host->Schema();
    const uint32_t total = schema ? schema->indexTotal : 0;
    // A number beyond the current total is treated as a new index here, below and in accept. With
    // 4 indexes, number 2 reads "Editing Index 2 of 4" and number 0 reads "Creating New Index -
    // 5".
    if (number != 0 && schema && number <= total)
        setWindowTitle(QStringLiteral("Editing Index %1 of %2").arg(number).arg(total));
    else
        setWindowTitle(QStringLiteral("Creating New Index - %1").arg(total + 1));

    kinds_ = new QComboBox(this);
    for (const IndexKindInfo& info : indexKinds) kinds_->addItem(QString::fromUtf16(info.text));
    list_ = new QTreeWidget(this);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->installEventFilter(this);
    connect(list_, &QTreeWidget::customContextMenuRequested, this, &CIndexDlg::ShowContextMenu);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnEditSegment(); });
    exponentLabel_ = new QLabel(QStringLiteral("Maximum Object Exponent:"), this);
    exponent_ = new QLineEdit(QStringLiteral("0"), this);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Without an exclusive transaction the index can still be looked at, but OK stays grey.
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(host->Exclusive());
    connect(buttons_, &QDialogButtonBox::accepted, this, &CIndexDlg::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* exponentRow = new QHBoxLayout;
    exponentRow->addWidget(exponentLabel_, 2);
    exponentRow->addWidget(exponent_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(kinds_);
    layout->addWidget(list_, 1);
    layout->addLayout(exponentRow);
    layout->addWidget(buttons_);
    // Another kind of index shows other columns and the exponent row: the dialog grows to them.
    KeepContentMinimum(this, QSize(300, 200));

    if (number != 0 && schema && number <= total) {
        const CQuarnix::SchemaIndex& index = schema->indexes[number - 1];
        kind_ = index.type;
        // The segments are copied out of the host's block, so editing and cancelling leave the
        // host's schema untouched.
        segments_.assign(index.segments, index.segments + index.segmentTotal);
        if (IsTokenList(kind_)) exponent_->setText(QString::number(index.maxObjects));
    }
    // The combo box is set before its signal is connected. The other way round, a kind shown at
    // the fallback position would reach OnKindChosen as a change and empty the segments just
    // loaded.
    kinds_->setCurrentIndex(KindPosition(kind_));
    exponentLabel_->setVisible(IsTokenList(kind_));
    exponent_->setVisible(IsTokenList(kind_));
    connect(kinds_, &QComboBox::currentIndexChanged, this, &CIndexDlg::OnKindChosen);
    FillList(-1);
}

uint32_t CIndexDlg::Kind() const {
    return kind_;
}

// A tree can have a current item that is not selected; that counts as no selection, so the
// commands do not act on a row the user sees unmarked.
int CIndexDlg::Selected() const {
    QTreeWidgetItem* item = list_->currentItem();
    return item && item->isSelected() ? list_->indexOfTopLevelItem(item) : -1;
}

// Rebuilds all rows from segments_ and then selects row select; -1 leaves nothing selected. Row n
// shows segments_[n], which is what lets Selected() serve as an index into the vector.
void CIndexDlg::FillList(int select) {
    static const CQuarnix::Schema empty{};
    const CQuarnix::Schema& schema = host_->Schema() ? *host_->Schema() : empty;
    bool position = false;
    const std::vector<SegmentRow> rows = SegmentRows(schema, kind_, segments_, &position);
    list_->setColumnCount(position ? 3 : 2); // no column of the previous kind stays
    if (position) {
        list_->setHeaderLabels({QStringLiteral("Field Name"), QStringLiteral("Position"), QStringLiteral("Mode")});
        // positionColumn_ and the row count still describe the previous filling at this point, so
        // this must come before both are renewed. The first filling finds no rows and gives the
        // mode column 90; coming from a two-column list with rows gives 110.
        SetColumnWidths(list_, {115, 53, positionColumn_ || list_->topLevelItemCount() == 0 ? 90 : 110});
    } else {
        list_->setHeaderLabels({QStringLiteral("Field Name"), QStringLiteral("Mode")});
        SetColumnWidths(list_, {list_->columnWidth(0), 163});
    }
    positionColumn_ = position;
    list_->clear();
    for (const SegmentRow& row : rows) {
        QStringList texts{QString::fromStdU16String(row.field)};
        if (position) texts << QString::fromStdU16String(row.position);
        texts << QString::fromStdU16String(row.mode);
        auto* item = new QTreeWidgetItem(texts);
        if (position) item->setTextAlignment(1, Qt::AlignRight);
        list_->addTopLevelItem(item);
    }
    if (select >= 0 && select < list_->topLevelItemCount()) {
        list_->setCurrentItem(list_->topLevelItem(select));
        list_->topLevelItem(select)->setSelected(true);
    }
}

// Choosing the kind already set returns early and keeps the segments.
void CIndexDlg::OnKindChosen(int position) {
    if (position < 0) return;
    const uint32_t kind = indexKinds[position].kind;
    if (kind == kind_) return;
    kind_ = kind;
    segments_.clear();
    exponentLabel_->setVisible(IsTokenList(kind));
    exponent_->setVisible(IsTokenList(kind));
    FillList(-1);
}

void CIndexDlg::OnAddSegment() {
    const CQuarnix::Schema* schema = host_->Schema();
    if (!schema) return;
    // Field -1 means that no field is chosen yet.
    CQuarnix::SchemaSegment entry{-1, 0};
    CSegmentDlg dialog(*schema, kind_, &entry, this, LargestSegmentField(segments_));
    if (dialog.exec() != QDialog::Accepted) return;
    size_t at = segments_.size();
    // Token lists place the new segment by its mode; the other kinds keep the order in which the
    // user adds segments, so there it goes to the end.
    if (IsTokenList(kind_)) at = TokenListInsertPosition(segments_, entry.mode);
    segments_.insert(segments_.begin() + static_cast<ptrdiff_t>(at), entry);
    FillList(static_cast<int>(at));
}

void CIndexDlg::OnEditSegment() {
    const int selected = Selected();
    const CQuarnix::Schema* schema = host_->Schema();
    if (selected < 0 || !schema) {
        QApplication::beep();
        return;
    }
    // The dialog works on the entry inside segments_ itself, so the vector must not grow or shrink
    // while it is open.
    CQuarnix::SchemaSegment& entry = segments_[static_cast<size_t>(selected)];
    CSegmentDlg dialog(*schema, kind_, &entry, this, LargestSegmentField(segments_));
    if (dialog.exec() != QDialog::Accepted) return;
    size_t at = static_cast<size_t>(selected);
    // A changed mode can move a token list segment, so the row to select is the one the reordering
    // returns and not the old one.
    if (IsTokenList(kind_)) at = TokenListReorder(segments_, at);
    FillList(static_cast<int>(at));
}

void CIndexDlg::OnDeleteSegment() {
    const int selected = Selected();
    if (selected < 0) {
        QApplication::beep();
        return;
    }
    segments_.erase(segments_.begin() + selected);
    FillList(-1);
}

void CIndexDlg::OnMoveSegment(bool up) {
    const int selected = Selected();
    const int other = up ? selected - 1 : selected + 1;
    // Moving row 0 up gives -1 and moving the last row down gives the size; both are refused with
    // a beep before any element is touched.
    if (selected < 0 || other < 0 || other >= static_cast<int>(segments_.size())) {
        QApplication::beep();
        return;
    }
    std::swap(segments_[static_cast<size_t>(selected)], segments_[static_cast<size_t>(other)]);
    FillList(other);
}

void CIndexDlg::ShowContextMenu(const QPoint& at) {
    const int selected = Selected();
    const int count = static_cast<int>(segments_.size());
    const bool ordered = kind_ == CQuarnix::B_TREE || kind_ == CQuarnix::T_TREE;
    QMenu menu(this);
    QAction* add = menu.addAction(QStringLiteral("Add Segment"));
    add->setData(ID_ADD_SEGMENT);
    // The menu offers one segment for an S_TREE, two for a T_TREE and sets no limit for the other
    // kinds.
    add->setEnabled(kind_ == CQuarnix::S_TREE ? count == 0 : kind_ == CQuarnix::T_TREE ? count < 2 : true);
    QAction* edit = menu.addAction(QStringLiteral("Edit"));
    edit->setData(ID_EDIT_SEGMENT);
    edit->setEnabled(selected >= 0);
    QAction* remove = menu.addAction(QStringLiteral("Delete"));
    remove->setData(ID_DELETE_SEGMENT);
    remove->setEnabled(selected >= 0);
    QAction* up = menu.addAction(QStringLiteral("Move Up"));
    up->setData(ID_MOVE_SEGMENT_UP);
    up->setEnabled(selected > 0 && ordered);
    QAction* down = menu.addAction(QStringLiteral("Move Down"));
    down->setData(ID_MOVE_SEGMENT_DOWN);
    down->setEnabled(selected >= 0 && selected < count - 1 && ordered);
    QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at));
    // A dismissed menu returns null, which equals none of the actions, so nothing runs.
    if (chosen == add) OnAddSegment();
    else if (chosen == edit) OnEditSegment();
    else if (chosen == remove) OnDeleteSegment();
    else if (chosen == up) OnMoveSegment(true);
    else if (chosen == down) OnMoveSegment(false);
}

bool CIndexDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Enter is taken here while the list has the focus; passed on, it could reach the dialog's
        // default button and save instead of editing the segment.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            OnEditSegment();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CIndexDlg::keyPressEvent(QKeyEvent* event) {
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    switch (event->key()) {
        case Qt::Key_Insert:
            OnAddSegment();
            return;
        case Qt::Key_A:
            if (ctrl) {
                OnAddSegment();
                return;
            }
            break;
        case Qt::Key_Delete:
            OnDeleteSegment();
            return;
        case Qt::Key_PageUp:
            OnMoveSegment(true);
            return;
        case Qt::Key_PageDown:
            OnMoveSegment(false);
            return;
        case Qt::Key_F1:
            OpenDocumentationPage(number_ ? u"CQuarnix/Editing-Table-Index" : u"CQuarnix/Create-An-Index");
            return;
        default:
            break;
    }
    // Everything else goes to QDialog, which keeps Escape and Enter working.
    QDialog::keyPressEvent(event);
}

void CIndexDlg::accept() {
    const CQuarnix::Schema* schema = host_->Schema();
    if (!schema) return;
    if (segments_.empty()) {
        QMessageBox::information(this, QString::fromUtf16(APPLICATION_TITLE),
                                 QStringLiteral("Please select index segments before trying to save the changes"));
        return;
    }
    uint16_t exponent = 0;
    if (IsTokenList(kind_)) {
        std::u16string error;
        if (!ParseObjectExponent(exponent_->text().toStdU16String(), &exponent, &error)) {
            QMessageBox::information(this, QString::fromUtf16(APPLICATION_TITLE), QString::fromStdU16String(error));
            return;
        }
    }
    // The vectors built here back the pointers in the changed schema, so they have to live until
    // ApplyTableSchema returns.
    std::vector<CQuarnix::SchemaSegment> segments = segments_;
    std::vector<CQuarnix::SchemaIndex> indexes(schema->indexes, schema->indexes + schema->indexTotal);
    CQuarnix::SchemaIndex* record = nullptr;
    if (number_ != 0 && number_ <= indexes.size()) {
        record = &indexes[number_ - 1];
    } else {
        indexes.push_back(CQuarnix::SchemaIndex{});
        // The record's address is taken after the append, because push_back may move the records.
        record = &indexes.back();
    }
    record->type = static_cast<unsigned char>(kind_);
    record->segmentTotal = static_cast<unsigned short>(segments.size());
    record->segments = segments.data();
    if (IsTokenList(kind_))
        record->maxObjects = exponent;
    else
        record->length = 0;
    // This copy is shallow: the fields still point into the host's block, so the host must not
    // reload before the call is done.
    CQuarnix::Schema changed = *schema;
    changed.indexTotal = static_cast<unsigned short>(indexes.size());
    changed.indexes = indexes.data();
    if (ApplyTableSchema(host_, changed, nullptr, this) != 0) return;
    // The reload replaces the block that schema points into, so schema must not be used after
    // this.
    host_->LoadTableSchema();
    QDialog::accept();
}
