// Browser mode: the desktop service with its user interface served to a web
// browser on a loopback address of this computer ("tessaline ui").
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/logbuffer.hpp"
#include "app/store.hpp"
#include "base/error.hpp"

namespace tessaline::webui {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    bool openBrowser = true;
};

// Reads the arguments after "ui": [--listen HOST:PORT] [--no-browser]. A
// host that is not a literal loopback address (127.0.0.0/8, ::1; IPv6 in
// brackets) is refused, as is anything unknown; the error is a usage error.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

// Runs the desktop service on `store` and serves its page until SIGINT or
// SIGTERM, then stops sharing and closes the logs (ServiceShutdown). Call
// before any thread is started: it blocks those signals for the whole
// process and takes them synchronously. Writes the address to open, with
// its token after "#", as one line to `out`, and opens it with xdg-open
// unless told not to (a failure to open is only logged). The caller holds
// the data folder's instance lock meanwhile. Fails when the address cannot
// be bound.
base::Error Run(const Options& options, app::Store store, std::shared_ptr<app::LogBuffer> logs, std::ostream& out);

}  // namespace tessaline::webui
