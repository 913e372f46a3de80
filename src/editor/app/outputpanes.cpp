/*
 * Shows what a script run produced: its result value as text or grid, the last error text and a
 * log of messages. COutputWnd::ShowResultOf hands the document to each result tab, which marks
 * itself stale, and then refreshes the selected one; the others do the work when their tab is
 * chosen. The call is needed after every new result, even for the same document, because Refresh
 * does nothing on a tab that is not stale. The two log panes hold their own text and share no
 * state with the result tabs.
 */
#include "editor/app/outputpanes.h"

#include "editor/app/gridwidgets.h"
#include "editor/app/scriptdoc.h"
#include "editor/app/subtabledlg.h"
#include "wendal.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QMenu>

namespace {

constexpr int TAB_STOP_TWIPS = 284;

void PlainTextStyle(QPlainTextEdit* edit) {
    edit->setReadOnly(true);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    // 1440 twips to the inch over 96 pixels gives 15, so 284 twips come to about 18.9 pixels.
    edit->setTabStopDistance(TAB_STOP_TWIPS / 15.0); // twips to pixels at 96 dpi
}

// Turns a null pointer into an empty string; other text must end in a zero, since no length is
// passed.
QString FromWide(const char16_t* text) {
    return text ? QString::fromUtf16(text) : QString();
}

} // namespace

COutputText::COutputText(unsigned format, QWidget* parent) : QPlainTextEdit(parent), format_(format) {
    PlainTextStyle(this);
}

// Just marks the text as out of date; the old rendering stays visible until Refresh runs.
void COutputText::SetSource(CWendalDoc* source) {
    source_ = source;
    stale_ = true;
}

void COutputText::Refresh() {
    if (source_ == nullptr || !stale_)
        return;
    // The rendering has to stay alive while FromWide reads the text it supplies, so it is held in
    // a local and not chained into one expression.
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
    // Drops the selection that selectAll made by moving the cursor to the start.
    QTextCursor start = textCursor();
    start.setPosition(0);
    setTextCursor(start);
}

void COutputText::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    // The part after the tab character is display text in the shortcut column and binds no key;
    // keyPressEvent handles the combination.
    menu.addAction(QStringLiteral("Copy To Clipbord\tCtrl+C"), this, &COutputText::CopyText);
    menu.exec(event->globalPos());
}

// Ctrl+C is caught here because the base class copies nothing when there is no selection, while
// CopyText then takes the whole text.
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
    // Decides which cells offer the structure button. The stale test comes first, so no cell
    // offers it between SetSource and the next Refresh, although the old items are still on
    // screen.
    cells_ = new CStructureCells(this, [this](int row, int column) {
        return !stale_ && rows_.NestedStructure(static_cast<size_t>(row), static_cast<size_t>(column)) != nullptr;
    });
    connect(cells_, &CStructureCells::openStructure, this, &COutputGrid::OpenStructure);
}

void COutputGrid::SetSource(CWendalDoc* source) {
    source_ = source;
    stale_ = true;
    cells_->Reset();
    rows_ = StructureRows(StructureTextStyle::ResultGrid); // its pointers may lead into an old result
}

void COutputGrid::Refresh() {
    if (source_ == nullptr || !stale_)
        return;
    stale_ = false;
    cells_->Reset();
    // Going down to zero rows and columns deletes the old cells and headers, so nothing of a wider
    // or longer earlier result is left over.
    setRowCount(0);
    setColumnCount(0);
    rows_.Read(source_->Result());
    const std::vector<StructureColumn>& columns = rows_.Columns();
    setColumnCount(static_cast<int>(columns.size()));
    // Holds one entry per column and is indexed by cell below, so a row must not have more cells
    // than there are columns.
    std::vector<Qt::Alignment> alignments;
    for (size_t i = 0; i < columns.size(); ++i) {
        setHorizontalHeaderItem(static_cast<int>(i), new QTableWidgetItem(QString::fromStdU16String(columns[i].header)));
        setColumnWidth(static_cast<int>(i), columns[i].layout.width);
        alignments.push_back(ColumnQtAlignment(columns[i].layout.alignment));
    }
    setRowCount(static_cast<int>(rows_.RowCount()));
    for (size_t row = 0; row < rows_.RowCount(); ++row) {
        // Rows 0, 2, 4 and so on are tinted. The colour is set on the items, as the widget's own
        // alternating colours are turned off.
        const QColor colour = row % 2 == 0 ? QColor(255, 249, 243) : QColor(Qt::white);
        const std::vector<std::u16string>& cells = rows_.Cells(row);
        for (size_t column = 0; column < cells.size(); ++column) {
            auto* item = new QTableWidgetItem(QString::fromStdU16String(cells[column]));
            item->setTextAlignment(alignments[column]);
            item->setBackground(colour);
            setItem(static_cast<int>(row), static_cast<int>(column), item);
        }
    }
}

// Looks the cell up again, since it can be called without the button, and beeps when the cell
// holds no structure or the grid is stale. Value and label are taken from the element before exec,
// whose event loop may let a new result replace it.
void COutputGrid::OpenStructure(int row, int column) {
    TVariable* element = stale_ ? nullptr : rows_.NestedStructure(static_cast<size_t>(row), static_cast<size_t>(column));
    if (element == nullptr) {
        QApplication::beep();
        return;
    }
    TVariable shown(*element);
    if (const char16_t* label = element->GetLabel())
        shown.SetOwnedLabel(label);
    CSubTableDlg dialog(shown, this, 0);
    dialog.exec();
}

COutputWnd::COutputWnd(QWidget* parent) : QTabWidget(parent) {
    setTabPosition(QTabWidget::South);
    // The order fixes the tab numbers used by RefreshTab and Text; the number beside each name is
    // the format code passed to ToString.
    const std::pair<const char*, unsigned> texts[] = {{"Native", 0}, {"JSON", 16}, {"PHP", 11}, {"XML", 13}, {"HTML", 20}};
    for (int i = 0; i < 5; ++i) {
        texts_[i] = new COutputText(texts[i].second, this);
        addTab(texts_[i], QString::fromLatin1(texts[i].first));
    }
    grid_ = new COutputGrid(this);
    addTab(grid_, QStringLiteral("Grid"));
    // Connected last, because adding the first tab already changes the current index, at a time
    // when grid_ is not set.
    connect(this, &QTabWidget::currentChanged, this, &COutputWnd::RefreshTab);
}

// An index of -1, meaning no tab, matches neither branch.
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
    // The pairs must go first: replacing lone CRs first would turn CR LF into two line breaks.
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
    // Hours 0 and 12 both leave remainder 0 and are shown as 12, so 00:05 reads 12:05 AM and 13:05
    // reads 1:05 PM.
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

// Appends at the bottom and drops the oldest row at the top once the log is full. With 100 rows,
// the removal leaves 99 and the new row gets index 99, so the count never passes MAX_ROWS.
void CMessageLogWnd::AddMessage(const QString& text, int type) {
    setUpdatesEnabled(false);
    if (rowCount() >= MAX_ROWS)
        removeRow(0);
    QString lines = text;
    // Everything is reduced to a single LF first and expanded afterwards, so that an existing CR
    // LF does not end up with a second CR.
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

// Gives the message column what the other two leave: 800 pixels less 150 and 80 makes 570. When
// nothing is left it keeps its width.
void CMessageLogWnd::resizeEvent(QResizeEvent* event) {
    QTableWidget::resizeEvent(event);
    int left = viewport()->width() - columnWidth(0) - columnWidth(1);
    if (left > 0)
        setColumnWidth(2, left);
}
