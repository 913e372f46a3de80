/*
 * Produces the text of a starter query script, converts script files between bytes and UTF-16
 * text, names the method around the caret, and derives script and compilation file names. The
 * functions keep no state between calls; what one caret search needs is held in a LineScan that
 * lives only for that call. CaretMethod does not parse the language: it follows comments, strings
 * and brackets just closely enough to tell where a method body begins and ends. The template code
 * builds its output line by line with CRLF line ends.
 */
#include "editor/core/scripttemplate.h"

#include "platform/crt.h"

#include <iterator>

namespace {

// Folds only the ASCII letters of text, so ending has to be given in lower case.
bool EndsWithNoCase(const std::u16string& text, std::u16string_view ending) {
    if (text.size() < ending.size())
        return false;
    for (size_t i = 0; i < ending.size(); ++i) {
        char16_t c = text[text.size() - ending.size() + i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != ending[i])
            return false;
    }
    return true;
}

bool IsBlank(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r') || crt::iswspace(c);
}

bool IsNameCharacter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

bool StartsNoCase(std::u16string_view text, size_t at, std::u16string_view word) {
    // at must not exceed the length of text, or the unsigned subtraction wraps around and the loop
    // reads past the end.
    if (text.size() - at < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char16_t c = text[at + i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != word[i])
            return false;
    }
    return true;
}

// The scan of CaretMethod: a position in the text and the count of LFs passed.
struct LineScan {
    // A view, so the source string has to outlive the scan.
    std::u16string_view text;
    size_t at = 0;
    int lines = 0;
    // Counted from 0: the scan is on this line once that many LFs have been passed. With 0 it is
    // at its end from the start.
    int caretLine;

    // The scan has two ends, the end of the text and the arrival at the caret line. Callers that
    // need to know which one it was have to use the result of Step.
    bool AtEnd() const { return at >= text.size() || lines >= caretLine; }
    bool Next(char16_t c) const { return at + 1 < text.size() && text[at + 1] == c; }
    // Steps over one character; true when it was an LF that brought the count to the caret line.
    bool Step() {
        // The position advances for every character, but the line count only for an LF, since the
        // right side of the test is not evaluated otherwise.
        if (text[at++] == u'\n' && ++lines >= caretLine)
            return true;
        return false;
    }
    void SkipBlanks() {
        while (!AtEnd() && IsBlank(text[at]))
            Step();
    }
    void SkipLine() {
        while (!AtEnd() && text[at] != u'\n')
            ++at;
        // The LF goes through Step so that it is counted; the characters before it cannot change
        // the count.
        if (!AtEnd())
            Step();
    }
    void SkipBlockComment() {
        // Passes the opening pair first, so that its star cannot also serve as the start of the
        // closing pair.
        at += 2;
        while (!AtEnd() && !(text[at] == u'*' && Next(u'/')))
            Step();
        if (!AtEnd())
            at += 2;
    }
};

} // namespace

// Puts a backslash before each backslash and double quote, so that a name or path can stand
// between quotes in the generated script; other characters pass unchanged.
std::u16string ScriptLiteralText(const std::u16string& text) {
    std::u16string out;
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"')
            out += u'\\';
        out += c;
    }
    return out;
}

namespace {

// The script's name of a field type: the engine header's constant.
const char16_t* TypeConstant(uint32_t type) {
    // The position in the list is the type code, for example 2 for ASTR and 37 for ARRAY, so the
    // null entries for unused codes have to stay.
    static const char16_t* const NAMES[] = {
        nullptr,          nullptr,     u"ASTR",          u"BOOL",       u"USTR",       u"CHAR8",  u"SBSTR",
        u"CHAR16",        u"BSTR",     u"INT8",          u"SUB_TABLE",  u"UINT8",      u"PATTERN2D", u"INT16",
        u"PATTERN3D",     u"UINT16",   nullptr,          u"INT32",      nullptr,       u"UINT32", nullptr,
        u"INT64",         nullptr,     u"UINT64",        nullptr,       u"FLOAT32",    nullptr,   u"FLOAT64",
        nullptr,          nullptr,     nullptr,          u"DATE",       nullptr,       u"FILETIME", nullptr,
        u"OBJECTID",      nullptr,     u"ARRAY",         nullptr,       u"RECT",       nullptr,   u"CUBE",
        nullptr,          u"OBJECTID64"};
    return type < std::size(NAMES) ? NAMES[type] : nullptr;
}

std::u16string Decimal(uint64_t value) {
    std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

// Reads the first object and copies each field's value into the results.
std::u16string FieldValueLines(uint32_t tableId, const std::vector<TemplateField>& fields) {
    const std::u16string table = Decimal(tableId);
    std::u16string text = u"\t// The first object, and the value of each field by its type and place in the object.\r\n";
    text += u"\tif (database.ReadFirst(" + table + u", object) == 0) {\r\n";
    text += u"\t\tresults.objectId = object.objectId;\r\n";
    // Variable values are addressed by their rank among the variable fields, fixed ones by their
    // offset. For INT32, ASTR, UINT8, BSTR the ASTR gets 0 and the BSTR 1.
    uint32_t variableNumber = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const TemplateField& field = fields[i];
        const char16_t* type = TypeConstant(field.type);
        const std::u16string target = u"results[\"" + ScriptLiteralText(field.name) + u"\"]";
        // A code without a name becomes a comment in the generated script, so the script shows the
        // field but does not read it.
        if (type == nullptr) {
            text += u"\t\t// field " + Decimal(i) + u": type " + Decimal(field.type) + u"\r\n";
        } else if (field.type % 2 == 1) {
            text += u"\t\tQuarnix::FixedValue(object, CQuarnix::" + std::u16string(type) + u", " + Decimal(field.offset);
            if (field.type == 37) // ARRAY: its length
                text += u", " + Decimal(field.length);
            text += u" : " + target + u");\r\n";
        } else {
            text += u"\t\tdatabase.VariableValue(" + table + u", object, " + Decimal(variableNumber) + u", CQuarnix::" +
                    type + u" : " + target + u");\r\n";
        }
        // Depends on the code alone, so an even code without a name also takes a number and the
        // fields after it keep theirs right.
        if (field.type % 2 == 0)
            ++variableNumber;
    }
    return text + u"\t}\r\n";
}

} // namespace

std::u16string QueryTemplate(uint64_t quarnixVersion, const std::u16string& databaseName,
                             const std::u16string& databaseFolder, uint32_t tableId,
                             const std::vector<TemplateField>& fields) {
    char16_t version[32];
    // The major number is in the top 16 bits and the minor number in the 16 below:
    // 0x0002000500000000 gives " 2.5".
    crt::swprintf(version, 32, u" %d.%d", static_cast<int>(quarnixVersion >> 48),
                  static_cast<int>((quarnixVersion >> 32) & 0xFFFF));
    std::u16string text = u"#include \"Quarnix.wd\"" + std::u16string(version) + u"\r\n\r\n";
    text += u"public main(variable parameters = null: Structure results) {\r\n";
    text += u"\tQuarnix database;\r\n";
    text += u"\tCQuarnix::Object object;\r\n";
    // Without a database the script consists of the two declarations only; without a table it
    // opens the database and begins a transaction but reads nothing.
    if (!databaseName.empty() && !databaseFolder.empty()) {
        text += u"\tdatabase.OpenDatabase(u\"" + ScriptLiteralText(databaseFolder + u"/" + databaseName + u".qsc") +
                u"\");\r\n";
        text += u"\tdatabase.BeginTransaction();\r\n";
        std::string id = std::to_string(tableId);
        if (tableId != 0)
            text += u"\tdatabase.OpenTable(" + std::u16string(id.begin(), id.end()) + u");\r\n";
        if (tableId != 0 && !fields.empty())
            text += FieldValueLines(tableId, fields);
    }
    text += u"}\r\n";
    return text;
}

// A file that starts with FF FE is read as UTF-16 little-endian, and one without that mark as
// UTF-8. An empty file gives an empty text and OK.
ScriptFileStatus DecodeScriptFile(const std::vector<uint8_t>& bytes, std::u16string* text) {
    text->clear();
    if (bytes.size() == 1)
        return ScriptFileStatus::UNREADABLE;
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        text->reserve((bytes.size() - 2) / 2);
        // An odd byte at the end has no partner and is left out.
        for (size_t at = 2; at + 2 <= bytes.size(); at += 2)
            *text += static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
        return ScriptFileStatus::OK;
    }
    text->reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        uint8_t lead = bytes[at];
        // The number of continuation bytes that the lead byte announces, or -1 for a byte that
        // cannot begin a character.
        int count = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
        uint32_t code = count == 0 ? lead : count == 1 ? lead & 0x1F : count == 2 ? lead & 0x0F : lead & 0x07;
        // The lead byte and its continuation bytes must all lie inside the file, which keeps the
        // reads in the loop below within bounds.
        bool valid = count >= 0 && bytes.size() - at > static_cast<size_t>(count);
        for (int i = 1; valid && i <= count; ++i) {
            valid = (bytes[at + i] & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
            code = code << 6 | (bytes[at + i] & 0x3F);
        }
        static const uint32_t MINIMUM[] = {0, 0x80, 0x800, 0x10000};
        // Rejects codes written with more bytes than they need, such as C0 80 for 0, as well as
        // surrogates and codes past the Unicode range. valid is tested first because a count of -1
        // must not index the table.
        if (valid && (code < MINIMUM[count] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            valid = false;
        if (!valid) {
            *text += u'\uFFFD';
            // Only the one byte is given up, and decoding tries again at the next. A file ending
            // in E2 82 therefore ends in two replacement characters.
            ++at;
            continue;
        }
        // Codes above 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
        // ten bits give D83D and lower ten bits DE00.
        if (code >= 0x10000) {
            *text += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            *text += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            *text += static_cast<char16_t>(code);
        }
        at += count + 1;
    }
    return ScriptFileStatus::OK;
}

// Writes UTF-16 little-endian with its mark, whatever encoding the text was read from.
// DecodeScriptFile recognizes the mark and gives the same text back.
std::vector<uint8_t> EncodeScriptFile(const std::u16string& text) {
    std::vector<uint8_t> bytes{0xFF, 0xFE};
    bytes.reserve(2 + 2 * text.size());
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

std::u16string CaretMethod(const std::u16string& source, int caretLine) {
    LineScan s{source, 0, 0, caretLine};
    while (!s.AtEnd()) {
        s.SkipBlanks();
        if (s.AtEnd())
            break;
        char16_t c = s.text[s.at];
        if (c == u'#' || (c == u'/' && s.Next(u'/'))) {
            s.SkipLine();
            continue;
        }
        if (c == u'/' && s.Next(u'*')) {
            s.SkipBlockComment();
            continue;
        }
        for (std::u16string_view word : {std::u16string_view(u"public"), std::u16string_view(u"static")}) {
            if (StartsNoCase(s.text, s.at, word)) {
                s.at += word.size();
                s.SkipBlanks();
            }
        }
        // A name holds no LF, so this loop can advance without counting lines.
        size_t nameStart = s.at;
        while (s.at < s.text.size() && IsNameCharacter(s.text[s.at]))
            ++s.at;
        std::u16string name(s.text.substr(nameStart, s.at - nameStart));
        s.SkipBlanks();
        if (s.AtEnd() || s.text[s.at] != u'(')
            return u"";
        ++s.at;
        bool parameters = false;
        // Nested brackets are followed so that only the matching one ends the list. Anything but
        // blanks between the brackets counts as parameters, and LFs here count towards the caret
        // line but not towards the number in the body.
        for (int depth = 0; !s.AtEnd();) {
            char16_t p = s.text[s.at];
            if (p == u')' && depth == 0)
                break;
            depth += p == u'(' ? 1 : p == u')' ? -1 : 0;
            parameters = parameters || !IsBlank(p);
            s.Step();
        }
        if (s.AtEnd())
            return u"";
        ++s.at;
        s.SkipBlanks();
        if (s.AtEnd() || s.text[s.at] != u'{')
            return u"";
        ++s.at;
        std::string number;
        int k = 0;
        // Steps over one body character; true when an LF brought the count to the caret line.
        auto step = [&] {
            if (!s.Step()) {
                // Only LFs before the one that reaches the caret line are counted, which is why
                // numbering starts at 0 on the line after the opening brace.
                k += s.text[s.at - 1] == u'\n';
                return false;
            }
            number = std::to_string(k);
            return true;
        };
        bool found = false;
        for (int depth = 0; s.at < s.text.size() && !found;) {
            char16_t b = s.text[s.at];
            // The method ended before the caret line, so the outer loop goes on with the next one.
            if (b == u'}' && depth == 0) {
                ++s.at;
                break;
            }
            // Braces inside strings and comments must not change the depth, so each of these is
            // passed as a whole.
            if (b == u'"') {
                for (++s.at; s.at < s.text.size() && s.text[s.at] != u'"' && !found;) {
                    if (s.text[s.at] == u'\\' && s.Next(u'"'))
                        s.at += 2;
                    else
                        found = step();
                }
                if (!found && s.at < s.text.size())
                    ++s.at;
            } else if (b == u'/' && s.Next(u'/')) {
                // Stops in front of the LF; the next round of the body loop steps over it, so it
                // is counted.
                for (s.at += 2; s.at < s.text.size() && s.text[s.at] != u'\n';)
                    ++s.at;
            } else if (b == u'/' && s.Next(u'*')) {
                // A block comment can span lines, so it goes through step and the caret can be
                // found inside it.
                for (s.at += 2; s.at < s.text.size() && !(s.text[s.at] == u'*' && s.Next(u'/')) && !found;)
                    found = step();
                if (!found && s.at < s.text.size())
                    s.at += 2;
            } else {
                depth += b == u'{' ? 1 : b == u'}' ? -1 : 0;
                found = step();
            }
        }
        if (found)
            return name + (parameters ? u"(...)@" : u"()@") + std::u16string(number.begin(), number.end());
    }
    return u"";
}

// "query" becomes "query.wd", while "Query.WD" stays as it is; an empty choice stays empty.
std::u16string ScriptFileName(const std::u16string& chosen) {
    return chosen.size() > 3 && !EndsWithNoCase(chosen, u".wd") ? chosen + u".wd" : chosen;
}

std::u16string CompilationFileName(const std::u16string& chosen) {
    return chosen.size() > 4 && !EndsWithNoCase(chosen, u".cwd") ? chosen + u".cwd" : chosen;
}

// Replaces the script ending or, if there is none, appends: "a/q.wd" gives "a/q.cwd" and "a/q.txt"
// gives "a/q.txt.cwd".
std::u16string CompilationPathOf(const std::u16string& scriptPath) {
    if (scriptPath.size() > 3 && EndsWithNoCase(scriptPath, u".wd"))
        return scriptPath.substr(0, scriptPath.size() - 3) + u".cwd";
    return scriptPath + u".cwd";
}

// Keeps the slash so that a file name can be appended directly: "a/q.wd" gives "a/". A path
// without a slash gives an empty folder.
std::u16string ScriptFolderOf(const std::u16string& path) {
    size_t slash = path.find_last_of(u'/');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}
