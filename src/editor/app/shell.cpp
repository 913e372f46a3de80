/*
 * Looks the shell up among the application's top-level widgets by dynamic_cast on each call, so no
 * pointer is kept that could outlive the window.
 */
#include "editor/app/shell.h"

#include <QApplication>
#include <QMainWindow>

CEditorShell* EditorShell() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* shell = dynamic_cast<CEditorShell*>(widget))
            return shell;
    return nullptr;
}

QWidget* EditorWindow() {
    CEditorShell* shell = EditorShell();
    return shell != nullptr ? shell->ShellWindow() : nullptr;
}

void ShowStatusMessage(const QString& text) {
    if (CEditorShell* shell = EditorShell())
        shell->ShowShellMessage(text);
}
