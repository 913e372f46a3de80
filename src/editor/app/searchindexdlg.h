// The search index dialog "Search Index": the parameters of a search on one index that is not
// a B+ Tree, turned into the key SearchIndex takes for its kind (editor/core/searchkey.h).
// Every parameter is remembered in the editor's settings ("SpatialLeft" ... "PatternError")
// and offered again next time.  OK builds the whole key first: a key that cannot be built
// shows a message and keeps the dialog open, with the buffers and settings unchanged; then
// the settings are written and the pane's kept buffers replaced.  Cancel changes nothing.
#pragma once

#include "quarnix.h"

#include <QDialog>

#include <cstdint>
#include <vector>

class QDateEdit;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QTimeEdit;

// What the index pane keeps from one search to the next, for all indexes of its table.
struct SearchKeep {
    std::vector<uint8_t> prefix;  // the binary prefix of the last token-list search
    std::vector<uint8_t> text;    // its search text (8-bit or UTF-16, terminated)
    std::vector<int32_t> pattern; // the pattern key of the last pattern search
};

class CSearchIndexDlg : public QDialog {
    Q_OBJECT
public:
    // fieldType: the type of the field of the index's first segment (not used for token lists).
    CSearchIndexDlg(QWidget* owner, const CQuarnix::SchemaIndex& index, uint32_t fieldType, SearchKeep* keep);

    // Rows A to F.
    QLineEdit* Edit(int row) const { return edits_[row]; }
    QLabel* Label(int row) const { return labels_[row]; }
    QDateEdit* DatePicker(bool finish) const { return dates_[finish]; }
    QTimeEdit* TimePicker(bool finish) const { return times_[finish]; }

    // The key built by OK: the box (spatial), the two times (temporal), the error margin.
    std::vector<int32_t> box;
    std::vector<uint8_t> times;
    uint32_t errorMargin = 0;

    void accept() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OpenSpatial();
    void OpenToken();
    void OpenTemporal();
    void OpenPattern();
    bool Refuse(const std::u16string& message);

    CQuarnix::SchemaIndex index_;
    uint32_t fieldType_;
    SearchKeep* keep_;
    QLabel* labels_[6];
    QLineEdit* edits_[6];
    QLabel* prefixMark_;
    QDateEdit* dates_[2];
    QTimeEdit* times_[2];
    QDialogButtonBox* buttons_;
};

// Runs SearchIndex with the key of an accepted dialog on index number (from 1) of the
// table; count receives the number found.
uint64_t SearchWithDialogKey(CQuarnix* engine, uint32_t tableId, uint32_t number, const CQuarnix::SchemaIndex& index,
                             const CSearchIndexDlg& dialog, const SearchKeep& keep, long long* count);
