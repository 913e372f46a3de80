#include "editor/app/errorbox.h"

#include "editor/core/errortext.h"
#include "quarnix.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

const char16_t* const TOPIC_EDITOR_OPTIONS = u"CQuarnix/Editor-Options";
const char16_t* const APPLICATION_TITLE = u"Quarnstore++ GUI Editor";

uint64_t ShowEngineError(CQuarnix* engine, const char16_t* operation, uint64_t result, QWidget* owner) {
    if (owner == nullptr)
        owner = QApplication::activeWindow();
    std::u16string engineText;
    if (engine != nullptr) {
        const char16_t* text = nullptr;
        if (unsigned long long failed = engine->GetErrorMessage(&text))
            return failed;
        if (text != nullptr)
            engineText = text;
    }
    std::u16string message = FormatEngineErrorText(operation, engineText, result);
    QMessageBox box(QMessageBox::Critical, QString::fromUtf16(APPLICATION_TITLE), QString::fromStdU16String(message),
                    QMessageBox::Ok, owner);
    box.exec();
    return 0;
}

void OpenDocumentationPage(const char16_t* topic) {
    QDesktopServices::openUrl(QUrl(QString::fromStdU16String(DocumentationAddress(topic))));
}
