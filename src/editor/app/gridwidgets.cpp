/*
 * Supplies the grid's dialogs with column sizing, a date editor with a drop-down calendar, and the
 * handling of keys and errors while a cell is edited in place. An editor carries its own state:
 * CDateCellEdit in members, a marked text editor in the qrn properties that MarkValueCellEditor
 * sets and RefuseUnfitCellText reads. An ending key is tested against the typed text, and a text
 * that does not pass brings up a message box. The box runs its own event loop, so a refusing flag
 * is raised first, and FilterCellEditorEvent uses it to keep the delegate out until the box is
 * closed.
 */
#include "editor/app/gridwidgets.h"

#include "editor/app/errorbox.h"
#include "editor/app/tabledoc.h"
#include "editor/core/typeddate.h"
#include "editor/core/valuefit.h"
#include "editor/core/valuetext.h"

#include <algorithm>

#include <QAbstractItemDelegate>
#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QDate>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <QTreeView>

using Q = CQuarnix;

// The result points into the document's schema and is no copy, so it must not outlive that schema.
// With fieldTotal 3, fields 0 to 2 are found, and -1 or 3 gives null.
const Q::SchemaField* FieldRecord(CQRNTableDoc* document, int32_t field) {
    const Q::Schema* schema = document->Schema();
    if (schema == nullptr || field < 0 || field >= schema->fieldTotal) return nullptr;
    return &schema->fields[field];
}

int TitleFitWidth(const QHeaderView* header, int section, int width) {
    return std::max(width, header->sectionSizeHint(section));
}

// Widths go to columns by position, the first to column 0. Given 100 and 60 with titles that need
// 80 and 75, the columns become 100 and 75 wide, and 175 enters the minimum width.
void SetColumnWidths(QTreeView* view, std::initializer_list<int> widths) {
    int columns = 0;
    int column = 0;
    for (int width : widths) {
        width = TitleFitWidth(view->header(), column, width);
        view->setColumnWidth(column, width);
        // A hidden column still gets its width, ready for when it is shown, but takes no room in
        // the list.
        if (!view->isColumnHidden(column))
            columns += width;
        ++column;
    }
    // The frame counts on both sides, and room for a vertical scroll bar is kept so that its
    // appearance does not cover the last column.
    view->setMinimumWidth(columns + 2 * view->frameWidth() +
                          view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view));
}

Qt::Alignment ColumnQtAlignment(ColumnAlignment alignment) {
    switch (alignment) {
    case ColumnAlignment::Left: return Qt::AlignLeft | Qt::AlignVCenter;
    case ColumnAlignment::Centre: return Qt::AlignHCenter | Qt::AlignVCenter;
    default: return Qt::AlignRight | Qt::AlignVCenter;
    }
}

// The 0 in third place is the day of the week, which SYSTEMTIME holds between month and day and
// which SystemTimeToFileTime ignores.
SYSTEMTIME PickedSystemTime(const QDate& date, const QTime& time) {
    return SYSTEMTIME{static_cast<WORD>(date.year()),   static_cast<WORD>(date.month()),  0,
                      static_cast<WORD>(date.day()),    static_cast<WORD>(time.hour()),   static_cast<WORD>(time.minute()),
                      static_cast<WORD>(time.second()), static_cast<WORD>(time.msec())};
}

CDateCellEdit::CDateCellEdit(bool withTime, const FILETIME& time, QWidget* parent)
    : QLineEdit(parent), withTime_(withTime) {
    SYSTEMTIME parts{};
    // When the time cannot be converted, shown_ stays empty; the editor then opens empty, and
    // Edited compares with that empty text.
    if (FileTimeToSystemTime(&time, &parts))
        shown_ = QString::fromStdU16String(TypedDateText(parts, withTime));
    setText(shown_);
    setToolTip(QString::fromStdU16String(TypedDateFormatName(withTime)));
    QAction* dropDown = addAction(style()->standardIcon(QStyle::SP_ArrowDown), QLineEdit::TrailingPosition);
    dropDown->setObjectName(QStringLiteral("calendarButton"));
    dropDown->setToolTip(QStringLiteral("Calendar"));
    connect(dropDown, &QAction::triggered, this, &CDateCellEdit::ShowCalendar);
}

bool CDateCellEdit::Read(SYSTEMTIME* parts) const {
    return ReadTypedDate(text().toStdU16String(), withTime_, parts);
}

QDate CDateCellEdit::date() const {
    SYSTEMTIME parts{};
    return Read(&parts) ? QDate(parts.wYear, parts.wMonth, parts.wDay) : QDate();
}

// The time of day comes from the present text: 10:30 stays 10:30 under the new day. If the text
// cannot be read, the parts are cleared again, because a failed Read may have filled some, and the
// time becomes midnight.
void CDateCellEdit::setDate(const QDate& day) {
    SYSTEMTIME parts{};
    if (!Read(&parts))
        parts = SYSTEMTIME{};
    parts.wYear = static_cast<WORD>(day.year());
    parts.wMonth = static_cast<WORD>(day.month());
    parts.wDay = static_cast<WORD>(day.day());
    setText(QString::fromStdU16String(TypedDateText(parts, withTime_)));
}

void CDateCellEdit::ShowCalendar() {
    if (!calendar_) {
        // As a child of the editor the calendar is destroyed with it; later calls show the same
        // one again.
        calendar_ = new QCalendarWidget(this);
        calendar_->setWindowFlags(Qt::Popup);
        calendar_->setLocale(QLocale::c());
        // FILETIME counts from 1 January 1601, so earlier days have no value to store.
        calendar_->setMinimumDate(QDate(1601, 1, 1));
        auto choose = [this](const QDate& day) {
            setDate(day);
            calendar_->hide();
            setFocus();
        };
        // A mouse click gives clicked, Enter or a double click gives activated. One pick may raise
        // both, which only writes the same day twice.
        connect(calendar_, &QCalendarWidget::clicked, this, choose);
        connect(calendar_, &QCalendarWidget::activated, this, choose);
    }
    const QDate shown = date();
    calendar_->setSelectedDate(shown.isValid() ? shown : QDate::currentDate());
    calendar_->move(mapToGlobal(rect().bottomLeft()));
    calendar_->show();
    calendar_->setFocus();
}

void CDateCellEdit::ShowRefusal() {
    // Set before the box opens, since the editor's loss of focus reaches the event filter from
    // within the box's event loop.
    refusing_ = true;
    QPointer<CDateCellEdit> alive(this);
    QMessageBox::warning(window(), QString::fromUtf16(APPLICATION_TITLE),
                         QString::fromStdU16String(UnreadableDateMessage(text().toStdU16String(), withTime_)));
    // The editor may have been deleted while the box was up; its members must not be touched then.
    if (!alive)
        return;
    refusing_ = false;
    setFocus();
}

CDateCellEdit* MakeCalendarEditor(bool withTime, const FILETIME& time, QWidget* parent) {
    return new CDateCellEdit(withTime, time, parent);
}

// An unedited text returns before it is read, so a value that was only looked at is not written
// back. A result of false can also mean that SystemTimeToFileTime rejected the date.
bool EditedFileTime(CDateCellEdit* editor, FILETIME* picked) {
    SYSTEMTIME parts{};
    if (!editor->Edited())
        return false;
    if (!editor->Read(&parts)) {
        const QString message =
            QString::fromStdU16String(UnreadableDateMessage(editor->text().toStdU16String(), editor->WithTime()));
        QWidget* owner = editor->window();
        // The message is built now, while the editor exists, and shown from the event loop later.
        // With the window as the timer's context, the call is dropped if the window is destroyed
        // first.
        QTimer::singleShot(0, owner, [owner, message] {
            QMessageBox::warning(owner, QString::fromUtf16(APPLICATION_TITLE), message);
        });
        return false;
    }
    if (!editor->WithTime())
        parts = PickedSystemTime(QDate(parts.wYear, parts.wMonth, parts.wDay), QTime(12, 0));
    return SystemTimeToFileTime(&parts, picked) != FALSE;
}

// Qt keeps override cursors on a stack, so these objects may nest; each destructor takes off one
// cursor.
LockWaitCursor::LockWaitCursor() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

LockWaitCursor::~LockWaitCursor() {
    QApplication::restoreOverrideCursor();
}

// A valid qrnField property is what marks an editor for RefuseUnfitCellText. The opened text must
// be exactly what the editor holds at the start, as it is later compared with the editor's text.
void MarkValueCellEditor(QWidget* editor, int32_t field, const QString& opened) {
    editor->setProperty("qrnField", field);
    editor->setProperty("qrnOpened", opened);
    if (auto* box = qobject_cast<QPlainTextEdit*>(editor))
        box->selectAll();
    else if (auto* line = qobject_cast<QLineEdit*>(editor))
        line->selectAll();
}

bool RefuseUnfitCellText(QObject* object, QEvent* event, CQRNTableDoc* document) {
    auto* editor = qobject_cast<QWidget*>(object);
    if (editor == nullptr || event->type() != QEvent::KeyPress || !editor->property("qrnField").isValid())
        return false;
    const auto* keys = static_cast<QKeyEvent*>(event);
    const bool enter = keys->key() == Qt::Key_Return || keys->key() == Qt::Key_Enter;
    if (!enter && keys->key() != Qt::Key_Tab && keys->key() != Qt::Key_Backtab)
        return false;
    auto* box = qobject_cast<QPlainTextEdit*>(editor);
    // Left to FilterCellEditorEvent, which inserts the break.
    if (box && enter && (keys->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)))
        return false; // a line break
    const Q::SchemaField* record = FieldRecord(document, editor->property("qrnField").toInt());
    // A marked editor that is not a QPlainTextEdit is taken to be a QLineEdit, so only these two
    // kinds may be marked.
    const QString text = box ? box->toPlainText() : qobject_cast<QLineEdit*>(editor)->text();
    // An unchanged text passes even if it does not fit, so that the user can leave a cell whose
    // stored value was already so.
    if (record == nullptr || text == editor->property("qrnOpened").toString() ||
        FieldValueFits(record->type, record->length, text.toStdU16String().c_str()))
        return false;
    editor->setProperty("qrnRefusing", true);
    QPointer<QWidget> alive(editor);
    QMessageBox::warning(editor->window(), QString::fromUtf16(APPLICATION_TITLE),
                         QString::fromStdU16String(UnfitValueMessage(record->name, record->type, record->length,
                                                                     text.toStdU16String().c_str())));
    if (alive) {
        editor->setProperty("qrnRefusing", false);
        editor->setFocus();
    }
    return true;
}

// The refusing flags are tested before the event's type, because loss of focus, not just keys, has
// to be kept from the delegate while a box is up.
bool FilterCellEditorEvent(QAbstractItemDelegate* delegate, QObject* object, QEvent* event, bool* skipDelegate) {
    *skipDelegate = false;
    if (object->property("qrnRefusing").toBool()) {
        *skipDelegate = true;
        return false;
    }
    if (auto* date = qobject_cast<CDateCellEdit*>(object)) {
        if (date->Refusing()) {
            *skipDelegate = true;
            return false;
        }
        if (event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        SYSTEMTIME parts{};
        // A date that is unedited or readable falls through with *skipDelegate false, and the
        // delegate then ends the edit as usual.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab || key == Qt::Key_Backtab) &&
            date->Edited() && !date->Read(&parts)) {
            date->ShowRefusal();
            return true;
        }
        return false;
    }
    auto* box = qobject_cast<QPlainTextEdit*>(object);
    if (box == nullptr || event->type() != QEvent::KeyPress)
        return false;
    auto* keys = static_cast<QKeyEvent*>(event);
    if (keys->key() != Qt::Key_Return && keys->key() != Qt::Key_Enter)
        return false;
    if (keys->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) {
        box->insertPlainText(QStringLiteral("\n"));
        return true;
    }
    // The commit comes first, because closing gives up the editor that the value is read from.
    emit delegate->commitData(box);
    emit delegate->closeEditor(box, QAbstractItemDelegate::SubmitModelCache);
    return true;
}

// The meaning of status.result depends on the outcome: the engine's result for Failed, the
// offending character's code for Unstorable. An outcome without a case shows nothing. The field
// may be out of range; the messages then get an empty name and zeros.
void ShowEditStatus(CQRNTableDoc* document, const EditStatus& status, int32_t field, QWidget* owner,
                    const QString& typed) {
    switch (status.outcome) {
    case EditOutcome::Refused: QApplication::beep(); break;
    case EditOutcome::Failed: ShowEngineError(document->Engine(), status.operation, status.result, owner); break;
    case EditOutcome::Unsupported: {
        const Q::SchemaField* record = FieldRecord(document, field);
        QMessageBox::critical(owner, QString::fromUtf16(APPLICATION_TITLE),
                              QStringLiteral("Unable to edit field %1 with type %2")
                                  .arg(record ? QString::fromUtf16(record->name) : QString())
                                  .arg(record ? record->type : 0));
        break;
    }
    case EditOutcome::Unstorable: {
        const Q::SchemaField* record = FieldRecord(document, field);
        QMessageBox::warning(owner, QString::fromUtf16(APPLICATION_TITLE),
                             QString::fromStdU16String(UnstorableCharacterMessage(
                                 record ? record->name : u"", static_cast<char32_t>(status.result))));
        break;
    }
    case EditOutcome::Unfit: {
        const Q::SchemaField* record = FieldRecord(document, field);
        QMessageBox::warning(owner, QString::fromUtf16(APPLICATION_TITLE),
                             QString::fromStdU16String(UnfitValueMessage(record ? record->name : u"",
                                                                         record ? record->type : 0,
                                                                         record ? record->length : 0,
                                                                         typed.toStdU16String().c_str())));
        break;
    }
    default: break;
    }
}
