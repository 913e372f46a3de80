// DNS answer messages made by hand for the DnsQuery_A hook: a header, the question and answer
// records whose names are written out or point back at the question's name.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dnsmessage {

// A name in wire form: its labels and the root's zero byte.
inline std::string Name(const std::string& dotted) {
    std::string out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out += static_cast<char>(dot - start);
        out += dotted.substr(start, dot - start);
        start = dot + 1;
    }
    return out + '\0';
}

// A pointer to the question's name (offset 12, right after the header).
inline const std::string kQuestionName("\xC0\x0C", 2);

inline std::string Word(unsigned value) {
    return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

inline std::string MxData(unsigned preference, const std::string& exchanger) {
    return Word(preference) + exchanger;
}

struct Record {
    std::string owner; // wire form
    unsigned type;
    std::string data;
};

inline std::string Message(const std::string& question, unsigned type, const std::vector<Record>& answers) {
    std::string m = Word(0x1234) + Word(0x8180) + Word(1) + Word(static_cast<unsigned>(answers.size())) +
                    Word(0) + Word(0) + Name(question) + Word(type) + Word(1);
    for (const Record& r : answers)
        m += r.owner + Word(r.type) + Word(1) + Word(0) + Word(300) +
             Word(static_cast<unsigned>(r.data.size())) + r.data;
    return m;
}

// Copies a message into a hook's answer buffer: its length, or -1 when it does not fit.
inline int Answer(const std::string& message, unsigned char* answer, int size) {
    if (static_cast<int>(message.size()) > size) return -1;
    std::memcpy(answer, message.data(), message.size());
    return static_cast<int>(message.size());
}

} // namespace dnsmessage
