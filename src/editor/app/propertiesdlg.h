// The database properties dialog (cyclical logging parameters and the skip-erroring-objects
// flag of an open database) and the table properties dialog (the header of a table schema held
// by its caller).  Both are modal, resizable in width only, and open their help topic on F1.
//
// Database dialog: reads parameters 1-3 at start; the skip box changes the record's flag at
// once (Cancel keeps it); OK sets only the parameters that differ from what was read, each
// failure shown and the dialog closed anyway.
// Table dialog: talks to no engine.  OK stores the texts and numbers into the schema header
// (name and index path as strings owned by the caller's SchemaStrings) and clears every flag
// bit it does not show; it refuses an empty name, a name with '/', '\' or control characters
// and an index lock order outside 0..65535, keeping the dialog open.
#pragma once

#include "quarnix.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>

#include <string>

struct EditorDatabase;

// Help topics of the two dialogs.
extern const char16_t* const TOPIC_DATABASE_PROPERTIES;
extern const char16_t* const TOPIC_TABLE_PROPERTIES;

// The minimum client width of both dialogs, from the layout metrics; their height is what
// their content needs.
int PropertiesMinimumWidth();

class CDatabasePropertiesDlg : public QDialog {
    Q_OBJECT
public:
    CDatabasePropertiesDlg(EditorDatabase* database, QWidget* parent);
    void accept() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void UpdateEnabling();

    EditorDatabase* database_;
    long long logging_ = 0;
    long long size_ = 0;
    long long hours_ = 0;
    QCheckBox* loggingBox_;
    QCheckBox* sizeBox_;
    QLineEdit* sizeEdit_;
    QCheckBox* lifeBox_;
    QLineEdit* lifeEdit_;
    QCheckBox* skipBox_;
};

// The strings a schema header points to while the caller works with it.
struct SchemaStrings {
    std::u16string tableName;
    std::u16string indexPath;
};

class CTablePropertiesDlg : public QDialog {
    Q_OBJECT
public:
    // strings: where the dialog keeps the name and path it stores into the schema.
    CTablePropertiesDlg(CQuarnix::Schema* schema, SchemaStrings* strings, QWidget* parent);
    // The table ID box is read-only (the table is open in a window and keeps its ID).
    void LockTableId();
    void accept() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnBrowseTable();
    void OnBrowseIndexPath();
    void Refuse(const QString& text);

    CQuarnix::Schema* schema_;
    SchemaStrings* strings_;
    QLineEdit* nameEdit_;
    QLineEdit* pathEdit_;
    QLineEdit* idEdit_;
    QCheckBox* wideIdBox_;
    QLineEdit* tableOrderEdit_;
    QLineEdit* indexOrderEdit_;
    QCheckBox* invertBox_;
    QComboBox* packCombo_;
};
