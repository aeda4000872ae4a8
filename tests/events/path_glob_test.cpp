#include "events/path_glob.hpp"

#include <gtest/gtest.h>

namespace tessaline::events {
namespace {

TEST(MatchPathGlob, MatchesTheWholePathOrItsBaseName) {
    const struct {
        const char* glob;
        const char* path;
        bool matches;
    } cases[] = {
        // base name in any folder, letter case counts
        {"*.pdf", "docs/2024/report.pdf", true},
        {"*.pdf", "docs/2024/report.PDF", false},
        {"*.pdf", "report.pdf", true},
        // a folder in the pattern pins the path
        {"incoming/*.csv", "incoming/a.csv", true},
        {"incoming/*.csv", "/incoming/a.csv", true},
        {"/incoming/*.csv", "incoming/a.csv", true},
        {"incoming/*.csv", "incoming/sub/a.csv", false},
        {"incoming/*.csv", "archive/incoming/a.csv", false},
        // "*" and "?" stay within one element
        {"*", "a/b", true},  // by the base name
        {"a*c", "ab/c", false},
        {"a?c", "a/c", false},
        {"a?c", "abc", true},
        {"docs/*/x.txt", "docs/2024/x.txt", true},
        {"docs/*/x.txt", "docs/2024/05/x.txt", false},
        {"*x*y*", "axbycz", true},
        {"*report*.txt", "q1-report-final.txt", true},
        {"a*b*c", "abbbc", true},
        {"a*b", "ab/b", false},
        // "?" and classes take whole characters
        {"?.txt", "é.txt", true},
        {"[é]", "é", true},
        {"[a-c]?", "bz", true},
        {"[a-c]?", "dz", false},
        {"[^a-c]*", "dz", true},
        {"[^a-c]*", "az", false},
        {"[*]", "*", true},
        {"[*]", "a", false},
        // backslashes are separators on both sides; there is no escape
        {"incoming\\*.csv", "incoming/a.csv", true},
        {"incoming/*.csv", "incoming\\a.csv", true},
        {"\\*.txt", "x/a.txt", true},
        // a malformed pattern matches nothing, not even itself
        {"[a", "[a", false},
        {"[]", "x", false},
        {"[-a]", "a", false},
        {"[^]", "^]", false},
        {"[a-", "[a-", false},
        // "!" does not negate; a reversed range holds nothing
        {"[!]", "!", true},
        {"[z-a]", "m", false},
        // trailing slashes and empty paths
        {"logs", "data/logs/", true},
        {"x", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchPathGlob(c.glob, c.path), c.matches) << c.glob << " on " << c.path;
    }
}

TEST(PathBaseName, TakesTheLastElement) {
    const struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"docs/report.pdf", "report.pdf"}, {"docs\\report.pdf", "report.pdf"}, {"report.pdf", "report.pdf"},
        {"docs/sub/", "sub"},              {"/", "/"},                         {"///", "/"},
        {"", "."},                         {"a b/c'd \"e\".txt", "c'd \"e\".txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(pathBaseName(c.path), c.base) << c.path;
}

}  // namespace
}  // namespace tessaline::events
