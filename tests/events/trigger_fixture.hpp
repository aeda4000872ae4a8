// Helpers of the trigger tests: scripts written for one test, waiting for a
// condition that background workers bring about, and a running engine.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "events/trigger_engine.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace tessaline::events::triggertest {

using testsupport::waitUntil;

// Writes an executable /bin/sh script `name` holding `body` into `dir` and
// returns its path. Write every script before starting any, so that no
// child inherits a script still open for writing (exec would fail with
// "text file busy").
inline std::string writeScript(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    testsupport::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The number of entries in `dir` whose names start with `prefix`.
inline int countFiles(const testsupport::TempDir& dir, const std::string& prefix) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with(prefix)) ++count;
    }
    return count;
}

// A trigger whose action fails at once without leaving the process:
// "unknown action type: none".
inline config::TriggerConfig quickTrigger(const std::string& name, std::vector<std::string> events,
                                          std::optional<config::TriggerConditions> conditions = std::nullopt) {
    config::TriggerConfig t;
    t.Name = name;
    t.Enabled = true;
    t.Events = std::move(events);
    t.Conditions = std::move(conditions);
    t.Action.Type = "none";
    return t;
}

inline config::TriggerConfig scriptTrigger(const std::string& name, std::vector<std::string> events,
                                           const std::string& command) {
    config::TriggerConfig t = quickTrigger(name, std::move(events));
    t.Action = {.Type = "script", .Command = command};
    return t;
}

// An engine that Publish feeds, stopped and unhooked at the end of the test.
class TriggerEngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (!engine) return;
        engine->Stop();
        ClearCurrentTriggerEngine(engine.get());
    }

    void start(std::vector<config::TriggerConfig> triggers) {
        engine = NewTriggerEngine(std::move(triggers));
        engine->Start(runCtx);
    }

    std::vector<TriggerResult> resultsOf(const std::string& name) const {
        std::vector<TriggerResult> found;
        for (auto& r : engine->GetResults()) {
            if (r.TriggerName == name) found.push_back(std::move(r));
        }
        return found;
    }

    // Sends a "mkdir" event for the trigger "mark" and waits for its result:
    // the loop has then dealt with every event offered before it.
    void passMarker() {
        const size_t before = resultsOf("mark").size();
        engine->Offer(Event{.Type = "mkdir", .Path = "marker"});
        ASSERT_TRUE(waitUntil([&] { return resultsOf("mark").size() > before; }));
    }

    base::CapturedLog log;
    base::ContextPtr runCtx = base::Context::withCancel(base::Context::background());
    std::shared_ptr<TriggerEngine> engine;
};

// Scripts that announce their start and then wait at a gate (a named pipe)
// until the test opens and closes it.
class GatedScripts {
public:
    GatedScripts() {
        ::mkfifo(dir.file("gate").c_str(), 0600);
        program = writeScript(dir, "gated", "touch '" + dir.file("started.") + "'$$\nread line < '" +
                                                dir.file("gate") + "'\n");
    }
    int started() const { return countFiles(dir, "started."); }
    // Lets the scripts waiting at the gate go on; each then fails with
    // "exit status 1", since it reads nothing. A script that has not reached
    // the gate yet needs another opening.
    void open() const {
        // Without waiting: this fails when no script is at the gate.
        const int fd = ::open(dir.file("gate").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }

    testsupport::TempDir dir;
    std::string program;
};

}  // namespace tessaline::events::triggertest
