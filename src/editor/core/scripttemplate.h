// Texts of the script window that need no widgets: the query template of a new script, the
// file form of a script (UTF-16LE after FF FE; files without that mark are UTF-8), the name of
// the script method that holds a line, and the names that Save As and Save Compilation use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The new query: the include of the engine library's header with its version (major and
// minor in the top two 16-bit fields of `quarnixVersion`), a main method declaring a database
// and an object and, when a database is given, opening it (and the table when tableId is not
// 0).  The control file's path becomes a script string literal: `"` and `\` are escaped, so no
// folder name can end the literal.  Lines end in CR LF.
//
// With a table and its top-level fields, the query goes on to read the table's first object
// and copies each field's value into the results under the field's name: a fixed-size field
// through Quarnix::FixedValue (type, offset and, for ARRAY, length), a variable-size one
// through Quarnix::VariableValue (its number among the variable-size fields).
struct TemplateField {
    std::u16string name;
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};
std::u16string QueryTemplate(uint64_t quarnixVersion, const std::u16string& databaseName,
                             const std::u16string& databaseFolder, uint32_t tableId,
                             const std::vector<TemplateField>& fields = {});

// `text` as a script string literal's content: `\` and `"` preceded by a backslash.
std::u16string ScriptLiteralText(const std::u16string& text);

enum class ScriptFileStatus { OK, UNREADABLE };
// The text of a script file's bytes: after FF FE UTF-16LE (an odd last byte dropped), otherwise
// UTF-8 (a byte that is not part of a valid sequence becomes U+FFFD).  A file of one byte is
// UNREADABLE ("Unable to read from file"); an empty file is an empty text.
ScriptFileStatus DecodeScriptFile(const std::vector<uint8_t>& bytes, std::u16string* text);
// FF FE and the text as UTF-16LE, without a terminator.
std::vector<uint8_t> EncodeScriptFile(const std::u16string& text);

// The method whose body holds the 1-based line `caretLine`: "name(...)@k" (a non-empty
// parameter list) or "name()@k", k the line's offset from the line of the opening brace; empty
// outside every method body.  Reads the text once and nothing past its end.
std::u16string CaretMethod(const std::u16string& text, int caretLine);

// Save As: a chosen name longer than 3 characters not ending in ".wd" (any case) gets ".wd".
std::u16string ScriptFileName(const std::u16string& chosen);
// Save Compilation with a chosen name: longer than 4 characters and not ending in ".cwd" (any
// case) gets ".cwd".
std::u16string CompilationFileName(const std::u16string& chosen);
// Save Compilation of a document with a path: ".wd" (any case, path longer than 3) becomes
// ".cwd"; any other path gets ".cwd" appended.
std::u16string CompilationPathOf(const std::u16string& scriptPath);
// The folder of a path with its trailing separator; empty when the path has none.
std::u16string ScriptFolderOf(const std::u16string& path);
