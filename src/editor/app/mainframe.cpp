/*
 * Builds the editor's main window: the MDI area with its menus, toolbars and status bar, plus the
 * bookkeeping that ties document frames to documents. Actions are registered by id in commands_,
 * and the toolbars, the recent-file menu, the look choice and the customise functions find them
 * there, so the menus must exist before the bars and the bars before saved toolbars are restored.
 * AddDocumentFrame enters a frame in frames_ and tabOrder_; the frame's destruction takes it out
 * again and frees the document with its last frame. Activation of a frame leads to
 * ShowActiveWindow, which refreshes the caption, indicators, proxy commands and table menus.
 * Closing first settles pending database edits, then closes the frames and writes the settings.
 */
#include "editor/app/mainframe.h"

#include "editor/app/customizedlg.h"
#include "editor/app/databasedoc.h"
#include "editor/app/documents.h"
#include "editor/app/editordatabase.h"
#include "editor/app/errorbox.h"
#include "editor/app/qtsettings.h"
#include "editor/app/scriptdoc.h"
#include "editor/app/scriptframe.h"
#include "editor/app/scriptrun.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/app/tablelistview.h"
#include "editor/app/windowsdlg.h"
#include "editor/core/settings.h"

#include <algorithm>

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QToolButton>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTabBar>
#include <QTimer>

namespace {

// One entry of the Application Look menu. The id serves as command id, as menu action and as the
// value stored in the settings, so changing an id changes what a saved setting selects.
struct Look {
    int id;
    const char* menu;    // sub-menu, or null for the Application Look menu itself
    const char* text;
    // When this colour is invalid, PaletteOf returns before it reads the highlight colour or the
    // dark flag, so those two have no effect for such a look.
    QColor window;       // the palette's window colour (invalid: the style's own palette)
    QColor highlight;
    // Makes PaletteOf add white text and dark base colours; without them the standard palette's
    // own text colours would stand on a dark window.
    bool dark;
};

// The looks under neutral names: one widget style with palettes.
const Look kLooks[] = {
    {210, nullptr, "Classic", QColor(212, 208, 200), QColor(10, 36, 106), false},
    {211, nullptr, "Flat", QColor(246, 246, 246), QColor(49, 106, 197), false},
    {212, nullptr, "Themed", QColor(236, 233, 216), QColor(49, 106, 197), false},
    {213, nullptr, "Soft", QColor(227, 239, 255), QColor(89, 135, 214), false},
    {214, nullptr, "Studio", QColor(), QColor(), false},
    {215, "Modern", "Blue Style", QColor(213, 228, 242), QColor(54, 113, 181), false},
    {216, "Modern", "Black Style", QColor(53, 53, 53), QColor(42, 130, 218), true},
    {217, "Modern", "Silver Style", QColor(221, 224, 229), QColor(99, 121, 148), false},
    {218, "Modern", "Aqua Style", QColor(220, 236, 238), QColor(40, 150, 170), false},
};

// Starts from the current style's standard palette and overrides a few roles, so the style must
// already be set when this is called. "Studio" has no window colour and gets the standard palette
// unchanged.
QPalette PaletteOf(const Look& look) {
    QPalette palette = QApplication::style()->standardPalette();
    if (!look.window.isValid())
        return palette;
    palette.setColor(QPalette::Window, look.window);
    palette.setColor(QPalette::Button, look.window);
    palette.setColor(QPalette::Highlight, look.highlight);
    // Light looks keep the standard text and base colours. A dark look needs both changed
    // together: white text on the standard light base would be unreadable in lists and edit
    // fields.
    if (look.dark) {
        palette.setColor(QPalette::WindowText, Qt::white);
        palette.setColor(QPalette::ButtonText, Qt::white);
        palette.setColor(QPalette::Text, Qt::white);
        palette.setColor(QPalette::Base, QColor(35, 35, 35));
        palette.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
    }
    return palette;
}

// The commands of the table and script windows that toolbars can carry: each acts on the
// active window when it is of that kind (the window's own command of the same text).
struct WindowCommand {
    // The id under which the proxy action is registered in commands_ and stored in saved toolbars;
    // it plays no part in finding the window's own command.
    int id;
    // The key for the lookup in ActiveWindowCommand. It must equal the text in the window's menu
    // once the accelerator mark and key name are removed, the dots of "Table Schema..." included;
    // otherwise the proxy stays disabled.
    const char* text;
};
const WindowCommand kWindowCommands[] = {
    {ID_TABLE_SCHEMA, "Table Schema..."},       {ID_INDEXES, "Indexes"},
    {ID_COMMIT_TRANSACTION, "Commit Transaction"}, {ID_ABORT_TRANSACTION, "Abort Transaction"},
    {ID_EXPORT_TABLE, "Export Table"},           {ID_REFRESH, "Refresh"},
    {32908, "Execute Wendal"},                   {32933, "Kill Execution"},
    {32923, "Save Compilation"},
};

// A command's text without its accelerator mark and key name.
QString PlainCommandText(const QAction* action) {
    // For example "&Refresh", a tab and "F5" become "Refresh": the mark is removed first, then the
    // part before the first tab is taken. Every "&" goes, so a doubled one is lost too.
    return action->text().remove(u'&').section(u'\t', 0, 0);
}

// The commands of a window's menus, sub-menus included.
void CollectMenuCommands(const QList<QAction*>& actions, QList<QAction*>* out) {
    // Goes depth first in menu order, so a caller that takes the first match gets the topmost one.
    // An action that opens a sub-menu is replaced by that menu's contents and is not itself
    // listed; separators are listed, with their empty text.
    for (QAction* action : actions) {
        if (QMenu* menu = action->menu())
            CollectMenuCommands(menu->actions(), out);
        else
            out->push_back(action);
    }
}

// 800 * 1024 bytes. The size is compared before the image is decoded, so a larger file is never
// read into memory.
constexpr qint64 kUserImagesMaximumBytes = 819200;
// Width of one image in the strip and also the step from one image to the next.
constexpr int kUserImageWidth = 16;
constexpr int kUserImageHeight = 15;
// Object name of the toolbar action that holds the customise button. ToolbarCommands and
// CustomizeButtonOf recognise the button by it, which keeps it out of the saved command lists and
// at the end of its bar.
const char* const kCustomizeButtonAction = "customizeButtonAction";

constexpr int kMinimumWidth = 400;
constexpr int kMinimumHeight = 300;

// The MDI child frame of a document's view.  It deletes the view first, while the frame is
// whole: the frame's `destroyed`, on which the document of its last frame is freed, then comes
// after every widget that shows the document is gone, so that none of their last signals (an
// editor's undo history saying it is clean again, say) reaches a freed document.
class CDocumentFrame : public QMdiSubWindow {
public:
    CDocumentFrame() = default;
    ~CDocumentFrame() override {
        // The pointer is taken before setWidget(nullptr), which makes the frame let go of the view
        // without deleting it; the explicit delete then does that. A frame without a view deletes
        // null, which has no effect.
        QWidget* view = widget();
        setWidget(nullptr);
        delete view;
    }
};

} // namespace

// The order of the steps matters. Menus and window commands fill commands_, the bars take their
// actions from it, and OnApplicationLook ticks a menu action. Activation is connected after the
// bars exist, because its handler writes to status bar labels.
CMainFrame::CMainFrame() : mdiArea_(new QMdiArea(this)) {
    std::unique_ptr<QSettings> profile = OpenEditorSettingsFile();
    look_ = profile->value(QStringLiteral("%1/ApplicationLook").arg(QString::fromLatin1(WORKSPACE_GROUP)),
                           int(ID_LOOK_DEFAULT))
                .toInt();
    // A stored id outside the range of looks, or text that is not a number and so reads as 0,
    // falls back to the default look.
    if (look_ < ID_LOOK_FIRST || look_ > ID_LOOK_LAST)
        look_ = ID_LOOK_DEFAULT;
    setObjectName(QStringLiteral("CMainFrame"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    KeepCaptionsWhole();
    mdiArea_->setViewMode(QMdiArea::TabbedView);
    mdiArea_->setTabsClosable(true);
    mdiArea_->setDocumentMode(true);
    setCentralWidget(mdiArea_);
    CreateMenus();
    CreateWindowCommands();
    CreateBars();
    OnApplicationLook(look_);
    connect(mdiArea_, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* active) {
        // previousFrame_ remembers the frame active before this one. ActivateNeighbourOf needs it,
        // since the area may already have activated another frame by the time the closed one is
        // destroyed.
        if (active != nullptr && active != activeFrame_) { // none active: a passing state
            previousFrame_ = activeFrame_;
            activeFrame_ = active;
        }
        ShowActiveWindow(active);
        // The focus is set from the event loop, after the area has finished its activation. The
        // script window is the timer's context object, so the call is dropped if the window is
        // deleted first.
        if (auto* script = active != nullptr ? qobject_cast<CWendalFrame*>(active->widget()) : nullptr)
            QTimer::singleShot(0, script, [script] { script->FocusText(); });
    });
    WatchTabClicks();
    UpdateCaption();
    QByteArray geometry =
        profile->value(QStringLiteral("%1/MainWindowGeometry").arg(QString::fromLatin1(WORKSPACE_GROUP))).toByteArray();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
    // Must come before restoreState, which matches toolbars by object name: a user toolbar that
    // did not exist yet would not get its saved position. It also needs the commands and user
    // images loaded by then.
    RestoreToolbars(profile.get());
    QByteArray state =
        profile->value(QStringLiteral("%1/MainWindowState").arg(QString::fromLatin1(WORKSPACE_GROUP))).toByteArray();
    if (!state.isEmpty())
        restoreState(state);
    recentFiles_.Read(profile.get());
    UpdateRecentFileMenu();
}

CMainFrame::~CMainFrame() {
    // The children go after this object: nothing of theirs may call back into it, and the
    // documents of frames not yet deleted go now.
    disconnect(mdiArea_, nullptr, this, nullptr);
    // A document shown in several frames stands in frames_ once per frame. Collecting each
    // document once here prevents a double delete below.
    std::vector<CEditorDocument*> documents;
    for (const auto& [frame, document] : frames_) {
        // Cuts the connection to the destroyed handler made in AddDocumentFrame, which would
        // otherwise change frames_ and delete the document while this destructor does the same
        // work.
        disconnect(frame, nullptr, this, nullptr);
        if (std::find(documents.begin(), documents.end(), document) == documents.end())
            documents.push_back(document);
    }
    frames_.clear();
    // Frames go before documents, because the views in them still refer to their document while
    // they are being deleted.
    for (QMdiSubWindow* frame : mdiArea_->subWindowList())
        delete frame;
    for (CEditorDocument* document : documents)
        delete document;
    SaveSettings();
}

// Writes geometry, toolbar state, recent files and the editor settings. It runs at the end of
// closeEvent and again in the destructor, so it must work with the frames already gone. The look
// and the toolbars' contents are not written here: they are saved when they change.
void CMainFrame::SaveSettings() {
    std::unique_ptr<QSettings> profile = OpenEditorSettingsFile();
    profile->setValue(QStringLiteral("%1/MainWindowGeometry").arg(QString::fromLatin1(WORKSPACE_GROUP)),
                      saveGeometry());
    profile->setValue(QStringLiteral("%1/MainWindowState").arg(QString::fromLatin1(WORKSPACE_GROUP)), saveState());
    recentFiles_.Write(profile.get());
    QtSettingsKey key(profile.get());
    WriteEditorSettings(editorSettings, &key);
    // Forces the values to disk now instead of leaving it to a later moment.
    profile->sync();
}

// The id is stored twice: as the action's data, which SaveToolbars reads back, and as the key in
// commands_. Adding a second action under the same id replaces the first in commands_, though both
// stay in their menus.
QAction* CMainFrame::AddCommand(QMenu* menu, int id, const QString& text) {
    QAction* action = menu->addAction(text);
    action->setData(id);
    action->setObjectName(QStringLiteral("command%1").arg(id));
    commands_[id] = action;
    return action;
}

// Returns null for an unknown id. Callers with ids from settings or dialogs depend on this to skip
// commands that no longer exist.
QAction* CMainFrame::Command(int id) const {
    auto found = commands_.find(id);
    return found == commands_.end() ? nullptr : found->second;
}

// Creates File, View, Window and Help in this order. CreateBars takes the View menu by its
// position, second in the bar, so a menu added before it here needs a change there.
void CMainFrame::CreateMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    AddCommand(file, ID_FILE_NEW, QStringLiteral("&New"))->setShortcut(QKeySequence::New);
    AddCommand(file, ID_FILE_OPEN, QStringLiteral("&Open..."))->setShortcut(QKeySequence::Open);
    connect(AddCommand(file, ID_NEW_QUERY, QStringLiteral("Wendal &Query")), &QAction::triggered, this, [this] { OpenNewQuery(this); });
    QMenu* modes = file->addMenu(QStringLiteral("&Transaction Mode"));
    // The group is exclusive by default, so ticking one mode clears the others.
    auto* modeGroup = new QActionGroup(this);
    const std::pair<int, const char*> modeItems[] = {{ID_TRANSACTION_EXCLUSIVE, "&Exclusive"},
                                                     {ID_TRANSACTION_SHARED, "&Shared"},
                                                     {ID_TRANSACTION_LOCK_FREE, "&Lock Free"}};
    for (const auto& [id, text] : modeItems) {
        QAction* action = AddCommand(modes, id, QString::fromLatin1(text));
        action->setCheckable(true);
        modeGroup->addAction(action);
        connect(action, &QAction::triggered, this, [this, id = id] { OnTransactionMode(id); });
    }
    // The tick is set from editorSettings each time the menu opens, so it is right even if the
    // setting was changed elsewhere.
    connect(modes, &QMenu::aboutToShow, this, [this] {
        // In the order Exclusive, Shared, Lock Free, the same pairs as in OnTransactionMode. The
        // loop adds i to the first id, so the three ids must be consecutive in that order.
        const uint32_t values[] = {34, 33, 35};
        for (int i = 0; i < 3; ++i)
            Command(ID_TRANSACTION_EXCLUSIVE + i)->setChecked(editorSettings.transactionMode == values[i]);
    });
    file->addSeparator();
    // The full number of entries is created once with empty texts; UpdateRecentFileMenu later sets
    // their texts and hides the unused ones. The entry's position i, not its path, is what the
    // signal carries.
    for (int i = 0; i < RECENT_FILE_COUNT; ++i) {
        QAction* entry = AddCommand(file, ID_FILE_MRU_FIRST + i, QString());
        connect(entry, &QAction::triggered, this, [this, i] { emit recentFileChosen(i); });
    }
    file->addSeparator();
    QAction* exit = AddCommand(file, ID_APP_EXIT, QStringLiteral("E&xit"));
    connect(exit, &QAction::triggered, this, &QWidget::close);

    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    QMenu* looks = view->addMenu(QStringLiteral("&Application Look"));
    auto* lookGroup = new QActionGroup(this);
    // Made when the first look with a sub-menu name turns up, and titled by it. Later looks with
    // any sub-menu name go into the same menu, so a second sub-menu would need more than a new
    // table entry.
    QMenu* modern = nullptr;
    for (const Look& look : kLooks) {
        QMenu* menu = looks;
        if (look.menu != nullptr) {
            if (modern == nullptr)
                modern = looks->addMenu(QString::fromLatin1(look.menu));
            menu = modern;
        }
        QAction* action = AddCommand(menu, look.id, QString::fromLatin1(look.text));
        action->setCheckable(true);
        lookGroup->addAction(action);
        connect(action, &QAction::triggered, this, [this, id = look.id] { OnApplicationLook(id); });
    }
    view->addSeparator();
    connect(AddCommand(view, ID_VIEW_CUSTOMIZE, QStringLiteral("&Customize...")), &QAction::triggered, this,
            &CMainFrame::OnViewCustomize);
    AddCommand(view, ID_EDITOR_OPTIONS, QStringLiteral("&Editor Options..."));

    QMenu* window = menuBar()->addMenu(QStringLiteral("&Window"));
    // Tabs show one window at a time: Cascade and Tile first turn the tabs into windows, which
    // Tabbed turns back.
    QAction* cascade = window->addAction(QStringLiteral("&Cascade"));
    // Found by object name rather than through commands_: Cascade, Tile and Tabbed have no command
    // id and so do not appear among the customisable commands.
    cascade->setObjectName(QStringLiteral("windowCascade"));
    connect(cascade, &QAction::triggered, this, [this] {
        mdiArea_->setViewMode(QMdiArea::SubWindowView);
        mdiArea_->cascadeSubWindows();
    });
    QAction* tile = window->addAction(QStringLiteral("&Tile"));
    tile->setObjectName(QStringLiteral("windowTile"));
    connect(tile, &QAction::triggered, this, [this] {
        mdiArea_->setViewMode(QMdiArea::SubWindowView);
        mdiArea_->tileSubWindows();
    });
    QAction* tabbed = window->addAction(QStringLiteral("T&abbed"));
    tabbed->setObjectName(QStringLiteral("windowTabbed"));
    tabbed->setCheckable(true);
    connect(tabbed, &QAction::triggered, this, [this] {
        mdiArea_->setViewMode(QMdiArea::TabbedView);
        WatchTabClicks(); // the area made a new tab bar
    });
    // Cascade and Tile change the view mode without touching this action, and a click toggles it
    // even when the tabs are already shown, so the tick is taken from the area each time the menu
    // opens.
    connect(window, &QMenu::aboutToShow, this,
            [this, tabbed] { tabbed->setChecked(mdiArea_->viewMode() == QMdiArea::TabbedView); });
    window->addSeparator();
    connect(AddCommand(window, ID_WINDOW_MANAGER, QStringLiteral("&Windows...")), &QAction::triggered, this,
            &CMainFrame::OnWindowManager);

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    AddCommand(help, ID_HELP_CONTENTS, QStringLiteral("&Contents..."))->setShortcut(QKeySequence(Qt::Key_F1));
    AddCommand(help, ID_HELP_INDEX, QStringLiteral("&Index..."));
    help->addSeparator();
    AddCommand(help, ID_APP_ABOUT, QStringLiteral("&About Editor..."));
}

// Needs the actions made by CreateMenus, and must run before UpdateTableWindowMenus inserts its
// two menus after File, because View is looked up by position.
void CMainFrame::CreateBars() {
    toolBar_ = addToolBar(QStringLiteral("Standard"));
    toolBar_->setObjectName(QStringLiteral("toolbar%1").arg(int(ID_VIEW_TOOLBAR)));
    toolBar_->addAction(Command(ID_FILE_NEW));
    toolBar_->addAction(Command(ID_FILE_OPEN));
    toolBar_->addAction(Command(ID_NEW_QUERY));
    // Position 0 is File and position 1 is View at this point.
    QMenu* view = menuBar()->actions()[1]->menu();
    QAction* toolbarToggle = toolBar_->toggleViewAction();
    toolbarToggle->setText(QStringLiteral("&Toolbar"));
    // Qt creates this toggle, so it gets its id and its place in commands_ by hand. Without the
    // data, SaveToolbars would write 0 for it.
    toolbarToggle->setData(int(ID_VIEW_TOOLBAR));
    commands_[ID_VIEW_TOOLBAR] = toolbarToggle;
    view->insertAction(view->actions().first(), toolbarToggle);
    QAction* statusToggle = new QAction(QStringLiteral("&Status Bar"), this);
    statusToggle->setCheckable(true);
    statusToggle->setChecked(true);
    statusToggle->setData(int(ID_VIEW_STATUS_BAR));
    commands_[ID_VIEW_STATUS_BAR] = statusToggle;
    connect(statusToggle, &QAction::toggled, statusBar(), &QWidget::setVisible);
    // The toolbar toggle was just put first, so inserting before position 1 places this entry
    // directly after it.
    view->insertAction(view->actions()[1], statusToggle);

    // The transaction mode of the active window's database, then the panes after the message
    // pane: script position (300), script mode (50), OVR, NUM, CAP.
    auto* mode = new QLabel(statusBar());
    mode->setObjectName(QStringLiteral("transactionMode"));
    statusBar()->addPermanentWidget(mode);
    const std::pair<int, int> panes[] = {{ID_INDICATOR_POSITION, 300}, {ID_INDICATOR_MODE, 50}};
    for (const auto& [id, width] : panes) {
        auto* label = new QLabel(statusBar());
        label->setObjectName(QStringLiteral("indicator%1").arg(id));
        label->setFixedWidth(width);
        statusBar()->addPermanentWidget(label);
    }
    const std::pair<int, const char*> indicators[] = {
        {ID_INDICATOR_OVR, "OVR"}, {ID_INDICATOR_NUM, "NUM"}, {ID_INDICATOR_CAP, "CAP"}};
    for (const auto& [id, text] : indicators) {
        auto* label = new QLabel(QString::fromLatin1(text), statusBar());
        label->setObjectName(QStringLiteral("indicator%1").arg(id));
        // The loop covers OVR, NUM and CAP. UpdateScriptIndicators later switches OVR on and off;
        // the other two keep this state.
        label->setEnabled(false); // enabled only while a script frame is active
        statusBar()->addPermanentWidget(label);
    }
    statusBar()->showMessage(QStringLiteral("Ready"));
    UpdateScriptIndicators();
    AddCustomizeButton(toolBar_);
    // Comes before the constructor calls RestoreToolbars, which accepts a saved image number only
    // when it is below the number of loaded images.
    LoadUserImages();
}

// The button belongs to the bar and dies with it. addWidget returns the action that stands for the
// button, and the name goes on that action because toolbar functions work with actions, not
// widgets.
void CMainFrame::AddCustomizeButton(QToolBar* bar) {
    auto* button = new QToolButton(bar);
    button->setObjectName(QStringLiteral("customizeButton"));
    button->setArrowType(Qt::DownArrow);
    button->setAutoRaise(true);
    button->setToolTip(QStringLiteral("Customize..."));
    button->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(button);
    menu->addAction(Command(ID_VIEW_CUSTOMIZE));
    button->setMenu(menu);
    bar->addWidget(button)->setObjectName(QString::fromLatin1(kCustomizeButtonAction));
}

// The bar's actions in their order without the customise button. Positions passed to
// RemoveToolbarCommand count in this list.
QList<QAction*> CMainFrame::ToolbarCommands(QToolBar* bar) const {
    QList<QAction*> commands = bar->actions();
    commands.removeIf([](QAction* a) { return a->objectName() == QLatin1String(kCustomizeButtonAction); });
    return commands;
}

QMenu* CMainFrame::createPopupMenu() {
    QMenu* menu = QMainWindow::createPopupMenu();
    // The base class returns null when it has no toolbar or dock to list; the menu is then made
    // here so that Customize can still be reached.
    if (menu == nullptr)
        menu = new QMenu(this);
    menu->addSeparator();
    menu->addAction(Command(ID_VIEW_CUSTOMIZE));
    return menu;
}

// Reads UserImages.bmp from the process's current folder, so the result depends on where the
// editor was started. A missing, oversized, unreadable or too low file leaves the list empty, and
// commands then simply have no user images.
void CMainFrame::LoadUserImages() {
    if (!userImages_.empty())
        return;
    const QFileInfo file(QDir::current().filePath(QStringLiteral("UserImages.bmp")));
    if (!file.isFile() || file.size() > kUserImagesMaximumBytes)
        return;
    const QImage strip(file.filePath(), "BMP");
    if (strip.isNull() || strip.height() < kUserImageHeight)
        return;
    // Takes whole images only: a strip 40 pixels wide gives two, at x = 0 and x = 16, because the
    // next would end at 48. Rows below the fifteenth are ignored.
    for (int x = 0; x + kUserImageWidth <= strip.width(); x += kUserImageWidth)
        userImages_.emplace_back(QPixmap::fromImage(strip.copy(x, 0, kUserImageWidth, kUserImageHeight)));
}

// Index into userImages_, or -1 when the command has none; passing -1 back to SetCommandImage
// removes the image.
int CMainFrame::CommandImage(int id) const {
    auto found = commandImages_.find(id);
    return found == commandImages_.end() ? -1 : found->second;
}

void CMainFrame::SetCommandImage(int id, int image) {
    QAction* command = Command(id);
    if (command == nullptr)
        return;
    // Any number outside the loaded images, negative ones included, takes the command's image
    // away. The icon belongs to the shared action, so menus and toolbars showing the command
    // change together.
    if (image >= 0 && image < static_cast<int>(userImages_.size())) {
        commandImages_[id] = image;
        command->setIcon(userImages_[static_cast<size_t>(image)]);
    } else {
        commandImages_.erase(id);
        command->setIcon(QIcon());
    }
    SaveToolbars();
}

void CMainFrame::CreateWindowCommands() {
    for (const WindowCommand& entry : kWindowCommands) {
        auto* proxy = new QAction(QString::fromLatin1(entry.text), this);
        proxy->setData(entry.id);
        proxy->setObjectName(QStringLiteral("command%1").arg(entry.id));
        // UpdateWindowCommands enables the proxy once the active window has a command of its text.
        proxy->setEnabled(false);
        connect(proxy, &QAction::triggered, this, [this, proxy] { RunWindowCommand(proxy); });
        commands_[entry.id] = proxy;
    }
}

// The active window's own command of the proxy's text, when it has one.
static QAction* ActiveWindowCommand(QMdiArea* area, const QAction* proxy) {
    QMdiSubWindow* active = area->activeSubWindow();
    // Document views that are not main windows have no menus to search and give null, so the
    // proxies are disabled for them.
    auto* window = active != nullptr ? qobject_cast<QMainWindow*>(active->widget()) : nullptr;
    if (window == nullptr || window->menuBar() == nullptr)
        return nullptr;
    QList<QAction*> commands;
    CollectMenuCommands(window->menuBar()->actions(), &commands);
    // Both sides go through PlainCommandText, so shortcut text and accelerator marks may differ
    // between the proxy and the window's menu.
    const QString text = PlainCommandText(proxy);
    for (QAction* command : commands)
        if (PlainCommandText(command) == text)
            return command;
    return nullptr;
}

void CMainFrame::RunWindowCommand(QAction* proxy) {
    // Looked up again at each click and not cached, since the window and its actions may be gone
    // by the next click.
    QAction* command = ActiveWindowCommand(mdiArea_, proxy);
    // UpdateWindowCommands checks only whether the command exists, so a proxy can be enabled while
    // the window's own command is disabled. This is where that state is respected.
    if (command == nullptr || !command->isEnabled()) {
        QApplication::beep();
        return;
    }
    command->trigger();
}

// Shows the active table window's Table menu and its commit and abort actions in the main menu
// bar, unless a database window of the same database is open. Called at each activation and once
// more after a frame has gone.
void CMainFrame::UpdateTableWindowMenus(QMdiSubWindow* active) {
    // The two menus are created once and afterwards emptied, refilled and hidden, so they keep
    // their place in the bar.
    if (tableWindowMenu_ == nullptr) {
        tableWindowMenu_ = new QMenu(QStringLiteral("&Table"), this);
        databaseWindowMenu_ = new QMenu(QStringLiteral("&Database"), this);
        const QList<QAction*> bar = menuBar()->actions();
        // Database goes before the old second menu, then Table before Database, giving File,
        // Table, Database, View.
        menuBar()->insertMenu(bar.size() > 1 ? bar[1] : nullptr, databaseWindowMenu_); // after File
        menuBar()->insertMenu(databaseWindowMenu_->menuAction(), tableWindowMenu_);
    }
    auto* table = active != nullptr ? qobject_cast<CQRNTableFrame*>(active->widget()) : nullptr;
    EditorDatabase* database = table != nullptr ? table->Document()->Database() : nullptr;
    bool databaseWindowOpen = false; // its Table and Database menus serve the table window then
    for (QMdiSubWindow* window : mdiArea_->subWindowList())
        if (auto* list = qobject_cast<CQRNEditorView*>(window->widget()); list != nullptr && list->GetDocument() != nullptr && list->GetDocument()->Database() == database)
            databaseWindowOpen = true;
    const bool shown = table != nullptr && database != nullptr && !databaseWindowOpen;
    // Emptied on every call, also when they stay hidden, so that no actions of an earlier table
    // window linger. The actions belong to the table window or its document, so clearing removes
    // them without deleting them.
    tableWindowMenu_->clear();
    databaseWindowMenu_->clear();
    if (shown) {
        // Finds the window's menu by its exact title with the accelerator mark and borrows its
        // actions, which keeps their enabled state and handlers the same in both places.
        for (QAction* menu : table->menuBar()->actions())
            if (menu->menu() != nullptr && menu->menu()->title() == QStringLiteral("&Table"))
                tableWindowMenu_->addActions(menu->menu()->actions());
        databaseWindowMenu_->addAction(table->Document()->CommitAction());
        databaseWindowMenu_->addAction(table->Document()->AbortAction());
    }
    tableWindowMenu_->menuAction()->setVisible(shown);
    databaseWindowMenu_->menuAction()->setVisible(shown);
}

// A click on the tab that is already active brings no activation signal, so the click itself is
// watched to give the script editor the focus. Must be called again whenever the area returns to
// tabbed mode.
void CMainFrame::WatchTabClicks() {
    auto* tabs = mdiArea_->findChild<QTabBar*>(QString(), Qt::FindDirectChildrenOnly);
    // Without this test a second call for the same tab bar would connect the handler twice.
    if (tabs == nullptr || tabs == watchedTabs_)
        return;
    watchedTabs_ = tabs;
    connect(tabs, &QTabBar::tabBarClicked, this, [this](int index) {
        // Relies on the tabs standing in the order of subWindowList. value() gives null for an
        // index outside the list, such as the -1 of a click beside the tabs.
        QMdiSubWindow* clicked = mdiArea_->subWindowList().value(index);
        if (auto* script = clicked != nullptr ? qobject_cast<CWendalFrame*>(clicked->widget()) : nullptr)
            QTimer::singleShot(0, script, [script] { script->FocusText(true); });
    });
}

// The one place that brings the main window in line with the active frame. The frame may be null,
// in which case caption, indicators, commands and menus return to their state without a window.
void CMainFrame::ShowActiveWindow(QMdiSubWindow* active) {
    UpdateCaption();
    UpdateScriptIndicators();
    UpdateWindowCommands();
    UpdateTableWindowMenus(active);
}

void CMainFrame::UpdateWindowCommands() {
    for (const WindowCommand& entry : kWindowCommands)
        if (QAction* proxy = Command(entry.id))
            proxy->setEnabled(ActiveWindowCommand(mdiArea_, proxy) != nullptr);
}

// The script editor's panes (position, line) and OVR are enabled while a script window is
// active; OVR only while its editor overwrites.  NUM and CAP stay as created: Qt reports no
// lock-key state.
void CMainFrame::UpdateTransactionIndicator() {
    // The label is found by the object name CreateBars gave it, so the two names must agree.
    auto* label = statusBar()->findChild<QLabel*>(QStringLiteral("transactionMode"));
    if (label == nullptr)
        return;
    // The window the user works in, also while another program's window is active.
    QMdiSubWindow* active = mdiArea_->currentSubWindow();
    EditorDatabase* database = nullptr;
    // The document's own database comes first; a script window that names a database then replaces
    // it below.
    if (auto found = frames_.find(active); found != frames_.end())
        database = DatabaseOfDocument(found->second);
    if (auto* script = active != nullptr ? qobject_cast<CWendalFrame*>(active->widget()) : nullptr;
        script != nullptr && !script->Document()->databaseName.isEmpty())
        database = FindOpenDatabase(script->Document()->databaseFolder + u'/' + script->Document()->databaseName +
                                    QStringLiteral(".qsc"));
    if (database == nullptr) {
        label->clear();
        label->setToolTip(QString());
        return;
    }
    label->setText(QStringLiteral("Transaction: %1").arg(TransactionModeName(database->transactionMode)));
    label->setToolTip(database->IsExclusive()
                          ? QStringLiteral("The editor holds this database alone: other programs and the queries "
                                           "of script windows cannot begin a transaction on it.")
                          : QStringLiteral("Other programs and queries can work in this database beside the editor; "
                                           "changes of table schemas, indexes and the table list need an exclusive "
                                           "transaction (File > Transaction Mode > Exclusive, then open it again)."));
}

// Updates the transaction label too, so a call from the activation path refreshes both. Needs the
// labels made in CreateBars.
void CMainFrame::UpdateScriptIndicators() {
    UpdateTransactionIndicator();
    QMdiSubWindow* active = mdiArea_->activeSubWindow();
    auto* script = active != nullptr ? qobject_cast<CWendalFrame*>(active->widget()) : nullptr;
    for (int id : {int(ID_INDICATOR_POSITION), int(ID_INDICATOR_MODE), int(ID_INDICATOR_OVR)}) {
        if (auto* label = statusBar()->findChild<QLabel*>(QStringLiteral("indicator%1").arg(id))) {
            // Position and mode follow the script window alone; OVR needs its editor to be in
            // overwrite mode as well.
            label->setEnabled(script != nullptr && (id != ID_INDICATOR_OVR || script->View()->overwriteMode()));
            if (script == nullptr && id != ID_INDICATOR_OVR)
                label->clear(); // no other window's script texts
        }
    }
    // The labels were cleared while another window was active, so the view is asked to write its
    // texts again.
    if (script != nullptr)
        script->View()->ShowStatusPanes();
}

void CMainFrame::OnViewCustomize() {
    CCustomizeDlg dialog(this, this);
    dialog.exec();
}

// Number 0 is the standard toolbar and 1 to n are the user toolbars: index 2 is userToolbars_[1].
// The null beyond the end is what stops the loop in SaveToolbars.
QToolBar* CMainFrame::CustomToolbar(int index) const {
    if (index == 0) return toolBar_;
    if (index < 0 || index > static_cast<int>(userToolbars_.size())) return nullptr;
    return userToolbars_[static_cast<size_t>(index - 1)];
}

// Leaves out the recent-file entries, whose texts change with the list, and actions without text.
// The window proxies and the two view toggles are included, as they stand in commands_ too.
std::vector<QAction*> CMainFrame::CustomizableCommands() const {
    std::vector<QAction*> commands;
    for (const auto& [id, action] : commands_)
        if (!action->text().isEmpty() && (id < ID_FILE_MRU_FIRST || id >= ID_FILE_MRU_FIRST + RECENT_FILE_COUNT))
            commands.push_back(action);
    return commands;
}

// A toolbar's commands stand before its customise button.
static QAction* CustomizeButtonOf(QToolBar* bar) {
    for (QAction* action : bar->actions())
        if (action->objectName() == QLatin1String(kCustomizeButtonAction))
            return action;
    return nullptr;
}

void CMainFrame::AddToolbarCommand(QToolBar* bar, int id) {
    // Without a customise button CustomizeButtonOf gives null, and insertAction then appends the
    // command.
    if (QAction* command = Command(id)) bar->insertAction(CustomizeButtonOf(bar), command);
    SaveToolbars();
}

void CMainFrame::RemoveToolbarCommand(QToolBar* bar, int position) {
    const QList<QAction*> actions = ToolbarCommands(bar);
    if (position >= 0 && position < actions.size()) bar->removeAction(actions[position]);
    SaveToolbars();
}

// Returns null when the highest number of user toolbars is reached, so the caller must test the
// result.
QToolBar* CMainFrame::NewUserToolbar(const QString& name) {
    if (userToolbars_.size() >= USER_TOOLBAR_COUNT) return nullptr;
    // The search takes the first id no toolbar uses, so the number of a deleted toolbar is used
    // again. The name must be unique because saved layouts are matched by it.
    int id = ID_USER_TOOLBAR_FIRST;
    while (findChild<QToolBar*>(QStringLiteral("toolbar%1").arg(id)) != nullptr) ++id;
    QToolBar* bar = addToolBar(name);
    bar->setObjectName(QStringLiteral("toolbar%1").arg(id));
    AddCustomizeButton(bar);
    userToolbars_.push_back(bar);
    SaveToolbars();
    return bar;
}

void CMainFrame::DeleteUserToolbar(QToolBar* bar) {
    // Only a toolbar in userToolbars_ is deleted; the standard toolbar, or a null pointer, ends
    // the call here.
    auto found = std::find(userToolbars_.begin(), userToolbars_.end(), bar);
    if (found == userToolbars_.end()) return;
    userToolbars_.erase(found);
    // Taken out of the main window's layout before it is deleted. Its commands belong to others
    // and survive; its customise button goes with it.
    removeToolBar(bar);
    delete bar;
    SaveToolbars();
}

// One entry per toolbar: its object name, its title and its commands' ids; then the user
// images chosen for commands as "id=image".
void CMainFrame::SaveToolbars() const {
    // The whole list is written anew at each change. The standard toolbar is entry 0, and
    // RestoreToolbars tells it from the others by its object name. Order in the list is the order
    // in which user toolbars are created again.
    QStringList entries;
    for (int i = 0; QToolBar* bar = CustomToolbar(i); ++i) {
        QStringList ids;
        for (QAction* action : ToolbarCommands(bar)) ids << QString::number(action->data().toInt());
        entries << QStringList{bar->objectName(), bar->windowTitle(), ids.join(u',')}.join(u'\t');
    }
    QStringList images;
    for (const auto& [id, image] : commandImages_)
        images << QStringLiteral("%1=%2").arg(id).arg(image);
    std::unique_ptr<QSettings> profile = OpenEditorSettingsFile();
    profile->setValue(QStringLiteral("%1/Toolbars").arg(QString::fromLatin1(WORKSPACE_GROUP)), entries);
    profile->setValue(QStringLiteral("%1/ButtonImages").arg(QString::fromLatin1(WORKSPACE_GROUP)), images);
}

// Reads what SaveToolbars wrote. With no saved entries the standard toolbar keeps the buttons
// CreateBars gave it. Nothing is saved here, as the profile already holds these values.
void CMainFrame::RestoreToolbars(QSettings* profile) {
    const QStringList entries =
        profile->value(QStringLiteral("%1/Toolbars").arg(QString::fromLatin1(WORKSPACE_GROUP))).toStringList();
    for (const QString& entry : entries) {
        const QStringList parts = entry.split(u'\t');
        // Name, title and ids make exactly three parts; an entry of another shape is passed over
        // without touching the remaining ones.
        if (parts.size() != 3) continue;
        QToolBar* bar = toolBar_;
        // The standard toolbar already exists and is refilled in place; any other name makes a new
        // user toolbar, up to the allowed number.
        if (parts[0] != toolBar_->objectName()) {
            if (userToolbars_.size() >= USER_TOOLBAR_COUNT) continue;
            bar = addToolBar(parts[1]);
            bar->setObjectName(parts[0]);
            AddCustomizeButton(bar);
            userToolbars_.push_back(bar);
        }
        // Empties the standard toolbar of its default buttons first, so that a button the user
        // removed does not come back. A new user toolbar has none yet. The customise button is not
        // in this list and stays.
        for (QAction* command : ToolbarCommands(bar)) bar->removeAction(command);
        // Empty parts are skipped, so a toolbar saved without commands comes back with its
        // customise button alone. Ids without a command are dropped.
        for (const QString& id : parts[2].split(u',', Qt::SkipEmptyParts))
            if (QAction* command = Command(id.toInt())) bar->insertAction(CustomizeButtonOf(bar), command);
    }
    const QStringList images =
        profile->value(QStringLiteral("%1/ButtonImages").arg(QString::fromLatin1(WORKSPACE_GROUP))).toStringList();
    for (const QString& entry : images) {
        // For example "210=3" gives image 3 to command 210. A number beyond the loaded images, as
        // after the strip has become shorter or is missing, leaves the command without one.
        const int id = entry.section(u'=', 0, 0).toInt();
        const int image = entry.section(u'=', 1).toInt();
        if (QAction* command = Command(id); command != nullptr && image >= 0 && image < static_cast<int>(userImages_.size())) {
            commandImages_[id] = image;
            command->setIcon(userImages_[static_cast<size_t>(image)]);
        }
    }
}

void CMainFrame::OnWindowManager() {
    CWindowsDlg dialog(mdiArea_, this);
    dialog.exec();
}

void CMainFrame::ShowShellMessage(const QString& text) {
    // The message disappears after 10000 milliseconds, ten seconds.
    statusBar()->showMessage(text, 10000);
}

CMainFrame* EditorMainFrame() {
    // Null when the shell is not a CMainFrame, so callers must test it before use.
    return dynamic_cast<CMainFrame*>(EditorShell());
}

void CMainFrame::AddToRecentFileList(const QString& path) {
    recentFiles_.Add(path);
    UpdateRecentFileMenu();
}

void CMainFrame::RemoveFromRecentFileList(const QString& path) {
    recentFiles_.Remove(path);
    UpdateRecentFileMenu();
}

// Numbered entries for the list; an empty list shows one disabled "Recent File" entry.
void CMainFrame::UpdateRecentFileMenu() {
    // With two files, entries 0 and 1 are shown and the rest are hidden and disabled. Must be
    // called after each change of recentFiles_, because the menu texts are copies.
    int count = static_cast<int>(recentFiles_.Entries().size());
    for (int i = 0; i < RECENT_FILE_COUNT; ++i) {
        QAction* entry = Command(ID_FILE_MRU_FIRST + i);
        if (count == 0 && i == 0) {
            entry->setText(QStringLiteral("Recent File"));
            entry->setEnabled(false);
            entry->setVisible(true);
            continue;
        }
        entry->setVisible(i < count);
        entry->setEnabled(i < count);
        if (i < count)
            entry->setText(recentFiles_.MenuText(i));
    }
}

// Serves both the menu and the constructor. An unknown id returns before anything is changed, so
// the stored look is never replaced by one that does not exist.
void CMainFrame::OnApplicationLook(int id) {
    const Look* chosen = nullptr;
    for (const Look& look : kLooks)
        if (look.id == id)
            chosen = &look;
    if (chosen == nullptr)
        return;
    look_ = id;
    // The style is set before the palette because PaletteOf reads the standard palette from the
    // current style. The application takes ownership of the style object.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);
    QApplication::setPalette(PaletteOf(*chosen));
    // Needed when the constructor calls this: no click has ticked the menu entry then. Setting the
    // tick does not raise triggered, so the call does not repeat itself.
    if (QAction* action = Command(id))
        action->setChecked(true);
    std::unique_ptr<QSettings> profile = OpenEditorSettingsFile();
    profile->setValue(QStringLiteral("%1/ApplicationLook").arg(QString::fromLatin1(WORKSPACE_GROUP)), id);
}

// Changes only the setting. A database that is already open keeps the mode in its own
// transactionMode, which is what the status bar shows.
void CMainFrame::OnTransactionMode(int id) {
    switch (id) {
    case ID_TRANSACTION_EXCLUSIVE: editorSettings.transactionMode = 34; break;
    case ID_TRANSACTION_SHARED: editorSettings.transactionMode = 33; break;
    case ID_TRANSACTION_LOCK_FREE: editorSettings.transactionMode = 35; break;
    default: return;
    }
    if (QAction* action = Command(id))
        action->setChecked(true);
}

void CMainFrame::OnCopyData(const QString& line) {
    // An empty line means there is nothing to hand over, so no signal is sent.
    if (line.isEmpty())
        return;
    emit commandLineHandedOver(line);
}

QMdiSubWindow* CMainFrame::AddDocumentFrame(CEditorDocument* document) {
    // The view is created without a parent; setWidget then makes the frame its owner. Both frames
    // of a document shown twice end up pointing to the same document in frames_.
    QWidget* view = document->CreateView(nullptr);
    auto* frame = new CDocumentFrame;
    frame->setWidget(view);
    mdiArea_->addSubWindow(frame);
    // Closing must destroy the frame and not just hide it, because the destroyed handler below is
    // what frees the document.
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setWindowTitle(document->Title());
    // Entered before the title signal is connected and before DistinguishTitles runs, since that
    // function walks frames_ and must see the new frame.
    frames_[frame] = document;
    tabOrder_.push_back(frame);
    connect(frame, &QWidget::windowTitleChanged, this, [this] {
        DistinguishTitles();
        UpdateCaption();
    });
    // The frame is already being destroyed when this runs, so its pointer serves as a key for the
    // containers and must not be used to call into it.
    connect(frame, &QObject::destroyed, this, [this, frame] {
        ActivateNeighbourOf(frame);
        // The window that stays active may be the one that was active before: no activation
        // then, but its menus change (a table window's database window is gone).  Once the
        // closed frame has left the area.
        QTimer::singleShot(0, this, [this] { ShowActiveWindow(mdiArea_->activeSubWindow()); });
        folderTitled_.erase(frame);
        auto found = frames_.find(frame);
        if (found == frames_.end())
            return;
        CEditorDocument* closed = found->second;
        // Removed before the titles are compared, so a frame that shared its title with the closed
        // one can get its short title back. The document is still alive here and is deleted only
        // after the search finds no other frame of it.
        frames_.erase(found);
        DistinguishTitles();
        for (const auto& entry : frames_)
            if (entry.second == closed)
                return;
        delete closed; // the last frame of the document
    });
    // The maximised state is applied in window mode only; with tabs the area itself lets the frame
    // fill its space.
    if ((editorSettings.openFlags & OPEN_CHILD_MAXIMIZED) && mdiArea_->viewMode() == QMdiArea::SubWindowView)
        frame->showMaximized();
    else
        frame->show();
    // The new window comes to the front, whichever window was active when it was asked for, and
    // keeps the focus when the main window is activated again (after the file dialog), which
    // would otherwise activate the window that had it.
    mdiArea_->setActiveSubWindow(frame);
    if (QWidget* content = frame->widget())
        content->setFocus(Qt::OtherFocusReason);
    DistinguishTitles();
    return frame;
}

// Adds the folder to titles that occur in more than one folder. With "Orders" open from /a and /b
// the tabs read "Orders (/a)" and "Orders (/b)"; when one closes, the other becomes "Orders"
// again. Documents without a path are neither widened nor counted.
void CMainFrame::DistinguishTitles() {
    // setWindowTitle raises windowTitleChanged, whose handler calls this function again. The flag
    // makes that inner call return at once, so the loop is not entered a second time.
    if (distinguishing_)
        return;
    distinguishing_ = true;
    for (const auto& [frame, document] : frames_) {
        const QString title = document->Title();
        const QString folder = document->Path().isEmpty() ? QString() : QFileInfo(document->Path()).absolutePath();
        bool shared = false;
        for (const auto& [other, otherDocument] : frames_)
            shared = shared || (otherDocument != document && !folder.isEmpty() && otherDocument->Title() == title &&
                                !otherDocument->Path().isEmpty() &&
                                QFileInfo(otherDocument->Path()).absolutePath() != folder);
        if (shared) {
            const QString widened = QStringLiteral("%1 (%2)").arg(title, QDir::toNativeSeparators(folder));
            if (frame->windowTitle() != widened)
                frame->setWindowTitle(widened);
            folderTitled_.insert(frame);
        } else if (folderTitled_.erase(frame) != 0) {
            frame->setWindowTitle(title);
        }
    }
    distinguishing_ = false;
}

// A closed active tab hands the activation to its neighbour: the tab that took its place, or
// the one before it when it was the last.
void CMainFrame::ActivateNeighbourOf(QMdiSubWindow* closed) {
    auto at = std::find(tabOrder_.begin(), tabOrder_.end(), closed);
    if (at == tabOrder_.end())
        return;
    // Taken before the erase, because afterwards the same position names the tab that moved up.
    const size_t index = static_cast<size_t>(at - tabOrder_.begin());
    tabOrder_.erase(at);
    // previousFrame_ counts as well, because the area may have activated another frame before the
    // closed one was destroyed; activeFrame_ then already holds that other frame.
    const bool wasActive = activeFrame_ == closed || previousFrame_ == closed;
    // Cleared in any case, so that neither pointer keeps the address of a frame that no longer
    // exists.
    if (activeFrame_ == closed)
        activeFrame_ = nullptr;
    if (previousFrame_ == closed)
        previousFrame_ = nullptr;
    if (!wasActive || tabOrder_.empty())
        return;
    // After the area's own choice, which it makes once the frame has left it; a neighbour
    // closed meanwhile has left tabOrder_.
    QMdiSubWindow* neighbour = tabOrder_[std::min(index, tabOrder_.size() - 1)];
    QTimer::singleShot(0, this, [this, neighbour] {
        // The pointer is compared and not followed until it has been found in tabOrder_, so a
        // deleted neighbour does no harm.
        if (std::find(tabOrder_.begin(), tabOrder_.end(), neighbour) != tabOrder_.end())
            mdiArea_->setActiveSubWindow(neighbour);
    });
}

// With several frames the first in the area's order is chosen. A document without a frame changes
// nothing.
void CMainFrame::ActivateDocument(CEditorDocument* document) {
    for (QMdiSubWindow* frame : mdiArea_->subWindowList()) {
        auto found = frames_.find(frame);
        if (found != frames_.end() && found->second == document) {
            mdiArea_->setActiveSubWindow(frame);
            return;
        }
    }
}

// Lists a document once even if it has several frames, in the order of the area's windows, and
// skips windows that are not in frames_.
std::vector<CEditorDocument*> CMainFrame::Documents() const {
    std::vector<CEditorDocument*> documents;
    for (QMdiSubWindow* frame : mdiArea_->subWindowList()) {
        auto found = frames_.find(frame);
        if (found != frames_.end() &&
            std::find(documents.begin(), documents.end(), found->second) == documents.end())
            documents.push_back(found->second);
    }
    return documents;
}

// Uses the frame's window title, so the caption includes a folder added by DistinguishTitles.
// Without an active window it is the application title alone.
void CMainFrame::UpdateCaption() {
    QString title = QString::fromUtf16(APPLICATION_TITLE);
    if (QMdiSubWindow* active = mdiArea_->activeSubWindow())
        title += QStringLiteral(" - ") + active->windowTitle();
    setWindowTitle(title);
}

// Must run while the child windows are still open, as it reads the active one's state. It changes
// editorSettings in memory; SaveSettings writes them.
void CMainFrame::RecordWindowState() {
    uint32_t& flags = editorSettings.openFlags;
    // Without an active child the old flag stays, so closing the last document does not lose the
    // user's choice.
    if (QMdiSubWindow* active = mdiArea_->activeSubWindow()) {
        if (active->isMaximized())
            flags |= OPEN_CHILD_MAXIMIZED;
        else
            flags &= ~OPEN_CHILD_MAXIMIZED;
    }
    if (isMaximized()) {
        flags |= OPEN_MAIN_MAXIMIZED;
    } else {
        // Position and size are recorded only when the window is not maximised, so the values of
        // the normal window are kept through a maximised session.
        flags &= ~OPEN_MAIN_MAXIMIZED;
        QRect frame = frameGeometry();
        // The size is in the low 16 bits and the position in the high 16 bits: width 1000 at left
        // 20 gives 20 * 65536 + 1000 = 1311720. The cast to unsigned lets a negative position keep
        // its low 16 bits.
        editorSettings.XPos = static_cast<int32_t>((frame.width() & 0xFFFF) | static_cast<uint32_t>(frame.left()) << 16);
        editorSettings.YPos = static_cast<int32_t>((frame.height() & 0xFFFF) | static_cast<uint32_t>(frame.top()) << 16);
    }
    // isHidden tells whether the bar itself was hidden, where isVisible would also be false
    // whenever the main window is not on screen.
    if (toolBar_->isHidden())
        flags |= OPEN_TOOLBAR_HIDDEN;
    else
        flags &= ~OPEN_TOOLBAR_HIDDEN;
    // Cleared first because a bar at the top sets no flag in the switch; a side from an earlier
    // run would otherwise remain.
    flags &= ~OPEN_TOOLBAR_SIDE;
    switch (toolBarArea(toolBar_)) {
    case Qt::BottomToolBarArea: flags |= OPEN_TOOLBAR_BOTTOM; break;
    case Qt::LeftToolBarArea: flags |= OPEN_TOOLBAR_LEFT; break;
    case Qt::RightToolBarArea: flags |= OPEN_TOOLBAR_RIGHT; break;
    default: break;
    }
    if (statusBar()->isHidden())
        flags |= OPEN_STATUS_HIDDEN;
    else
        flags &= ~OPEN_STATUS_HIDDEN;
}

// Every database with pending edits is asked about while this window is still up: Yes
// commits, No drops the edits (abort), Cancel keeps the editor running.  A commit or abort
// that fails keeps the edits pending and the editor running.
bool CMainFrame::SettleOpenDatabases() {
    // Databases are settled one after another. Cancel at the second leaves the first already
    // committed or aborted, and the editor stays open.
    for (EditorDatabase* database = openDatabases; database != nullptr; database = database->next) {
        if (!database->HasPendingChanges())
            continue;
        QMessageBox box(QMessageBox::Warning, QString::fromUtf16(APPLICATION_TITLE),
                        QStringLiteral("Commit changes before closing database?"),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
        box.setInformativeText(database->name);
        box.setDefaultButton(QMessageBox::Yes);
        switch (box.exec()) {
        case QMessageBox::Yes: database->CommitChanges(); break;
        case QMessageBox::No: database->AbortChanges(); break;
        // Closing the box without an answer counts as Cancel, since the box has a Cancel button.
        default: return false;
        }
        if (database->HasPendingChanges())
            return false;
    }
    return true;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // Comes first, before any window is closed, so that a refusal leaves the editor as it was
    // apart from databases already settled.
    if (!SettleOpenDatabases()) {
        event->ignore();
        return;
    }
    // Before the frames close, because the active child's maximised state is gone afterwards.
    RecordWindowState();
    mdiArea_->closeAllSubWindows();
    // A frame still in the list has refused to close, so the main window stays too. Frames closed
    // before it are not opened again.
    if (!mdiArea_->subWindowList().isEmpty()) {
        event->ignore();
        return;
    }
    // The documents of the closed frames go with the frames; the settings are on disk now,
    // whatever happens to the process afterwards.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    SaveSettings();
    event->accept();
}
