// The table frame: the window of one table document inside an MDI child window.  It holds the
// object grid (CQRNTableView) as its central widget, the table commands in its menu bar, and a
// docking slot on its left edge for the index pane "Table Indexes".
//
// The index pane is made by CQRNTableFrame::indexPaneFactory (set by the index pane's own
// code); while no factory is set, or it returns null, the frame opens without a pane.  The
// pane gets the table document through CQRNTableFrame::Document().  Command 32846 "&Indexes"
// (Ctrl+I) toggles the pane.  All key bindings of the frame hold only inside the frame
// (widget-with-children shortcut context), so the pane may bind the same keys for itself.
//
// Pane states: shown (docked or floating) or tucked away.  A tucked-away pane leaves a tab
// "Table Indexes" on the frame's left edge (the stand-in for auto-hide, which Qt docking
// lacks); the tab, Ctrl+I and the pane's close button move between the two states.  A new
// table window starts in the state the user last left a pane in (tucked away at first).
//
// Closing the MDI child window records in openFlags bit 0 whether it was maximised.
#pragma once

#include <QMainWindow>

#include <functional>

class CQRNTableDoc;
class CQRNTableView;
class QAction;
class QDockWidget;
class QToolBar;

constexpr int ID_INDEXES = 32846;
constexpr int INDEX_PANE_ID = 127;

class CQRNTableFrame : public QMainWindow {
    Q_OBJECT
public:
    CQRNTableFrame(CQRNTableDoc* document, QWidget* parent);
    ~CQRNTableFrame() override;

    CQRNTableDoc* Document() const { return document_; }
    CQRNTableView* Grid() const { return grid_; }
    // The docking window of the index pane (null when the frame has none).
    QDockWidget* IndexPane() const { return pane_; }
    QAction* IndexesAction() const { return indexes_; }
    // The tab on the left edge that stands for the tucked-away pane (null without a pane).
    QToolBar* IndexTab() const { return tab_; }
    // Command 32846: an auto-hidden or hidden pane is shown and activated, a shown one hidden.
    void OnIndexes();

    // Makes the index pane's content for a frame (null: no pane).
    static std::function<QWidget*(CQRNTableFrame*)> indexPaneFactory;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void CreateIndexPane();

    CQRNTableDoc* document_;
    CQRNTableView* grid_;
    QDockWidget* pane_ = nullptr;
    QToolBar* tab_ = nullptr;
    QAction* indexes_;
    QObject* watchedChild_ = nullptr;
};
