/*
 * Asks for the search key of one index and runs the search with it. The constructor chooses a
 * layout by index type, and the matching Open method fills the fields from the saved settings or,
 * for token indexes without them, from the caller's SearchKeep. On OK, accept() turns the fields
 * into a key, and the dialog closes as accepted only when that succeeds. Part of the key then lies
 * in the dialog (box, times, errorMargin) and part in the SearchKeep (prefix, text, pattern).
 * SearchWithDialogKey reads both, so it belongs after an accepted dialog, with the same index and
 * the same SearchKeep.
 */
#include "editor/app/searchindexdlg.h"

#include "editor/app/errorbox.h"
#include "editor/app/qtsettings.h"
#include "editor/core/searchkey.h"
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"

#include <QDateEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <cstring>

namespace {

constexpr uint32_t SETTING_STRING = 1; // REG_SZ: UTF-16 with its terminator

// Setting names in the order of the edit rows: OpenSpatial and accept() both index them by row, so
// the order must stay that of the labels in OpenSpatial.
const char* const spatialValues[6] = {"SpatialLeft", "SpatialRight", "SpatialTop", "SpatialBottom", "SpatialFront",
                                      "SpatialRear"};

// Leaves *value untouched when the setting is missing or shorter than 4 bytes, so a caller can
// preset its default; bytes after the fourth are ignored.
bool ReadWord(SettingsKey& key, const char* name, uint32_t* value) {
    std::vector<uint8_t> data;
    if (!key.Query(name, &data) || data.size() < 4) return false;
    std::memcpy(value, data.data(), 4);
    return true;
}

// A stored empty string still returns true, which differs from a missing setting: OpenToken falls
// back to the SearchKeep only for the latter.
bool ReadString(SettingsKey& key, const char* name, QString* value) {
    std::vector<uint8_t> data;
    if (!key.Query(name, &data)) return false;
    // Only whole UTF-16 units are taken: 7 stored bytes give 3 units and the odd byte is dropped.
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    // The stored terminator must not become part of the QString, so the text ends at the first
    // null; data without one is used whole.
    if (const size_t end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
    *value = QString::fromStdU16String(text);
    return true;
}

void WriteWord(SettingsKey& key, const char* name, uint32_t value) {
    key.Set(name, SETTING_DWORD, reinterpret_cast<const uint8_t*>(&value), 4);
}

void WriteString(SettingsKey& key, const char* name, const QString& value) {
    std::u16string text = value.toStdU16String();
    // The size is in bytes and counts the terminator: "0A" is stored as 2 * (2 + 1) = 6 bytes.
    key.Set(name, SETTING_STRING, reinterpret_cast<const uint8_t*>(text.c_str()), 2 * (text.size() + 1));
}

// Copies the raw structure without checking its fields, so the caller has to test whether they
// form a real date.
bool ReadTime(SettingsKey& key, const char* name, SYSTEMTIME* time) {
    std::vector<uint8_t> data;
    if (!key.Query(name, &data) || data.size() < sizeof(SYSTEMTIME)) return false;
    std::memcpy(time, data.data(), sizeof(SYSTEMTIME));
    return true;
}

SYSTEMTIME Combined(const QDateEdit* date, const QTimeEdit* time) {
    // Zeroing the structure keeps wMilliseconds at 0, as the time fields offer nothing finer than
    // seconds.
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(date->date().year());
    st.wMonth = static_cast<WORD>(date->date().month());
    st.wDay = static_cast<WORD>(date->date().day());
    // Qt counts Monday as 1 to Sunday as 7, SYSTEMTIME counts Sunday as 0 to Saturday as 6: the
    // remainder turns 7 into 0 and leaves the others.
    st.wDayOfWeek = static_cast<WORD>(date->date().dayOfWeek() % 7);
    st.wHour = static_cast<WORD>(time->time().hour());
    st.wMinute = static_cast<WORD>(time->time().minute());
    st.wSecond = static_cast<WORD>(time->time().second());
    return st;
}

} // namespace

// Creates the widgets of all layouts as children of the dialog, then places only those the index
// type needs. The ones left out must be hidden, or they would show unplaced on top of the others.
// `keep` is used again in accept(), so for token and pattern indexes it must be non-null and
// outlive the dialog.
CSearchIndexDlg::CSearchIndexDlg(QWidget* owner, const CQuarnix::SchemaIndex& index, uint32_t fieldType,
                                 SearchKeep* keep)
    : QDialog(owner), index_(index), fieldType_(fieldType), keep_(keep) {
    setWindowTitle(QStringLiteral("Search Index"));
    setSizeGripEnabled(true);
    auto* grid = new QGridLayout;
    for (int row = 0; row < 6; ++row) {
        labels_[row] = new QLabel(this);
        edits_[row] = new QLineEdit(this);
    }
    prefixMark_ = new QLabel(this);
    prefixMark_->hide();
    for (int end = 0; end < 2; ++end) {
        dates_[end] = new QDateEdit(this);
        dates_[end]->setCalendarPopup(true);
        dates_[end]->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        dates_[end]->setDate(QDate::currentDate());
        times_[end] = new QTimeEdit(this);
        times_[end]->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        // Hidden until OpenTemporal shows them; the other layouts never place these widgets.
        dates_[end]->hide();
        times_[end]->hide();
    }
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &CSearchIndexDlg::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addStretch();
    layout->addWidget(buttons_);

    switch (index.type) {
        case CQuarnix::S_TREE:
            OpenSpatial();
            for (int row = 0; row < 6; ++row) {
                // Two fields share a grid row, each as label and edit: row 3 (Bottom) goes to grid
                // row 1, with its label in column 2 and its edit in column 3.
                grid->addWidget(labels_[row], row / 2, (row % 2) * 2);
                grid->addWidget(edits_[row], row / 2, (row % 2) * 2 + 1);
            }
            break;
        case CQuarnix::A_LIST:
        case CQuarnix::W_LIST:
            OpenToken();
            grid->addWidget(labels_[0], 0, 0);
            grid->addWidget(prefixMark_, 0, 1);
            grid->addWidget(edits_[0], 0, 2);
            grid->addWidget(labels_[1], 1, 0);
            // Spans columns 1 and 2, so that the token field reaches under both the "0x" mark and
            // the prefix field.
            grid->addWidget(edits_[1], 1, 1, 1, 2);
            break;
        case CQuarnix::T_TREE:
            OpenTemporal();
            for (int end = 0; end < 2; ++end) {
                grid->addWidget(labels_[end], end, 0);
                grid->addWidget(dates_[end], end, 1);
                grid->addWidget(times_[end], end, 2);
            }
            break;
        default:
            OpenPattern();
            for (int row = 0; row < 2; ++row) {
                grid->addWidget(labels_[row], row, 0);
                grid->addWidget(edits_[row], row, 1);
            }
            break;
    }
    // Has to follow the switch: the Open methods set the texts, and a label still empty here
    // belongs to no row of this layout.
    for (int row = 0; row < 6; ++row)
        if (labels_[row]->text().isEmpty()) labels_[row]->hide();
}

void CSearchIndexDlg::OpenSpatial() {
    setWindowTitle(QStringLiteral("Searching Spatial Index"));
    static const char* const texts[6] = {"Left:", "Right:", "Top:", "Bottom:", "Front:", "Rear:"};
    const int rows = fieldType_ == CQuarnix::CUBE ? 6 : 4;
    std::unique_ptr<QSettings> file = OpenEditorSettingsFile();
    QtSettingsKey key(file.get());
    for (int row = 0; row < 6; ++row) {
        if (row >= rows) {
            edits_[row]->hide();
            continue;
        }
        labels_[row]->setText(QString::fromLatin1(texts[row]));
        uint32_t value = 0;
        // The setting holds the bits of a signed coordinate: 0xFFFFFFFB shows as -5. Without a
        // setting the field stays blank.
        if (ReadWord(key, spatialValues[row], &value)) edits_[row]->setText(QString::number(static_cast<int32_t>(value)));
    }
}

void CSearchIndexDlg::OpenToken() {
    setWindowTitle(QStringLiteral("Searching Token Index"));
    labels_[0]->setText(QStringLiteral("Binary Prefix:"));
    labels_[1]->setText(QStringLiteral("Search Token:"));
    prefixMark_->setText(QStringLiteral("0x"));
    prefixMark_->show();
    for (int row = 2; row < 6; ++row) edits_[row]->hide();
    // An index without a binary prefix still shows a saved one, but it can't be edited, and
    // accept() neither reads nor rewrites it.
    edits_[0]->setEnabled(index_.binaryLength > 0);
    std::unique_ptr<QSettings> file = OpenEditorSettingsFile();
    QtSettingsKey key(file.get());
    QString text;
    if (ReadString(key, "TokenBinary", &text)) {
        edits_[0]->setText(text);
    } else if (index_.binaryLength > 0) {
        std::vector<uint8_t> bytes = keep_->prefix;
        // The kept prefix may come from an index of another length, so a copy is fitted to this
        // one: 2 kept bytes for a length of 4 gain two zero bytes, and longer ones are cut.
        bytes.resize(index_.binaryLength, 0);
        edits_[0]->setText(QString::fromStdU16String(BinaryPrefixText(bytes)));
    }
    if (ReadString(key, "TokenText", &text)) {
        edits_[1]->setText(text);
    } else if (!keep_->text.empty()) {
        // The kept bytes are single-byte characters for A_LIST and UTF-16 units for W_LIST. Both
        // conversions read up to a null, so the buffer must hold a terminator of the matching
        // width.
        if (index_.type == CQuarnix::A_LIST)
            edits_[1]->setText(QString::fromLatin1(reinterpret_cast<const char*>(keep_->text.data())));
        else
            edits_[1]->setText(QString::fromUtf16(reinterpret_cast<const char16_t*>(keep_->text.data())));
    }
    // The remembered text is offered selected: typing replaces it.
    edits_[1]->setFocus();
    edits_[1]->selectAll();
}

void CSearchIndexDlg::OpenTemporal() {
    labels_[0]->setText(QStringLiteral("Start:"));
    labels_[1]->setText(QStringLiteral("Finish:"));
    for (int row = 0; row < 6; ++row) edits_[row]->hide();
    std::unique_ptr<QSettings> file = OpenEditorSettingsFile();
    QtSettingsKey key(file.get());
    const char* names[2] = {"TemporalStart", "TemporalFinish"};
    for (int end = 0; end < 2; ++end) {
        dates_[end]->show();
        times_[end]->show();
        // For other field types the time stays at the widget's initial midnight, so Combined()
        // gives a zero time of day.
        times_[end]->setEnabled(fieldType_ == CQuarnix::FILETIME);
        SYSTEMTIME time{};
        // Without a saved value this end keeps the current date set by the constructor.
        if (!ReadTime(key, names[end], &time)) continue;
        const QDate date(time.wYear, time.wMonth, time.wDay);
        // Saved fields that form no real date, such as month 0, also leave the current date in
        // place.
        if (date.isValid()) dates_[end]->setDate(date);
        if (fieldType_ == CQuarnix::FILETIME) times_[end]->setTime(QTime(time.wHour, time.wMinute, time.wSecond));
    }
}

void CSearchIndexDlg::OpenPattern() {
    labels_[0]->setText(QStringLiteral("Pattern List:"));
    labels_[1]->setText(QStringLiteral("Error Margin:"));
    for (int row = 2; row < 6; ++row) edits_[row]->hide();
    std::unique_ptr<QSettings> file = OpenEditorSettingsFile();
    QtSettingsKey key(file.get());
    QString text;
    if (ReadString(key, "PatternText", &text)) edits_[0]->setText(text);
    // Stays 10 when no margin is saved, because ReadWord then doesn't write to it.
    uint32_t margin = 10;
    ReadWord(key, "PatternError", &margin);
    edits_[1]->setText(QString::number(margin));
}

// Only shows the message; accept() returns right after it without closing, so the user's input
// stays in the fields for correction.
bool CSearchIndexDlg::Refuse(const std::u16string& message) {
    QMessageBox::warning(this, QString::fromUtf16(APPLICATION_TITLE), QString::fromStdU16String(message));
    return false;
}

// Each case builds its key before it writes a setting, so refused input leaves the saved values as
// they were. QDialog::accept() is reached only when no case has returned early.
void CSearchIndexDlg::accept() {
    std::unique_ptr<QSettings> file = OpenEditorSettingsFile();
    QtSettingsKey key(file.get());
    std::u16string error;
    switch (index_.type) {
        case CQuarnix::S_TREE: {
            std::u16string texts[6];
            for (int row = 0; row < 6; ++row) texts[row] = edits_[row]->text().toStdU16String();
            if (!BuildSpatialKey(fieldType_, texts, &box, &error)) {
                Refuse(error);
                return;
            }
            // Key order (minimum corner first) back to the dialog's edit order.
            const bool cube = fieldType_ == CQuarnix::CUBE;
            // A rectangle's box {1, 2, 30, 40} becomes Left 1, Right 30, Top 2, Bottom 40. A cube
            // has three minimums before its three maximums, which moves Right from box[2] to
            // box[3] and Bottom from box[3] to box[4].
            const int32_t values[6] = {box[0], box[cube ? 3 : 2], box[1], box[cube ? 4 : 3],
                                       cube ? box[2] : 0, cube ? box[5] : 0};
            // A rectangle writes four values only, so the Front and Rear saved by an earlier cube
            // search survive.
            for (int row = 0; row < (cube ? 6 : 4); ++row)
                WriteWord(key, spatialValues[row], static_cast<uint32_t>(values[row]));
            break;
        }
        case CQuarnix::A_LIST:
        case CQuarnix::W_LIST: {
            std::vector<uint8_t> text;
            if (!BuildTokenText(edits_[1]->text().toStdU16String(), index_.type == CQuarnix::A_LIST, &text, &error)) {
                Refuse(error);
                return;
            }
            if (index_.binaryLength > 0) {
                WriteString(key, "TokenBinary", edits_[0]->text());
                BuildBinaryPrefix(edits_[0]->text().toStdU16String(), index_.binaryLength, &keep_->prefix);
            }
            WriteString(key, "TokenText", edits_[1]->text());
            keep_->text = std::move(text);
            break;
        }
        case CQuarnix::T_TREE: {
            const SYSTEMTIME start = Combined(dates_[0], times_[0]);
            const SYSTEMTIME finish = Combined(dates_[1], times_[1]);
            if (!BuildTemporalKey(fieldType_, start, finish, (editorSettings.timeFlags & TIME_FLAG_LOCAL) != 0, &times,
                                  &error)) {
                Refuse(error);
                return;
            }
            // Saves the times as entered, not the key built from them, so they reappear unchanged
            // even if the local-time flag is switched in between.
            key.Set("TemporalStart", SETTING_BINARY, reinterpret_cast<const uint8_t*>(&start), sizeof start);
            key.Set("TemporalFinish", SETTING_BINARY, reinterpret_cast<const uint8_t*>(&finish), sizeof finish);
            break;
        }
        default: {
            std::vector<int32_t> pattern;
            uint32_t margin = 0;
            // The margin is parsed first and a failure there skips the pattern, so when both are
            // wrong the message is about the margin.
            if (!ParseErrorMargin(edits_[1]->text().toStdU16String(), &margin, &error) ||
                !BuildPatternKey(edits_[0]->text().toStdU16String(), fieldType_, &pattern, &error)) {
                Refuse(error);
                return;
            }
            errorMargin = margin;
            WriteWord(key, "PatternError", margin);
            WriteString(key, "PatternText", edits_[0]->text());
            keep_->pattern = std::move(pattern);
            break;
        }
    }
    QDialog::accept();
}

void CSearchIndexDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        // Stays the topic for index types the switch doesn't name.
        const char16_t* topic = u"CQuarnix/BTree-Indexes";
        switch (index_.type) {
            case CQuarnix::S_TREE:
                topic = u"CQuarnix/Search-SIndex";
                break;
            case CQuarnix::A_LIST:
            case CQuarnix::W_LIST:
                topic = u"CQuarnix/Token-Indexes";
                break;
            case CQuarnix::T_TREE:
                topic = u"CQuarnix/Search-TIndex";
                break;
            case CQuarnix::PATTERN:
                topic = u"CQuarnix/Search-Pattern";
                break;
            default:
                break;
        }
        OpenDocumentationPage(topic);
        return;
    }
    QDialog::keyPressEvent(event);
}

// The index type decides where the key comes from, and it must be the type the dialog was accepted
// with, because accept() fills only the members of that one. The argument before the mode differs
// too: token searches pass the text there, pattern searches the error margin, and spatial and
// temporal ones a null pointer.
uint64_t SearchWithDialogKey(CQuarnix* engine, uint32_t tableId, uint32_t number, const CQuarnix::SchemaIndex& index,
                             const CSearchIndexDlg& dialog, const SearchKeep& keep, long long* count) {
    const auto mode = static_cast<CQuarnix::Mode>(0);
    switch (index.type) {
        case CQuarnix::S_TREE:
            return engine->SearchIndex(tableId, number, dialog.box.data(), static_cast<const void*>(nullptr), mode, count);
        case CQuarnix::T_TREE:
            return engine->SearchIndex(tableId, number, dialog.times.data(), static_cast<const void*>(nullptr), mode,
                                       count);
        case CQuarnix::A_LIST:
        case CQuarnix::W_LIST:
            // accept() leaves the kept prefix alone for an index without one, so it may still hold
            // bytes from another index; null keeps them out of this search.
            return engine->SearchIndex(tableId, number, index.binaryLength > 0 ? keep.prefix.data() : nullptr,
                                       static_cast<const void*>(keep.text.data()), mode, count);
        default:
            return engine->SearchIndex(tableId, number, keep.pattern.data(), dialog.errorMargin, mode, count);
    }
}
