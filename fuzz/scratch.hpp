// Folders of the fuzz target's own for targets that read files or serve a
// home: made once per process under $TMPDIR (or /tmp), removed at exit.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "auth/account.hpp"
#include "check.hpp"
#include "support/scratch.hpp"

namespace tessaline::fuzz {

// Removes everything inside `dir`, so that each input starts from the same
// files.
inline void emptyFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(entry.path(), ec);
}

// An account's home in a scratch folder, "share/alice", with a file beside
// it ("share/canary.txt") that nothing served from the home may reach.
class ConfinedHome {
public:
    ConfinedHome() {
        std::filesystem::create_directories(home_);
        std::ofstream(canary_) << kCanaryText;
    }

    const std::filesystem::path& path() const { return home_; }

    // "alice", who may do everything in the home.
    auth::Account owner() const {
        auth::Account alice;
        alice.User = "alice";
        alice.Home = home_.string();
        alice.Perm = {.Read = true, .Write = true, .Delete = true, .List = true};
        return alice;
    }

    // The home as every input finds it: one file and one folder.
    void reset() const {
        emptyFolder(home_);
        std::ofstream(home_ / "file.txt") << "hello\n";
        std::filesystem::create_directory(home_ / "dir");
    }

    // Beside the home there is nothing but the canary, unchanged, and the
    // home is still a folder.
    void checkConfined() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(share_))
            names.insert(entry.path().filename().string());
        check(names == std::set<std::string>{"alice", "canary.txt"}, "nothing appears beside the home");
        std::ifstream in(canary_);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        check(text == kCanaryText, "the file beside the home is untouched");
        check(std::filesystem::is_directory(std::filesystem::symlink_status(home_)), "the home stays a folder");
    }

private:
    static constexpr std::string_view kCanaryText = "beside the home\n";

    testsupport::TempDir scratch_{"tessaline-fuzz"};
    std::filesystem::path share_ = scratch_.path() / "share";
    std::filesystem::path home_ = share_ / "alice";
    std::filesystem::path canary_ = share_ / "canary.txt";
};

}  // namespace tessaline::fuzz
