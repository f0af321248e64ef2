// Test names for parameterized cases. Give the case type a PrintTo (which
// also labels its failures) and pass CaseName() as the last argument of
// INSTANTIATE_TEST_SUITE_P: each test is then named after that text, every
// character GoogleTest does not allow in a name made '_' (".../empty_object"
// rather than ".../3"), and ctest lists the same names.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

struct CaseName {
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        std::string name = ::testing::PrintToString(info.param);
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    }
};
