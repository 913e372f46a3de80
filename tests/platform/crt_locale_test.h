// Runs a crt test suite twice: under the C locale and under the German UTF-8 locale, whose
// decimal comma and character classes must change none of the C-runtime layer's results.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

class CrtLocaleTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::setlocale(LC_ALL, GetParam()) == nullptr) {
            GTEST_FAIL() << "locale " << GetParam() << " is not installed (scripts/setup-deps.sh makes it)";
        }
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

inline std::string CrtLocaleName(const ::testing::TestParamInfo<const char*>& info) {
    return std::string(info.param) == "C" ? "CLocale" : "GermanLocale";
}

inline auto CrtLocales() {
    return ::testing::Values("C", "de_DE.UTF-8");
}
