#include "editor/app/gridwidgets.h"

#include "editor/app/errorbox.h"
#include "editor/app/tabledoc.h"
#include "editor/core/valuetext.h"

#include <algorithm>

#include <QApplication>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QMessageBox>
#include <QStyle>
#include <QTreeView>

using Q = CQuarnix;

const Q::SchemaField* FieldRecord(CQRNTableDoc* document, int32_t field) {
    const Q::Schema* schema = document->Schema();
    if (schema == nullptr || field < 0 || field >= schema->fieldTotal) return nullptr;
    return &schema->fields[field];
}

int TitleFitWidth(const QHeaderView* header, int section, int width) {
    return std::max(width, header->sectionSizeHint(section));
}

void FitWidthToColumns(QTreeView* view) {
    int columns = 0;
    for (int column = 0; column < view->header()->count(); ++column)
        if (!view->isColumnHidden(column))
            columns += view->columnWidth(column);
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

SYSTEMTIME PickedSystemTime(const QDate& date, const QTime& time) {
    return SYSTEMTIME{static_cast<WORD>(date.year()),   static_cast<WORD>(date.month()),  0,
                      static_cast<WORD>(date.day()),    static_cast<WORD>(time.hour()),   static_cast<WORD>(time.minute()),
                      static_cast<WORD>(time.second()), static_cast<WORD>(time.msec())};
}

// The calendar editor of a DATE or FILETIME cell: the whole range a FILETIME holds from 1601
// on (up to the widget's last year), the grid's date and time formats with English names, and
// no time zone of its own (the value shown is already UTC or local time as the grid shows it).
// The picture is marked edited only once the user changes it.
QDateTimeEdit* MakeCalendarEditor(bool withTime, const FILETIME& time, QWidget* parent) {
    auto* editor = withTime ? new QDateTimeEdit(parent) : new QDateEdit(parent);
    editor->setTimeSpec(Qt::UTC);
    editor->setLocale(QLocale::c());
    editor->setMinimumDateTime(QDateTime(QDate(1601, 1, 1), QTime(0, 0), Qt::UTC));
    editor->setDisplayFormat(QString::fromStdU16String(PickerDisplayFormat(withTime)));
    editor->setCalendarPopup(true);
    SYSTEMTIME parts{};
    if (FileTimeToSystemTime(&time, &parts))
        editor->setDateTime(QDateTime(QDate(parts.wYear, parts.wMonth, parts.wDay),
                                      QTime(parts.wHour, parts.wMinute, parts.wSecond, parts.wMilliseconds), Qt::UTC));
    QObject::connect(editor, &QDateTimeEdit::dateTimeChanged, editor,
                     [editor] { editor->setProperty("qrnEdited", true); });
    return editor;
}

void ShowEditStatus(CQRNTableDoc* document, const EditStatus& status, int32_t field, QWidget* owner) {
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
    default: break;
    }
}
