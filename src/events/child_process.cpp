#include "events/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stop_token>
#include <utility>

#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"

extern char** environ;

namespace tessaline::events {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Pipe {
    base::Fd read;
    base::Fd write;
};

base::Error openPipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec, so that no other child started meanwhile inherits them.
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::sysError("pipe", errno);
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return {};
}

// The spawn settings, released however the start ends.
class SpawnSetup {
public:
    SpawnSetup(int stdoutFd, int stderrFd) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
        posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
        // Sockets are created without close-on-exec: close everything above 2.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // A group of its own, so that a kill reaches its children too.
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        // Signals this process ignores (SIGPIPE) would stay ignored otherwise.
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr, &all);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string exitText(int status) {
    if (WIFEXITED(status)) return base::format("exit status %d", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* description = sigdescr_np(WTERMSIG(status));
        return "signal: " + (description ? base::toLower(description) : base::format("%d", WTERMSIG(status)));
    }
    return base::format("wait status %d", status);
}

// Reads what is available; closes the descriptor at the end of the stream.
void drain(base::Fd& fd, std::string& kept) {
    char buf[16384];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        fd.reset();
        return;
    }
    const size_t room = kCapturedOutputLimit - std::min(kCapturedOutputLimit, kept.size());
    kept.append(buf, std::min(room, static_cast<size_t>(n)));
}

}  // namespace

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args, base::Duration timeout,
                      const base::ContextPtr& stop) {
    ProgramRun run;
    Pipe out;
    Pipe err;
    if ((run.err = openPipe(out)) || (run.err = openPipe(err))) return run;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    {
        SpawnSetup setup(out.write.get(), err.write.get());
        const int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
        if (rc != 0) {
            run.err = base::sysError("fork/exec " + path, rc);
            return run;
        }
    }
    // Only the child holds the write ends now, so the reads end when it does.
    out.write.reset();
    err.write.reset();

    const auto killGroup = [pid] { ::kill(-pid, SIGKILL); };
    base::Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    base::Fd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!exitFd.valid() || !wakeFd.valid()) {
        run.err = base::sysError("wait for script", errno);
        killGroup();
        waitForExit(pid);
        return run;
    }
    const int wake = wakeFd.get();
    const std::stop_callback onStop(stop->token(), [wake] {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    });

    const auto deadline = SteadyClock::now() + timeout;
    bool exited = false;
    bool finished = false;
    while (true) {
        if (exited && !out.read.valid() && !err.read.valid()) {
            finished = true;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            run.timedOut = !exited;
            break;
        }
        // A negative descriptor is skipped by poll.
        pollfd fds[] = {
            {.fd = out.read.get(), .events = POLLIN, .revents = 0},
            {.fd = err.read.get(), .events = POLLIN, .revents = 0},
            {.fd = exited ? -1 : exitFd.get(), .events = POLLIN, .revents = 0},
            {.fd = wake, .events = POLLIN, .revents = 0},
        };
        const int timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
        if (::poll(fds, std::size(fds), timeoutMs) < 0) {
            if (errno == EINTR) continue;
            run.err = base::sysError("wait for script", errno);
            break;
        }
        if (fds[3].revents != 0) {
            run.stopped = !exited;
            break;
        }
        if (fds[0].revents != 0) drain(out.read, run.output);
        if (fds[1].revents != 0) drain(err.read, run.errors);
        // The program has ended; it is reaped only below, so that its
        // process ID, which names its group, cannot be reused while a kill
        // may still go to the group.
        if (fds[2].revents != 0) exited = true;
    }
    // Cut short: the program and whatever of its group still holds the
    // pipes go. The program itself is reaped in any case, so no zombie of
    // it is left behind.
    if (!finished) killGroup();
    const int status = waitForExit(pid);
    if (!run.err && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) run.err = base::Error(exitText(status));
    return run;
}

}  // namespace tessaline::events
