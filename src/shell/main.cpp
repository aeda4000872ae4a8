// Tessaline: a file-sharing server over FTP, FTPS and SFTP.
//
// The command line is a contract other tools rely on: exit status 0 on
// success, 1 when the operation failed (the message on stderr), 2 on a usage
// error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/logbuffer.hpp"
#include "app/logging.hpp"
#include "app/service.hpp"
#include "app/store.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/instance_lock.hpp"
#include "platform/stop_signals.hpp"
#include "webui/ui.hpp"
#ifdef TESSALINE_WINDOW
#include "window/window.hpp"
#endif

namespace {

using namespace tessaline;

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char* kUsage =
    "Usage: tessaline [COMMAND]\n"
    "\n"
    "Tessaline shares one folder of this computer over FTP, FTPS (explicit TLS)\n"
    "and SFTP with the accounts you create.\n"
    "\n"
    "Commands:\n"
    "  window [--autostart]  open the window (the default without a command);\n"
    "                        a second start shows the running one's window.\n"
    "                        --autostart: started with the computer, stay in\n"
    "                        the tray and share when the settings ask for it\n"
    "  serve [OPTIONS]       share the saved setup until interrupted (Ctrl-C)\n"
    "  ui [--listen 127.0.0.1:PORT] [--no-browser]\n"
    "                        show the user interface in a web browser: serves\n"
    "                        it on this computer only (a free port by default),\n"
    "                        prints the address with its secret token and opens\n"
    "                        it, until interrupted (Ctrl-C)\n"
    "  setup import FILE|-   check and save a setup given as JSON (\"-\" reads\n"
    "                        standard input); accounts may carry a \"password\"\n"
    "  setup export          print the saved setup as JSON, without passwords\n"
    "  audit verify          check the audit trail; exit status 1 when it was\n"
    "                        changed or cannot be read\n"
    "\n"
    "Serve options (without them, script triggers do not run):\n"
    "  --enable-script-triggers\n"
    "                        let script triggers run\n"
    "  --allowed-trigger-commands PATH[,PATH...]\n"
    "                        the only programs script triggers may start\n"
    "                        (absolute paths, comma-separated)\n"
    "\n"
    "Options:\n"
    "  --help                show this text\n"
    "  --version             show the version\n"
    "\n"
    "Environment:\n"
    "  TESSALINE_DATA_DIR    data folder (default $XDG_CONFIG_HOME/Tessaline);\n"
    "                        log files then go to its folder \"logs\"\n"
    "  TESSALINE_KEY_DIR     folder of the generated certificate and host keys\n"
    "                        (default $XDG_CONFIG_HOME/Tessaline)\n";

int usageError(std::string_view problem) {
    std::cerr << "tessaline: " << problem << "\n\n" << kUsage;
    return kExitUsage;
}

int failed(const base::Error& err) {
    std::cerr << "tessaline: " << err.message() << "\n";
    return kExitFailed;
}

base::Result<app::Store> openStore() {
    std::string dir;
    if (const char* chosen = std::getenv("TESSALINE_DATA_DIR"); chosen != nullptr && chosen[0] != '\0') {
        dir = chosen;
    } else {
        auto fallback = app::DefaultDir();
        if (!fallback) return base::fail(fallback.error());
        dir = *fallback;
    }
    return app::Store::New(dir);
}

base::Result<std::string> readInput(const std::string& path) {
    if (path != "-") return base::readFile(path);
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) return base::fail(base::Error("reading standard input failed"));
    return text;
}

// A webhook imported without its secret keeps the saved one of the same name,
// as accounts keep their password hash: an exported setup has neither.
void keepWebhookSecrets(app::Profile& setup, const app::Profile& saved) {
    for (auto& hook : setup.Webhooks) {
        if (!hook.Secret.empty()) continue;
        for (const auto& old : saved.Webhooks) {
            if (old.Name == hook.Name) hook.Secret = old.Secret;
        }
    }
}

int setupImport(const std::string& path) {
    auto text = readInput(path);
    if (!text) return failed(text.error());
    auto setup = app::DecodeSetup(*text);
    if (!setup) return failed(setup.error());

    auto store = openStore();
    if (!store) return failed(store.error());
    auto saved = store->LoadProfile();
    // A damaged saved setup has been moved aside and is replaced; one that
    // cannot be read for another reason (a newer format) must not be overwritten.
    if (saved.err && !saved.err.is(app::kProfileDamaged)) return failed(saved.err);

    if (auto err = setup->validate()) return failed(err);
    if (auto err = setup->hashPasswords(saved.found ? &saved.profile : nullptr)) return failed(err);
    keepWebhookSecrets(*setup, saved.profile);
    if (auto err = store->SaveProfile(*setup)) return failed(err);
    std::cerr << base::format("tessaline: setup saved: %d account(s)\n", setup->Accounts.size());
    return kExitOK;
}

int setupExport() {
    auto store = openStore();
    if (!store) return failed(store.error());
    auto saved = store->LoadProfile();
    if (saved.err) return failed(saved.err);
    for (auto& account : saved.profile.Accounts) account.Password.clear();
    for (auto& hook : saved.profile.Webhooks) hook.Secret.clear();
    std::cout << base::OrderedJson(saved.profile).dump(2) << "\n";
    return kExitOK;
}

int auditVerify() {
    auto store = openStore();
    if (!store) return failed(store.error());
    auto check = app::verifyAuditDir(app::auditDirOf(store->LogDirOf(store->LoadSettings())));
    if (!check) return failed(check.error());
    std::cout << base::OrderedJson(*check).dump(2) << "\n";
    return check->OK ? kExitOK : kExitFailed;
}

// What every program that runs the desktop service holds for its life: the
// data folder, its instance lock and the log buffer that the process log goes to.
struct Desktop {
    app::Store store;
    platform::InstanceLock instance;
    std::shared_ptr<app::LogBuffer> logs;
};

// Opens the data folder and takes its instance lock (a second program on the
// same folder fails here, naming the running one), then routes the process
// log into a new log buffer (echoed to stderr).
base::Result<Desktop> openDesktop() {
    auto store = openStore();
    if (!store) return base::fail(store.error());
    auto instance = platform::InstanceLock::Acquire(store->Dir());
    if (!instance) return base::fail(instance.error());
    auto logs = std::make_shared<app::LogBuffer>();
    base::logger().setOutputs({std::make_shared<app::LogBufferOutput>(logs, true)});
    return Desktop{std::move(*store), std::move(*instance), std::move(logs)};
}

// The desktop program with its window, until the user quits. Only the
// instance that runs opens the data folder; a later launch hands over to it.
int runWindow(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg != "--autostart") return usageError(base::format("window does not know %q", arg));
    }
#ifdef TESSALINE_WINDOW
    signal(SIGPIPE, SIG_IGN);
    if (!window::DisplayAvailable()) {
        return failed(base::Error("no display to open the window on: use \"tessaline serve\" to share the saved setup"));
    }
    std::optional<platform::InstanceLock> instance;
    auto err = window::Run(args, [&instance](std::shared_ptr<app::Host> host)
                                     -> base::Result<std::shared_ptr<app::Service>> {
        auto desktop = openDesktop();
        if (!desktop) return base::fail(desktop.error());
        instance.emplace(std::move(desktop->instance));
        return app::Service::New(std::move(host), std::move(desktop->store), desktop->logs);
    });
    if (err) return failed(err);
    return kExitOK;
#else
    return failed(base::Error(
        "this build of Tessaline has no window (GTK 3, WebKitGTK 4.1 and the Ayatana indicator were missing): "
        "use \"tessaline ui\" to open the user interface in a browser, or \"tessaline serve\" to share the saved setup"));
#endif
}

struct ServeOptions {
    bool scriptTriggers = false;
    std::vector<std::string> allowedTriggerCommands;
};

// Reads the options after "serve"; an error names the offending argument.
base::Result<ServeOptions> parseServeOptions(const std::vector<std::string>& args) {
    ServeOptions options;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--enable-script-triggers") {
            options.scriptTriggers = true;
        } else if (args[i] == "--allowed-trigger-commands") {
            if (++i == args.size()) return base::fail(base::Error("--allowed-trigger-commands needs a value"));
            for (const auto& entry : base::split(args[i], ",")) {
                const std::string_view path = base::trimSpace(entry);
                if (!path.empty()) options.allowedTriggerCommands.emplace_back(path);
            }
        } else {
            return base::fail(base::Error(base::format("serve does not know %q", args[i])));
        }
    }
    return options;
}

// Shares the saved setup until SIGINT or SIGTERM, or until the servers stop
// by themselves.
int serve(const ServeOptions& options) {
    const platform::StopSignals stop({SIGUSR1});  // SIGUSR1: the servers stopped by themselves

    auto desktop = openDesktop();
    if (!desktop) return failed(desktop.error());
    auto service = app::Service::New(std::make_shared<app::HeadlessHost>(), std::move(desktop->store), desktop->logs);
    service->SetScriptTriggers(options.scriptTriggers, options.allowedTriggerCommands);
    const pid_t self = getpid();
    service->Watch([self](const app::State& state) {
        if (!state.Running && !state.Error.empty()) kill(self, SIGUSR1);
    });
    if (auto err = service->StartAtLogin()) {
        (void)service->ServiceShutdown();
        return failed(err);
    }

    const int received = stop.Wait();
    const app::State last = service->State();
    const bool stoppedByItself = received == SIGUSR1;
    auto err = service->ServiceShutdown();
    if (stoppedByItself) return failed(base::Error(last.Error));
    if (err) return failed(err);
    return kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--autostart") return runWindow(args);
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOK;
    }
    if (command == "--version") {
        std::string version(app::ProgramVersion());
        if (!app::ProgramChannel().empty()) version += base::format(" (%s)", app::ProgramChannel());
        std::printf("tessaline %s\n", version.c_str());
        return kExitOK;
    }
    if (command == "window") return runWindow(std::vector<std::string>(args.begin() + 1, args.end()));
    if (command == "serve") {
        auto options = parseServeOptions(args);
        if (!options) return usageError(options.error().message());
        return serve(*options);
    }
    if (command == "ui") {
        auto options = webui::ParseOptions(args);
        if (!options) return usageError(options.error().message());
        auto desktop = openDesktop();
        if (!desktop) return failed(desktop.error());
        if (auto err = webui::Run(*options, std::move(desktop->store), desktop->logs, std::cout)) return failed(err);
        return kExitOK;
    }
    if (command == "setup") {
        if (args.size() == 3 && args[1] == "import") return setupImport(args[2]);
        if (args.size() == 2 && args[1] == "export") return setupExport();
        return usageError("use \"setup import FILE|-\" or \"setup export\"");
    }
    if (command == "audit") {
        if (args.size() == 2 && args[1] == "verify") return auditVerify();
        return usageError("use \"audit verify\"");
    }
    return usageError(base::format("unknown command %q", command));
}
