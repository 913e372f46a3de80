// A window's minimum that follows its content (see contentminimum.h).
#include "editor/app/contentminimum.h"

#include <QEvent>
#include <QLayout>
#include <QMetaObject>
#include <QWidget>

namespace {

// Lives as a child of its window: re-applies the minimum after each layout request of it.
class ContentMinimum : public QObject {
public:
    ContentMinimum(QWidget* window, QSize least) : QObject(window), window_(window), least_(least) {
        window->installEventFilter(this);
        Apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
            QMetaObject::invokeMethod(this, &ContentMinimum::Apply, Qt::QueuedConnection);
        return QObject::eventFilter(watched, event);
    }

private:
    // setMinimumSize resizes a window that is smaller than its new minimum.
    void Apply() {
        QSize need = least_;
        if (QLayout* layout = window_->layout()) {
            layout->activate();
            need = need.expandedTo(layout->totalMinimumSize());
        }
        if (need != window_->minimumSize())
            window_->setMinimumSize(need);
    }

    QWidget* window_;
    QSize least_;
};

} // namespace

void KeepContentMinimum(QWidget* window, QSize least) {
    new ContentMinimum(window, least);
}
