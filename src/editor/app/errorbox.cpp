/*
 * Reports engine errors in a message box, opens documentation pages in the browser, and widens
 * dialogs so that their titles are not cut off. The widening runs through one event filter on the
 * application object: KeepCaptionsWhole installs it, so the QApplication must exist by then, and
 * each dialog passes through it on its Show event. CaptionWidth supplies the width that the filter
 * enforces. The error functions run a modal box and return after the user has closed it.
 */
#include "editor/app/errorbox.h"

#include "editor/core/errortext.h"
#include "quarnix.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QGridLayout>
#include <QMessageBox>
#include <QStyle>
#include <QUrl>

const char16_t* const TOPIC_EDITOR_OPTIONS = u"CQuarnix/Editor-Options";
const char16_t* const APPLICATION_TITLE = u"Quarnstore++ GUI Editor";

namespace {

// Widens each dialog and message box of the application to its caption as it is shown.
class CaptionKeeper : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* dialog = qobject_cast<QDialog*>(object); dialog != nullptr && dialog->isWindow())
                Widen(dialog);
        // False lets the event go on to the dialog, which still has to handle its own showing.
        return false;
    }

private:
    static void Widen(QDialog* dialog) {
        const int needed = CaptionWidth(dialog);
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            // A message box fixes its own size from its layout as it is shown.
            auto* grid = qobject_cast<QGridLayout*>(box->layout());
            // The property remembers the width already provided, so showing the same box again
            // with an unchanged title adds no second spacer row.
            if (grid == nullptr || box->property("qrnCaptionWidth").toInt() == needed)
                return;
            box->setProperty("qrnCaptionWidth", needed);
            const QMargins margins = grid->contentsMargins();
            // The layout adds its margins around the spacer, so they are taken off first: 335
            // needed with margins of 10 and 10 gives a spacer of 315. It spans all columns of a
            // new last row, and the layout owns it.
            grid->addItem(new QSpacerItem(needed - margins.left() - margins.right(), 0, QSizePolicy::Minimum,
                                          QSizePolicy::Minimum),
                          grid->rowCount(), 0, 1, grid->columnCount());
            return;
        }
        if (dialog->minimumWidth() < needed)
            dialog->setMinimumWidth(needed);
        if (dialog->width() < needed)
            dialog->resize(needed, dialog->height());
    }
};

} // namespace

int CaptionWidth(const QWidget* window) {
    // The title's text, and the title bar's icon and three buttons, each about as wide as the
    // bar is high.
    const int bar = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    // With a bar 30 pixels high and a title 200 pixels long this gives 200 + 120 + 15 = 335; the
    // last half bar is spare room.
    return QFontMetrics(QApplication::font()).horizontalAdvance(window->windowTitle()) + 4 * bar + bar / 2;
}

void KeepCaptionsWhole() {
    static CaptionKeeper* keeper = nullptr;
    // A repeated call does nothing, while a call before the application object exists leaves
    // keeper null, so a later call can still install the filter.
    if (keeper != nullptr || qApp == nullptr)
        return;
    keeper = new CaptionKeeper(qApp);
    qApp->installEventFilter(keeper);
}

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
