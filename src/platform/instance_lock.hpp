// One program per data folder: the process that holds a folder's instance
// lock is the only one that reads and writes the saved setup in it.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace tessaline::platform {

// The lock is the kernel's advisory lock on a file of its own in the folder;
// it ends with the process, however the process ends.
class InstanceLock {
public:
    // Takes the lock of `dir` (which must exist) and writes this process's id
    // into its file. When another process holds it, fails naming that process.
    static base::Result<InstanceLock> Acquire(const std::string& dir);

private:
    explicit InstanceLock(base::Fd fd) : fd_(std::move(fd)) {}
    base::Fd fd_;
};

}  // namespace tessaline::platform
