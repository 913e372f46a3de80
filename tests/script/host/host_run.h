// Running scripts through CWendal in the host-native tests: compile a source, run one static
// method with host inputs, and read the engine's error value.
#pragma once

#include "wendal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hostrun {

inline std::string Ascii(const char16_t* s) {
    std::string out;
    for (; s && *s; ++s) out += *s < 128 ? static_cast<char>(*s) : '?';
    return out;
}

inline std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// "code:message" of the engine's last error (message cut before its "From" trace unless
// withTrace).
inline std::string ErrorOf(CWendal& w, bool withTrace = false) {
    long long code = 0;
    const char16_t* text = nullptr;
    EXPECT_EQ(w.GetParameter(CWendal::LAST_ERROR, &code, &text, nullptr), 0u);
    std::string message = Ascii(text);
    const size_t from = withTrace ? std::string::npos : message.find("\r\nFrom");
    if (from != std::string::npos) message.erase(from);
    return std::to_string(static_cast<uint32_t>(code)) + ":" + message;
}

inline std::string Bytes(const TVariable& v) {
    return v.type == TVariable::BSTRING ? std::string(reinterpret_cast<const char*>(v.value.bytes),
                                                      static_cast<size_t>(v.length))
                                        : std::string();
}

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

// Compiles `source` into w (0 or the failure) and runs `method` with the inputs; the status of
// the run, outputs in `outputs`.
inline uint32_t Run(CWendal& w, const std::u16string& source, const char16_t* method, std::vector<TVariable>& inputs,
                    std::vector<TVariable>& outputs) {
    if (uint32_t status = w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr)) return status;
    return w.ExecuteStaticMethod(method, inputs.data(), static_cast<unsigned short>(inputs.size()), outputs.data(),
                                 static_cast<unsigned short>(outputs.size()), nullptr);
}

// The native fixture library's name as System::LoadLibrary takes it (no folder, no ".so").
inline std::string FixtureName() {
    std::string p = QUARN_NATIVE_FIXTURE;
    p = p.substr(p.rfind('/') + 1);
    return p.substr(0, p.rfind(".so"));
}

} // namespace hostrun
