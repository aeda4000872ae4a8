// Serves one SFTP session over a pair of file descriptors (a socket, or
// pipes such as standard input and output), for tests and local tools: the
// same engine the SSH channels use, driven by a poll loop.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "sftp/request.hpp"
#include "sftp/server.hpp"
#include "sftp/worker_pool.hpp"

namespace tessaline::sftp {

// Serves until the input ends and every reply is written (or the peer stops
// reading). Both descriptors are switched to non-blocking mode and left
// open. A pipe as output needs SIGPIPE ignored by the caller; a socket does
// not. Returns the engine's error (empty for an end of input) or the error
// of a failed read.
base::Error ServeStream(int inFd, int outFd, std::shared_ptr<RequestHandler> handler,
                        std::shared_ptr<WorkerPool> pool, ServerOptions options = {});

}  // namespace tessaline::sftp
