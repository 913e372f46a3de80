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

std::function<void(const QString&)> documentationUnavailable = [](const QString& address) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf16(APPLICATION_TITLE),
                    QStringLiteral("No web browser could be started to show the documentation page\n%1").arg(address),
                    QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
};

void OpenDocumentationPage(const char16_t* topic) {
    const QString address = QString::fromStdU16String(DocumentationAddress(topic));
    if (!QDesktopServices::openUrl(QUrl(address)) && documentationUnavailable)
        documentationUnavailable(address);
}
