// The program's log files and audit trail following the app settings.
#include "app/logging.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/activity.hpp"
#include "audit/record.hpp"
#include "audit/trail.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "support/scratch.hpp"

namespace tessaline::app {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Binary mode keeps the bytes as they are on disk, so the length of the result can be compared
// with the sizes the logging code reports.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces what the file held. The stream closes on return, so the text is on disk before the
// caller goes on.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every record of the trail in `dir`, in order.
std::vector<audit::Record> trailRecords(const std::string& dir) {
    std::vector<audit::Record> records;
    auto files = audit::Files(dir);
    // Failures here are recorded without stopping: a folder that cannot be listed gives an empty
    // result, and the caller's comparison still runs and shows what is missing.
    if (!files) ADD_FAILURE() << files.error().message();
    for (const std::string& path : files.value_or(std::vector<std::string>{})) {
        std::istringstream lines(readText(path));
        for (std::string line; std::getline(lines, line);) {
            auto record = audit::DecodeRecord(line);
            if (!record) {
                ADD_FAILURE() << record.error().message();
                // A line that does not decode has already failed the test; skipping it lets the
                // remaining records be read and shown.
                continue;
            }
            records.push_back(*record);
        }
    }
    return records;
}

// Reduces records to their types, so a test can pin the order and number of records in one
// comparison and look at single fields afterwards.
std::vector<std::string> typesOf(const std::vector<audit::Record>& records) {
    std::vector<std::string> types;
    for (const auto& r : records) types.push_back(r.Type);
    return types;
}

// The process logger feeds a fresh buffer for the life of the fixture, as in
// the program; the messages logged are read back from the buffer.
class AppLoggingTest : public ::testing::Test {
protected:
    // `buffer` has its initializer at its declaration, ahead of previous_, so it exists by the
    // time the body hands it to the logger. The destructor body restores the outputs before any
    // member is destroyed.
    AppLoggingTest() : previous_(base::logger().outputs()) {
        base::logger().setOutputs({std::make_shared<LogBufferOutput>(buffer, false)});
    }
    ~AppLoggingTest() override { base::logger().setOutputs(previous_); }

    // Messages logged so far, without their time.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string& line : buffer->Lines()) out.push_back(line.size() >= 20 ? line.substr(20) : line);
        return out;
    }
    // Compares whole messages, not parts of them, so a text with something added to it does not
    // count as logged.
    bool logged(const std::string& message) const {
        for (const std::string& m : messages())
            if (m == message) return true;
        return false;
    }

    // The folder is stored as given; an empty one leaves the choice to the second argument of
    // apply(), the default folder. The other settings keep their defaults.
    Settings settingsIn(const std::string& dir, bool audit) const {
        Settings s;
        s.LogDir = dir;
        s.Audit = audit;
        return s;
    }

    TempDir tmp{"tessaline-logging"};
    std::shared_ptr<LogBuffer> buffer = std::make_shared<LogBuffer>();

private:
    std::vector<std::shared_ptr<base::LogOutput>> previous_;
};

TEST_F(AppLoggingTest, AuditTrailTakesAppRecordsAndActivity) {
    const std::string logDir = tmp.file("logs");
    const std::string auditDir = logDir + "/audit";
    {
        // The inner scope matters: leaving it destroys the AppLogging, which ends the trail with
        // its last record. The trail is read only after that.
        AppLogging logging(buffer, "carol");
        // With no folder in the settings, apply() uses its second argument. Other tests pass
        // "/unused" there because their settings name a folder, and the default must then play no
        // part.
        Settings settings = settingsIn("", true);
        logging.apply(settings, logDir);
        ASSERT_TRUE(logging.auditActive());
        EXPECT_EQ(logging.activeDir(), logDir);
        EXPECT_TRUE(logged("[INFO] Detailed audit trail: " + auditDir));

        api::ActivityRecord upload;
        upload.Type = "upload";
        upload.User = "alice";
        upload.Path = "/docs/a.txt";
        upload.Size = 5;
        upload.Protocol = "sftp";
        upload.IP = "192.0.2.7";
        upload.Session = "sess-1-2";
        upload.Status = std::string(api::kStatusFailed);
        upload.Error = "disk full";
        // The record is handed to the API's activity log, not to `logging`: while the trail is
        // active, it picks up activity from there by itself.
        api::RecordActivity(upload);
        api::ActivityRecord rename;
        rename.Type = "rename";
        rename.User = "bob";
        rename.Path = "/x";
        rename.Dest = "/y";
        rename.Protocol = "ftp";
        rename.Status = std::string(api::kStatusSuccess);
        api::RecordActivity(rename);
        // An error as third argument makes the outcome "failure" and supplies the error text. The
        // next call leaves it out and is recorded as a success.
        logging.auditApp("app.logs_cleared", "", base::Error("file does not exist"));
        logging.auditApp("app.logs_exported", "/tmp/x.csv");
    }
    // Recorded once the AppLogging is gone. It must neither reach the closed trail nor touch the
    // destroyed object, so the list below ends with "audit.stopped".
    api::ActivityRecord afterClose;
    afterClose.Type = "login";
    afterClose.User = "alice";
    api::RecordActivity(afterClose);

    const auto records = trailRecords(auditDir);
    ASSERT_EQ(typesOf(records), (std::vector<std::string>{"audit.started", "upload", "rename", "app.logs_cleared",
                                                          "app.logs_exported", "audit.stopped"}));
    EXPECT_EQ(records[0].Detail, "Tessaline 27.1.1");
    // The program's own records carry the name given to the constructor and the protocol "app";
    // records of activity carry the user and protocol of the activity.
    EXPECT_EQ(records[0].Actor, "carol");
    EXPECT_EQ(records[0].Protocol, "app");
    EXPECT_EQ(records[0].Outcome, "success");

    const audit::Record& up = records[1];
    EXPECT_EQ(up.Actor, "alice");
    EXPECT_EQ(up.Protocol, "sftp");
    EXPECT_EQ(up.IP, "192.0.2.7");
    EXPECT_EQ(up.Session, "sess-1-2");
    EXPECT_EQ(up.Path, "/docs/a.txt");
    EXPECT_EQ(up.Size, 5);
    // The API's failed status is translated to the trail's word "failure", while the remaining
    // fields pass through unchanged.
    EXPECT_EQ(up.Outcome, "failure");
    EXPECT_EQ(up.Error, "disk full");
    EXPECT_EQ(records[2].Outcome, "success");
    EXPECT_EQ(records[2].Dest, "/y");
    EXPECT_EQ(records[2].Protocol, "ftp");

    EXPECT_EQ(records[3].Outcome, "failure");
    EXPECT_EQ(records[3].Error, "file does not exist");
    EXPECT_EQ(records[3].Actor, "carol");
    EXPECT_EQ(records[4].Outcome, "success");
    EXPECT_EQ(records[4].Detail, "/tmp/x.csv");
    EXPECT_EQ(records[5].Detail, "the app closed");

    // The check reads the files again from disk. It counts the start and stop records too: those
    // two, two activities and two app records make 6.
    auto check = verifyAuditDir(auditDir);
    ASSERT_TRUE(check.has_value()) << check.error().message();
    EXPECT_TRUE(check->OK) << check->Problem;
    EXPECT_EQ(check->Files, 1);
    EXPECT_EQ(check->Records, 6u);
}

TEST_F(AppLoggingTest, SwitchingTheTrailOffEndsIt) {
    const std::string logDir = tmp.file("logs");
    AppLogging logging(buffer, "carol");
    logging.apply(settingsIn(logDir, true), "/unused");
    // The same folder with the audit switched off: the trail must end by itself, with the reason
    // both in the log and in its last record.
    logging.apply(settingsIn(logDir, false), "/unused");
    EXPECT_FALSE(logging.auditActive());
    EXPECT_TRUE(logged("[INFO] Detailed audit trail stopped: turned off in Advanced"));

    // With the trail off, activity, app records and a repeated apply() must all leave the files
    // alone. In particular, the second apply() with audit off must not write another
    // "audit.stopped".
    api::ActivityRecord ignored;
    ignored.Type = "login";
    api::RecordActivity(ignored);
    logging.auditApp("app.logs_cleared", "");
    logging.apply(settingsIn(logDir, false), "/unused");

    const auto records = trailRecords(logDir + "/audit");
    ASSERT_EQ(typesOf(records), (std::vector<std::string>{"audit.started", "audit.stopped"}));
    EXPECT_EQ(records[1].Detail, "turned off in Advanced");
    // The logs stay on.
    EXPECT_EQ(logging.activeDir(), logDir);
}

TEST_F(AppLoggingTest, MovingTheLogFolderMovesFilesAndTrail) {
    const std::string first = tmp.file("first");
    const std::string second = tmp.file("second");
    AppLogging logging(buffer, "carol");
    logging.apply(settingsIn(first, true), "/unused");
    base::logInfo("written to the first folder");

    // The same folder written another way changes nothing.
    logging.apply(settingsIn(first + "/./", true), "/unused");
    EXPECT_EQ(logging.activeDir(), first);
    EXPECT_EQ(typesOf(trailRecords(first + "/audit")), (std::vector<std::string>{"audit.started"}));

    // A move ends the old trail with a record that names the new audit folder, and starts a fresh
    // one there. Existing files stay where they are.
    logging.apply(settingsIn(second, true), "/unused");
    base::logInfo("written to the second folder");
    EXPECT_EQ(logging.activeDir(), second);
    EXPECT_TRUE(logging.auditActive());

    const std::string firstLog = readText(first + "/tessaline.log");
    const std::string secondLog = readText(second + "/tessaline.log");
    // Both directions are checked for both files: a line belongs to the folder that was active
    // when it was logged, and it is neither copied nor carried over by the move.
    EXPECT_NE(firstLog.find("[INFO] written to the first folder\n"), std::string::npos) << firstLog;
    EXPECT_EQ(firstLog.find("second folder"), std::string::npos) << firstLog;
    EXPECT_NE(secondLog.find("[INFO] written to the second folder\n"), std::string::npos) << secondLog;
    EXPECT_EQ(secondLog.find("first folder"), std::string::npos) << secondLog;

    const auto firstTrail = trailRecords(first + "/audit");
    ASSERT_EQ(typesOf(firstTrail), (std::vector<std::string>{"audit.started", "audit.stopped"}));
    EXPECT_EQ(firstTrail[1].Detail, "the audit folder moved to " + second + "/audit");
    EXPECT_EQ(typesOf(trailRecords(second + "/audit")), (std::vector<std::string>{"audit.started"}));

    EXPECT_EQ(logging.files(), (std::vector<std::string>{second + "/tessaline.log"}));
    // The size covers the log files alone. The second folder also holds an audit file by now, yet
    // the sum equals the length of tessaline.log.
    EXPECT_EQ(logging.sizeBytes(), static_cast<int64_t>(secondLog.size()));
    EXPECT_TRUE(logging.resetFiles().ok());
    EXPECT_EQ(logging.sizeBytes(), 0);

    // Closing leaves no active folder, so the file list is empty and the size is 0 although
    // tessaline.log is still on disk. Logging afterwards remains allowed, but the line must not
    // reach that file.
    logging.close();
    EXPECT_EQ(logging.activeDir(), "");
    EXPECT_EQ(logging.sizeBytes(), 0);
    EXPECT_TRUE(logging.files().empty());
    base::logInfo("after closing");
    EXPECT_EQ(readText(second + "/tessaline.log").find("after closing"), std::string::npos);
}

TEST_F(AppLoggingTest, MovesWhileOthersLogAndRecordLoseNothing) {
    const std::string first = tmp.file("first");
    const std::string second = tmp.file("second");
    AppLogging logging(buffer, "carol");
    logging.apply(settingsIn(first, true), "/unused");

    constexpr int kWorkers = 4;
    constexpr int kEach = 300;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([w] {
            // Each line carries its worker and number, so a lost or doubled one can be named
            // afterwards. Every log line is paired with an activity record, which puts the log
            // files and the trail under load together.
            for (int i = 0; i < kEach; ++i) {
                base::logInfo("worker %d line %d", w, i);
                api::ActivityRecord record;
                record.Type = "download";
                record.User = base::format("worker%d", w);
                record.Status = std::string(api::kStatusSuccess);
                api::RecordActivity(record);
            }
        });
    for (int round = 0; round < 20; ++round) {
        // Even rounds go to the second folder and odd ones to the first, and each third round has
        // the trail off: round 0 is second without it, round 1 first with it, round 3 first
        // without it. Moves and restarts of the trail are thus mixed while the workers run.
        logging.apply(settingsIn(round % 2 == 0 ? second : first, round % 3 != 0), "/unused");
        logging.auditApp("app.log_settings_saved", base::format("round %d", round));
    }
    // The workers must be done before close(): a line logged after it would reach no file, and the
    // search below would report it as lost.
    for (auto& t : workers) t.join();
    logging.close();

    // Every line reached exactly one of the folders' files.
    const std::string all = readText(first + "/tessaline.log") + readText(second + "/tessaline.log");
    for (int w = 0; w < kWorkers; ++w)
        for (int i = 0; i < kEach; ++i) {
            const std::string line = base::format("[INFO] worker %d line %d\n", w, i);
            const size_t at = all.find(line);
            ASSERT_NE(at, std::string::npos) << line;
            // Searching on from one byte after the first hit finds a second copy, in the same
            // folder's file or in the other one.
            ASSERT_EQ(all.find(line, at + 1), std::string::npos) << line;
        }
    // How many activities fall into rounds with the trail on depends on timing, so no count is
    // checked. What must hold is that each folder's trail is still consistent after its many stops
    // and restarts.
    for (const std::string& dir : {first, second}) {
        auto check = verifyAuditDir(dir + "/audit");
        ASSERT_TRUE(check.has_value()) << check.error().message();
        EXPECT_TRUE(check->OK) << dir << ": " << check->Problem;
    }
    // A move that failed halfway would show up as an error in the log even when no line was lost.
    for (const std::string& m : messages()) EXPECT_FALSE(m.starts_with("[ERROR]")) << m;
}

TEST_F(AppLoggingTest, FirstFilesSeedTheBufferAndReceiveItsLines) {
    const std::string first = tmp.file("first");
    const std::string second = tmp.file("second");
    fs::create_directories(first);
    fs::create_directories(second);
    writeText(first + "/tessaline.log", "2026/01/01 10:00:00 [INFO] from last time\n");
    writeText(second + "/tessaline.log", "2026/01/01 10:00:00 [INFO] other folder\n");
    // At this point the line exists in the buffer alone; the first apply() has to bring it to the
    // file.
    base::logInfo("before the files");

    AppLogging logging(buffer, "carol");
    // The first files work both ways: their old lines go in front of the buffer, and the lines
    // buffered so far are written to them.
    logging.apply(settingsIn(first, false), "/unused");
    const auto lines = buffer->Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2026/01/01 10:00:00 [INFO] from last time");
    EXPECT_EQ(messages()[1], "[INFO] before the files");
    const std::string firstLog = readText(first + "/tessaline.log");
    // The first and last hit coincide, so the line that came from this file was not written back
    // to it a second time.
    EXPECT_EQ(firstLog.find("from last time"), firstLog.rfind("from last time"));
    EXPECT_NE(firstLog.find("[INFO] before the files\n"), std::string::npos) << firstLog;

    // Only the first files of the process seed the buffer.
    logging.apply(settingsIn(second, false), "/unused");
    for (const std::string& line : buffer->Lines()) EXPECT_EQ(line.find("other folder"), std::string::npos) << line;
    // The earlier lines went to the first folder already. A later folder neither feeds the buffer
    // nor receives what was logged before it became active.
    EXPECT_EQ(readText(second + "/tessaline.log").find("before the files"), std::string::npos);
}

TEST_F(AppLoggingTest, FoldersThatCannotBeUsedAreLogged) {
    const std::string good = tmp.file("good");
    const std::string blocker = tmp.file("blocker");
    // A regular file as parent makes creating the folder fail whatever rights the test runs with,
    // which removing write permission would not do for root.
    writeText(blocker, "a file, not a folder");
    AppLogging logging(buffer, "carol");
    logging.apply(settingsIn(good, false), "/unused");

    // The log folder cannot be made: the old files stay in use.
    logging.apply(settingsIn(blocker + "/logs", false), "/unused");
    EXPECT_EQ(logging.activeDir(), good);
    bool reported = false;
    for (const std::string& m : messages())
        reported = reported || m.starts_with("[ERROR] Cannot write the log files in " + blocker + "/logs: ");
    EXPECT_TRUE(reported);

    // The audit folder cannot be made: no trail, nothing recorded.
    writeText(good + "/audit", "in the way");
    // The log folder is unchanged and usable, so this failure concerns the trail alone: it stays
    // inactive and the reason is logged.
    logging.apply(settingsIn(good, true), "/unused");
    EXPECT_FALSE(logging.auditActive());
    reported = false;
    for (const std::string& m : messages())
        reported = reported || m.starts_with("[ERROR] Cannot keep the audit trail in " + good + "/audit: ");
    EXPECT_TRUE(reported);
}

TEST_F(AppLoggingTest, VerifyFindsAChangedRecord) {
    const std::string logDir = tmp.file("logs");
    {
        AppLogging logging(buffer, "carol");
        logging.apply(settingsIn(logDir, true), "/unused");
        logging.auditApp("app.logs_exported", "/home/carol/log.csv");
        logging.auditApp("app.logs_exported", "/home/carol/other.csv");
    }
    auto files = audit::Files(logDir + "/audit");
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1u);
    std::string text = readText(files->front());
    // The trail holds four records: the start, the two exports and the stop. The first hit for
    // "log.csv" is in the first export, which makes it record 2.
    const size_t at = text.find("log.csv");
    ASSERT_NE(at, std::string::npos);
    // One letter changes and the length does not, so the line still decodes as a record. Nothing
    // but the trail's own integrity check can notice the difference.
    text[at] = 'L';
    writeText(files->front(), text);

    auto check = verifyAuditDir(logDir + "/audit");
    ASSERT_TRUE(check.has_value()) << check.error().message();
    EXPECT_FALSE(check->OK);
    // The result gives the file by name without its folder.
    EXPECT_EQ(check->File, fs::path(files->front()).filename().string());
    EXPECT_EQ(check->Line, 2);
    EXPECT_EQ(check->Problem, "record 2 was changed after it was written");
    // Counts the records that passed before the problem, here the start record; the check does not
    // go on behind the changed one.
    EXPECT_EQ(check->Records, 1u);

    // Comparing the encoded text pins the order of the keys as well as their names and values.
    base::OrderedJson j = *check;
    EXPECT_EQ(base::encodeJSON(j), "{\"files\":1,\"records\":1,\"ok\":false,\"problem\":\"record 2 was changed after "
                                   "it was written\",\"file\":\"" +
                                       check->File + "\",\"line\":2,\"restarts\":0}");

    // A folder that is not there holds no records; one that cannot be read
    // is an error.
    auto empty = verifyAuditDir(tmp.file("nothing"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->OK);
    // With nothing to contradict, a missing folder counts as a trail in order with no files. A
    // plain file in the folder's place gives an error instead of a result.
    EXPECT_EQ(empty->Files, 0);
    writeText(tmp.file("plain"), "x");
    EXPECT_FALSE(verifyAuditDir(tmp.file("plain")).has_value());
}

TEST_F(AppLoggingTest, WarnsWhenTheLogFolderIsShared) {
    const std::string shared = tmp.file("share");
    const std::string logDir = shared + "/logs";
    AppLogging logging(buffer, "carol");

    Profile setup;
    setup.Root = shared;
    // The warning depends on the active log folder, not on the settings. Before apply() there is
    // none, so even a share that would contain it is passed over.
    logging.warnLogDirShared(setup);  // no files yet: nothing to say
    EXPECT_TRUE(messages().empty());

    logging.apply(settingsIn(logDir, false), "/unused");
    struct Case {
        std::string root;
        std::vector<std::string> homes;
        std::string insideOf;  // empty: no warning
    };
    // The letters differ from the real folder on purpose. The comparison ignores case whatever the
    // file system does, while the warning quotes the folder exactly as the setup has it, a
    // trailing slash included.
    const std::string upper = tmp.str() + "/SHARE";
    // The root is looked at as well as each account's home. An empty root and relative homes are
    // passed over, and "/.." is resolved before comparing. The last case has near misses: a
    // sibling whose name starts alike, and a folder below the log folder, which does not contain
    // it.
    const std::vector<Case> cases = {
        {shared, {}, shared},
        {upper + "/", {}, upper + "/"},
        {logDir, {}, logDir},
        {tmp.file("elsewhere"), {"relative/logs", shared}, shared},
        {"", {tmp.file("other"), logDir + "/.."}, logDir + "/.."},
        {tmp.file("elsewhere"), {"share", shared + "/logs2", shared + "/logs/deeper"}, ""},
    };
    for (const Case& c : cases) {
        // Each case must see its own messages alone, since the comparison below expects exactly
        // one or none.
        buffer->Clear();
        setup.Root = c.root;
        setup.Accounts.clear();
        for (const std::string& home : c.homes) {
            Account account;
            // The size is read before the account is added, so the names are u0, u1 and so on and
            // never repeat within a case.
            account.User = "u" + std::to_string(setup.Accounts.size());
            account.Home = home;
            setup.Accounts.push_back(account);
        }
        logging.warnLogDirShared(setup);
        if (c.insideOf.empty()) {
            EXPECT_TRUE(messages().empty()) << c.root;
        } else {
            EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "[WARN] The log folder " + logDir + " is inside the shared folder " + c.insideOf +
                                      ": people who sign in can read or delete the logs. Choose another log folder "
                                      "in Advanced."}))
                << c.root;
        }
    }
}

TEST(LogPaths, ComparedCleanAndWithoutCase) {
    // The form used for comparing is lower case, with dot parts resolved and the trailing slash
    // removed. The root keeps its slash, as it would otherwise become empty.
    EXPECT_EQ(comparablePath("/Data/Logs/"), "/data/logs");
    EXPECT_EQ(comparablePath("/data/./x/../logs"), "/data/logs");
    EXPECT_EQ(comparablePath("/"), "/");
    EXPECT_EQ(auditDirOf("/data/logs"), "/data/logs/audit");
    EXPECT_EQ(auditDirOf("/data/logs/"), "/data/logs/audit");

    struct Case {
        std::string path, folder;
        bool within;
    };
    // A folder is within itself, and the root contains every absolute path here. The match has to
    // end at a path separator, so "logs2" is not within "logs". An empty folder contains nothing,
    // so an unset share cannot match.
    const std::vector<Case> cases = {
        {"/data/logs", "/data/logs", true},   {"/data/logs/x", "/DATA", true}, {"/data/logs", "/", true},
        {"/data/logs2", "/data/logs", false}, {"/data", "/data/logs", false},  {"/data/logs", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pathWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace tessaline::app
