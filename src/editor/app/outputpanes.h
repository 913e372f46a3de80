// The three panes of a script window: the result pane (five text renderings of the script's
// result value and a grid), the Error Log (the last error text) and the Message Log (the last
// 100 events the script reported).
//
// The result panes read the document's result value only on the user-interface thread and only
// after a run has handed it over (the worker never writes the document's value; it hands a
// value of its own over with the finished-run message), so a pane that is shown during a run
// simply shows the previous result.  A rendering is stale from CWendalFrame::ShowOutput until
// it is next shown; each renders at most once per result.
#pragma once

#include "editor/core/structurerows.h"

#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>

class CStructureCells;
class CWendalDoc;
class TVariable;

// One text rendering of the result (TVariable::ToString with its format code).
class COutputText : public QPlainTextEdit {
    Q_OBJECT
public:
    COutputText(unsigned format, QWidget* parent);
    void SetSource(CWendalDoc* source);
    void Refresh();
    // Copy: the selection, or the whole text when nothing is selected.
    void CopyText();
    unsigned Format() const { return format_; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    CWendalDoc* source_ = nullptr;
    bool stale_ = false;
    unsigned format_;
};

// The result as a table: one row per element when every element (the first eleven examined)
// is a structure of the same size, else the whole result as one row (editor/core/
// structurerows.h).  A structure cell offers the structure button, which opens the sub-table
// dialog's structure form on a copy of the cell's value (a run that ends while the dialog is
// open replaces the document's result); another cell of the chosen row shows its whole text in
// a pop-up.  The layout points into the document's result: it is dropped when a new result
// arrives (SetSource) and rebuilt by the next Refresh.
class COutputGrid : public QTableWidget {
    Q_OBJECT
public:
    explicit COutputGrid(QWidget* parent);
    void SetSource(CWendalDoc* source);
    void Refresh();
    bool SingleRow() const { return rows_.SingleRow(); }
    CStructureCells* StructureCells() const { return cells_; }
    // The structure button's command: the structure form of the cell's value, modal.
    void OpenStructure(int row, int column);

private:
    CWendalDoc* source_ = nullptr;
    bool stale_ = false;
    StructureRows rows_{StructureTextStyle::ResultGrid};
    CStructureCells* cells_;
};

// The result pane's six tabs: 0 Native, 1 JSON, 2 PHP, 3 XML, 4 HTML, 5 Grid.
class COutputWnd : public QTabWidget {
    Q_OBJECT
public:
    explicit COutputWnd(QWidget* parent);
    // Gives every tab the document as its source (all stale) and refreshes the selected tab.
    void ShowResultOf(CWendalDoc* source);
    COutputText* Text(int tab) const { return texts_[tab]; }
    COutputGrid* Grid() const { return grid_; }

private:
    void RefreshTab(int tab);
    COutputText* texts_[5];
    COutputGrid* grid_;
};

class CErrorLogWnd : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CErrorLogWnd(QWidget* parent);
    // Replaces the text; every CR LF, lone CR and lone LF becomes one line break.
    void SetLogText(const QString& text);
};

class CMessageLogWnd : public QTableWidget {
    Q_OBJECT
public:
    static constexpr int MAX_ROWS = 100;
    explicit CMessageLogWnd(QWidget* parent);
    void AddMessage(const QString& text, int type);
    // "d/MM/yyyy h:mm:ss.zzz AM" with the 12-hour clock.
    static QString TimeText(const QDateTime& time);
    // "Success", "Error", "Warning", "Information" or "Unknown".
    static QString GroupText(int type);

protected:
    void resizeEvent(QResizeEvent* event) override;
};
