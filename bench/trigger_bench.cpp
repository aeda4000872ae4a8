// Publishing with a trigger engine attached whose trigger matches every
// event and whose action never finishes in time (a script that sleeps):
// Publish hands the event over without waiting, so the publisher's rate is
// that of an engine whose trigger matches nothing. The row without an
// engine shows what the hand-off itself (a queue lock and a wake-up of the
// engine's loop) costs per event.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/log.hpp"
#include "events/stream.hpp"
#include "events/trigger_engine.hpp"

namespace {

using namespace tessaline;

// The trigger engine of one benchmark run: its trigger runs /bin/sleep for
// an hour (until the engine stops and kills it) on every event of `fireOn`.
class SlowTriggerEngine {
public:
    explicit SlowTriggerEngine(const std::string& fireOn) {
        config::TriggerConfig slow;
        slow.Name = "slow";
        slow.Enabled = true;
        slow.Events = {fireOn};
        slow.Action = {.Type = "script", .Timeout = 300, .Command = "/bin/sleep", .Args = {"3600"}};
        engine_ = events::NewTriggerEngine({slow});
        engine_->SetSecurityConfig(true, {"/bin/sleep"}, 0);
        engine_->Start(base::Context::background());
    }
    ~SlowTriggerEngine() {
        engine_->Stop();
        events::ClearCurrentTriggerEngine(engine_.get());
    }

private:
    std::shared_ptr<events::TriggerEngine> engine_;
};

enum Setup { kNoEngine, kNoMatch, kSlowMatch };

void BM_Publish(benchmark::State& state) {
    const auto setup = static_cast<Setup>(state.range(0));
    static std::unique_ptr<SlowTriggerEngine> engine;
    // Thread 0 sets up before the start barrier and tears down after the
    // stop barrier that every thread passes.
    if (state.thread_index() == 0 && setup != kNoEngine)
        engine = std::make_unique<SlowTriggerEngine>(setup == kSlowMatch ? "upload" : "delete");
    for (auto _ : state) {
        events::Publish(events::Event{
            .Type = "upload", .User = "alice", .Path = "/docs/report.pdf", .Size = 1024, .Protocol = "sftp"});
    }
    if (state.thread_index() == 0) engine.reset();
    state.SetItemsProcessed(state.iterations());
    const char* labels[] = {"no trigger engine", "trigger engine, no match", "slow matching trigger"};
    state.SetLabel(labels[setup]);
}

const bool kQuietLog = [] {
    // Every dropped job logs a warning; the bench measures the publisher.
    base::logger().setOutputs({});
    return true;
}();

}  // namespace

BENCHMARK(BM_Publish)->Arg(kNoEngine)->Arg(kNoMatch)->Arg(kSlowMatch)->Threads(1)->Threads(8)->UseRealTime();
