// The editor's command line: its dispatch by file suffix, and the hand-over of a command line
// from a second editor to the one already running.
//
// A command line is one UTF-16 text, as the shell passes it: a path in double quotes.  The
// suffix tests include the closing quote, so only a quoted path counts as a table file
// (.qst), a script source (.wd) or a compiled script (.cwd); anything else goes whole to the
// document opener, which strips surrounding quotes and picks the document kind by extension.
//
// Hand-over message (over a local socket only the same user can reach): a u32 little-endian
// byte count n, then n bytes of UTF-16 text ending in its terminator.  The receiver accepts
// only 4 <= n <= HANDOVER_MAX_BYTES, an even n, a terminator in the last unit and no other
// zero unit; it answers one byte HANDOVER_ACK once the text is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class CommandLineKind {
    EMPTY,           // nothing to open
    TABLE_FILE,      // a quoted .qst path: opened within its database
    SCRIPT_SOURCE,   // a quoted .wd path: the third document kind
    COMPILED_SCRIPT, // a quoted .cwd path: the fourth document kind
    DOCUMENT         // anything else: the document opener
};

struct CommandLineTarget {
    CommandLineKind kind = CommandLineKind::EMPTY;
    std::u16string path; // without the closing quote and an opening quote (DOCUMENT: as given)
};

CommandLineTarget DispatchCommandLine(std::u16string_view line);
// The text the document opener works on: surrounding quotes stripped.
std::u16string StripQuotes(std::u16string_view text);
// The command line of a program's arguments: each in double quotes, separated by spaces.
std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments);

constexpr uint32_t HANDOVER_MAX_BYTES = 65536; // 32767 characters and the terminator
constexpr uint8_t HANDOVER_ACK = 1;

std::vector<uint8_t> EncodeHandOver(std::u16string_view line);
// Checks the byte count of a message head; false when the message must be refused.
bool HandOverLengthValid(uint32_t byteCount);
// The command line of a message body; false when its form is wrong.
bool DecodeHandOver(const uint8_t* data, size_t size, std::u16string* line);
