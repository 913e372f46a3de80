// The object grid's helpers that its dialogs share: column widths that show titles and whole
// lists, column alignments, the calendar editor of DATE and FILETIME values, the date and time
// that pickers show, and the display of an edit's failure.  The grid and the dialogs it opens
// include this; nothing here knows the grid.
#pragma once

#include "editor/core/objectgrid.h"
#include "platform/winapi.h"
#include "quarnix.h"

#include <Qt>

#include <cstdint>

class CQRNTableDoc;
class QDate;
class QDateTimeEdit;
class QHeaderView;
class QTime;
class QTreeView;
class QWidget;

// A column width that shows the column's title whole: the usual width, or what the title needs.
int TitleFitWidth(const QHeaderView* header, int section, int width);
// Makes a list at least as wide as its columns, so that none is cut or needs scrolling.
void FitWidthToColumns(QTreeView* view);
// Qt's alignment of a column alignment.
Qt::Alignment ColumnQtAlignment(ColumnAlignment alignment);
// The date and time of day that pickers show, as a SYSTEMTIME (no time zone of its own).
SYSTEMTIME PickedSystemTime(const QDate& date, const QTime& time);
// A date (withTime: date and time) editor showing a FILETIME's date and time of day in the
// grid's formats over the range from 1 January 1601; its property "qrnEdited" turns true once
// the user changes the value, and only then may the value be stored.
QDateTimeEdit* MakeCalendarEditor(bool withTime, const FILETIME& time, QWidget* parent);

// Shows an EditStatus that is not a success: a beep, the engine error box or the message for
// a type the grid cannot edit.
void ShowEditStatus(CQRNTableDoc* document, const EditStatus& status, int32_t field, QWidget* owner);
// The schema record of top-level field `field` of the document's table; null out of range.
const CQuarnix::SchemaField* FieldRecord(CQRNTableDoc* document, int32_t field);
