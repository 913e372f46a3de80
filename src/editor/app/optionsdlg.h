// The Editor Options dialog: a "Data Format" tab (date and time formats, local time, number
// alignment) and a "Wendal" tab (script library folders and permissions).
//
// Each tab is built when it is first shown; OK copies the settings only from tabs that were
// built, so a tab never shown leaves its settings as they were.  The Wendal tab edits its own
// copy of the folder list; OK hands that copy to editorSettings.libraryFolders, Cancel drops
// it.  The Wendal tab's last check box lets scripts load every library without a prompt
// (editorSettings.scriptAllLibraries, off by default).  Once a folder has been added, the list
// shows one empty row after the folders, which stands for one more folder.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QListWidget>
#include <QTabWidget>
#include <QToolButton>

#include <functional>
#include <string>
#include <vector>

class COptionsFormatTab : public QWidget {
    Q_OBJECT
public:
    explicit COptionsFormatTab(QWidget* parent);
    // The timeFlags and alignFlags of the controls.
    uint32_t TimeFlags() const;
    uint32_t AlignFlags() const;

    QComboBox* dateCombo;  // 1091
    QComboBox* timeCombo;  // 1093
    QCheckBox* localTime;  // 1094
    QComboBox* alignCombo; // 1096

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class COptionsWendalTab : public QWidget {
    Q_OBJECT
public:
    explicit COptionsWendalTab(QWidget* parent);
    uint32_t WendalFlags() const;
    const std::vector<std::u16string>& Folders() const { return folders_; }

    // Commands of the folder context menu.
    void OnAddPath();
    void OnEdit();
    void OnDelete();
    void OnMoveUp();
    void OnMoveDown();

    // The folder chooser (a folder dialog); returns the chosen folder, empty when cancelled.
    // Replaceable so that the dialog can be driven without a user.
    static std::function<QString(QWidget* owner)> chooseFolder;

    QListWidget* list;        // 1001
    QToolButton* browse;      // 1109
    QCheckBox* permissions[4]; // 1103, 1045, 1048, 1119 (bits 0x1, 0x2, 0x4, 0x8)
    QCheckBox* allLibraries;   // scripts load any library without a prompt (scriptAllLibraries)

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void PlaceBrowseButton();
    void ShowFolderMenu(const QPoint& global);
    void Refill(int selected);
    bool HasEmptyRow() const;

    std::vector<std::u16string> folders_;
    bool added_ = false; // a folder was added: the empty row follows the folders
};

class CEditorOptionsDlg : public QDialog {
    Q_OBJECT
public:
    explicit CEditorOptionsDlg(QWidget* parent);
    // The tabs, null until first shown.
    COptionsFormatTab* FormatTab() const { return formatTab_; }
    COptionsWendalTab* WendalTab() const { return wendalTab_; }
    QTabWidget* Sheet() const { return sheet_; }

    void accept() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreatePage(int index);
    void GrowToPages();

    QTabWidget* sheet_;
    COptionsFormatTab* formatTab_ = nullptr;
    COptionsWendalTab* wendalTab_ = nullptr;
};
