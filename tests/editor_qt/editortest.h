// Helpers of the editor's Qt suites: the modal-window driver and an outside look at a table.
#pragma once

#include "quarnix.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>

// Drives the modal windows that come up, one step per window, in order; keeps the texts of the
// message boxes answered.
class ModalDriver : public QObject {
public:
    ModalDriver() { startTimer(5); }
    // Answers the next message box with this button.
    void Answer(QMessageBox::StandardButton button) {
        steps_.push_back([this, button](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr)
                return false;
            texts.push_back(box->text());
            box->button(button)->click();
            return true;
        });
    }
    // Runs an action on the next modal window that is not a message box.
    void Then(std::function<void(QWidget*)> action) {
        steps_.push_back([action](QWidget* widget) {
            if (qobject_cast<QMessageBox*>(widget) != nullptr)
                return false;
            action(widget);
            return true;
        });
    }
    bool Done() const { return steps_.empty(); }
    QStringList texts;
    int unexpected = 0;

protected:
    void timerEvent(QTimerEvent*) override {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            return;
        if (!steps_.empty() && steps_.front()(modal)) {
            steps_.pop_front();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal); box != nullptr && steps_.empty()) {
            texts.push_back(box->text()); // not expected: closed so that the test goes on
            ++unexpected;
            box->close();
        }
    }

private:
    std::deque<std::function<bool(QWidget*)>> steps_;
};

// The object total of a table as another engine object sees it (-1 when it cannot look).
inline long long ObjectTotal(const QString& path, uint32_t tableId) {
    CQuarnix engine;
    std::u16string wide = path.toStdU16String();
    long long total = -1;
    if (engine.OpenDatabase(wide.c_str()) != 0 || engine.BeginTransaction(CQuarnix::SHARED, 5000) != 0 ||
        engine.OpenTable(tableId) != 0 || engine.GetDatabaseParameter(CQuarnix::OBJECT_TOTAL, &total, tableId) != 0)
        return -1;
    return total;
}

// A database at path with the table "numbers" {UINT32 number} holding `objects` blank objects,
// closed again; the table's ID, 0 on failure.
inline unsigned CreateNumbersDatabase(const QString& path, int objects) {
    CQuarnix engine;
    CQuarnix::SchemaField field{};
    field.type = CQuarnix::UINT32;
    field.name = u"number";
    CQuarnix::Schema schema{};
    schema.tableName = u"numbers";
    schema.fieldTotal = 1;
    schema.fields = &field;
    unsigned tableId = 0;
    if (engine.CreateDatabase(path.toStdU16String().c_str()) != 0 || engine.BeginTransaction(CQuarnix::EXCLUSIVE, 5000) != 0 ||
        engine.CreateTable(&schema, &tableId) != 0)
        return 0;
    for (int i = 0; i < objects; ++i) {
        CQuarnix::Object object{};
        if (engine.NewObject(tableId, &object, 0) != 0 || engine.AddObject(tableId, &object, 0) != 0)
            return 0;
    }
    if (engine.CommitTransaction(true) != 0 || engine.EndTransaction() != 0 || engine.CloseDatabase() != 0)
        return 0;
    return tableId;
}
