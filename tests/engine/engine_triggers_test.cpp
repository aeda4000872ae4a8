// The engine runs its configuration's triggers: a real FTP upload (curl)
// fires a script trigger with the event's values as separate arguments, the
// script settings of the configuration decide whether it may run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fileio.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "engine/engine.hpp"
#include "support/ports.hpp"
#include "support/scratch.hpp"

using namespace tessaline;
using namespace std::chrono_literals;

namespace {

using testsupport::freePort;
using testsupport::TempDir;

// A hang guard, not a speed measure.
constexpr auto kStepLimit = 60s;


// Waits until the trigger engine holds a result.
std::vector<events::TriggerResult> firstResults(const events::TriggerEngine& triggers) {
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto results = triggers.GetResults(); !results.empty()) return results;
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

struct TriggerRun {
    TempDir dir;
    std::string share = (dir.path() / "share").string();
    std::string script = (dir.path() / "record-args.sh").string();
    std::string argsFile = (dir.path() / "args.txt").string();
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();

    TriggerRun() {
        EXPECT_FALSE(base::makeDirs(share, 0750));
        // One argument per line, exactly as received.
        EXPECT_FALSE(base::writeFileAtomic(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile + "'\n", 0755));
        cfg->Root = share;
        cfg->IP = "127.0.0.1";
        cfg->PortFTP = freePort();
        cfg->FTPPassive = "";
        auth::Account alice;
        alice.User = "alice";
        alice.Pass = "alice-pass-1";
        alice.Home = share;
        alice.Perm = {.Read = true, .Write = true, .Delete = true, .List = true};
        cfg->Accounts = {alice};

        config::TriggerConfig trigger;
        trigger.Name = "record";
        trigger.Enabled = true;
        trigger.Events = {"UPLOAD"};
        trigger.Action.Type = "script";
        trigger.Action.Command = script;
        trigger.Action.Args = {"{file}", "{path}", "{user}", "{size}", "{type}"};
        config::TriggerConfig invalid;
        invalid.Name = "-bad";
        invalid.Events = {"upload"};
        invalid.Action.Type = "script";
        invalid.Action.Command = script;
        cfg->Triggers = {trigger, invalid};
        cfg->AllowedTriggerCommands = {script};
    }

    // Uploads `content` as `name` (percent-encoded in the URL) with curl.
    void upload(const std::string& encodedName, const std::string& content) {
        const std::string local = (dir.path() / "local.bin").string();
        ASSERT_FALSE(base::writeFileAtomic(local, content, 0600));
        const std::string command = "curl -sS --user alice:alice-pass-1 -T '" + local + "' 'ftp://127.0.0.1:" +
                                    std::to_string(cfg->PortFTP) + "/" + encodedName + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
};

}  // namespace

TEST(EngineTriggers, UploadRunsTheScriptWithTheEventsValuesAsSeparateArguments) {
    TriggerRun run;
    run.cfg->EnableScriptTriggers = true;
    base::CapturedLog log;
    auto created = engine::Engine::New(run.cfg);
    ASSERT_TRUE(created) << created.error().message();
    auto eng = *created;
    ASSERT_FALSE(eng->Start(base::Context::background()));
    EXPECT_TRUE(log.contains("[INFO] Trigger engine started with 2 trigger(s)"));
    EXPECT_TRUE(log.contains("[WARN] Trigger \"-bad\" is invalid and will fail at run time: invalid trigger name"));

    // A name with spaces and both kinds of quotes stays one argument.
    run.upload("it%27s%20a%20%22quoted%22%20name.txt", "twelve bytes");
    const auto results = firstResults(*eng->TriggerEngine());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Status, "success") << results[0].Error;
    auto args = base::readFile(run.argsFile);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, "it's a \"quoted\" name.txt\n/it's a \"quoted\" name.txt\nalice\n12\nupload\n");
    ASSERT_FALSE(eng->Stop(base::Context::background()));
}

TEST(EngineTriggers, ScriptsStayOffUnlessTheConfigurationEnablesThem) {
    TriggerRun run;
    auto created = engine::Engine::New(run.cfg);
    ASSERT_TRUE(created) << created.error().message();
    auto eng = *created;
    ASSERT_FALSE(eng->Start(base::Context::background()));
    run.upload("report.txt", "x");
    const auto results = firstResults(*eng->TriggerEngine());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Status, "failed");
    EXPECT_EQ(results[0].Error, "script triggers are disabled (enable with --enable-script-triggers)");
    EXPECT_FALSE(std::filesystem::exists(run.argsFile));
    ASSERT_FALSE(eng->Stop(base::Context::background()));
}
