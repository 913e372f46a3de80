#include "editor/app/subtabledlg.h"

#include "editor/app/objectgridview.h"
#include "editor/core/objectgrid.h"
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cstring>

namespace {

using Q = CQuarnix;

} // namespace

CSubTableDlg::CSubTableDlg(const Q::SchemaField& field, const uint8_t* value, uint32_t length, QWidget* parent,
                           uint32_t depth, bool readOnly)
    : QDialog(parent), rows_(field), depth_(std::min(depth, SUBTABLE_MAX_DEPTH - 1)), readOnly_(readOnly) {
    setObjectName(QStringLiteral("subTable%1").arg(depth_));
    rows_.Read(value, length);
    const QString name = QString::fromUtf16(field.name ? field.name : u"");
    QWidget* owner = parent ? parent->window() : nullptr;
    setWindowTitle(owner && !owner->windowTitle().isEmpty() ? QStringLiteral("%1 - %2").arg(owner->windowTitle(), name)
                                                           : QStringLiteral("Table - %1").arg(name));
    setMinimumSize(200, 200);
    setSizeGripEnabled(true);

    list_ = new QTableWidget(static_cast<int>(rows_.RowCount()) + 1, field.subFieldTotal, this);
    list_->setObjectName(QStringLiteral("list1001"));
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setWordWrap(false);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setSectionsMovable(true);
    list_->setItemDelegate(new CSubTableDelegate(this));
    list_->setEditTriggers(readOnly ? QAbstractItemView::NoEditTriggers
                                    : QAbstractItemView::SelectedClicked | QAbstractItemView::DoubleClicked |
                                          QAbstractItemView::EditKeyPressed);
    for (uint32_t i = 0; i < field.subFieldTotal; ++i) {
        const Q::SchemaField& sub = field.subFields[i];
        list_->setHorizontalHeaderItem(static_cast<int>(i), new QTableWidgetItem(QString::fromUtf16(sub.name)));
        list_->setColumnWidth(static_cast<int>(i), FieldColumnLayout(sub.type, editorSettings.alignFlags, true).width);
    }
    for (size_t row = 0; row < rows_.RowCount(); ++row) ShowRow(static_cast<int>(row));
    list_->setItem(static_cast<int>(rows_.RowCount()), 0, new QTableWidgetItem(QStringLiteral("<Click to Add>")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list_);
    list_->viewport()->installEventFilter(this);

    rowMenu_ = new QMenu(this);
    QAction* zero = rowMenu_->addAction(QStringLiteral("Zero Row"), this, &CSubTableDlg::OnZeroRow);
    zero->setObjectName(QStringLiteral("command%1").arg(ID_ZERO_ROW));
    rowMenu_->addSeparator();
    QAction* remove = rowMenu_->addAction(QStringLiteral("Delete Row"), this, &CSubTableDlg::OnDeleteRow);
    remove->setObjectName(QStringLiteral("command%1").arg(ID_DELETE_ROW));
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int row, int column) {
        if (row >= static_cast<int>(rows_.RowCount())) return;
        if (readOnly_) {
            QApplication::beep();
            return;
        }
        if (rows_.Table().subFields[column].type == Q::SUB_TABLE) OpenNested(row, column);
    });

    const int32_t x = editorSettings.viewXPos[depth_], y = editorSettings.viewYPos[depth_];
    if (x != -1 && y != -1) {
        setGeometry(static_cast<int>(static_cast<uint32_t>(x) >> 16), static_cast<int>(static_cast<uint32_t>(y) >> 16),
                    x & 0xFFFF, y & 0xFFFF);
    } else {
        resize(480, 300);
    }
}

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
    list_->insertRow(row);
    ShowRow(row);
}

void CSubTableDlg::OnZeroRow() {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(rows_.RowCount()) || readOnly_) {
        QApplication::beep();
        return;
    }
    rows_.ZeroRowAt(static_cast<size_t>(row));
    ShowRow(row);
}

void CSubTableDlg::OnDeleteRow() {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(rows_.RowCount()) || readOnly_) {
        QApplication::beep();
        return;
    }
    rows_.DeleteRow(static_cast<size_t>(row));
    list_->removeRow(row);
}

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
    if (!rows_.StoreNested(static_cast<size_t>(row), static_cast<uint32_t>(column), nested.Result())) return false;
    ShowRow(row);
    return true;
}

bool CSubTableDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport() && event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const int row = list_->rowAt(mouse->position().toPoint().y());
        if (row == static_cast<int>(rows_.RowCount())) {
            AddRow();
            return true;
        }
        if (row >= 0 && mouse->button() == Qt::RightButton) {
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
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        close();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CSubTableDlg::closeEvent(QCloseEvent* event) {
    rowMenu_->close();
    if (!readOnly_) {
        SavePlacement();
        HandBack();
    }
    QDialog::closeEvent(event);
}

void CSubTableDlg::SavePlacement() {
    if (isMaximized()) {
        editorSettings.openFlags |= OPEN_SUBTABLE_MAXIMIZED;
        return;
    }
    editorSettings.openFlags &= ~OPEN_SUBTABLE_MAXIMIZED;
    const QRect area = geometry();
    editorSettings.viewXPos[depth_] = static_cast<int32_t>((static_cast<uint32_t>(area.x()) << 16) | (area.width() & 0xFFFF));
    editorSettings.viewYPos[depth_] = static_cast<int32_t>((static_cast<uint32_t>(area.y()) << 16) | (area.height() & 0xFFFF));
}

void CSubTableDlg::HandBack() {
    // An editor still open is committed first.
    if (QWidget* editor = list_->indexWidget(list_->currentIndex())) {
        emit list_->itemDelegate()->commitData(editor);
    }
    result_ = rows_.HandBack();
}

// ---------------------------------------------------------------------------------------------

QWidget* CSubTableDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    if (dialog_->IsReadOnly() || index.row() >= static_cast<int>(dialog_->Rows().RowCount())) return nullptr;
    const Q::SchemaField& sub = dialog_->Rows().Table().subFields[index.column()];
    if (sub.type == Q::SUB_TABLE) return nullptr; // the nested dialog, on a double click
    uint32_t length = 0;
    const uint8_t* value = dialog_->Rows().Value(static_cast<size_t>(index.row()), static_cast<uint32_t>(index.column()), &length);
    if (sub.type == Q::BOOL) {
        auto* list = new QComboBox(parent);
        list->addItems({QStringLiteral("False"), QStringLiteral("True")});
        list->setCurrentIndex(index.data().toString() == QStringLiteral("True") ? 1 : 0);
        return list;
    }
    if (sub.type == Q::DATE || sub.type == Q::FILETIME) {
        auto* calendar = sub.type == Q::DATE ? new QDateEdit(parent) : new QDateTimeEdit(parent);
        calendar->setCalendarPopup(true);
        FILETIME time{};
        if (value && length >= (sub.type == Q::DATE ? 4u : 8u)) {
            if (sub.type == Q::DATE) {
                time = PickerTime(Q::DATE, value);
            } else {
                std::memcpy(&time, value, 8); // shown as stored (UTC)
            }
        } else {
            GetSystemTimeAsFileTime(&time);
        }
        ShowFileTime(calendar, time);
        return calendar;
    }
    if (IsFixedSizeType(sub.type)) return new QLineEdit(parent);
    auto* box = new QPlainTextEdit(parent);
    box->setTabChangesFocus(true);
    return box;
}

void CSubTableDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) line->setText(index.data().toString());
    else if (auto* box = qobject_cast<QPlainTextEdit*>(editor)) box->setPlainText(index.data().toString());
}

void CSubTableDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
    SubTableRows& rows = dialog_->Rows();
    const auto row = static_cast<size_t>(index.row());
    const auto sub = static_cast<uint32_t>(index.column());
    if (row >= rows.RowCount()) return;
    std::u16string cell;
    bool stored = false;
    if (auto* list = qobject_cast<QComboBox*>(editor)) {
        stored = rows.StoreBool(row, sub, list->currentIndex() == 1 ? 1 : 0);
    } else if (auto* calendar = qobject_cast<QDateTimeEdit*>(editor)) {
        const bool withTime = rows.Table().subFields[sub].type == Q::FILETIME;
        const SYSTEMTIME parts = PickedSystemTime(calendar->date(), withTime ? calendar->time() : QTime(12, 0));
        FILETIME time{};
        stored = SystemTimeToFileTime(&parts, &time) && rows.StoreCalendar(row, sub, time, &cell);
    } else {
        const QString text = qobject_cast<QLineEdit*>(editor) ? qobject_cast<QLineEdit*>(editor)->text()
                                                               : qobject_cast<QPlainTextEdit*>(editor)->toPlainText();
        stored = rows.CommitText(row, sub, text.toStdU16String(), &cell) == EditOutcome::Written;
    }
    if (!stored) {
        QApplication::beep();
        return;
    }
    dialog_->ShowRow(index.row());
}
