/*
 * Loads one segment's field number and mode bits into the controls, and on OK turns the controls
 * back into a field number and a mode. The constructor fills the controls and then runs
 * OnFieldChosen, which runs again on each later field change and enables the options that fit the
 * field's type. accept() decides by index kind and field type which controls count, not by whether
 * they are enabled. Combo item i stands for choices_[i], so the two must keep the same order. The
 * entry is held by pointer and must outlive the dialog.
 */
#include "editor/app/segmentdlg.h"

#include "editor/app/errorbox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

bool IsText(uint32_t type) {
    return type == CQuarnix::ASTR || type == CQuarnix::USTR;
}

// The binary string types SBSTR and BSTR count as text here but not in IsText, so they get the
// text options in a token list and not in a B+ Tree.
bool IsTokenText(uint32_t type) {
    return IsText(type) || type == CQuarnix::SBSTR || type == CQuarnix::BSTR;
}

// Gives the item of the "Mode:" list for the case bits, with CaseBits as its inverse. If both bits
// are set, upper case wins.
int CaseIndex(uint32_t mode) {
    return (mode & CQuarnix::TO_UPPER_CASE) ? 1 : (mode & CQuarnix::TO_LOWER_CASE) ? 2 : 0;
}

// An index other than 1 or 2, including -1 for no selection, gives no case bits.
uint32_t CaseBits(int index) {
    return index == 1 ? CQuarnix::TO_UPPER_CASE : index == 2 ? CQuarnix::TO_LOWER_CASE : 0;
}

} // namespace

CSegmentDlg::CSegmentDlg(const CQuarnix::Schema& schema, uint32_t kind, CQuarnix::SchemaSegment* entry,
                         QWidget* parent, int32_t largest)
    : QDialog(parent), kind_(kind), entry_(entry) {
    setWindowTitle(QStringLiteral("Index Segment"));
    setSizeGripEnabled(true);
    fields_ = new QComboBox(this);
    mode_ = new QComboBox(this);
    mode_->addItems({QStringLiteral("None"), QStringLiteral("To Upper Case"), QStringLiteral("To Lower Case")});
    naturalized_ = new QComboBox(this);
    naturalized_->addItems({QStringLiteral("Normal"), QStringLiteral("16 bit Integers"), QStringLiteral("32 bit Integers"),
                            QStringLiteral("64bit Integers")});
    characters_ = new QComboBox(this);
    characters_->addItems(
        {QStringLiteral("All"), QStringLiteral("Digits Only"), QStringLiteral("Alpha Only"), QStringLiteral("Alpha Numeric Only")});
    const bool tokenList = IsTokenList(kind);
    // One check box serves two mode bits: TOKEN_FIELD for a token list, DESCENDING for the other
    // kinds. Each place that reads or sets it has to look at the kind first.
    descending_ = new QCheckBox(tokenList ? QStringLiteral("Tokenized") : QStringLiteral("Descending"), this);
    inverted_ = new QCheckBox(QStringLiteral("Inverted"), this);
    removeSpaces_ = new QCheckBox(QStringLiteral("Remove White Spaces"), this);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Field Name:"), fields_);
    form->addRow(QStringLiteral("Mode:"), mode_);
    // This label and the one for "Characters:" are kept as members so that the caption can be
    // hidden together with its control.
    naturalizedLabel_ = new QLabel(QStringLiteral("Naturalized:"), this);
    form->addRow(naturalizedLabel_, naturalized_);
    charactersLabel_ = new QLabel(QStringLiteral("Characters:"), this);
    form->addRow(charactersLabel_, characters_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(descending_);
    layout->addWidget(inverted_);
    layout->addWidget(removeSpaces_);
    layout->addStretch();
    layout->addWidget(buttons_);

    // Rows by kind: the B+ Tree shows everything; the others hide "Naturalized:", the spatial
    // tree also "Characters:", the token lists "Inverted" and "Remove White Spaces".
    const bool bTree = kind == CQuarnix::B_TREE;
    naturalizedLabel_->setVisible(bTree);
    naturalized_->setVisible(bTree);
    charactersLabel_->setVisible(kind != CQuarnix::S_TREE);
    characters_->setVisible(kind != CQuarnix::S_TREE);
    inverted_->setVisible(!tokenList);
    removeSpaces_->setVisible(!tokenList);

    choices_ = SegmentFieldChoices(schema, kind, largest);
    // When the entry's field is not among the choices, the first choice is selected.
    int selected = 0;
    for (size_t i = 0; i < choices_.size(); ++i) {
        fields_->addItem(QString::fromStdU16String(choices_[i].name));
        if (choices_[i].number == entry->field) selected = static_cast<int>(i);
    }
    // With no field to offer, the combo box stays without a selection and OK is disabled; accept()
    // also covers that case by rejecting.
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(!choices_.empty());
    if (!choices_.empty()) fields_->setCurrentIndex(selected);
    const uint32_t mode = entry->mode;
    mode_->setCurrentIndex(CaseIndex(mode));
    // Naturalized sits in bits 8-9 and the character filter in bits 6-7, each stored as its list
    // index. For mode 0x240 this gives (0x240 >> 8) & 3 = 2, "32 bit Integers", and (0x240 >> 6) &
    // 3 = 1, "Digits Only".
    naturalized_->setCurrentIndex(static_cast<int>((mode >> 8) & 3));
    characters_->setCurrentIndex(static_cast<int>((mode >> 6) & 3));
    descending_->setChecked(tokenList ? (mode & CQuarnix::TOKEN_FIELD) != 0 : (mode & CQuarnix::DESCENDING) != 0);
    inverted_->setChecked((mode & CQuarnix::INVERTED) != 0);
    removeSpaces_->setChecked((mode & CQuarnix::REMOVE_WHITE_SPACES) != 0);
    // Connected after the selection is set, so the slot does not run on half-filled controls; the
    // direct call below then runs it once. For a token list that call sets "Tokenized" by the
    // field's type, over the state just read from the mode.
    connect(fields_, &QComboBox::currentIndexChanged, this, &CSegmentDlg::OnFieldChosen);
    OnFieldChosen();
}

// Returns 0 when no field is selected.
uint32_t CSegmentDlg::ChosenType() const {
    const int at = fields_->currentIndex();
    return at < 0 ? 0 : choices_[static_cast<size_t>(at)].type;
}

// Works out which options apply to the chosen field. A kind that is neither B+ Tree nor token list
// leaves both flags false, so all options are disabled. Disabling keeps a control's value, which
// is why accept() tests the type again.
void CSegmentDlg::OnFieldChosen() {
    const uint32_t type = ChosenType();
    bool text = false;
    bool descending = false;
    if (kind_ == CQuarnix::B_TREE) {
        text = IsText(type);
        descending = true;
    } else if (IsTokenList(kind_)) {
        // A text field of a token list is indexed by its words: only fixed-size fields stand
        // untokenized (the binary prefix in front of the words), so choosing one ticks the box.
        text = IsTokenText(type);
        descending = text;
        descending_->setChecked(text);
    }
    for (QWidget* option : {static_cast<QWidget*>(mode_), static_cast<QWidget*>(naturalized_),
                            static_cast<QWidget*>(characters_), static_cast<QWidget*>(inverted_),
                            static_cast<QWidget*>(removeSpaces_)})
        option->setEnabled(text);
    descending_->setEnabled(descending);
}

void CSegmentDlg::accept() {
    const int at = fields_->currentIndex();
    if (at < 0) {
        reject();
        return;
    }
    const FieldChoice& choice = choices_[static_cast<size_t>(at)];
    // The box stays enabled for a text field, so the user can untick it after OnFieldChosen ticked
    // it. The dialog then stays open with the entry unchanged.
    if (IsTokenList(kind_) && IsTokenText(choice.type) && !descending_->isChecked()) {
        QMessageBox::warning(this, QString::fromUtf16(APPLICATION_TITLE),
                             QStringLiteral("A text field in a token list is indexed by its words: tick \"Tokenized\" "
                                            "for the field %1.\nOnly fixed-size fields (numbers, dates, arrays) stand "
                                            "untokenized in a token list, in front of its words.")
                                 .arg(fields_->currentText()));
        descending_->setFocus();
        return;
    }
    uint32_t mode = 0;
    // The reverse of the shift in the constructor: list index 3 becomes 3 << 6 = 0xC0.
    const uint32_t characters = static_cast<uint32_t>(characters_->currentIndex()) << 6;
    if (kind_ == CQuarnix::B_TREE) {
        if (descending_->isChecked()) mode |= CQuarnix::DESCENDING;
        // The text controls may still hold settings made under an earlier text field, so their
        // bits are taken only if the field chosen now is text.
        if (IsText(choice.type)) {
            if (inverted_->isChecked()) mode |= CQuarnix::INVERTED;
            if (removeSpaces_->isChecked()) mode |= CQuarnix::REMOVE_WHITE_SPACES;
            mode |= characters | CaseBits(mode_->currentIndex()) |
                    (static_cast<uint32_t>(naturalized_->currentIndex()) << 8);
        }
    } else if (IsTokenList(kind_)) {
        if (IsTokenText(choice.type)) {
            if (descending_->isChecked()) mode |= CQuarnix::TOKEN_FIELD;
            mode |= characters | CaseBits(mode_->currentIndex());
        } else if (choice.type == CQuarnix::ARRAY) {
            // The controls are disabled for an ARRAY field, so this stores the values loaded from
            // the entry, or those last set while a text field was chosen.
            mode |= characters | CaseBits(mode_->currentIndex());
        }
    }
    entry_->field = choice.number;
    entry_->mode = mode;
    QDialog::accept();
}
