// The desktop service: the one object the user interface, the tray and the
// command line talk to. It holds the saved setup and the running one, starts
// and stops the engine, keeps the saved setup, the engine and admin-API
// changes consistent through a version number, and tells every watcher about
// each change of state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/applock.hpp"
#include "app/folders.hpp"
#include "app/logbuffer.hpp"
#include "app/logging.hpp"
#include "app/logsettings.hpp"
#include "app/monitoring.hpp"
#include "app/profile.hpp"
#include "app/settings.hpp"
#include "app/store.hpp"
#include "base/context.hpp"
#include "base/detached_tasks.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timetext.hpp"

namespace tessaline::engine {
class Engine;
}

namespace tessaline::app {

// The events the service sends through Host::Emit: "state" with the State
// record after every change, "log" with each new log line (not while the
// app is locked).
inline constexpr std::string_view kStateEvent = "state";
inline constexpr std::string_view kLogEvent = "log";

// What the service needs from the program around it (window, dialogs,
// autostart). The service reaches the desktop only through this, so a window
// implements these and nothing else.
class Host {
public:
    virtual ~Host() = default;
    // Whether the program is registered to start with the computer; by
    // default the desktop's autostart entry of the running program.
    virtual base::Result<bool> AutostartEnabled();
    virtual void Emit(std::string_view event, const base::OrderedJson& value) = 0;
    virtual base::Error OpenURL(std::string_view url) = 0;
    virtual base::Result<std::string> PickFile(std::string_view title, std::string_view filterName,
                                               std::string_view filterPattern) = 0;
    virtual base::Result<std::string> PickFolder(std::string_view title) = 0;
    virtual base::Result<std::string> SaveFile(std::string_view title, std::string_view fileName) = 0;
    // Registers the running program to start with the computer with the one
    // argument "--autostart", or removes that; by default through the
    // desktop's autostart entry.
    virtual base::Error SetAutostart(bool enabled);
    // Shows a folder in the file manager; a host without one answers
    // "opening folders is not available".
    virtual base::Error OpenFolder(const std::string& path);
    // Whether the program runs as a packaged application; nothing when the
    // host cannot tell and the system is asked instead.
    virtual std::optional<bool> Packaged() { return std::nullopt; }
};

// The host of the program without a window: events go nowhere and every
// dialog or desktop integration answers "not available".
class HeadlessHost final : public Host {
public:
    base::Result<bool> AutostartEnabled() override;
    void Emit(std::string_view event, const base::OrderedJson& value) override;
    base::Error OpenURL(std::string_view url) override;
    base::Result<std::string> PickFile(std::string_view title, std::string_view filterName,
                                       std::string_view filterPattern) override;
    base::Result<std::string> PickFolder(std::string_view title) override;
    base::Result<std::string> SaveFile(std::string_view title, std::string_view fileName) override;
    base::Error SetAutostart(bool enabled) override;
};

// What the user interface and the tray show.
struct State {
    bool Running = false;
    std::vector<std::string> Listening;
    std::string Error;
    bool LockEnabled = false;
    bool Locked = false;
    std::string Language;
    std::string DetectedLanguage;
    std::string Version;
    std::string Channel;
    uint64_t ProfileVersion = 0;

    bool operator==(const State&) const = default;
};
void to_json(base::OrderedJson& j, const State& s);

// The program's version text and release channel (empty for a regular
// release), set when it is built.
std::string_view ProgramVersion();
std::string_view ProgramChannel();

// Rewrites listen failures into advice with the port; others unchanged.
base::Error friendlyStartError(const base::Error& err);

// The lines naming where each enabled protocol listens, given this
// computer's addresses (preferred first).
std::vector<std::string> listeningLines(const Profile& profile, const std::vector<std::string>& addresses);

// One network interface as the address list sees it.
struct NetInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<std::string> addresses;  // address texts, any family
};

// The IPv4 addresses worth showing to people who want to connect: the
// preferred outbound address first, then the other interfaces' addresses,
// then those of VPN interfaces; virtual adapters, loopback, down interfaces,
// link-local addresses and IPv6 left out.
std::vector<std::string> shareableAddresses(const std::vector<NetInterface>& interfaces,
                                            const std::string& preferred);

class Service : public std::enable_shared_from_this<Service> {
public:
    static std::shared_ptr<Service> New(std::shared_ptr<Host> host, Store store, std::shared_ptr<LogBuffer> logs);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Listeners are called in the order they were added, after every change.
    void Watch(std::function<void(const app::State&)> listener);

    app::State State() const;
    base::Result<app::Profile> Profile() const;
    base::Result<app::Profile> LiveProfile() const;
    base::Error SaveProfile(app::Profile profile, uint64_t version);
    base::Error Start(app::Profile profile, uint64_t version);
    base::Error StartSaved();
    // Starts the saved setup without a version check.
    base::Error StartAtLogin();
    // StartAtLogin, retried while the network is not ready yet.
    base::Error StartAtSignIn(int attempts, base::Duration delay);
    base::Error Stop();
    // Whether script triggers may run in the servers started from now on,
    // and the only programs they may start. A setting of this process only:
    // the saved setup never carries it, so it is given at every launch.
    void SetScriptTriggers(bool enabled, std::vector<std::string> allowedCommands);
    std::vector<std::string> Addresses();
    base::Result<std::string> PickFolder();
    base::Result<std::string> PickFile();
    // The entries of a folder of this computer for a picker inside the page
    // (listFolder); guarded like the dialogs.
    base::Result<FolderListing> ListFolder(const std::string& path, bool files) const;
    // At program exit: stops sharing and closes the log files and trail.
    base::Error ServiceShutdown();

    // The log view.
    std::vector<std::string> Logs() const;
    base::Error ClearLogs();
    // Writes every log line as CSV to a file the user picks; an empty path
    // when the user cancelled.
    base::Result<std::string> ExportLogs();
    base::Result<LogSettingsView> LogSettings() const;
    base::Error SaveLogSettings(app::LogSettings settings);
    base::Result<AuditCheck> VerifyAudit();
    base::Error OpenLogFolder();

    // The app lock. Lock locks only while an app password is set; a lock
    // always wins over an unlock whose password check is under way.
    void Lock();
    // Blocks for one bcrypt check; refused without a check while the wait
    // after repeated wrong passwords runs.
    base::Error Unlock(std::string_view password);
    // An empty new password removes the app password; `current` is ignored
    // while none is set. Does not lock the app.
    base::Error SetAppPassword(std::string_view current, std::string_view newPassword);

    // The app settings.
    base::Result<SettingsView> Settings() const;
    base::Error SaveSettings(const SettingsView& view);
    // A copy for the shell; not guarded.
    app::Settings AppSettings() const;
    void MarkTrayNoticeShown();
    // At program start: rewrites the autostart entry when it is on or points
    // to another copy of the program, so it starts this one.
    void RefreshAutostart();

    // Monitoring and integrations.
    // A snapshot of the running servers; the empty view when nothing runs.
    base::Result<DashboardView> Dashboard() const;
    // Ends one session of the registry.
    base::Error Disconnect(const std::string& id);
    // Stores the webhooks in the saved setup and, while sharing, replaces
    // every trigger of the running servers with them (admin-API triggers
    // included). A refused list changes nothing; a failed write is rolled
    // back unless something newer was saved meanwhile.
    base::Error SaveWebhooks(std::vector<Webhook> webhooks);
    // Sends a GET for one of the read-only API paths inside the process as
    // `account`, with that account's rights. Every answer of the API, also
    // 4xx and 5xx, is a result; fails only for a path that may not be tried,
    // when nothing runs, or without an account.
    base::Result<APIResult> TryAPI(const std::string& account, const std::string& request);

private:
    Service(std::shared_ptr<Host> host, Store store, std::shared_ptr<LogBuffer> logs);

    // Fails while the app is locked.
    base::Error guard() const;
    // Whether `password` matches the app password hash; counts wrong ones
    // towards the wait. Runs bcrypt: call without mu_.
    bool checkAppPassword(const std::string& hash, std::string_view password);
    // Under mu_: fails while the wait after wrong passwords runs.
    base::Error retryWaitLocked() const;
    // Asks the host, else the system.
    bool packaged() const;
    // Stores the view's own settings; the rest stay as they are.
    base::Error saveSettingsOnly(const SettingsView& view);
    // The state for the user interface; `addresses` are this computer's.
    app::State stateLocked(const std::vector<std::string>& addresses) const;
    // Tells the user interface and every listener about the current state.
    void notify();
    // Writes the setup unless a newer version is already on disk.
    base::Error saveProfileVersioned(uint64_t version, const app::Profile& profile);
    // Starts the engine with `setup`; with a version, only when the saved
    // setup is still at that version.
    base::Error start(std::optional<uint64_t> version, const app::Profile& setup);
    base::Error stop();
    // Takes the admin API's changes of `eng` into the saved and live setups.
    void syncFromEngine(const std::shared_ptr<engine::Engine>& eng);
    // The log folder of the settings, or the default one.
    std::string logDir() const;
    // The shared root and absolute account homes of the saved and live setups.
    std::vector<std::string> sharedFoldersLocked() const;
    // The engine while it runs; nullptr otherwise.
    std::shared_ptr<engine::Engine> runningEngine() const;
    // Hands the webhooks saved at `version` to the running configuration and
    // trigger engine, unless a later save got there first.
    void applyRunningWebhooks(const std::shared_ptr<engine::Engine>& eng, uint64_t version,
                              const std::vector<Webhook>& webhooks);

    const std::shared_ptr<Host> host_;
    const Store store_;
    const std::shared_ptr<LogBuffer> logs_;

    mutable std::mutex mu_;
    std::shared_ptr<engine::Engine> eng_;  // the last one started; kept after it stops
    app::Profile profile_;                 // saved setup, with hashes
    app::Profile live_;                    // the running setup plus admin-API changes
    std::string lastErr_;                  // why the engine stopped by itself
    app::Settings settings_;
    uint64_t profileVer_ = 0;
    std::vector<std::function<void(const app::State&)>> listeners_;
    std::string lockHash_;

    std::mutex saveMu_;
    uint64_t persistedVer_ = 0;  // guarded by saveMu_
    // Held by each change of the app settings from its copy under mu_ to the
    // end of its write, so the file gets the changes in the order memory
    // did; taken before mu_.
    std::mutex settingsSaveMu_;

    std::mutex runningWebhooksMu_;
    uint64_t runningWebhooksVer_ = 0;  // of the webhooks last handed to an engine; guarded by runningWebhooksMu_

    std::atomic<uint64_t> opGen_{0};  // raised by Start and Stop
    std::string detectedLang_;
    bool scriptTriggers_ = false;                  // guarded by mu_
    std::vector<std::string> allowedTriggerCommands_;  // guarded by mu_
    std::mutex passwordMu_;             // serialises unlocks and password changes; taken before mu_
    std::atomic<bool> locked_{false};  // written under mu_
    std::atomic<uint64_t> lockGen_{0};  // raised by every lock request
    PasswordBackoff backoff_;           // guarded by mu_
    std::mutex lifecycleMu_;            // held for a whole start or stop
    std::unique_ptr<AppLogging> logging_;
    // Ends at shutdown, releasing the tasks that wait for an engine to end.
    const base::ContextPtr life_ = base::Context::withCancel(base::Context::background());
    // Those tasks; last, so it is destroyed first.
    base::DetachedTasks engineWaiters_;

    friend class ServiceTestAccess;
};

}  // namespace tessaline::app
