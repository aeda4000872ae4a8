// The trigger engine: matches every published event of depth 0 against the
// trigger list and runs the matching webhooks and scripts on background
// workers. Each trigger has its own bounded queue and at most 4 runs at a
// time; all triggers together run at most 16 actions at once. A full queue
// drops the job, so a slow action never holds up the code that published the
// event. The last 100 results are kept and each is published as an event
// ("trigger_success", "trigger_failed", "trigger_dropped") one hop deeper.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/detached_tasks.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "config/trigger.hpp"
#include "events/event.hpp"
#include "events/stream.hpp"
#include "events/webhook.hpp"

namespace tessaline::events {

inline constexpr size_t kTriggerEventQueueCapacity = 256;
inline constexpr size_t kTriggerJobQueueCapacity = 256;
inline constexpr int kTriggerWorkersPerQueue = 4;
inline constexpr int kMaxConcurrentTriggerRuns = 16;
inline constexpr size_t kMaxTriggerResults = 100;

// One run's outcome.
struct TriggerResult {
    std::string TriggerName;
    events::Event Event;
    std::string Status;    // "success", "failed" or "dropped"
    std::string Duration;  // run time as duration text (152ms, 1.5s); empty for dropped runs
    std::string Error;
    base::TimePoint Timestamp{};  // when the run started (or the job was dropped)
};

// {"trigger_name", "event", "status", "duration", "error"?, "ts"}; the time
// in the local zone.
void to_json(base::OrderedJson& j, const TriggerResult& r);

// Whether `event` meets `conditions`; no conditions are always met. The
// user list (ignoring case) applies to every event; path glob and size
// bounds (in MiB, when >= 1) apply to all but "login" and "logout", whose
// path is the client's address. An event without a size never meets a
// minimum size.
bool matchConditions(const std::optional<config::TriggerConditions>& conditions, const Event& event);

class TriggerEngine final : public PublishedEventSink {
public:
    // Use NewTriggerEngine.
    explicit TriggerEngine(std::vector<config::TriggerConfig> triggers);
    // Stops the engine if that has not happened yet.
    ~TriggerEngine() override;
    TriggerEngine(const TriggerEngine&) = delete;
    TriggerEngine& operator=(const TriggerEngine&) = delete;

    // Queues an event for matching without waiting; drops it when 256 are
    // already waiting.
    void Offer(const Event& event) override;

    // Script settings: whether scripts may run, the programs they may run
    // (entries trimmed, empty ones skipped, each made absolute and cleaned)
    // and the depth at which events are no longer acted on (kept when
    // `maxDepth` <= 0). Jobs already queued keep the settings they matched
    // under.
    void SetSecurityConfig(bool enableScripts, const std::vector<std::string>& allowedCommands, int64_t maxDepth);

    // Starts the event loop. The engine's context, under which every action
    // runs, is a child of `ctx`: when `ctx` ends, the loop and the workers
    // end and running actions are cancelled, as after Stop. Only the first
    // call does anything, and none after Stop.
    void Start(const base::ContextPtr& ctx);
    // Cancels running webhooks and kills running scripts, ends the loop and
    // every worker (queued jobs are abandoned) and closes idle webhook
    // connections; returns when every thread of the engine has ended. Only
    // the first call does anything. Must not be called from a trigger action.
    void Stop();

    // The first rule `trigger` breaks, or success.
    base::Error ValidateTrigger(const config::TriggerConfig& trigger) const;
    // Validates and appends; fails with "trigger %q already exists" when the
    // name (case-sensitive) is taken.
    base::Error AddTrigger(config::TriggerConfig trigger);
    // Renames the definition to `name`, validates it and replaces the trigger
    // of that name, or fails with "trigger %q not found". Its queue and
    // running jobs are left alone.
    base::Error UpdateTrigger(const std::string& name, config::TriggerConfig trigger);
    // Removes the trigger and stops its queue; "trigger %q not found".
    base::Error DeleteTrigger(const std::string& name);
    // Replaces the whole list without validation; queues of triggers no
    // longer listed stop, the others keep running.
    void UpdateTriggers(std::vector<config::TriggerConfig> triggers);

    std::vector<config::TriggerConfig> GetTriggers() const;
    std::optional<config::TriggerConfig> GetTrigger(const std::string& name) const;
    // The last results, oldest first.
    std::vector<TriggerResult> GetResults() const;

private:
    class EventQueue;
    struct TriggerQueue;
    struct Job;
    class RunSlots;

    void loop(base::ContextPtr ctx);
    void processEvent(const Event& event);
    std::shared_ptr<TriggerQueue> queueFor(const std::string& name);
    void work(std::shared_ptr<TriggerQueue> queue);
    void executeTrigger(const Job& job, const base::ContextPtr& queueStop);
    void addResult(int depth, TriggerResult result);
    // Stops and forgets the queues of triggers not in `names`.
    void stopQueuesNotIn(const std::set<std::string>& names);

    // Over triggers_, enableScripts_, allowedCommands_ and maxDepth_.
    mutable std::shared_mutex mu_;
    std::vector<config::TriggerConfig> triggers_;
    bool enableScripts_ = false;
    std::shared_ptr<const std::set<std::string>> allowedCommands_;
    int64_t maxDepth_ = 1;

    mutable std::mutex resultsMu_;
    std::deque<TriggerResult> results_;  // oldest first

    std::unique_ptr<EventQueue> events_;
    std::unique_ptr<RunSlots> runSlots_;
    WebhookClients webhookClients_;

    std::mutex slotsMu_;
    std::map<std::string, std::shared_ptr<TriggerQueue>> slots_;

    // Start and Stop.
    std::mutex lifecycleMu_;
    bool started_ = false;
    bool stopped_ = false;
    base::ContextPtr ctx_;  // set by Start
    base::DetachedTasks tasks_;
};

// Creates an engine with a copy of `triggers` (not validated), scripts
// disabled, no allowed commands and maximum depth 1, and makes it the
// engine that Publish feeds.
std::shared_ptr<TriggerEngine> NewTriggerEngine(std::vector<config::TriggerConfig> triggers);

// The engine that Publish feeds, the one of the running server; null when
// none is installed (or what is installed is not a trigger engine).
std::shared_ptr<TriggerEngine> CurrentTriggerEngine();

}  // namespace tessaline::events
