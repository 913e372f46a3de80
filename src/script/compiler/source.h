// Source loading: the compile queue of files, their decoding, and the top level of a source
// text (the directives #include, #version and #wendal, and the declarations).
//
// The queue lives in the engine's parameter list: one entry with id PARAMETER_SOURCE_FILE per
// file, holding the name as it was given (by the host or an #include).  Names compare ASCII
// case-insensitively, so a file is compiled at most once per engine, also when its compile was
// cut short by an error.  Entries appended while compiling are reached in their turn: an
// included file is compiled after its includer and after every file queued before it.
//
// Files: UTF-16 little-endian (FF FE), UTF-16 big-endian (FE FF), else UTF-8 (an EF BB BF mark
// skipped).  A name the host gives is opened as given; when that fails with Windows error 2 or 3
// it is searched for under the permitted files and folders (ids 22, 23) and then the include
// folders (id 8), each group in list order, the folder text used as a prefix as stored.
// A name from an #include is the script's: it must be relative and have no ".." component,
// and it is opened only beneath the including file's folder (for a
// file; never the process's current folder), beneath the permitted folders or as a permitted
// file whose trailing components it names, and beneath the include folders, in that order,
// without following any link (beneath.h).  Whatever keeps it from opening there is reported as
// Windows error 2 with the name, so a script cannot tell a missing file from one it may not
// read.  A file found only beside its includer and outside every read grant is compiled, but a
// failure in it reports the code and the file's name and quotes none of its text.  Names
// ending in ".h" or ".hpp" go to the header compiler.
//
// Versions: a.b.c.d packs into a x 2^48 + b x 2^32 + c x 2^16 + d.  Two versions are
// compatible when a is equal; one is at least another when its low 48 bits are not smaller.
//
// The directive flags word lives for one host call: while its bit 0 is set, the next #version
// directive is applied (and clears it); later ones are passed over.
//
// Every function returns 0 or an error code already reported in the engine's error value;
// resources compiled before a failure stay.
#pragma once

#include "script/compiler/resources.h"

#include <cstdint>

// Parameter ids of the entries the loader reads.
constexpr uint32_t PARAMETER_INCLUDE_FOLDER = 8;   // text ends in a backslash
constexpr uint32_t PARAMETER_SOURCE_FILE = 11;     // a compile queue entry
constexpr uint32_t PARAMETER_SCRIPT_VERSION = 15;  // version word in the integer
constexpr uint32_t PARAMETER_PERMITTED_FILE = 22;
constexpr uint32_t PARAMETER_PERMITTED_FOLDER = 23; // text ends in a backslash

constexpr uint32_t DIRECTIVE_VERSION_PENDING = 1; // bit 0 of the directive flags word

// Adds an entry at the head of the parameter list (text copied; may be null).  0 or 8.
uint32_t AddEngineParameter(ScriptEngine* engine, uint32_t id, const char16_t* text, int64_t integer);
// The first entry with the id (from the head), or null.
EngineParameter* FindEngineParameter(const ScriptEngine* engine, uint32_t id);

// Reads a version from [p, end): runs of decimal digits fill a, b, c, d (each cut to 16 bits).
uint64_t ReadVersion(const char16_t* p, const char16_t* end);
bool VersionsCompatible(uint64_t a, uint64_t b);
bool VersionAtLeast(uint64_t version, uint64_t other);

// With a name: when the queue holds it already, does nothing; else appends it and compiles from
// there on.  With a null name: compiles from `from` on.
uint32_t CompileSourceFile(ScriptEngine* engine, const char16_t* name, EngineParameter* from, uint32_t* flags);
// Compiles one UTF-16 source text [begin, end); end must be readable (a NUL after the text).
// mainFile is the queue entry of the first file of the compile call, or null.
uint32_t CompileSource(ScriptEngine* engine, const char16_t* begin, const char16_t* end, EngineParameter* mainFile,
                       uint32_t* flags);
