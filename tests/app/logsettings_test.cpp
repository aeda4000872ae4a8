/*
 * Checks the steps that a change of the log settings goes through: the numeric bounds, the folder
 * text as it will be stored, the overlap with shared folders and finally whether the folder can be
 * written. The first two work on values alone, while the last two look at real files in a
 * temporary folder, because links and permissions decide there. Each step reports a refusal as an
 * error with a fixed text or beginning, and an empty message means that it passed.
 */
#include "app/logsettings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/scratch.hpp"

namespace tessaline::app {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

const std::string kSharedMessage =
    "the log folder cannot be inside a shared folder: people who sign in could read or delete the logs";

TEST(LogSettingsTest, BoundsAreInclusiveAndCheckedInOrder) {
    struct Case {
        LogSettings settings;
        std::string want;
    };
    // Zero and the upper bounds themselves are accepted. The last case breaks all three limits and
    // expects the message for logMaxMB, so the first failing check decides what the user reads.
    const Case cases[] = {
        {{"", 0, 0, false, 0}, ""},
        {{"", 1048576, 36500, true, 36500}, ""},
        {{"", -1, 0, false, 0}, "setting logMaxMB must be between 0 and 1048576"},
        {{"", 1048577, 0, false, 0}, "setting logMaxMB must be between 0 and 1048576"},
        {{"", 0, 36501, false, 0}, "setting logKeepDays must be between 0 and 36500"},
        {{"", 0, 0, false, -5}, "setting auditKeepDays must be between 0 and 36500"},
        {{"", -1, -1, false, -1}, "setting logMaxMB must be between 0 and 1048576"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkLogSettingsBounds(c.settings).message(), c.want);
    }
}

TEST(LogSettingsTest, ChosenFolderIsStoredInItsPlainestForm) {
    struct Case {
        std::string typed, current, want;
        bool fails = false;
    };
    const std::string def = "/home/ann/.local/state/Tessaline/logs";
    // Spaces around the text are removed first, which turns a blank entry into the empty default.
    // The path must then be absolute, and is cleaned before it is compared with the default and
    // the current folder. A match with either ignores case; a match with the current one returns
    // that text unchanged.
    const Case cases[] = {
        {"", "/old", ""},
        {"   ", "/old", ""},
        {def, "", ""},                                          // the default is stored as empty
        {"/HOME/ann/.local/state/Tessaline/logs/", "", ""},     // in other letters, too
        {"/var/log/tess/../tessaline//", "", "/var/log/tessaline"},
        {"/Data/Logs", "/data/logs", "/data/logs"},             // keeps the current text
        {"  /srv/logs  ", "", "/srv/logs"},
        {"logs", "", "", true},
        {"./logs", "", "", true},
    };
    for (const auto& c : cases) {
        auto got = chooseLogDir(c.typed, c.current, def);
        if (c.fails) {
            ASSERT_FALSE(got) << c.typed;
            EXPECT_EQ(got.error().message(), "the log folder must be a full path");
        } else {
            ASSERT_TRUE(got) << c.typed << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.typed;
        }
    }
}

TEST(LogSettingsTest, LogFolderMayNotOverlapASharedFolder) {
    TempDir tmp;
    const fs::path root = tmp.path() / "share";
    fs::create_directories(root / "inner");
    fs::create_directories(tmp.path() / "elsewhere");
    // The link's own path lies outside the share, so comparing text alone would let it through; it
    // has to be resolved to where it leads.
    fs::create_directory_symlink(root / "inner", tmp.path() / "link-into-share");

    struct Case {
        fs::path logDir;
        bool refused;
    };
    // Both directions are refused: a log folder inside the share, and one that contains the share.
    // Paths that do not exist yet must be judged by the part that does.
    const Case cases[] = {
        {root, true},                                   // the shared folder itself
        {root / "logs", true},                          // inside it, not created yet
        {root / "inner" / "deep" / "logs", true},
        {tmp.path(), true},                             // a parent of the shared folder
        {tmp.path() / "SHARE" / "logs", true},          // other letters
        {tmp.path() / "link-into-share" / "logs", true},// through a link
        {tmp.path() / "elsewhere", false},
        {tmp.path() / "share-logs", false},             // a name that only starts alike
    };
    for (const auto& c : cases) {
        // The empty entry stands for an unset shared folder. It must match nothing, or the two
        // allowed cases would be refused.
        const auto err = checkLogDirNotShared(c.logDir.string(), {"", root.string()});
        if (c.refused) {
            EXPECT_EQ(err.message(), kSharedMessage) << c.logDir;
        } else {
            EXPECT_TRUE(err.ok()) << c.logDir << ": " << err.message();
        }
    }
}

TEST(LogSettingsTest, WritableCheckCreatesTheFolderAndLeavesNothingBehind) {
    TempDir tmp;
    const std::string dir = tmp.file("new/logs");
    ASSERT_TRUE(checkLogDirWritable(dir).ok());
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: a new log folder is open to
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(dir));

    // The temporary stream closes at the end of the statement, so the file exists for the next
    // check. A file as parent makes creating the folder fail, and the text after the prefix comes
    // from the system.
    std::ofstream(tmp.file("plain-file")) << "x";
    const auto err = checkLogDirWritable(tmp.file("plain-file") + "/logs");
    EXPECT_TRUE(err.message().starts_with("cannot use the log folder: ")) << err.message();
}

}  // namespace
}  // namespace tessaline::app
