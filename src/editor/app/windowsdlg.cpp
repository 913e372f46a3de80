/*
 * Lists the subwindows of an MDI area and lets the user activate one or close several. Fill makes
 * one row per window and keeps the window's pointer in the row's item data, from which both
 * handlers get it back. Closing refills the list and leaves the dialog open, while activating ends
 * it.
 */
#include "editor/app/windowsdlg.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QVBoxLayout>

CWindowsDlg::CWindowsDlg(QMdiArea* area, QWidget* parent) : QDialog(parent), area_(area) {
    setWindowTitle(QStringLiteral("Windows"));
    list_ = new QListWidget(this);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    activate_ = new QPushButton(QStringLiteral("&Activate"), this);
    close_ = new QPushButton(QStringLiteral("&Close Window(s)"), this);
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(activate_);
    buttons->addWidget(close_);
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    connect(activate_, &QPushButton::clicked, this, &CWindowsDlg::OnActivate);
    connect(list_, &QListWidget::itemDoubleClicked, this, &CWindowsDlg::OnActivate);
    connect(close_, &QPushButton::clicked, this, &CWindowsDlg::OnCloseWindows);
    connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // Activate needs exactly one row, Close at least one.
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        const int selected = static_cast<int>(list_->selectedItems().size());
        activate_->setEnabled(selected == 1);
        close_->setEnabled(selected > 0);
    });
    Fill();
}

// One row per window in the area's order, the active one selected.
void CWindowsDlg::Fill() {
    list_->clear();
    for (QMdiSubWindow* window : area_->subWindowList()) {
        auto* item = new QListWidgetItem(window->windowTitle(), list_);
        // Stored as QObject*, a type QVariant knows; the handlers cast it back with qobject_cast.
        item->setData(Qt::UserRole, QVariant::fromValue(static_cast<QObject*>(window)));
        if (window == area_->activeSubWindow()) list_->setCurrentItem(item);
    }
    // Set again by hand, since a list left with no selection may not have sent a selection change.
    const int selected = static_cast<int>(list_->selectedItems().size());
    activate_->setEnabled(selected == 1);
    close_->setEnabled(selected > 0);
}

void CWindowsDlg::OnActivate() {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    // Guards the double click, which does not depend on the button being enabled.
    if (selected.size() != 1) return;
    if (auto* window = qobject_cast<QMdiSubWindow*>(selected[0]->data(Qt::UserRole).value<QObject*>()))
        area_->setActiveSubWindow(window);
    accept();
}

void CWindowsDlg::OnCloseWindows() {
    // Closing one window may delete others; QPointer turns null then, and the loop skips it.
    std::vector<QPointer<QMdiSubWindow>> windows;
    for (QListWidgetItem* item : list_->selectedItems())
        if (auto* window = qobject_cast<QMdiSubWindow*>(item->data(Qt::UserRole).value<QObject*>()))
            windows.emplace_back(window);
    for (const QPointer<QMdiSubWindow>& window : windows)
        if (window) window->close();
    // Windows that delete themselves on closing do so by a deferred event. Delivering it now keeps
    // them out of the new list; a window that refused to close is listed again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Fill();
}
