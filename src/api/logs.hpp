// The tails of the per-protocol command log files, for the admin API.
#pragma once

#include <memory>
#include <string>

#include "api/handler.hpp"
#include "base/error.hpp"

namespace tessaline::api {

// How much of the end of a log file is read at most.
inline constexpr int64_t kTailWindowBytes = 262144;

// The last `lines` lines of the regular file at `path` (cleaned), joined
// with line feeds, without a final one. Only the last kTailWindowBytes of
// the file are read; when that cuts into a line, the cut line is left out.
// Carriage-return line-feed pairs count as line feeds. Fails for a file
// that cannot be opened or read, and with "not a regular file" for
// anything else at that path (a pipe there does not hold the call up).
base::Result<std::string> tailFile(const std::string& path, int lines);

// GET "/api/logs?service=ftp|ftps|sftp&lines=N": the tail of that service's
// command log file as plain text; 200 lines unless N says otherwise, at
// most 5000.
Handler logsHandler(std::shared_ptr<config::Config> cfg);

}  // namespace tessaline::api
