/*
 * Assembles the window of one table: the grid in the centre, the document's commands in the menu,
 * and an optional index pane paired with a tab on the left edge. Pane and tab take turns being
 * shown, and the file-wide indexPaneShown carries the last state over to frames built later. The
 * title follows the document's signals. Once the frame is shown inside an MDI child, an event
 * filter on that child records its maximised state at closing.
 */
#include "editor/app/tableframe.h"

#include "editor/app/objectgridview.h"
#include "editor/app/tabledoc.h"
#include "editor/core/settings.h"

#include <QCloseEvent>
#include <QDockWidget>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QToolBar>
#include <QToolButton>

namespace {

// Whether the last index pane the user showed or closed was left shown: new table windows
// start so.
bool indexPaneShown = false;

// A tool button whose text runs upwards, for a tab on a window's left edge.
class VerticalTabButton : public QToolButton {
public:
    using QToolButton::QToolButton;
    // The base class measures horizontal text, so width and height are swapped: a 90 x 24 hint
    // becomes 24 x 90.
    QSize sizeHint() const override { return QToolButton::sizeHint().transposed(); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        // Draws an ordinary horizontal button in a turned coordinate system. For a 24 x 90 widget
        // the rectangle becomes 90 x 24; after the rotation and the shift by -90, a point (x, y)
        // lands at (y, 90 - x), so the text starts at the bottom left and runs upwards.
        option.rect = option.rect.transposed();
        painter.rotate(-90);
        painter.translate(-height(), 0);
        painter.drawComplexControl(QStyle::CC_ToolButton, option);
    }
};

} // namespace

std::function<QWidget*(CQRNTableFrame*)> CQRNTableFrame::indexPaneFactory;

CQRNTableFrame::CQRNTableFrame(CQRNTableDoc* document, QWidget* parent) : QMainWindow(parent), document_(document) {
    setObjectName(QStringLiteral("tableFrame"));
    grid_ = new CQRNTableView(document, this);
    setCentralWidget(grid_);
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowTabbedDocks);

    indexes_ = new QAction(QStringLiteral("&Indexes"), this);
    indexes_->setObjectName(QStringLiteral("command%1").arg(ID_INDEXES));
    indexes_->setData(ID_INDEXES);
    indexes_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    indexes_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(indexes_, &QAction::triggered, this, &CQRNTableFrame::OnIndexes);

    QMenu* table = menuBar()->addMenu(QStringLiteral("&Table"));
    table->addAction(document->SchemaAction());
    table->addAction(indexes_);
    table->addSeparator();
    table->addAction(document->CommitAction());
    table->addAction(document->AbortAction());
    table->addSeparator();
    table->addAction(document->ExportAction());
    table->addAction(document->RefreshAction());
    // Besides the menu, the actions are added to the frame itself, which ties their
    // widget-with-children shortcuts to focus anywhere inside the frame.
    for (QAction* action : {document->SchemaAction(), indexes_, document->CommitAction(), document->AbortAction(),
                            document->ExportAction(), document->RefreshAction()})
        addAction(action);
    CreateIndexPane();
    connect(document, &CEditorDocument::updated, this, [this] {
        // The parent is looked up at each signal, since the frame may be placed in an MDI child
        // only after construction.
        if (QWidget* child = parentWidget()) child->setWindowTitle(document_->Title());
    });
    connect(document, &CQRNTableDoc::titleChanged, this, [this](const QString& title) {
        if (QWidget* child = parentWidget()) child->setWindowTitle(title);
    });
}

// The pane's signals stop here: what the pane reports while the children go is no news.
CQRNTableFrame::~CQRNTableFrame() {
    // Without this, the visibilityChanged handler could run during child destruction, touch a tab_
    // already deleted and overwrite indexPaneShown, changing how the next table window starts.
    if (pane_ != nullptr) disconnect(pane_, nullptr, this, nullptr);
}

void CQRNTableFrame::CreateIndexPane() {
    // The factory runs when the document, grid and Indexes action are set, so it may use them;
    // IndexPane() and IndexTab() are still null at that point. With no content neither pane nor
    // tab is made, and both stay null.
    QWidget* content = indexPaneFactory ? indexPaneFactory(this) : nullptr;
    if (content == nullptr) return;
    pane_ = new QDockWidget(QStringLiteral("Table Indexes"), this);
    pane_->setObjectName(QStringLiteral("pane%1").arg(INDEX_PANE_ID));
    pane_->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    pane_->setAllowedAreas(Qt::AllDockWidgetAreas);
    pane_->setWidget(content);
    pane_->resize(200, 200);
    addDockWidget(Qt::LeftDockWidgetArea, pane_);
    tab_ = new QToolBar(QStringLiteral("Table Indexes"), this);
    tab_->setObjectName(QStringLiteral("indexTab"));
    tab_->setMovable(false);
    tab_->setFloatable(false);
    // Keeps the tab out of the main window's context menu of docks and toolbars, where toggling it
    // would break its pairing with the pane.
    tab_->toggleViewAction()->setVisible(false);
    auto* button = new VerticalTabButton(tab_);
    button->setObjectName(QStringLiteral("indexTabButton"));
    button->setText(QStringLiteral("Table Indexes"));
    button->setToolTip(QStringLiteral("Show the table's indexes (Ctrl+I)"));
    connect(button, &QToolButton::clicked, this, &CQRNTableFrame::OnIndexes);
    tab_->addWidget(button);
    addToolBar(Qt::LeftToolBarArea, tab_);
    // The close button tucks the pane away: its tab comes back.
    connect(pane_, &QDockWidget::visibilityChanged, this, [this](bool) {
        // The signal also fires when the pane merely goes out of sight, for instance behind
        // another tabbed dock. isHidden() is true only for a pane hidden itself, so those cases
        // neither bring up the tab nor change the remembered state.
        if (!pane_->isHidden()) return;
        tab_->show();
        indexPaneShown = false;
    });
    if (indexPaneShown) {
        tab_->hide();
    } else {
        pane_->hide();
    }
}

void CQRNTableFrame::OnIndexes() {
    if (pane_ == nullptr) return;
    if (pane_->isVisible()) {
        pane_->hide();
        tab_->show();
        indexPaneShown = false;
        return;
    }
    tab_->hide();
    pane_->show();
    // Brings the pane to the front if it shares a tab group with another dock; the focus then
    // moves to its content, so the pane's own shortcuts apply.
    pane_->raise();
    indexPaneShown = true;
    if (pane_->widget()) pane_->widget()->setFocus();
}

void CQRNTableFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    QWidget* child = parentWidget();
    // Watches the MDI child from the first show inside one. The comparison with watchedChild_
    // avoids reinstalling on later shows, and a move to another child switches the watch, as
    // eventFilter ignores events of any object but the current one.
    if (child != nullptr && child != watchedChild_ && qobject_cast<QMdiSubWindow*>(child)) {
        child->installEventFilter(this);
        watchedChild_ = child;
    }
}

bool CQRNTableFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedChild_ && event->type() == QEvent::Close) {
        // The filter sees the close event before the child handles it, so the window state is
        // still intact. The flag is shared by all table frames, so the last one closed decides it.
        // The event is passed on, and closing proceeds as usual.
        if (static_cast<QWidget*>(watched)->isMaximized())
            editorSettings.openFlags |= OPEN_CHILD_MAXIMIZED;
        else
            editorSettings.openFlags &= ~OPEN_CHILD_MAXIMIZED;
    }
    return QMainWindow::eventFilter(watched, event);
}
