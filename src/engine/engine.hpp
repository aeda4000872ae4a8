// One run of all servers: checks a configuration, prepares the account
// store, the protections and one service per enabled protocol, runs them as
// background tasks under a supervisor and stops them together. An engine is
// single-use; at most one runs in the process at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "auth/user_manager.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "config/config.hpp"
#include "events/trigger_engine.hpp"
#include "security/bruteforce.hpp"
#include "security/ipfilter.hpp"
#include "server/service.hpp"

namespace tessaline::engine {

// How each protocol's service is prepared. A protocol whose port is set but
// which has no preparer fails the start with "<name> service is not available".
struct Preparers {
    server::PrepareFunc FTP;
    server::PrepareFunc FTPS;
    server::PrepareFunc SFTP;
};

// The preparers of the protocols built into this program.
Preparers builtinPreparers();

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // Checks and normalises the configuration; Root becomes absolute.
    static base::Result<std::shared_ptr<Engine>> New(std::shared_ptr<config::Config> cfg,
                                                     Preparers preparers = builtinPreparers());

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Called after the admin API changed accounts or settings; set before Start.
    void SetOnAPIChange(std::function<void()> callback);
    // Starts everything and returns once every task is launched. Ending `ctx`
    // stops the engine like Stop does.
    base::Error Start(const base::ContextPtr& ctx);
    // Ends the run and waits for the completion signal or the end of `ctx`.
    base::Error Stop(const base::ContextPtr& ctx);
    // Fires once every task has ended.
    const base::Signal& Done() const { return *done_; }
    // The first failure recorded while running; empty after a normal stop.
    base::Error Err() const;
    bool Running() const;
    const std::shared_ptr<config::Config>& Config() const { return cfg_; }
    std::shared_ptr<auth::UserManager> UserManager() const;
    // The trigger engine of this run; absent before Start. It keeps its list
    // (and the changes made to it while running) after the run has ended.
    std::shared_ptr<events::TriggerEngine> TriggerEngine() const;

    // True while an engine runs in this process.
    static bool AnyRunning();

private:
    Engine(std::shared_ptr<config::Config> cfg, security::IPNets whitelist, security::IPNets blacklist,
           Preparers preparers);

    base::Error start(const base::ContextPtr& ctx);
    void fail(const base::Error& err);
    base::Result<std::vector<server::Service>> prepareServices(
        const std::shared_ptr<auth::UserManager>& mgr, const std::shared_ptr<security::BruteForceProtector>& protector,
        const server::Features& features);
    void startTriggers(const base::ContextPtr& run);
    void supervise(base::ContextPtr runCtx);

    const std::shared_ptr<config::Config> cfg_;
    const security::IPNets whitelist_;
    const security::IPNets blacklist_;
    const Preparers preparers_;

    mutable std::mutex mu_;
    bool started_ = false;
    std::shared_ptr<auth::UserManager> mgr_;
    std::shared_ptr<events::TriggerEngine> triggers_;
    base::ContextPtr run_;  // its cancel() is the run's stop function
    std::function<void()> onAPIChange_;
    base::Error err_;

    base::TaskGroup tasks_;
    // Shared with the supervisor thread, which fires it after letting go of
    // the engine.
    const std::shared_ptr<base::Signal> done_ = std::make_shared<base::Signal>();
};

// Internal checks, exposed for tests.
base::Error checkPortClash(const config::Config& cfg);
base::Error checkAPIPort(const config::Config& cfg);

}  // namespace tessaline::engine
