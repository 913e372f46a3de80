// The compiled-script file (".cwd"): a snapshot of what an engine has compiled, for the editor,
// which lists from it the script's types, constants and method signatures with their comments.
// The engine never reads it back.
//
// Layout (integers little-endian; an offset is a 64-bit byte offset into a pool, -1 for none):
//   header (40 bytes): "cwdX", format 1, 0, language 1.11, namespace flags, the counts of
//     resource and type numbers given out, the script version (a.b.c.d, a highest), and the end
//     offset (after the last section, rounded up to 4);
//   sections, each at a multiple of 4, each only when it has content:
//     "N" named records (40 bytes each: "C" constants, "V"/"N" types, each type followed by the
//       records of its members), from an in-order walk of the global name tree;
//     one "M" record per signature of every script method (kinds 14 and 15) in resource-id
//       order: a 56-byte head, the input and output type words, the input slots (flag 0x100),
//       for a public signature one parameter-name offset per input (-1 where names are not
//       kept), then the code with pointers turned into pool offsets and constant ids into
//       resource numbers;
//     "A" 8-bit, "W" UTF-16 and "B" byte-string pools (each distinct string once, in the order
//       the writer first meets it) and "O", the comment and parameter-name pool, held as one
//       zlib stream after its 64-bit length.
// Section heads are 16 bytes: length (head included, rounded up to 4), tag, zeros.  The padding
// of the last section is not written, so the file ends at the end offset less 0-3 bytes.
//
// Renumbering: resource ids and type ids become dense numbers in the order the writer meets
// them (resources 0, 1, ...; types 0x20000000, 0x20000001, ...), the same id always the same
// number.  A type word is renumbered when it names a user-defined type (bits 6-21), with its
// flag bits 30 and 31 kept; this includes the type words of DECLARE and CONSTRUCT_THIS, which
// the viewer matches against the type records.  Method ids inside call instructions stay the
// engine's own.
//
// Writing: the file is assembled in memory, written to "<path>.tmp" and renamed over the path,
// so a failed write leaves a previous file untouched.  The engine's compiled script is not
// changed.  Returns 0 or the first error (already reported in the engine's error value).
#pragma once

#include "script/compiler/resources.h"

#include <cstdint>

constexpr uint32_t COMPILED_FILE_HEADER_SIZE = 40;
constexpr uint32_t COMPILED_FILE_FIRST_TYPE_NUMBER = 0x20000000u;

uint32_t WriteCompiledFile(ScriptEngine* engine, const char16_t* path);
