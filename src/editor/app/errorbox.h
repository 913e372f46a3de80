// The engine error box and the documentation pages (user-interface thread only).
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

class CQuarnix;
class QWidget;

// Shows "Unable to <operation>.\n<engine text>\nError Code = <high>.<low>" in an error box
// owned by `owner` (else the main window) and waits for it to close.  Returns 0, or the result
// of GetErrorMessage when the engine cannot give its text (nothing is shown then).
uint64_t ShowEngineError(CQuarnix* engine, const char16_t* operation, uint64_t result, QWidget* owner);
// Opens the page of a help topic (null or empty: the documentation start page) in the user's
// web browser; when no browser can be started, documentationUnavailable says so with the page's
// address (a message box; tests replace it).
void OpenDocumentationPage(const char16_t* topic);
extern std::function<void(const QString& address)> documentationUnavailable;

// Help topics of the windows built so far.
extern const char16_t* const TOPIC_EDITOR_OPTIONS;

// Keeps the caption of every dialog and message box of the application whole: as each is shown
// it is made at least as wide as its title needs beside the title bar's icon and buttons (a
// message box through a spacer in its layout, which sizes it).  Installed once, at start-up.
void KeepCaptionsWhole();
// The width a window needs to show its title whole in its title bar.
int CaptionWidth(const QWidget* window);

// The caption of the editor's message boxes.
extern const char16_t* const APPLICATION_TITLE;
