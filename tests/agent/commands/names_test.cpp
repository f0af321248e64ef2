/*
 * Checks that isModuleName accepts only letters, digits and underscore up to 24 characters, and
 * rejects hyphens, dots, blanks, the empty name, 25 characters and non-ASCII bytes.
 */
#include <gtest/gtest.h>

#include "commands/names.h"

TEST(ModuleNameRule, LettersDigitsUnderscoreUpTo24) {
    const struct {
        std::string name;
        bool module;
    } cases[] = {
        {"App_2", true},
        {"a", true},
        {std::string(24, 'x'), true},
        {std::string(25, 'x'), false},
        {"my-app", false},
        {"app.1", false},
        {"a b", false},
        {".", false},
        {"..", false},
        {"", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isModuleName(c.name), c.module) << c.name;
}
