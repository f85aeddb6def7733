#pragma once
// Names for the cases of a parameterised test, made from the case's description: "set-up
// sequence" becomes "SetUpSequence", so a failing case reads as what it checks.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace vmx::testsupport {

// The letters and digits of `what`, each word started in upper case.
inline std::string CaseName(std::string_view what) {
    std::string name;
    bool wordStart = true;
    for (const char c : what) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'') continue;  // "driver's" stays one word
        if (std::isalnum(u) == 0) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(u)) : c;
        wordStart = false;
    }
    return name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for cases with a `what` field.
struct NameFromWhat {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return CaseName(info.param.what);
    }
};

}  // namespace vmx::testsupport
