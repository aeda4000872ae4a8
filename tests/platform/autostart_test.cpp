#include "platform/autostart.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/scratch.hpp"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kValidator = "/usr/bin/desktop-file-validate";

struct Validation {
    int status = -1;
    std::string output;
};

// Runs the desktop's own checker on an entry file.
Validation validate(const std::string& path) {
    Validation v;
    FILE* pipe = ::popen((std::string(kValidator) + " '" + path + "' 2>&1").c_str(), "r");
    if (pipe == nullptr) return v;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) v.output += buf;
    const int status = ::pclose(pipe);
    v.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return v;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string execLine(const std::string& entry) {
    std::istringstream in(entry);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Exec=")) return line.substr(5);
    }
    return {};
}

TEST(AutostartEntry, ProgramPathIsQuotedSoTheDesktopReadsItBack) {
    ASSERT_TRUE(fs::exists(kValidator)) << "desktop-file-utils is a test dependency (scripts/install-deps.sh)";
    struct Case {
        std::string program, exec;
    };
    const Case cases[] = {
        {"/usr/bin/tessaline", R"("/usr/bin/tessaline" --autostart)"},
        {"/opt/My Apps/tessaline", R"("/opt/My Apps/tessaline" --autostart)"},
        {"/opt/say \"hi\"/tessaline", R"("/opt/say \\"hi\\"/tessaline" --autostart)"},
        {"/opt/$HOME/`id`/tessaline", R"("/opt/\\$HOME/\\`id\\`/tessaline" --autostart)"},
        {"/opt/back\\slash/tessaline", R"("/opt/back\\\\slash/tessaline" --autostart)"},
        {"/opt/100%/tessaline", R"("/opt/100%%/tessaline" --autostart)"},
        {"/opt/it's;#~&|<>*?()=/tessaline", R"("/opt/it's;#~&|<>*?()=/tessaline" --autostart)"},
        {"/opt/Th\xc6\xb0 m\xe1\xbb\xa5" "c/tessaline", "\"/opt/Th\xc6\xb0 m\xe1\xbb\xa5" "c/tessaline\" --autostart"},
    };
    TempDir dir("tessaline-entry");
    const std::string file = dir.file("tessaline.desktop");
    for (const auto& c : cases) {
        auto entry = autostartEntry(c.program);
        ASSERT_TRUE(entry) << c.program;
        EXPECT_EQ(execLine(*entry), c.exec);
        EXPECT_EQ(execProgram(execLine(*entry)), c.program);
        std::ofstream(file, std::ios::trunc) << *entry;
        const Validation v = validate(file);
        EXPECT_EQ(v.status, 0) << c.program << "\n" << v.output;
        EXPECT_EQ(v.output, "") << c.program;
    }
}

TEST(AutostartEntry, PathsAnEntryCannotCarryAreRefused) {
    const std::string refused[] = {"", "tessaline", "relative/tessaline", "/opt/new\nline/tessaline",
                                   "/opt/tab\there/tessaline", "/opt/\xff/tessaline"};
    for (const auto& program : refused) {
        auto entry = autostartEntry(program);
        ASSERT_FALSE(entry) << program;
        EXPECT_NE(entry.error().message().find("cannot be started from an autostart entry"), std::string::npos);
    }
}

TEST(AutostartEntry, ProgramOfAnExecValue) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"("/a b/tessaline" --autostart)", "/a b/tessaline"},
        {"/usr/bin/tessaline --autostart", "/usr/bin/tessaline"},
        {"  /usr/bin/tessaline", "/usr/bin/tessaline"},
        {R"("/a\\"b\\\\c\\$d" --autostart)", "/a\"b\\c$d"},
        {R"("/tab\there")", "/tab\there"},
        {R"("/100%%")", "/100%"},
        {R"("/no/closing/quote --autostart)", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [exec, want] : cases) EXPECT_EQ(execProgram(exec), want) << exec;
}

TEST(AutostartEntry, LivesInTheUsersConfigurationFolder) {
    const struct {
        std::optional<std::string> xdg, home, want;
    } cases[] = {
        {"/x/conf", "/home/u", "/x/conf/autostart/tessaline.desktop"},
        {std::nullopt, "/home/u", "/home/u/.config/autostart/tessaline.desktop"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
        auto path = AutostartEntryPath();
        EXPECT_EQ(path ? std::optional<std::string>(*path) : std::nullopt, c.want);
    }
}

TEST(Autostart, WrittenForThisProgramFoundStaleWhenMovedAndRemoved) {
    TempDir dir("tessaline-autostart");
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.file("config"));
    const std::string path = *AutostartEntryPath();
    auto program = ExecutablePath();
    ASSERT_TRUE(program);
    ASSERT_TRUE(fs::path(*program).is_absolute());

    EXPECT_EQ(AutostartEnabled(), false);
    EXPECT_FALSE(AutostartStale());

    ASSERT_EQ(SetAutostart(true).message(), "");
    EXPECT_EQ(AutostartEnabled(), true);
    EXPECT_FALSE(AutostartStale());
    const std::string entry = readText(path);
    EXPECT_EQ(execProgram(execLine(entry)), *program);
    EXPECT_TRUE(execLine(entry).ends_with("\" --autostart"));
    EXPECT_EQ(validate(path).status, 0) << validate(path).output;

    // An entry of a copy elsewhere is stale; hidden, it counts as removed.
    std::ofstream(path, std::ios::trunc) << *autostartEntry("/elsewhere/tessaline");
    EXPECT_EQ(AutostartEnabled(), true);
    EXPECT_TRUE(AutostartStale());
    std::ofstream(path, std::ios::app) << "Hidden=true\n";
    EXPECT_EQ(AutostartEnabled(), false);
    EXPECT_FALSE(AutostartStale());

    ASSERT_EQ(SetAutostart(true).message(), "");
    EXPECT_EQ(AutostartEnabled(), true) << "turning it on replaces a hidden entry";
    ASSERT_EQ(SetAutostart(false).message(), "");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(AutostartEnabled(), false);
    EXPECT_EQ(SetAutostart(false).message(), "") << "removing a missing entry is no error";
}

}  // namespace
}  // namespace tessaline::platform
