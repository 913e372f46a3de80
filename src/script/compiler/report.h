// Error reporting of the compiler: builds the message of a script error, scanner code or
// Windows error, stores it with its code in the engine's error value (an ERROR_MSG) and returns
// the code, so that a failing step can `return Report...(...)`.
//
// Compile errors at a source position carry the current source name, the source text from the
// position (up to the end of its line, at most 32 characters), and the 1-based character and
// line counted from the start of the current source.
#pragma once

#include "script/compiler/resources.h"

#include <cstdint>

// Windows error 8 (ERROR_NOT_ENOUGH_MEMORY), the code of every failure for want of memory in the
// compiler and the host interface.
constexpr uint32_t NO_MEMORY = 8;

// Reports NO_MEMORY with its text ("Unable to allocate enough memory to complete operation.")
// and returns it.
uint32_t NoMemory(EngineContext* engine);

// Structural faults without a text of their own (the reporter's generic text): error -1.
constexpr uint32_t SCRIPT_GENERIC_FAULT = 0xFFFFFFFFu;

uint32_t ReportErrorCode(EngineContext* engine, uint32_t code, const char16_t* text1, const char16_t* text2,
                         int32_t integer1, int32_t integer2);
uint32_t ReportWindowsError(EngineContext* engine, uint32_t code, const char16_t* text1, const char16_t* text2,
                            int32_t integer1, int32_t integer2);
// An error whose message is the given text as it stands (for failures that the code tables
// have no text of their own for).
uint32_t ReportErrorText(EngineContext* engine, uint32_t code, const char16_t* text);
// A script error or scanner code at `position` of the current source (end bounds the excerpt).
uint32_t ReportAtPosition(ScriptEngine* engine, uint32_t code, const char16_t* position, const char16_t* end);
// Source nested deeper than the compiler follows (its nesting bounds, or where the compiling
// thread's stack runs short): SCRIPT_ILLEGAL_TOKEN at `position`, its text naming the cause:
// "Source nested too deeply to compile \"<excerpt>\".\r\nFound in file - <source>,\r\nline = <n>,
// char = <n>."
uint32_t ReportTooDeep(ScriptEngine* engine, const char16_t* position, const char16_t* end);
// The code of the engine's error value (0 when it holds no error).
int64_t LastErrorCode(const EngineContext* engine);
