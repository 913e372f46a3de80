// The segment dialog "Index Segment": one segment's field and mode bits.  What it offers
// depends on the index kind and on the chosen field's type (editor/core/indextext.h lists the
// fields).  OK rebuilds the mode from 0 out of the controls that apply; without a chosen field
// it ends as if cancelled.  The entry is changed only on OK.
#pragma once

#include "editor/core/indextext.h"
#include "quarnix.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;

class CSegmentDlg : public QDialog {
    Q_OBJECT
public:
    // largest: the largest field number among the index's segments (-1: none).
    CSegmentDlg(const CQuarnix::Schema& schema, uint32_t kind, CQuarnix::SchemaSegment* entry, QWidget* parent,
                int32_t largest);

    QComboBox* FieldList() const { return fields_; }
    QComboBox* ModeList() const { return mode_; }
    QComboBox* NaturalizedList() const { return naturalized_; }
    QComboBox* CharactersList() const { return characters_; }
    QCheckBox* DescendingBox() const { return descending_; }
    QCheckBox* InvertedBox() const { return inverted_; }
    QCheckBox* RemoveSpacesBox() const { return removeSpaces_; }
    QDialogButtonBox* Buttons() const { return buttons_; }

    void accept() override;

private:
    void OnFieldChosen();
    uint32_t ChosenType() const;

    uint32_t kind_;
    CQuarnix::SchemaSegment* entry_;
    std::vector<FieldChoice> choices_;
    QComboBox* fields_;
    QComboBox* mode_;
    QComboBox* naturalized_;
    QComboBox* characters_;
    QCheckBox* descending_;
    QCheckBox* inverted_;
    QCheckBox* removeSpaces_;
    QLabel* naturalizedLabel_;
    QLabel* charactersLabel_;
    QDialogButtonBox* buttons_;
};
