// The service's log view: saving log settings (bounds, the shared-folder
// rule, the default folder, switching the trail), clearing and exporting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/service.hpp"
#include "app/service_fixture.hpp"
#include "base/log.hpp"

namespace {

using namespace tessaline;
using namespace tessaline::app::testing;

// Compared in full, so a change to the service's wording has to be made here too.
const std::string kShared =
    "the log folder cannot be inside a shared folder: people who sign in could read or delete the logs";

// The fixed values are a 10 MB log limit, 7 days for logs and 30 days for the audit trail; the
// audit text further down shows them again.
app::LogSettings logSettings(const std::string& dir, bool audit) { return {dir, 10, 7, audit, 30}; }

// A refused save must change neither the stored settings nor the disk.
TEST(ServiceLogSettings, RefusalsLeaveTheSettingsAsTheyWere) {
    Fixture f;
    auto s = f.service();
    // The shared-folder rule needs a saved setup, since that is where the shared root comes from.
    ASSERT_TRUE(s->SaveProfile(f.ftpSetup(2121), s->State().ProfileVersion).ok());
    const app::Settings before = f.store.LoadSettings();

    struct Case {
        app::LogSettings settings;
        std::string want;
    };
    // The number rows are one above their limits and use a folder that is otherwise acceptable, so
    // only the number can be at fault. The folder rule works in both directions: a folder within
    // the share and one that contains the share are both refused.
    const Case cases[] = {
        {{f.logDir, 1048577, 0, false, 0}, "setting logMaxMB must be between 0 and 1048576"},
        {{f.logDir, 0, 0, false, 36501}, "setting auditKeepDays must be between 0 and 36500"},
        {{"relative/logs", 0, 0, false, 0}, "the log folder must be a full path"},
        {{f.root, 0, 0, false, 0}, kShared},                       // the shared folder itself
        {{f.root + "/logs", 0, 0, false, 0}, kShared},             // inside it
        {{f.dir.str(), 0, 0, false, 0}, kShared},                  // a parent of it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s->SaveLogSettings(c.settings).message(), c.want) << c.settings.Dir;
    }
    EXPECT_EQ(f.store.LoadSettings(), before);
    // The refusal has to come before the log folder is created.
    EXPECT_FALSE(std::filesystem::exists(f.root + "/logs"));
}

TEST(ServiceLogSettings, DefaultFolderIsStoredEmptyAndTheTrailFollowsTheSwitch) {
    Fixture f(/*audit=*/true);
    auto s = f.service();
    auto view = s->LogSettings();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->ActiveDir, f.logDir);
    EXPECT_EQ(view->AuditDir, f.logDir + "/audit");
    EXPECT_TRUE(view->AuditActive);

    // Typing the default folder stores the empty (default) setting.
    const std::string defaultDir = f.store.DefaultLogDir();
    // The trailing slash shows that the folder is compared with the default by location, not
    // letter by letter.
    ASSERT_EQ(s->SaveLogSettings(logSettings(defaultDir + "/", false)).message(), "");
    EXPECT_EQ(f.store.LoadSettings().LogDir, "");
    EXPECT_FALSE(f.store.LoadSettings().Audit);
    view = s->LogSettings();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->settings.Dir, "");
    EXPECT_EQ(view->ActiveDir, defaultDir);
    EXPECT_FALSE(view->AuditActive);

    // The old trail ends with the reason; it saw the change that ended it.
    auto stopped = f.auditOf("audit.stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].detail, "turned off in Advanced");
    const auto saved = f.auditOf("app.log_settings_saved");
    ASSERT_EQ(saved.size(), 1u);
    // The record names the folder actually in use, although the stored setting is empty.
    EXPECT_EQ(saved[0].detail, "folder=" + defaultDir + " maxMB=10 keepDays=7 audit=false auditKeepDays=30");

    // Switching it on again in another folder: the new trail records the change.
    const std::string moved = f.dir.file("other-logs");
    ASSERT_EQ(s->SaveLogSettings(logSettings(moved, true)).message(), "");
    EXPECT_EQ(f.store.LoadSettings().LogDir, moved);
    // The new trail lies outside the folder auditOf() reads, so it is checked directly on disk.
    auto check = app::verifyAuditDir(moved + "/audit");
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->OK);
    EXPECT_EQ(check->Records, 2u);  // audit.started, then the saved settings
}

TEST(ServiceLogs, ExportWritesSafeCSVAndClearEmptiesTheFiles) {
    Fixture f;
    // The test keeps its own handle on the buffer, so it can write lines as the logger would and
    // look at them after clearing.
    auto logs = std::make_shared<app::LogBuffer>();
    auto s = app::Service::New(f.host, f.store, logs);
    logs->Write("2026/12/17 10:00:00 [INFO] Sharing started: FTP 127.0.0.1:2121\n");
    logs->Write("2026/12/17 10:00:01 [WARN] =HYPERLINK(\"x\"), said someone\n");
    logs->Write("no date here [ERROR] odd\n");

    // Cancelled: no file, no error.
    auto cancelled = s->ExportLogs();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, "");
    // Only the start and the end of the proposed name are checked, as the middle is not fixed
    // here.
    EXPECT_TRUE(f.host->saveFileAsked.starts_with("Export log|tessaline-log-")) << f.host->saveFileAsked;
    EXPECT_TRUE(f.host->saveFileAsked.ends_with(".csv"));

    f.host->saveFileAnswer = f.dir.file("export.csv");
    auto exported = s->ExportLogs();
    ASSERT_TRUE(exported) << exported.error().message();
    std::ifstream in(*exported);
    const std::string csv{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(csv.starts_with("time,level,message\n")) << csv;
    EXPECT_NE(csv.find("2026/12/17 10:00:00,INFO,Sharing started: FTP 127.0.0.1:2121\n"), std::string::npos) << csv;
    // A message that begins with = gets a leading apostrophe so that a spreadsheet shows it as
    // text instead of running it. It also holds a comma and quotes, so the field is quoted and
    // each inner quote doubled: =HYPERLINK("x") becomes '=HYPERLINK(""x"").
    EXPECT_NE(csv.find("2026/12/17 10:00:01,WARN,\"'=HYPERLINK(\"\"x\"\"), said someone\"\n"), std::string::npos)
        << csv;
    // A line without a date in front is not split: time and level stay empty and the whole text,
    // [ERROR] included, becomes the message.
    EXPECT_NE(csv.find(",,no date here [ERROR] odd\n"), std::string::npos) << csv;
    // Two exports were asked for but one record exists, so a cancelled export leaves no trace in
    // the trail.
    ASSERT_EQ(f.auditOf("app.logs_exported").size(), 1u);
    EXPECT_EQ(f.auditOf("app.logs_exported")[0].detail, *exported);

    ASSERT_EQ(s->ClearLogs().message(), "");
    EXPECT_TRUE(logs->Lines().empty());
    auto view = s->LogSettings();
    ASSERT_TRUE(view);
    // The audit trail already holds records at this point, so the size shown does not include it.
    EXPECT_EQ(view->SizeBytes, 0);
    EXPECT_EQ(f.auditOf("app.logs_cleared").size(), 1u);
}

}  // namespace
