/*
 * Takes browser mode from its arguments to its shutdown. ParseOptions accepts only a literal
 * loopback address; Run binds it, builds the hub, the service and the bridge server around a fresh
 * token, prints the address and waits for a stop signal. The order in Run matters: the signals are
 * claimed first, and the server stops before the service that its requests use.
 */
#include "webui/ui.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <charconv>
#include <thread>

#include "api/auth.hpp"
#include "app/operations.hpp"
#include "app/service.hpp"
#include "base/format.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/syserr.hpp"
#include "platform/stop_signals.hpp"
#include "security/netaddr.hpp"
#include "webui/bridge.hpp"
#include "webui/host.hpp"

extern char** environ;

namespace tessaline::webui {

namespace {

base::Result<Options> parseListen(Options options, std::string_view value) {
    const auto refused = [&] {
        return base::fail(base::errorf(
            "--listen takes a loopback address and port such as 127.0.0.1:8765, not %q: browser mode serves only "
            "this computer",
            value));
    };
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8765"
    // splits into "[::1]" and "8765", and the brackets are stripped below.
    const size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return refused();
    std::string_view host = value.substr(0, colon);
    const std::string_view port = value.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int number = -1;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole text must be a number in range: an empty port fails to parse, "80x" stops before
    // its end, and "70000" parses but is too large. Port 0 passes and means a free port.
    if (ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) return refused();
    // A literal address only: a name could resolve elsewhere.
    if (!security::ParseIP(host) || !api::isLoopback(host)) return refused();
    options.host = std::string(host);
    options.port = number;
    return options;
}

// Starts xdg-open on the address without a shell; its outcome is logged.
void openInBrowser(const std::string& url) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Standard output carries the address for scripts; nothing else goes there.
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child gets the signals this process takes synchronously.
    sigset_t none;
    // A spawned program inherits the blocked signals. Without this empty mask the browser would
    // start with SIGINT and SIGTERM blocked, as Run has them.
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is explicitly reset to its default
    // action.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The mask and the defaults set above take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // The result is the error number itself; errno is not the place to look. The address travels
    // as a single argument, so no character in it needs quoting.
    const int err = posix_spawnp(&pid, "xdg-open", &files, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) {
        base::logWarn("Cannot open a browser: %v", base::sysError("xdg-open", err));
        return;
    }
    // xdg-open may stay as long as the browser it started; nobody waits for it.
    std::thread([pid] {
        // Waiting also reaps the child, which would otherwise remain a zombie while this process
        // runs. The thread is detached and holds only a copy of the pid, so it can outlast this
        // function.
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            base::logWarn("Cannot open a browser: xdg-open failed; open the address shown yourself");
    }).detach();
}

}  // namespace

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
    Options options;
    // The element at index 0 is not examined, so an option placed there would be ignored.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--no-browser") {
            options.openBrowser = false;
        } else if (args[i] == "--listen") {
            // This steps onto the value, and the loop's own increment then passes it. If
            // "--listen" comes last, i reaches the size and there is no value to read.
            if (++i == args.size()) return base::fail(base::Error("--listen needs a value"));
            auto parsed = parseListen(options, args[i]);
            if (!parsed) return parsed;
            // parseListen started from a copy of the current options, so an earlier --no-browser
            // survives; a repeated --listen replaces the address before it.
            options = *parsed;
        } else {
            return base::fail(base::errorf("ui does not know %q", args[i]));
        }
    }
    return options;
}

base::Error Run(const Options& options, app::Store store, std::shared_ptr<app::LogBuffer> logs, std::ostream& out) {
    // Threads inherit the signal mask of their creator, so this must precede everything below that
    // may start one.
    const platform::StopSignals stop;

    auto listener = base::listenTCP(options.host, options.port);
    if (!listener) return listener.error();
    auto downloads = Downloads::Create();
    // The server has not taken over the listener yet, so its descriptor must be closed here by
    // hand.
    if (!downloads) {
        ::close(listener->fd);
        return downloads.error();
    }
    auto events = std::make_shared<EventHub>();
    auto service = app::Service::New(std::make_shared<BrowserHost>(events, *downloads), std::move(store), logs);
    // 32 random bytes become 64 hexadecimal digits.
    const std::string token = base::hexEncode(base::randomBytes(32));
    // Taken from the listener and not from the options, where port 0 only asks for a free one. The
    // bridge compares each Host header with this text.
    const std::string address = listener->addr;
    {
        BridgeServer server(*listener, {.address = address,
                                        .token = token,
                                        .operations = std::make_shared<app::Operations>(service),
                                        .events = events,
                                        .downloads = *downloads});
        // The token is a secret: it goes to standard output only, never to the log.
        const std::string url = "http://" + address + "/#token=" + token;
        // Browsers don't send the part after "#" to a server, so the token stays out of the page
        // request. std::endl flushes, so a script reading a pipe gets the line at once.
        out << url << std::endl;
        base::logInfo("Browser mode: serving the page on http://%s/ (the address to open, with its token, is on "
                      "standard output)",
                      address);
        if (options.openBrowser) openInBrowser(url);

        stop.Wait();
        base::logInfo("Browser mode: stopping");
        server.Stop();
    }
    return service->ServiceShutdown();
}

}  // namespace tessaline::webui
