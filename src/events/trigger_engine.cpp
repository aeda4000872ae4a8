/*
 * Matches offered events against the trigger list and runs the webhook or script of each match on
 * background threads. Offer feeds one event queue; a single loop thread takes events from it,
 * checks them in processEvent and puts a copied job on the queue of the trigger's name, whose
 * workers run it under a shared limit and record the outcome with addResult. The trigger list and
 * script settings are guarded by mu_, the queue map by slotsMu_; where both are needed, mu_ is
 * taken first. Queues and workers are created at a trigger's first match. Cancelling the context
 * made in Start ends the loop and, through child contexts, the workers.
 */
#include "events/trigger_engine.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <stop_token>
#include <utility>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "config/trigger_validate.hpp"
#include "events/path_glob.hpp"
#include "events/script.hpp"

namespace tessaline::events {
namespace {

// A queue with a bounded number of waiting items: putting never waits,
// taking waits for an item or for a stop.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

    // Queues an item built from `args`; false, and nothing built, when the
    // queue is full.
    template <typename... Args>
    bool tryEmplace(Args&&... args) {
        {
            std::lock_guard lock(mu_);
            // The check comes before the arguments are used, so a refused put copies nothing,
            // which keeps Offer cheap under overload.
            if (items_.size() >= capacity_) return false;
            items_.emplace_back(std::forward<Args>(args)...);
            // Waking costs the producer a system call: only when someone waits.
            if (waiting_ == 0) return true;
        }
        // Notifying after the lock is released lets the woken consumer take the mutex at once.
        ready_.notify_one();
        return true;
    }

    // The oldest item, or nothing once `stop` has been requested.
    std::optional<T> pop(std::stop_token stop) {
        std::unique_lock lock(mu_);
        ++waiting_;
        // The predicate is tested before sleeping, so an item put while waiting_ was 0, and
        // therefore not announced, is still found.
        const bool ready = ready_.wait(lock, stop, [this] { return !items_.empty(); });
        --waiting_;
        // The wait reports true when items remain even though a stop was requested. The second
        // test lets the stop win, so a cancelled consumer leaves the rest of the queue untouched.
        if (!ready || stop.stop_requested()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    const size_t capacity_;
    std::mutex mu_;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any ready_;
    std::deque<T> items_;
    // Consumers inside pop, guarded by mu_. It is raised before the wait and lowered after it
    // under the same lock, so a producer holding the lock reads an exact count.
    int waiting_ = 0;
};

constexpr int64_t kMiB = 1048576;

// mb MiB in bytes, saturating at the largest 64-bit value.
int64_t mebibytes(int64_t mb) {
    // Dividing first avoids a signed overflow: 8796093022207 is the largest count that still fits
    // when multiplied, and 8796093022208 already gives the maximum.
    if (mb > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
    return mb * kMiB;
}

// A trigger with an empty event list matches nothing.
bool listsEvent(const config::TriggerConfig& trigger, std::string_view type) {
    return std::any_of(trigger.Events.begin(), trigger.Events.end(),
                       [&](const std::string& name) { return base::equalFold(name, type); });
}

}  // namespace

// The order matters: the user list is tested before the session shortcut, so a login by an
// unlisted user is refused, while one by a listed user passes whatever the glob and sizes say.
bool matchConditions(const std::optional<config::TriggerConditions>& conditions, const Event& event) {
    if (!conditions) return true;
    const auto& c = *conditions;
    if (!c.Users.empty() && std::none_of(c.Users.begin(), c.Users.end(), [&](const std::string& user) {
            return base::equalFold(user, event.User);
        }))
        return false;
    // A session event's path is the client's address: path and size say nothing.
    if (event.Type == kLogin || event.Type == kLogout) return true;
    if (!c.PathGlob.empty() && !matchPathGlob(c.PathGlob, event.Path)) return false;
    // Both bounds are inclusive. With MaxSizeMB 1, a size of 1048576 passes and 1048577 does not;
    // with MinSizeMB 1, 1048576 passes and 1048575 does not. A bound below 1 is no bound.
    if (c.MaxSizeMB >= 1 && event.Size > mebibytes(c.MaxSizeMB)) return false;
    if (c.MinSizeMB >= 1 && event.Size < mebibytes(c.MinSizeMB)) return false;
    return true;
}

void to_json(base::OrderedJson& j, const TriggerResult& r) {
    j = base::OrderedJson::object();
    j["trigger_name"] = r.TriggerName;
    j["event"] = base::OrderedJson(r.Event);
    j["status"] = r.Status;
    // Written even when empty, as for dropped runs, whereas the error key is left out when there
    // is none.
    j["duration"] = r.Duration;
    if (!r.Error.empty()) j["error"] = r.Error;
    j["ts"] = base::formatRFC3339Nano(r.Timestamp, /*utc=*/false);
}

class TriggerEngine::EventQueue : public BoundedQueue<Event> {
public:
    EventQueue() : BoundedQueue(kTriggerEventQueueCapacity) {}
};

// A job carries copies of what it matched under, so later edits of the
// trigger or of the script settings do not change it.
struct TriggerEngine::Job {
    config::TriggerConfig trigger;
    Event event;
    ScriptSettings scripts;
};

struct TriggerEngine::TriggerQueue {
    explicit TriggerQueue(base::ContextPtr stopWith) : stop(std::move(stopWith)) {}

    BoundedQueue<Job> jobs{kTriggerJobQueueCapacity};
    // Ends when the trigger is removed or the engine stops (its parent).
    base::ContextPtr stop;
};

// The counting semaphore that bounds concurrent runs over all triggers.
class TriggerEngine::RunSlots {
public:
    // Takes a slot; false when `stop` is requested first.
    bool acquire(std::stop_token stop) {
        std::unique_lock lock(mu_);
        // As in BoundedQueue::pop, a requested stop wins over a free slot, so a cancelled worker
        // starts no further job.
        if (!freed_.wait(lock, stop, [this] { return free_ > 0; }) || stop.stop_requested()) return false;
        --free_;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            ++free_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable_any freed_;
    // Slots not in use, guarded by mu_. Each successful acquire must be paired with one release,
    // or the limit shrinks for good.
    int free_ = kMaxConcurrentTriggerRuns;
};

TriggerEngine::TriggerEngine(std::vector<config::TriggerConfig> triggers)
    : triggers_(std::move(triggers)),
      allowedCommands_(std::make_shared<const std::set<std::string>>()),
      events_(std::make_unique<EventQueue>()),
      runSlots_(std::make_unique<RunSlots>()) {}

// The loop and the workers use `this`, so they must have ended before the members are destroyed.
TriggerEngine::~TriggerEngine() { Stop(); }

// Works before Start too: events wait in the queue, up to its capacity, and are matched once the
// loop runs.
void TriggerEngine::Offer(const Event& event) { (void)events_->tryEmplace(event); }

void TriggerEngine::SetSecurityConfig(bool enableScripts, const std::vector<std::string>& allowedCommands,
                                      int64_t maxDepth) {
    // The set is built before mu_ is taken, so matching is held up only for the assignments below.
    auto allowed = std::make_shared<std::set<std::string>>();
    for (const auto& entry : allowedCommands) {
        const std::string_view trimmed = base::trimSpace(entry);
        if (trimmed.empty()) continue;
        // An entry for which no absolute path results is skipped.
        if (auto path = absoluteCleanPath(trimmed)) allowed->insert(std::move(*path));
    }
    std::unique_lock lock(mu_);
    enableScripts_ = enableScripts;
    // A new set: queued jobs keep referring to the one they matched under.
    allowedCommands_ = std::move(allowed);
    if (maxDepth > 0) maxDepth_ = maxDepth;
}

void TriggerEngine::Start(const base::ContextPtr& ctx) {
    std::lock_guard lock(lifecycleMu_);
    if (started_ || stopped_) return;
    started_ = true;
    // Set before the loop thread starts, and workers are started from that loop, so they can read
    // ctx_ without lifecycleMu_.
    ctx_ = base::Context::withCancel(ctx);
    tasks_.go([this, engineCtx = ctx_] { loop(engineCtx); });
}

void TriggerEngine::Stop() {
    base::ContextPtr ctx;
    {
        std::lock_guard lock(lifecycleMu_);
        if (stopped_) return;
        stopped_ = true;
        ctx = ctx_;
    }
    // Must precede the wait: the loop and idle workers sleep in pop until their token is stopped.
    // The context is null if Start never ran, and then there is nothing to cancel.
    if (ctx) ctx->cancel();
    tasks_.wait();
    // After the wait, so that connections of the cancelled requests go too.
    webhookClients_.publicOnly->CloseIdleConnections();
    webhookClients_.local->CloseIdleConnections();
}

void TriggerEngine::loop(base::ContextPtr ctx) {
    while (auto event = events_->pop(ctx->token())) processEvent(*event);
}

void TriggerEngine::processEvent(const Event& event) {
    // Held for the whole pass. DeleteTrigger and UpdateTriggers change the list and the queues
    // under the exclusive lock, so queueFor cannot create a queue for a trigger that has just been
    // removed.
    std::shared_lock lock(mu_);
    const int64_t maxDepth = maxDepth_;
    const ScriptSettings scripts{.enabled = enableScripts_, .allowedCommands = allowedCommands_};
    for (const auto& trigger : triggers_) {
        if (!trigger.Enabled || !listsEvent(trigger, event.Type) || !matchConditions(trigger.Conditions, event))
            continue;
        // With the initial maxDepth_ of 1, depth 0 is acted on and depth 1 is skipped.
        if (event.Depth >= maxDepth) {
            base::logTrigger("Skipping %s: max depth %d reached", trigger.Name, maxDepth);
            continue;
        }
        // The trigger, event and settings are copied into a Job only if the queue has room;
        // otherwise the match is recorded as dropped below.
        if (queueFor(trigger.Name)->jobs.tryEmplace(trigger, event, scripts)) continue;
        base::logWarn("[TRIGGER] Dropping %s for %s/%q: queue full (%d pending)", trigger.Name, event.Type,
                      event.Path, kTriggerJobQueueCapacity);
        addResult(event.Depth, TriggerResult{.TriggerName = trigger.Name,
                                             .Event = event,
                                             .Status = "dropped",
                                             .Error = "trigger queue full",
                                             .Timestamp = base::now()});
    }
}

// Queues are keyed by name alone, so listed triggers that share a name also share a queue and its
// workers.
std::shared_ptr<TriggerEngine::TriggerQueue> TriggerEngine::queueFor(const std::string& name) {
    std::lock_guard lock(slotsMu_);
    auto& queue = slots_[name];
    if (!queue) {
        queue = std::make_shared<TriggerQueue>(base::Context::withCancel(ctx_));
        // Each worker holds its own reference, so a queue erased from slots_ lives until its last
        // worker returns.
        for (int i = 0; i < kTriggerWorkersPerQueue; ++i) tasks_.go([this, queue] { work(queue); });
    }
    return queue;
}

void TriggerEngine::work(std::shared_ptr<TriggerQueue> queue) {
    const std::stop_token stop = queue->stop->token();
    while (auto job = queue->jobs.pop(stop)) {
        // The slot is taken after the job, so jobs held by workers waiting here no longer count
        // against the queue's capacity. If the stop comes first, the job in hand is given up
        // without a result.
        if (!runSlots_->acquire(stop)) return;
        executeTrigger(*job, queue->stop);
        runSlots_->release();
    }
}

void TriggerEngine::executeTrigger(const Job& job, const base::ContextPtr& queueStop) {
    // Taken once the slot is held, so time spent queued is not part of the duration. The steady
    // clock keeps it right when the wall clock is changed.
    const auto started = std::chrono::steady_clock::now();
    TriggerResult result{.TriggerName = job.trigger.Name, .Event = job.event, .Timestamp = base::now()};
    const std::string& type = job.trigger.Action.Type;
    base::Error err;
    if (type == "script") {
        // Scripts get only the engine's context, while webhooks also get the queue's, so removing
        // a trigger does not signal its running script.
        err = executeScript(ctx_, job.trigger, job.event, job.scripts);
    } else if (type == "webhook") {
        err = executeWebhookWithStop(webhookClients_, ctx_, queueStop, job.trigger, job.event);
    } else {
        // Reachable because the constructor and UpdateTriggers take lists without validating them;
        // such a run is reported as failed.
        err = base::errorf("unknown action type: %s", type);
    }
    result.Duration = base::formatDuration(
        base::roundDuration(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1)));
    if (err) {
        result.Status = "failed";
        result.Error = sanitizeTriggerError(err);
        base::logTrigger("%s FAILED for event %s/%q: %s", job.trigger.Name, job.event.Type, job.event.Path,
                         result.Error);
    } else {
        result.Status = "success";
        base::logTrigger("%s SUCCESS for event %s/%q in %s", job.trigger.Name, job.event.Type, job.event.Path,
                         result.Duration);
    }
    addResult(job.event.Depth, std::move(result));
}

void TriggerEngine::addResult(int depth, TriggerResult result) {
    // Built before `result` is moved into the list. A trigger "backup" failing on "/a.txt" at
    // depth 0 yields the path "backup: /a.txt" at depth 1. The raised depth keeps Publish from
    // feeding the event back to the engine.
    Event published{.Type = std::string(kTriggerPrefix) + result.Status,
                    .User = result.Event.User,
                    .Path = result.TriggerName + ": " + result.Event.Path,
                    .Timestamp = result.Timestamp,
                    .Depth = depth + 1};
    {
        std::lock_guard lock(resultsMu_);
        if (results_.size() >= kMaxTriggerResults) results_.pop_front();
        results_.push_back(std::move(result));
    }
    // Called after resultsMu_ is released, so GetResults does not wait for the delivery.
    Publish(std::move(published));
}

base::Error TriggerEngine::ValidateTrigger(const config::TriggerConfig& trigger) const {
    return config::ValidateTrigger(trigger);
}

base::Error TriggerEngine::AddTrigger(config::TriggerConfig trigger) {
    if (auto err = ValidateTrigger(trigger)) return err;
    std::unique_lock lock(mu_);
    // The check and the append share one exclusive lock, so two simultaneous adds of the same name
    // cannot both succeed.
    const bool taken = std::any_of(triggers_.begin(), triggers_.end(),
                                   [&](const config::TriggerConfig& t) { return t.Name == trigger.Name; });
    if (taken) return base::errorf("trigger %q already exists", trigger.Name);
    triggers_.push_back(std::move(trigger));
    return {};
}

base::Error TriggerEngine::UpdateTrigger(const std::string& name, config::TriggerConfig trigger) {
    // Set before validation, so what is checked is exactly what is stored, and a definition cannot
    // move to another name's queue.
    trigger.Name = name;
    if (auto err = ValidateTrigger(trigger)) return err;
    std::unique_lock lock(mu_);
    const auto it = std::find_if(triggers_.begin(), triggers_.end(),
                                 [&](const config::TriggerConfig& t) { return t.Name == name; });
    if (it == triggers_.end()) return base::errorf("trigger %q not found", name);
    *it = std::move(trigger);
    return {};
}

base::Error TriggerEngine::DeleteTrigger(const std::string& name) {
    std::unique_lock lock(mu_);
    const auto it = std::find_if(triggers_.begin(), triggers_.end(),
                                 [&](const config::TriggerConfig& t) { return t.Name == name; });
    if (it == triggers_.end()) return base::errorf("trigger %q not found", name);
    triggers_.erase(it);
    std::lock_guard slotsLock(slotsMu_);
    if (const auto queue = slots_.find(name); queue != slots_.end()) {
        // Ends the workers waiting for jobs or slots. A trigger added later under this name gets a
        // fresh queue.
        queue->second->stop->cancel();
        slots_.erase(queue);
    }
    return {};
}

void TriggerEngine::UpdateTriggers(std::vector<config::TriggerConfig> triggers) {
    std::set<std::string> names;
    // Names are collected before the list is moved away.
    for (const auto& t : triggers) names.insert(t.Name);
    std::unique_lock lock(mu_);
    triggers_ = std::move(triggers);
    stopQueuesNotIn(names);
}

// Called with mu_ held exclusively. With queues for a and b and the new names b and c, a is
// cancelled and erased, b stays, and c gets its queue at its first match.
void TriggerEngine::stopQueuesNotIn(const std::set<std::string>& names) {
    std::lock_guard lock(slotsMu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (names.contains(it->first)) {
            ++it;
            continue;
        }
        it->second->stop->cancel();
        it = slots_.erase(it);
    }
}

std::vector<config::TriggerConfig> TriggerEngine::GetTriggers() const {
    std::shared_lock lock(mu_);
    return triggers_;
}

std::optional<config::TriggerConfig> TriggerEngine::GetTrigger(const std::string& name) const {
    std::shared_lock lock(mu_);
    const auto it = std::find_if(triggers_.begin(), triggers_.end(),
                                 [&](const config::TriggerConfig& t) { return t.Name == name; });
    if (it == triggers_.end()) return std::nullopt;
    return *it;
}

std::vector<TriggerResult> TriggerEngine::GetResults() const {
    std::lock_guard lock(resultsMu_);
    return {results_.begin(), results_.end()};
}

std::shared_ptr<TriggerEngine> NewTriggerEngine(std::vector<config::TriggerConfig> triggers) {
    auto engine = std::make_shared<TriggerEngine>(std::move(triggers));
    // The slot shares ownership, so the engine lives on there even if the caller lets go. It still
    // has to be started.
    SetCurrentTriggerEngine(engine);
    return engine;
}

std::shared_ptr<TriggerEngine> CurrentTriggerEngine() {
    return std::dynamic_pointer_cast<TriggerEngine>(CurrentPublishedEventSink());
}

}  // namespace tessaline::events
