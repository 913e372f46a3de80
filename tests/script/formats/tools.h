// Runs an outside program of the format tests (php, jq, node) on an input text and returns its
// exit status and output.  A missing program is a failure of the test (no skip).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace format_test {

struct ToolRun {
    int status;
    std::string output;
};

inline std::string TempPath(const char* stem) {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder ? folder : "/tmp") + "/" + stem + "." + std::to_string(::getpid());
}

// `command` runs through the shell with the input file as its standard input and `{in}` in the
// command replaced by the input file's path.
inline ToolRun RunTool(std::string command, const std::string& input) {
    const std::string in = TempPath("quarn_tool_in"), out = TempPath("quarn_tool_out");
    {
        std::ofstream file(in, std::ios::binary);
        file << input;
    }
    for (size_t at; (at = command.find("{in}")) != std::string::npos;) command.replace(at, 4, in);
    const int status = std::system((command + " < " + in + " > " + out + " 2>/dev/null").c_str());
    std::ifstream result(out, std::ios::binary);
    std::stringstream text;
    text << result.rdbuf();
    std::remove(in.c_str());
    std::remove(out.c_str());
    return {status, text.str()};
}

inline bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace format_test
