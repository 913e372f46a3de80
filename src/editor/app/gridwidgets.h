// The object grid's helpers that its dialogs share: column widths that show titles and whole
// lists, column alignments, the date editor of DATE and FILETIME values, the date and time
// that pickers show, the keys of in-place editors, and the display of an edit's failure.  The
// grid and the dialogs it opens include this; nothing here knows the grid.
#pragma once

#include "editor/core/objectgrid.h"
#include "platform/winapi.h"
#include "quarnix.h"

#include <QCalendarWidget>
#include <QLineEdit>
#include <QPointer>
#include <Qt>

#include <cstdint>
#include <initializer_list>

class CQRNTableDoc;
class QAbstractItemDelegate;
class QDate;
class QEvent;
class QHeaderView;
class QTime;
class QTreeView;
class QWidget;

// A column width that shows the column's title whole: the usual width, or what the title needs.
int TitleFitWidth(const QHeaderView* header, int section, int width);
// Gives the list's columns these widths, or what their titles need, and makes the list at
// least as wide as they are, so that none is cut or needs scrolling.  The sum is taken from
// the widths given, not read back: a stretched last column is as wide as the list, and reading
// it back made the list a scroll bar wider at every refill.
void SetColumnWidths(QTreeView* view, std::initializer_list<int> widths);
// Qt's alignment of a column alignment.
Qt::Alignment ColumnQtAlignment(ColumnAlignment alignment);
// The date and time of day that pickers show, as a SYSTEMTIME (no time zone of its own).
SYSTEMTIME PickedSystemTime(const QDate& date, const QTime& time);
// The in-place editor of a DATE (withTime: FILETIME) value: a text box showing the value as the
// grid writes it, read back in the same format when the user typed into it (editor/core/
// typeddate.h), and a drop-down calendar that puts the chosen day into the text.  The value
// may be stored only once the text differs from the one it opened with (Edited).
class CDateCellEdit : public QLineEdit {
    Q_OBJECT
public:
    CDateCellEdit(bool withTime, const FILETIME& time, QWidget* parent);

    bool WithTime() const { return withTime_; }
    bool Edited() const { return text() != shown_; }
    // The typed date and time (DATE: the time of day is left at midnight); false when the
    // text cannot be read in the current format.
    bool Read(SYSTEMTIME* parts) const;
    // The date the text names (invalid when it cannot be read), and a day put into the text
    // with its time kept, as the calendar does.
    QDate date() const;
    void setDate(const QDate& day);
    // The drop-down calendar (created on first use).
    void ShowCalendar();
    QCalendarWidget* Calendar() const { return calendar_; }
    // Says that the text cannot be read, naming the format; the editor stays open meanwhile
    // (Refusing), so that its loss of focus to the box does not end the edit.
    void ShowRefusal();
    bool Refusing() const { return refusing_; }

private:
    bool withTime_;
    QString shown_;
    QPointer<QCalendarWidget> calendar_;
    bool refusing_ = false;
};
// The date editor of a grid cell over a FILETIME's date and time of day (already UTC or local
// time as the grid shows it).
CDateCellEdit* MakeCalendarEditor(bool withTime, const FILETIME& time, QWidget* parent);
// The value of an ended date edit: the typed date and time (a DATE at noon of its day) as the
// editor shows them; false when nothing is to be stored: the text was not edited, or cannot be
// read, which a message says once the edit has ended (the editor is gone by then).
bool EditedFileTime(CDateCellEdit* editor, FILETIME* picked);

// The keys of the grids' in-place editors that come before the delegate's own handling:
// Enter in a multi-line text box ends the edit (Shift+Enter or Ctrl+Enter puts a line break);
// Enter or Tab in a date editor whose text cannot be read shows why and keeps the editor.
// Returns true when the event was taken (the delegate's filter returns true without its own
// handling), or sets *skipDelegate while a refusal box is up.
bool FilterCellEditorEvent(QAbstractItemDelegate* delegate, QObject* object, QEvent* event, bool* skipDelegate);
// A value cell's text editor (QLineEdit or QPlainTextEdit) for a field: it opens with its text
// selected, so that typing replaces the value.  Enter or Tab with a text that is not a value of
// the field (editor/core/valuefit.h) and not the one it opened with shows why, naming the
// field's range or form, and keeps the editor, as the date editor does (RefuseUnfitCellText,
// from the delegate's event filter; FilterCellEditorEvent lets the refusal's loss of focus
// pass).
void MarkValueCellEditor(QWidget* editor, int32_t field, const QString& opened);
bool RefuseUnfitCellText(QObject* object, QEvent* event, CQRNTableDoc* document);

// A wait cursor for the life of an engine call that may wait for another program: a locking
// read waits up to ten seconds for an object that another program has locked, and the user
// sees that the editor waits rather than a window that does not answer.
class LockWaitCursor {
public:
    LockWaitCursor();
    ~LockWaitCursor();
    LockWaitCursor(const LockWaitCursor&) = delete;
    LockWaitCursor& operator=(const LockWaitCursor&) = delete;
};

// Shows an EditStatus that is not a success: a beep, the engine error box, the message for a
// type the grid cannot edit, or the refusal of a text (typed) that the field cannot hold.
void ShowEditStatus(CQRNTableDoc* document, const EditStatus& status, int32_t field, QWidget* owner,
                    const QString& typed = QString());
// The schema record of top-level field `field` of the document's table; null out of range.
const CQuarnix::SchemaField* FieldRecord(CQRNTableDoc* document, int32_t field);
