// Join writer (see join.h).
#include "script/value/join.h"

#include "script/value/element_tree.h"
#include "script/value/text_format.h"
#include "script/value/value_ops.h"

#include "platform/crt.h"

#include <string>

using namespace value;

namespace {

// Flattens a value into one line of fields. Value writes a single value and Elements walks a
// structure's index tree, each calling the other for nested structures, which leave no brackets or
// other mark of their level. Every field is followed by the separator, the last one too, so the
// caller has to take one separator off at the end.
class JoinWriter {
public:
    JoinWriter(TextOut<char16_t>* out, const std::u16string& separator, const DateOptions& options)
        : out_(out), separator_(separator), options_(options) {}
    // Set once a structure lies too deep. Elements tests it before each write, so the walk ends
    // and the text written so far stays in out_.
    bool tooDeep = false;

    void Value(const TVariable* v, int depth) {
        if (KindOf(v->type) == TVariable::STRUCTURE) {
            if (TooDeep(depth)) {
                tooDeep = true;
                return;
            }
            // A structure without elements writes nothing, not even a separator.
            if (const TVariable* root = IndexRoot(v)) Elements(root, depth + 1);
            return;
        }
        switch (v->type) {
        case TVariable::BOOLEAN: return Field(v->value.boolean ? u"true" : u"false");
        case TVariable::INTEGER: {
            // A signed 64-bit number takes at most 20 characters with its sign.
            char digits[24];
            return AsciiField(digits, SignedDigits(v->value.integer, digits));
        }
        case TVariable::DECIMAL: {
            std::string text = DoubleText(v->value.decimal, 12, false, 0);
            // The test of the last character keeps a text ending in a letter, such as "inf", from
            // getting ".0".
            if (text.find('.') == std::string::npos && !text.empty() && text.back() >= '0' && text.back() <= '9')
                text += ".0"; // 2.0, not 2
            return AsciiField(text.data(), text.size());
        }
        case TVariable::ASTRING: {
            // An empty text leaves no field: "a", "" and "b" become "a; b", so positions in the
            // result need not match indexes.
            if (!v->value.text || v->length == 0 || !v->value.text[0]) return;
            const int64_t n = AnsiTextLength(v);
            std::u16string units;
            Utf8ToUnits(v->value.bytes, n, &units);
            out_->Put(units.data(), units.size());
            return Separator();
        }
        case TVariable::WSTRING: {
            const int64_t n = WideTextLength(v);
            if (n == 0) return;
            out_->Put(v->value.wideText, static_cast<size_t>(n));
            return Separator();
        }
        case TVariable::BSTRING: {
            if (!v->value.bytes || v->length == 0) return;
            static const char hex[] = "0123456789abcdef";
            for (int64_t i = 0; i < v->length; ++i) {
                out_->Put(static_cast<char16_t>(hex[v->value.bytes[i] >> 4]));
                out_->Put(static_cast<char16_t>(hex[v->value.bytes[i] & 15]));
                // Bytes stand in rows of 12: two blanks after the eighth, a line feed after the
                // twelfth, one blank after the others. The last byte gets its blank too, so bytes
                // 01 02 give "01 02 " before the separator.
                const int64_t inGroup = i % 12;
                if (inGroup == 11) out_->Put(u'\n');
                else if (inGroup == 7) out_->Put(u' '), out_->Put(u' ');
                else out_->Put(u' ');
            }
            return Separator();
        }
        case TVariable::DATE: {
            const std::string text = DateText(v->value.day, options_.dateFormat);
            return Utf8Field(text);
        }
        case TVariable::UTC_TIME: {
            const std::string text = TimeText(v->value.bits, options_.timeFormat, options_.zone);
            return Utf8Field(text);
        }
        default: return;
        }
    }

private:
    void Separator() { out_->Put(separator_.data(), separator_.size()); }
    void Field(const char16_t* text) {
        out_->Put(text, crt::wcslen(text));
        Separator();
    }
    void AsciiField(const char* text, size_t n) {
        out_->PutAscii(text, n);
        Separator();
    }
    void Utf8Field(const std::string& text) {
        std::u16string units;
        Utf8ToUnits(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int64_t>(text.size()), &units);
        out_->Put(units.data(), units.size());
        Separator();
    }
    // In-order walk, so fields come in index order. Siblings share one depth, as only nesting
    // counts towards the limit, not the height of the tree. The stop test comes after the left
    // branch and before the write, so nothing more is written once it holds.
    void Elements(const TVariable* e, int depth) {
        if (e->indexLeft) Elements(e->indexLeft, depth);
        if (tooDeep || out_->Stopped() || StopDue()) return;
        Value(e, depth);
        if (e->indexRight) Elements(e->indexRight, depth);
    }

    TextOut<char16_t>* out_;
    std::u16string separator_;
    DateOptions options_;
};

// The bound of the text in bytes: per element the separator, per kind its longest text.
int64_t Measure(const TVariable* v, int64_t separator, int depth) {
    // A structure counts a separator of its own though the writer puts none, which only enlarges
    // the bound. With "; " (4 bytes) the structure {1, true} gives 4 + (4 + 64) + (4 + 16) = 92.
    int64_t n = separator;
    switch (KindOf(v->type)) {
    case TVariable::STRUCTURE: {
        if (TooDeep(depth)) return n;
        ForEachElement(v, [&](const TVariable* e) {
            n += Measure(e, separator, depth + 1);
        });
        return n;
    }
    case TVariable::BOOLEAN: return n + 16;
    case TVariable::INTEGER: return n + 64;
    // Each UTF-8 byte yields at most one UTF-16 unit, thus two bytes; a four-byte sequence becomes
    // two units.
    case TVariable::ASTRING: return n + 2 * v->length;
    case TVariable::WSTRING: return n + v->length;
    case TVariable::BSTRING: return n + 16 * v->length + 12;
    case TVariable::DATE:
    case TVariable::UTC_TIME: return n + 512;
    default: return n + 128; // a DECIMAL's text can be longer: the writer grows its buffer then
    }
}

std::u16string OptionText(TVariable* v) {
    const char16_t* text = v->WString(0u);
    return text ? std::u16string(text) : std::u16string();
}

} // namespace

uint32_t WriteJoin(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                   int64_t* length) {
    if (!value || !buffer || !capacity) return VALUE_INVALID_PARAMETER;
    std::u16string separator = u"; ";
    DateOptions dates{nullptr, nullptr, nullptr};
    if (options && IsStructure(options)) {
        dates = ReadDateOptions(options);
        // The label is matched in exactly this spelling and wins over position; otherwise an
        // unlabelled element at index 0 is the separator. With neither, "; " stays.
        if (TVariable* e = FindElementByLabel(LabelRoot(options), u"fieldSeperator")) separator = OptionText(e);
        else if (TVariable* first = FindElementByIndex(IndexRoot(options), 0); first && !first->label)
            separator = OptionText(first);
    } else if (options) {
        separator = OptionText(options);
    }
    const int64_t separatorBytes = static_cast<int64_t>(separator.size()) * 2;
    // Must read *buffer before the next line clears it; FinishText later gets the same pointer to
    // fill in the result.
    TextOut<char16_t> out(*buffer, *capacity, Measure(value, separatorBytes, 0) + 2);
    *buffer = nullptr;
    JoinWriter writer(&out, separator, dates);
    writer.Value(value, 0);
    // Counted in units, not bytes: "1; true; " loses two and becomes "1; true".
    out.Unput(static_cast<int64_t>(separator.size())); // the last separator
    return FinishText(&out, writer.tooDeep, buffer, capacity, length);
}
