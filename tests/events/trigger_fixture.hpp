// Helpers of the trigger tests: scripts written for one test, and waiting
// for a condition that background workers bring about.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/scratch.hpp"

namespace tessaline::events::triggertest {

// Checks `condition` every few milliseconds until it holds (true) or the
// limit passes (false).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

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

}  // namespace tessaline::events::triggertest
