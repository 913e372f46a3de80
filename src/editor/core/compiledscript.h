// The reader behind the compiled-script viewer: turns the bytes of a ".cwd" file into the lines
// of a tree (the file's language and script version, its types with their comments, nested
// types, constants, members and visible methods with parameters, defaults and outputs).
//
// The file is untrusted.  Every count and offset it declares is checked before use:
//   - the declared total must be at least 40 and match the bytes present (raised to a multiple
//     of 4), so nothing larger than the file is ever allocated for it;
//   - sections are at least 16 bytes long and lie inside the data;
//   - a string is read only when it starts inside its pool and its terminator lies inside the
//     pool too; any other offset shows as "<unknown>", "<method>", "Structure" or no line;
//   - the expanded comment pool is allocated only for a declared length that the compressed
//     bytes can produce (zlib expands at most 1032-fold);
//   - chains of unnamed base types stop at a cycle; type words lose their flag bits (by
//     reference, optional) before they are looked up as type numbers;
//   - methods whose declared parameter tables do not fit their section are left out.
// Tree building uses no recursion, so deep nesting cannot exhaust the stack.
//
// The lines come out in display order; each names its parent line (-1: a root line).  An error
// ends the reading with the lines made so far (the header lines stay) and its text in `error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CompiledScriptLine {
    int parent;          // index of the parent line, -1 for a root line
    std::u16string text;
    bool expanded;       // type lines are shown expanded
};

struct CompiledScriptTree {
    std::vector<CompiledScriptLine> lines;
    std::u16string error; // empty, "Bad file version" or "Incomplete file"
};

// Reads a whole compiled-script file.  `engineVersion` is the scripting engine's version word
// (language major and minor in its top two 16-bit fields), which decides "compatible".
CompiledScriptTree ReadCompiledScript(const uint8_t* data, size_t size, uint64_t engineVersion);

// The tree as UTF-8 text, one line per tree line, indented by two blanks per level (golden
// files of the tests).
std::string CompiledScriptTreeText(const CompiledScriptTree& tree);
