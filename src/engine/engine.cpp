#include "engine/engine.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/activity.hpp"
#include "api/server.hpp"
#include "api/stats.hpp"
#include "base/fileio.hpp"
#include "base/format.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"
#include "base/syserr.hpp"
#include "events/stream.hpp"
#include "filesystem/localfs.hpp"
#include "security/connlimit.hpp"
#include "server/ftp_service.hpp"
#include "server/sftp_service.hpp"

namespace tessaline::engine {
namespace {

// Set while an engine runs in this process; changed only by compare-and-set
// in Start and by a store when a run has completely ended.
std::atomic<bool> gRunning{false};

constexpr auto kCleanupPeriod = std::chrono::minutes(10);
constexpr auto kFailureRecordAge = std::chrono::hours(1);
constexpr auto kStaleUploadAge = std::chrono::hours(24);

}  // namespace

Preparers builtinPreparers() {
    Preparers p;
    p.FTP = server::PrepareFTP;
    p.FTPS = server::PrepareFTPS;
    p.SFTP = server::PrepareSFTP;
    return p;
}

base::Error checkPortClash(const config::Config& cfg) {
    const struct {
        const char* name;
        int64_t port;
    } servers[] = {{"FTP", cfg.PortFTP}, {"FTPS", cfg.PortFTPS}, {"SFTP", cfg.PortSFTP}, {"admin API", cfg.APIPort}};
    for (size_t i = 0; i < std::size(servers); ++i) {
        if (servers[i].port == 0) continue;
        for (size_t j = 0; j < i; ++j)
            if (servers[j].port == servers[i].port)
                return base::errorf("%s and %s are both set to port %d; each server needs its own port",
                                    servers[j].name, servers[i].name, servers[i].port);
    }
    return {};
}

base::Error checkAPIPort(const config::Config& cfg) {
    std::string host;
    int64_t port;
    {
        auto lock = cfg.ReadLock();
        host = cfg.APIListen;
        port = cfg.APIPort;
    }
    if (port == 0) return {};
    const std::string addr = base::joinHostPort(host, static_cast<int>(port));
    auto listener = base::listenTCP(host, static_cast<int>(port));
    if (!listener) return base::errorf("admin API: listen on %s: %w", addr, listener.error());
    ::close(listener->fd);
    return {};
}

base::Result<std::shared_ptr<Engine>> Engine::New(std::shared_ptr<config::Config> cfg, Preparers preparers) {
    if (cfg->PortFTP == 0 && cfg->PortFTPS == 0 && cfg->PortSFTP == 0)
        return base::fail(base::Error("no server ports configured"));
    if (auto err = checkPortClash(*cfg)) return base::fail(err);

    std::error_code ec;
    auto absRoot = std::filesystem::absolute(cfg->Root, ec);
    if (ec) return base::fail(base::errorf("invalid root path: %w", base::errnoError(ec.value())));
    cfg->Root = absRoot.lexically_normal().string();
    if (cfg->Root.size() > 1 && cfg->Root.back() == '/') cfg->Root.pop_back();

    auto whitelist = security::MakeIPNets(cfg->IPWhitelist);
    if (!whitelist) return base::fail(base::errorf("invalid IP whitelist: %w", whitelist.error()));
    auto blacklist = security::MakeIPNets(cfg->IPBlacklist);
    if (!blacklist) return base::fail(base::errorf("invalid IP blacklist: %w", blacklist.error()));

    return std::shared_ptr<Engine>(
        new Engine(std::move(cfg), std::move(*whitelist), std::move(*blacklist), std::move(preparers)));
}

Engine::Engine(std::shared_ptr<config::Config> cfg, security::IPNets whitelist, security::IPNets blacklist,
               Preparers preparers)
    : cfg_(std::move(cfg)),
      whitelist_(std::move(whitelist)),
      blacklist_(std::move(blacklist)),
      preparers_(std::move(preparers)) {}

void Engine::SetOnAPIChange(std::function<void()> callback) {
    std::lock_guard lock(mu_);
    onAPIChange_ = std::move(callback);
}

base::Error Engine::Start(const base::ContextPtr& ctx) {
    std::lock_guard lock(mu_);
    if (started_) return base::Error("engine already started; create a new one with New");
    bool expected = false;
    if (!gRunning.compare_exchange_strong(expected, true))
        return base::Error("a server is already running in this process");
    if (auto err = start(ctx)) {
        gRunning.store(false);
        return err;
    }
    started_ = true;
    return {};
}

// Runs with mu_ held.
base::Error Engine::start(const base::ContextPtr& ctx) {
    security::SetIPWhitelist(whitelist_);
    security::SetIPBlacklist(blacklist_);
    api::ResetStats();
    api::ResetActivityLog();

    for (const auto& account : cfg_->Accounts)
        if (auto err = base::makeDirs(account.Home, 0750))
            base::logError("Cannot create user home %s: %v", account.Home, err);

    if (int cleaned = filesystem::CleanStaleUploads(cfg_->Root, kStaleUploadAge); cleaned > 0)
        base::logInfo("Cleaned %d stale temporary upload file(s)", cleaned);

    auto mgr = auth::NewUserManager(cfg_->Accounts);
    if (int migrated = mgr->MigratePasswords(); migrated > 0) {
        base::logInfo("Migrated %d plaintext password(s) to bcrypt", migrated);
        if (!cfg_->FileConfigPath.empty()) {
            {
                auto write = cfg_->WriteLock();
                cfg_->Accounts = mgr->ListAccounts();
            }
            if (auto err = cfg_->Persist()) base::logWarn("Cannot save migrated passwords: %v", err);
        }
    }
    mgr_ = mgr;

    auto protector = security::NewBruteForceProtector(static_cast<int>(cfg_->BFMaxTries),
                                                      static_cast<int>(cfg_->BFBlockMin));
    protector->SetCallbacks({
        .OnBlockIP = api::RecordBlockedIP,
        .OnBlockUser = api::RecordBlockedUser,
        .OnUnblockIP = api::ClearBlockedIP,
        .OnUnblockUser = api::ClearBlockedUser,
    });

    if (auto err = api::ValidateConfig(*cfg_)) return base::errorf("admin API: %w", err);
    if (auto err = checkAPIPort(*cfg_)) return err;

    server::Features features;
    {
        auto read = cfg_->ReadLock();
        if (cfg_->MaxConns > 0 || cfg_->MaxConnsPerIP > 0)
            features.Limiter = security::NewConnLimiter(static_cast<int>(cfg_->MaxConns),
                                                        static_cast<int>(cfg_->MaxConnsPerIP));
    }

    auto services = prepareServices(mgr, protector, features);
    if (!services) return services.error();

    auto run = base::Context::withCancel(ctx);
    run_ = run;
    startTriggers(run);

    tasks_.go([protector, run] { protector->StartCleanupLoop(run, kCleanupPeriod, kFailureRecordAge); });
    for (auto& service : *services) {
        tasks_.go([self = shared_from_this(), service, run] {
            if (auto err = service.Serve(run)) self->fail(err);
        });
    }
    if (cfg_->APIPublic)
        base::logWarn("--api-public is enabled: the admin API has NO authentication. Use only on a trusted machine.");
    std::vector<api::Option> apiOptions = {api::WithBruteForceProtector(protector)};
    if (onAPIChange_) apiOptions.push_back(api::WithOnChange(onAPIChange_));
    tasks_.go([self = shared_from_this(), run, mgr, apiOptions = std::move(apiOptions)] {
        // Once the run is ending, a shutdown that ran out of time is part of stopping, not a failure.
        if (auto err = api::Run(run, self->cfg_, mgr, apiOptions); err && !run->done())
            self->fail(base::errorf("admin API: %w", err));
    });

    // The completion signal fires only once this thread holds no reference:
    // whoever waited for it then destroys the engine on their own thread,
    // never this detached one while the program is already exiting.
    std::thread([self = shared_from_this(), run]() mutable {
        self->supervise(run);
        const std::shared_ptr<base::Signal> done = self->done_;
        self.reset();
        done->fire();
    }).detach();
    return {};
}

base::Result<std::vector<server::Service>> Engine::prepareServices(
    const std::shared_ptr<auth::UserManager>& mgr, const std::shared_ptr<security::BruteForceProtector>& protector,
    const server::Features& features) {
    const struct {
        const char* name;
        int64_t port;
        const server::PrepareFunc& prepare;
    } protocols[] = {
        {"FTP", cfg_->PortFTP, preparers_.FTP},
        {"FTPS", cfg_->PortFTPS, preparers_.FTPS},
        {"SFTP", cfg_->PortSFTP, preparers_.SFTP},
    };
    std::vector<server::Service> prepared;
    for (const auto& p : protocols) {
        if (p.port == 0) continue;
        base::Result<server::Service> service =
            p.prepare ? p.prepare(cfg_, mgr, protector, features)
                      : base::fail(base::errorf("%s service is not available", p.name));
        if (!service) {
            for (auto& earlier : prepared) earlier.Close();
            return base::fail(service.error());
        }
        prepared.push_back(std::move(*service));
    }
    return prepared;
}

// Runs with mu_ held.
void Engine::startTriggers(const base::ContextPtr& run) {
    std::vector<config::TriggerConfig> definitions;
    bool scripts = false;
    std::vector<std::string> allowed;
    int64_t maxDepth = 0;
    {
        auto read = cfg_->ReadLock();
        definitions = cfg_->Triggers;
        scripts = cfg_->EnableScriptTriggers;
        allowed = cfg_->AllowedTriggerCommands;
        maxDepth = cfg_->TriggerMaxDepth;
    }
    triggers_ = events::NewTriggerEngine(definitions);
    triggers_->SetSecurityConfig(scripts, allowed, maxDepth);
    triggers_->Start(run);
    base::logInfo("Trigger engine started with %d trigger(s)", definitions.size());
    for (const auto& trigger : definitions) {
        if (auto err = triggers_->ValidateTrigger(trigger))
            base::logWarn("Trigger %q is invalid and will fail at run time: %v", trigger.Name, err);
    }
}

void Engine::supervise(base::ContextPtr run) {
    run->wait();
    events::CloseAllWS();
    std::shared_ptr<events::TriggerEngine> triggers = TriggerEngine();
    triggers->Stop();
    tasks_.wait();
    events::ClearCurrentTriggerEngine(triggers.get());
    gRunning.store(false);
}

void Engine::fail(const base::Error& err) {
    base::logError("%v", err);
    base::ContextPtr run;
    {
        std::lock_guard lock(mu_);
        if (!err_) err_ = err;
        run = run_;
    }
    if (run) run->cancel();
}

base::Error Engine::Stop(const base::ContextPtr& ctx) {
    base::ContextPtr run;
    {
        std::lock_guard lock(mu_);
        if (!started_) return {};
        run = run_;
    }
    run->cancel();
    if (done_->waitOrDone(ctx)) return {};
    return base::errorf("servers did not stop in time: %w", ctx->err());
}

base::Error Engine::Err() const {
    std::lock_guard lock(mu_);
    return err_;
}

bool Engine::Running() const {
    std::lock_guard lock(mu_);
    return started_ && !done_->fired();
}

std::shared_ptr<auth::UserManager> Engine::UserManager() const {
    std::lock_guard lock(mu_);
    return mgr_;
}

std::shared_ptr<events::TriggerEngine> Engine::TriggerEngine() const {
    std::lock_guard lock(mu_);
    return triggers_;
}

bool Engine::AnyRunning() { return gRunning.load(); }

}  // namespace tessaline::engine
