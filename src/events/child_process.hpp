// Runs a local program for a script trigger: started directly (no shell),
// in a process group of its own, with standard input on /dev/null and no
// descriptor of this process above 2, so client sockets and files never
// leak into it. Its output is captured through pipes; a time-out or a stop
// kills the whole group, so children it started go with it.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tessaline::events {

// How much of each output stream is kept; the rest is read and discarded.
inline constexpr size_t kCapturedOutputLimit = 4096;

struct ProgramRun {
    // Empty when the program exited with status 0; otherwise why it did not
    // start ("fork/exec <path>: ...") or how it ended ("exit status 3",
    // "signal: killed").
    base::Error err;
    bool timedOut = false;  // killed because the time-out passed
    bool stopped = false;   // killed because `stop` ended
    std::string output;     // standard output, first kCapturedOutputLimit bytes
    std::string errors;     // standard error, likewise
};

// Starts `path` with `args` (argv[0] is `path`), the process's environment
// and working directory, and blocks until it has exited and been reaped.
// After the program itself exits, output still arriving from processes
// that share its pipes is read until they close them, within the same
// time-out. Safe to call from many threads at once.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args, base::Duration timeout,
                      const base::ContextPtr& stop);

}  // namespace tessaline::events
