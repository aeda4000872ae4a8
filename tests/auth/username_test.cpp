#include "auth/username.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::auth {
namespace {

TEST(ValidateUsername, ShapeAndReservedNames) {
    const std::string shapeError =
        "use 1-64 chars of letters, digits, '.', '_', '@', '-' (ending in a letter or digit)";
    struct Case {
        std::string name;
        std::string error;  // empty: valid
    };
    const Case cases[] = {
        {"a", ""},
        {std::string(64, 'x'), ""},
        {"user.name_1@example-host.org", ""},
        {"com10", ""},
        {"console", ""},
        {"", "invalid username \"\": " + shapeError},
        {std::string(65, 'x'), "invalid username \"" + std::string(65, 'x') + "\": " + shapeError},
        {"-abc", "invalid username \"-abc\": " + shapeError},
        {"abc.", "invalid username \"abc.\": " + shapeError},
        {"_abc", "invalid username \"_abc\": " + shapeError},
        {"a b", "invalid username \"a b\": " + shapeError},
        {"a/b", "invalid username \"a/b\": " + shapeError},
        {"caf\xc3\xa9", "invalid username \"caf\xc3\xa9\": " + shapeError},
        {"tab\there", "invalid username \"tab\\there\": " + shapeError},
        {"con", "invalid username \"con\": reserved system name"},
        {"CON.txt", "invalid username \"CON.txt\": reserved system name"},
        {"lpt9.x", "invalid username \"lpt9.x\": reserved system name"},
        {"Nul.backup", "invalid username \"Nul.backup\": reserved system name"},
        {"aux", "invalid username \"aux\": reserved system name"},
        {"com1", "invalid username \"com1\": reserved system name"},
    };
    for (const auto& c : cases) {
        auto err = ValidateUsername(c.name);
        EXPECT_EQ(err.message(), c.error) << "name: " << c.name;
    }
}

TEST(NormalizeUsername, TrimsTrailingDotsAndSpacesAndLowerCases) {
    EXPECT_EQ(NormalizeUsername("Bob"), "bob");
    EXPECT_EQ(NormalizeUsername("bob "), "bob");
    EXPECT_EQ(NormalizeUsername("\t BOB. . "), "bob");
    EXPECT_EQ(NormalizeUsername("a.b"), "a.b");
    EXPECT_EQ(NormalizeUsername(". ."), "");
}

}  // namespace
}  // namespace tessaline::auth
