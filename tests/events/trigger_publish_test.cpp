// Trigger results as WebSocket clients see them.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "events/trigger_fixture.hpp"
#include "events/ws_fixture.hpp"

namespace tessaline::events {
namespace {

using triggertest::GatedScripts;
using triggertest::quickTrigger;
using triggertest::scriptTrigger;
using triggertest::TriggerEngineTest;
using triggertest::waitUntil;
using wstest::WSClient;
using wstest::WSServer;

// The next published event of `type`, skipping others; null when the
// connection ends first.
base::Json nextOfType(WSClient& client, const std::string& type) {
    while (const auto message = client.next()) {
        base::Json event = base::Json::parse(*message);
        if (event["type"] == type) return event;
    }
    return nullptr;
}

TEST_F(TriggerEngineTest, ResultsArePublishedOneHopDeeper) {
    WSServer server;
    WSClient watcher(server.port());
    ASSERT_EQ(watcher.connect({.user = "root", .admin = true}), 101u);
    start({quickTrigger("hook", {"upload"}), quickTrigger("echo", {"trigger_failed"}),
           quickTrigger("mark", {"mkdir"})});

    Publish(Event{.Type = "upload", .User = "bob", .Path = "in/a.txt"});
    const base::Json result = nextOfType(watcher, "trigger_failed");
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["user"], "bob");
    EXPECT_EQ(result["path"], "hook: in/a.txt");
    const TriggerResult kept = engine->GetResults().at(0);
    EXPECT_EQ(result["ts"], base::formatRFC3339Nano(kept.Timestamp)) << "the result's time, in UTC";

    // The result event never comes back to the engine, so a trigger cannot
    // fire on another trigger's result.
    passMarker();
    EXPECT_FALSE(log.contains("Skipping echo"));
    EXPECT_TRUE(resultsOf("echo").empty());
}

TEST_F(TriggerEngineTest, AFullQueueDropsTheJob) {
    WSServer server;
    WSClient watcher(server.port());
    ASSERT_EQ(watcher.connect({.user = "root", .admin = true}), 101u);
    GatedScripts scripts;
    start({scriptTrigger("slow", {"upload"}, scripts.program), quickTrigger("mark", {"mkdir"})});
    engine->SetSecurityConfig(true, {scripts.program}, 0);

    int offered = 0;
    const auto offerUploads = [&](int count) {
        for (int i = 0; i < count; ++i)
            engine->Offer(Event{.Type = "upload", .User = "bob", .Path = "f" + std::to_string(offered++)});
        // Every event is matched before the marker behind it.
        passMarker();
    };
    const auto dropped = [&] {
        std::vector<TriggerResult> found;
        for (auto& r : resultsOf("slow")) {
            if (r.Status == "dropped") found.push_back(std::move(r));
        }
        return found;
    };

    offerUploads(kTriggerWorkersPerQueue);
    ASSERT_TRUE(waitUntil([&] { return scripts.started() == kTriggerWorkersPerQueue; }));
    // The event queue holds 256 as well: fill the trigger's queue in parts.
    offerUploads(200);
    offerUploads(56);
    EXPECT_TRUE(dropped().empty()) << "256 jobs wait, none dropped yet";

    offerUploads(1);
    const auto found = dropped();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Event.Path, "f260");
    EXPECT_EQ(found[0].Error, "trigger queue full");
    EXPECT_EQ(found[0].Duration, "");
    EXPECT_TRUE(log.contains("[WARN] [TRIGGER] Dropping slow for upload/\"f260\": queue full (256 pending)"));

    const base::Json published = nextOfType(watcher, "trigger_dropped");
    ASSERT_FALSE(published.is_null());
    EXPECT_EQ(published["user"], "bob");
    EXPECT_EQ(published["path"], "slow: f260");
}

}  // namespace
}  // namespace tessaline::events
