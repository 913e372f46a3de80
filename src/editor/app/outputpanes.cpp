#include "editor/app/outputpanes.h"

#include "editor/app/scriptdoc.h"
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"
#include "quarnix.h"
#include "wendal.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>

namespace {

constexpr int TAB_STOP_TWIPS = 284;
constexpr int TABLE_PROBE_COUNT = 10; // elements after the first that decide table mode

void PlainTextStyle(QPlainTextEdit* edit) {
    edit->setReadOnly(true);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setTabStopDistance(TAB_STOP_TWIPS / 15.0); // twips to pixels at 96 dpi
}

QString FromWide(const char16_t* text) {
    return text ? QString::fromUtf16(text) : QString();
}

bool IsStructureKind(const TVariable& v) {
    return (v.type & 0x3F) == TVariable::STRUCTURE;
}

// The text of one grid cell; `shown` false when the type has no text.
QString CellText(TVariable& v, bool* shown) {
    *shown = true;
    char16_t buffer[128];
    if (IsStructureKind(v))
        return QStringLiteral("<Click to View>");
    switch (v.type) {
    case TVariable::BOOLEAN: return v.value.boolean ? QStringLiteral("true") : QStringLiteral("false");
    case TVariable::INTEGER: return QString::number(v.value.integer);
    case TVariable::DECIMAL: {
        QString text = QString::asprintf("%f", v.value.decimal);
        if (text.contains(u'.')) {
            while (text.endsWith(u'0'))
                text.chop(1);
            if (text.endsWith(u'.'))
                text.chop(1);
        }
        return text;
    }
    case TVariable::ASTRING:
    case TVariable::BSTRING: {
        bool text = v.type == TVariable::ASTRING;
        const uint8_t* bytes =
            text ? reinterpret_cast<const uint8_t*>(v.AString(0u)) : static_cast<const uint8_t*>(v.value.bytes);
        size_t length = static_cast<size_t>(v.length);
        if (bytes == nullptr)
            return QString();
        const uint8_t* cursor = bytes;
        char16_t* growable = nullptr;
        size_t growableSize = 0;
        const char16_t* shownText =
            FormatFieldValue(text ? CQuarnix::ASTR : CQuarnix::ARRAY, static_cast<uint32_t>(length), &cursor,
                             bytes + length + (text ? 1 : 0), buffer, std::size(buffer), &growable, &growableSize);
        QString result = FromWide(shownText);
        delete[] growable;
        return result;
    }
    case TVariable::WSTRING: return FromWide(v.WString(0u));
    case TVariable::DATE: return FromWide(FormatDayNumber(v.value.day, buffer, std::size(buffer)));
    case TVariable::UTC_TIME: {
        FILETIME time;
        time.dwLowDateTime = static_cast<uint32_t>(v.value.bits);
        time.dwHighDateTime = static_cast<uint32_t>(v.value.bits >> 32);
        return FromWide(FormatFileTime(time, buffer, std::size(buffer)));
    }
    default: *shown = false; return QString();
    }
}

} // namespace

COutputText::COutputText(unsigned format, QWidget* parent) : QPlainTextEdit(parent), format_(format) {
    PlainTextStyle(this);
}

void COutputText::SetSource(CWendalDoc* source) {
    source_ = source;
    stale_ = true;
}

void COutputText::Refresh() {
    if (source_ == nullptr || !stale_)
        return;
    TVariable rendering = source_->Result().ToString(format_);
    setPlainText(FromWide(rendering.WString(0u)));
    stale_ = false;
}

void COutputText::CopyText() {
    if (textCursor().hasSelection()) {
        copy();
        return;
    }
    selectAll();
    copy();
    QTextCursor start = textCursor();
    start.setPosition(0);
    setTextCursor(start);
}

void COutputText::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(QStringLiteral("Copy To Clipbord\tCtrl+C"), this, &COutputText::CopyText);
    menu.exec(event->globalPos());
}

void COutputText::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_C && (event->modifiers() & Qt::ControlModifier)) {
        CopyText();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

COutputGrid::COutputGrid(QWidget* parent) : QTableWidget(parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setShowGrid(true);
    horizontalHeader()->setSectionsMovable(true);
    verticalHeader()->hide();
    setAlternatingRowColors(false);
}

void COutputGrid::SetSource(CWendalDoc* source) {
    source_ = source;
    stale_ = true;
}

void COutputGrid::AddColumns(TVariable& row) {
    for (long long index = row.FirstIndex(); index < row.length; index = row.NextIndex(index)) {
        TVariable& element = row[index];
        QString header = element.label ? FromWide(element.label) : QStringLiteral("Field-%1").arg(index);
        int column = columnCount();
        insertColumn(column);
        auto* item = new QTableWidgetItem(header);
        int width = 100;
        Qt::Alignment alignment = Qt::AlignLeft;
        if (element.type == TVariable::BOOLEAN) {
            width = 50;
        } else if (element.type == TVariable::INTEGER || element.type == TVariable::DECIMAL) {
            width = 80;
            alignment = editorSettings.alignFlags == 1   ? Qt::AlignLeft
                        : editorSettings.alignFlags == 2 ? Qt::AlignHCenter
                                                         : Qt::AlignRight;
        }
        item->setData(Qt::UserRole, static_cast<int>(alignment));
        setHorizontalHeaderItem(column, item);
        setColumnWidth(column, width);
    }
}

// A row: element 0 opens it, every other element goes to the column of its index.  A row
// whose element 0 has no text is left out whole.
void COutputGrid::AddRow(TVariable& row) {
    bool shown = false;
    QString first = row.length > 0 && row.FindIndex(TVariable::EQUALTO, 0) == 0 ? CellText(row[0ll], &shown) : QString();
    if (!shown)
        return;
    int at = rowCount();
    insertRow(at);
    QColor colour = at % 2 == 0 ? QColor(255, 249, 243) : QColor(Qt::white);
    auto place = [&](int column, const QString& text) {
        if (column < 0 || column >= columnCount())
            return;
        auto* item = new QTableWidgetItem(text);
        QTableWidgetItem* header = horizontalHeaderItem(column);
        item->setTextAlignment(Qt::AlignVCenter | Qt::Alignment(header ? header->data(Qt::UserRole).toInt() : 0));
        item->setBackground(colour);
        setItem(at, column, item);
    };
    place(0, first);
    for (long long index = row.NextIndex(0); index < row.length && index < columnCount(); index = row.NextIndex(index)) {
        bool cellShown = false;
        place(static_cast<int>(index), CellText(row[index], &cellShown));
    }
}

void COutputGrid::Refresh() {
    if (source_ == nullptr || !stale_)
        return;
    stale_ = false;
    setRowCount(0);
    setColumnCount(0);
    TVariable& result = source_->Result();
    long long firstIndex = result.FirstIndex();
    if (result.type != TVariable::STRUCTURE || firstIndex >= result.length)
        return;
    TVariable& first = result[firstIndex];
    bool table = IsStructureKind(first);
    long long index = result.NextIndex(firstIndex);
    for (int probed = 0; table && index < result.length && probed < TABLE_PROBE_COUNT; ++probed) {
        TVariable& next = result[index];
        table = next.type == TVariable::STRUCTURE && next.length == first.length;
        index = result.NextIndex(index);
    }
    singleRow_ = !table;
    if (singleRow_) {
        AddColumns(result);
        AddRow(result);
        return;
    }
    AddColumns(first);
    for (long long i = firstIndex; i < result.length; i = result.NextIndex(i))
        AddRow(result[i]);
}

COutputWnd::COutputWnd(QWidget* parent) : QTabWidget(parent) {
    setTabPosition(QTabWidget::South);
    const std::pair<const char*, unsigned> texts[] = {{"Native", 0}, {"JSON", 16}, {"PHP", 11}, {"XML", 13}, {"HTML", 20}};
    for (int i = 0; i < 5; ++i) {
        texts_[i] = new COutputText(texts[i].second, this);
        addTab(texts_[i], QString::fromLatin1(texts[i].first));
    }
    grid_ = new COutputGrid(this);
    addTab(grid_, QStringLiteral("Grid"));
    connect(this, &QTabWidget::currentChanged, this, &COutputWnd::RefreshTab);
}

void COutputWnd::RefreshTab(int tab) {
    if (tab >= 0 && tab < 5)
        texts_[tab]->Refresh();
    else if (tab == 5)
        grid_->Refresh();
}

void COutputWnd::ShowResultOf(CWendalDoc* source) {
    for (COutputText* text : texts_)
        text->SetSource(source);
    grid_->SetSource(source);
    RefreshTab(currentIndex());
}

CErrorLogWnd::CErrorLogWnd(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setViewportMargins(5, 0, 5, 0);
}

void CErrorLogWnd::SetLogText(const QString& text) {
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(u'\r', u'\n');
    setPlainText(lines);
}

CMessageLogWnd::CMessageLogWnd(QWidget* parent) : QTableWidget(0, 3, parent) {
    setHorizontalHeaderLabels({QStringLiteral("Date and Time"), QStringLiteral("Group"), QStringLiteral("Message")});
    setColumnWidth(0, 150);
    setColumnWidth(1, 80);
    setColumnWidth(2, 300);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
}

QString CMessageLogWnd::TimeText(const QDateTime& time) {
    QDate d = time.date();
    QTime t = time.time();
    int hour = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    return QString::asprintf("%d/%02d/%04d %d:%02d:%02d.%03d %s", d.day(), d.month(), d.year(), hour, t.minute(),
                             t.second(), t.msec(), t.hour() < 12 ? "AM" : "PM");
}

QString CMessageLogWnd::GroupText(int type) {
    switch (type) {
    case 0: return QStringLiteral("Success");
    case 1: return QStringLiteral("Error");
    case 2: return QStringLiteral("Warning");
    case 4: return QStringLiteral("Information");
    default: return QStringLiteral("Unknown");
    }
}

void CMessageLogWnd::AddMessage(const QString& text, int type) {
    setUpdatesEnabled(false);
    if (rowCount() >= MAX_ROWS)
        removeRow(0);
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(u'\r', u'\n');
    lines.replace(u'\n', QStringLiteral("\r\n"));
    int row = rowCount();
    insertRow(row);
    setItem(row, 0, new QTableWidgetItem(TimeText(QDateTime::currentDateTime())));
    setItem(row, 1, new QTableWidgetItem(GroupText(type)));
    setItem(row, 2, new QTableWidgetItem(lines));
    setUpdatesEnabled(true);
}

void CMessageLogWnd::resizeEvent(QResizeEvent* event) {
    QTableWidget::resizeEvent(event);
    int left = viewport()->width() - columnWidth(0) - columnWidth(1);
    if (left > 0)
        setColumnWidth(2, left);
}
