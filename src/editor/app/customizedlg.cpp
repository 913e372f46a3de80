/*
 * Lets the user arrange toolbars: commands on the left are added to the toolbar chosen on the
 * right, whose buttons can be removed or given an image. Every change goes straight to the
 * CToolbarHost, which holds the real state, and the lists are then filled again from it. Control
 * runs from FillToolbars to FillButtons to UpdateButtons, so each stage brings those after it up
 * to date. List rows serve as indexes into the host's toolbars and commands, so both must keep the
 * same order.
 */
#include "editor/app/customizedlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QToolBar>
#include <QVBoxLayout>

// Held in a replaceable function so that the name can come from elsewhere than a modal box.
// Cancelling gives an empty string, which the New Toolbar handler ignores.
std::function<QString(QWidget*)> CCustomizeDlg::askToolbarName = [](QWidget* owner) {
    return QInputDialog::getText(owner, QStringLiteral("New Toolbar"), QStringLiteral("Toolbar name:"));
};

CCustomizeDlg::CCustomizeDlg(CToolbarHost* frame, QWidget* parent) : QDialog(parent), frame_(frame) {
    setWindowTitle(QStringLiteral("Customize"));
    toolbars_ = new QComboBox(this);
    commands_ = new QListWidget(this);
    buttons_ = new QListWidget(this);
    add_ = new QPushButton(QStringLiteral("&Add >"), this);
    remove_ = new QPushButton(QStringLiteral("< &Remove"), this);
    newToolbar_ = new QPushButton(QStringLiteral("&New Toolbar..."), this);
    deleteToolbar_ = new QPushButton(QStringLiteral("&Delete Toolbar"), this);
    for (QAction* command : frame_->CustomizableCommands()) {
        // The mnemonic marks and the shortcut after the tab are cut off: "&Save\tCtrl+S" is listed
        // as "Save".
        auto* item = new QListWidgetItem(command->icon(), command->text().remove(u'&').section(u'\t', 0, 0), commands_);
        // The command number travels with the item, so Add does not depend on the row.
        item->setData(Qt::UserRole, command->data());
    }
    auto* middle = new QVBoxLayout;
    middle->addStretch();
    middle->addWidget(add_);
    middle->addWidget(remove_);
    middle->addStretch();
    auto* grid = new QGridLayout;
    auto* commandsLabel = new QLabel(QStringLiteral("Co&mmands:"), this);
    commandsLabel->setBuddy(commands_);
    auto* toolbarLabel = new QLabel(QStringLiteral("&Toolbar:"), this);
    toolbarLabel->setBuddy(toolbars_);
    images_ = new QComboBox(this);
    images_->setObjectName(QStringLiteral("buttonImages"));
    auto* imagesLabel = new QLabel(QStringLiteral("Button &image:"), this);
    imagesLabel->setBuddy(images_);
    grid->addWidget(commandsLabel, 0, 0);
    grid->addWidget(toolbarLabel, 0, 2);
    grid->addWidget(toolbars_, 1, 2);
    grid->addWidget(commands_, 1, 0, 2, 1);
    grid->addLayout(middle, 1, 1, 2, 1);
    grid->addWidget(buttons_, 2, 2);
    auto* toolbarButtons = new QHBoxLayout;
    toolbarButtons->addWidget(newToolbar_);
    toolbarButtons->addWidget(deleteToolbar_);
    toolbarButtons->addStretch();
    grid->addLayout(toolbarButtons, 3, 2);
    auto* imageRow = new QHBoxLayout;
    imageRow->addWidget(imagesLabel);
    imageRow->addWidget(images_, 1);
    grid->addLayout(imageRow, 4, 2);
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(close);
    // The Close button emits rejected, yet the dialog ends as accepted: the changes are already in
    // force and there is nothing to cancel.
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::accept);
    connect(toolbars_, &QComboBox::currentIndexChanged, this, &CCustomizeDlg::FillButtons);
    connect(commands_, &QListWidget::currentRowChanged, this, &CCustomizeDlg::UpdateButtons);
    connect(buttons_, &QListWidget::currentRowChanged, this, &CCustomizeDlg::UpdateButtons);
    // activated fires only on a choice by the user, so the setCurrentIndex in UpdateButtons does
    // not write an image back. Row 0, "(Text)", is passed as -1 and "Image 1" as 0.
    connect(images_, &QComboBox::activated, this, [this](int row) {
        if (QAction* command = SelectedCommand())
            frame_->SetCommandImage(command->data().toInt(), row - 1);
    });
    connect(add_, &QPushButton::clicked, this, [this] {
        QListWidgetItem* command = commands_->currentItem();
        QToolBar* bar = frame_->CustomToolbar(toolbars_->currentIndex());
        if (command == nullptr || bar == nullptr) return;
        frame_->AddToolbarCommand(bar, command->data(Qt::UserRole).toInt());
        FillButtons();
        // Refilling lost the selection; the last row is selected so that an image can be chosen
        // for the command at once.
        buttons_->setCurrentRow(buttons_->count() - 1);
    });
    connect(remove_, &QPushButton::clicked, this, [this] {
        QToolBar* bar = frame_->CustomToolbar(toolbars_->currentIndex());
        const int row = buttons_->currentRow();
        if (bar == nullptr || row < 0) return;
        frame_->RemoveToolbarCommand(bar, row);
        FillButtons();
    });
    connect(newToolbar_, &QPushButton::clicked, this, [this] {
        const QString name = askToolbarName(this).trimmed();
        if (name.isEmpty() || frame_->NewUserToolbar(name) == nullptr) return;
        // FillToolbars ends on toolbar 0. Moving to the last entry then emits currentIndexChanged,
        // which fills the button list for the new toolbar.
        FillToolbars();
        toolbars_->setCurrentIndex(toolbars_->count() - 1);
    });
    connect(deleteToolbar_, &QPushButton::clicked, this, [this] {
        if (toolbars_->currentIndex() <= 0) return; // the Standard toolbar stays
        frame_->DeleteUserToolbar(frame_->CustomToolbar(toolbars_->currentIndex()));
        FillToolbars();
    });
    // The images come first because FillToolbars reaches UpdateButtons, which counts and selects
    // entries of images_.
    FillImages();
    FillToolbars();
}

// "(Text)" and one entry per user image.
void CCustomizeDlg::FillImages() {
    images_->addItem(QStringLiteral("(Text)"));
    const std::vector<QIcon>& images = frame_->UserImages();
    for (size_t i = 0; i < images.size(); ++i)
        images_->addItem(images[i], QStringLiteral("Image %1").arg(i + 1));
}

QAction* CCustomizeDlg::SelectedCommand() const {
    QToolBar* bar = frame_->CustomToolbar(toolbars_->currentIndex());
    const int row = buttons_->currentRow();
    if (bar == nullptr || row < 0) return nullptr;
    // The row fits this list because FillButtons adds one item per command in the same order. If
    // the toolbar has fewer commands than the list shows, the result is null.
    const QList<QAction*> commands = frame_->ToolbarCommands(bar);
    return row < commands.size() ? commands[row] : nullptr;
}

void CCustomizeDlg::FillToolbars() {
    // Without the blocker, clearing and adding would run FillButtons for passing selections. It
    // lasts to the end of the function and silences setCurrentIndex too, hence the direct
    // FillButtons call.
    QSignalBlocker quiet(toolbars_);
    toolbars_->clear();
    // The first null ends the walk, so toolbars must be numbered without gaps for combo rows to
    // match them.
    for (int i = 0; QToolBar* bar = frame_->CustomToolbar(i); ++i)
        toolbars_->addItem(bar->windowTitle());
    toolbars_->setCurrentIndex(0);
    FillButtons();
}

void CCustomizeDlg::FillButtons() {
    buttons_->clear();
    if (QToolBar* bar = frame_->CustomToolbar(toolbars_->currentIndex()))
        for (QAction* action : frame_->ToolbarCommands(bar))
            new QListWidgetItem(action->icon(), action->text().remove(u'&').section(u'\t', 0, 0), buttons_);
    UpdateButtons();
}

void CCustomizeDlg::UpdateButtons() {
    add_->setEnabled(commands_->currentItem() != nullptr && frame_->CustomToolbar(toolbars_->currentIndex()));
    remove_->setEnabled(buttons_->currentRow() >= 0);
    QAction* command = SelectedCommand();
    // With "(Text)" as the only entry there is nothing to choose, so the box stays disabled.
    images_->setEnabled(command != nullptr && images_->count() > 1);
    // The inverse of the shift in the activated handler: image -1 selects row 0, image 2 selects
    // row 3.
    images_->setCurrentIndex(command != nullptr ? frame_->CommandImage(command->data().toInt()) + 1 : 0);
    deleteToolbar_->setEnabled(toolbars_->currentIndex() > 0);
    // Index 0 is the Standard toolbar, so user toolbars start at 1 and the last one allowed sits
    // at USER_TOOLBAR_COUNT; once that place is taken, no more can be made.
    newToolbar_->setEnabled(frame_->CustomToolbar(USER_TOOLBAR_COUNT) == nullptr);
}
