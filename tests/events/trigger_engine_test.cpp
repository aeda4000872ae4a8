/*
 * Checks how trigger results are written as JSON, how conditions select events, and how an engine
 * manages its trigger list, queues and running jobs. The first two tests run free functions over
 * tables, while the others share a fixture with the engine, its run context and the captured log.
 * Events enter through Publish or directly through Offer and are handled on other threads, so the
 * tests poll for results with waitUntil. To show that something did not happen, they first call
 * passMarker, for which each of them sets up a "mark" trigger on mkdir events. Tests that start
 * several engines stop and clear each one before the next.
 */
#include "events/trigger_engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "events/trigger_fixture.hpp"

namespace tessaline::events {
namespace {

using config::TriggerConditions;
using config::TriggerConfig;
using triggertest::GatedScripts;
using triggertest::quickTrigger;
using triggertest::scriptTrigger;
using triggertest::TriggerEngineTest;
using triggertest::waitUntil;

// The size conditions count units of this many bytes: a minimum of 1 is met by 1048576 bytes and
// missed by 1048575.
constexpr int64_t kMiB = 1048576;

// These triggers are only listed and validated. The test that uses them sends no event, so the
// address is not contacted.
TriggerConfig webhookTrigger(const std::string& name) {
    TriggerConfig t = quickTrigger(name, {"upload"});
    t.Action = {.Type = "webhook", .URL = "https://example.com/hook"};
    return t;
}

TEST(TriggerResultJSON, WritesKeysInOrder) {
    const base::TimePoint at = *base::parseRFC3339("2026-05-06T07:08:09.5Z");
    const Event event{.Type = "upload", .User = "bob", .Path = "a.txt", .Timestamp = at};
    // The event's time is written in UTC but the result's own time is not, so its text depends on
    // the machine's time zone and has to be computed here.
    const std::string ts = base::formatRFC3339Nano(at, /*utc=*/false);
    const std::string eventJSON = R"({"type":"upload","user":"bob","path":"a.txt","ts":"2026-05-06T07:08:09.5Z"})";
    // An empty error leaves its key out, while an empty duration is still written as "", as the
    // dropped result shows.
    const struct {
        TriggerResult result;
        std::string json;
    } cases[] = {
        {TriggerResult{
             .TriggerName = "hook", .Event = event, .Status = "success", .Duration = "152ms", .Timestamp = at},
         R"({"trigger_name":"hook","event":)" + eventJSON + R"(,"status":"success","duration":"152ms","ts":")" + ts +
             R"("})"},
        {TriggerResult{.TriggerName = "hook",
                       .Event = event,
                       .Status = "dropped",
                       .Error = "trigger queue full",
                       .Timestamp = at},
         R"({"trigger_name":"hook","event":)" + eventJSON +
             R"(,"status":"dropped","duration":"","error":"trigger queue full","ts":")" + ts + R"("})"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::encodeJSON(base::OrderedJson(c.result)), c.json) << c.result.Status;
}

TEST(MatchConditions, UsersPathAndSize) {
    const auto upload = [](std::string path, int64_t size = 0) {
        return Event{.Type = "upload", .User = "alice", .Path = std::move(path), .Size = size};
    };
    // The largest size is 2^63 - 1, and dividing it by 2^20 gives 2^43 - 1. One more than that,
    // multiplied back, is 2^63, which no longer fits. The bound then stays at the largest value,
    // so a file of maxSize meets it and one a byte smaller does not.
    const int64_t maxSize = std::numeric_limits<int64_t>::max();
    // Login and logout are held to the user list only, and just in lower case: "LOGIN" is checked
    // against the glob like a file event and fails. A glob is compared with the last part of the
    // path, and a malformed one matches nothing, not even its own text.
    const struct {
        const char* what;
        // A trigger without conditions and one whose conditions are all unset both accept every
        // event.
        std::optional<TriggerConditions> conditions;
        // The delete event leaves its size at 0, so a minimum of 1 is not met.
        Event event;
        bool matches;
    } cases[] = {
        {"no conditions", std::nullopt, upload("x"), true},
        {"empty conditions", TriggerConditions{}, upload("x"), true},
        {"user ignoring case", TriggerConditions{.Users = {"bob", "Alice"}}, upload("x"), true},
        {"other user", TriggerConditions{.Users = {"bob"}}, upload("x"), false},
        {"login ignores path and size",
         TriggerConditions{.Users = {"Alice"}, .PathGlob = "*.pdf", .MinSizeMB = 5},
         Event{.Type = "login", .User = "alice", .Path = "192.0.2.7"}, true},
        {"logout likewise", TriggerConditions{.PathGlob = "*.pdf"},
         Event{.Type = "logout", .User = "alice", .Path = "192.0.2.7"}, true},
        {"login of another user", TriggerConditions{.Users = {"bob"}},
         Event{.Type = "login", .User = "alice", .Path = "192.0.2.7"}, false},
        {"LOGIN is not a session event", TriggerConditions{.PathGlob = "*.pdf"},
         Event{.Type = "LOGIN", .User = "alice", .Path = "192.0.2.7"}, false},
        {"glob on the base name", TriggerConditions{.PathGlob = "*.pdf"}, upload("docs/2024/report.pdf"), true},
        {"glob is case-sensitive", TriggerConditions{.PathGlob = "*.pdf"}, upload("docs/2024/report.PDF"), false},
        {"malformed glob", TriggerConditions{.PathGlob = "[a"}, upload("[a"), false},
        {"exactly the minimum", TriggerConditions{.MinSizeMB = 1}, upload("x", kMiB), true},
        {"a byte short of the minimum", TriggerConditions{.MinSizeMB = 1}, upload("x", kMiB - 1), false},
        {"delete has no size", TriggerConditions{.MinSizeMB = 1}, Event{.Type = "delete", .Path = "x"}, false},
        {"exactly the maximum", TriggerConditions{.MaxSizeMB = 2}, upload("x", 2 * kMiB), true},
        {"a byte over the maximum", TriggerConditions{.MaxSizeMB = 2}, upload("x", 2 * kMiB + 1), false},
        {"0 means no bound", TriggerConditions{.MaxSizeMB = 0, .MinSizeMB = 0}, upload("x", maxSize), true},
        {"huge maximum saturates", TriggerConditions{.MaxSizeMB = maxSize}, upload("x", maxSize), true},
        {"huge minimum saturates", TriggerConditions{.MinSizeMB = maxSize / kMiB + 1}, upload("x", maxSize), true},
        {"huge minimum is not met", TriggerConditions{.MinSizeMB = maxSize / kMiB + 1}, upload("x", maxSize - 1),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(matchConditions(c.conditions, c.event), c.matches) << c.what;
}

TEST_F(TriggerEngineTest, ManagesTheTriggerList) {
    // The list can be edited on an engine that has not been started.
    engine = NewTriggerEngine({webhookTrigger("one"), webhookTrigger("two")});
    // Returns the names in stored order, which shows that additions go to the end and updates keep
    // their place.
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& t : engine->GetTriggers()) out.push_back(t.Name);
        return out;
    };
    const auto message = [](const base::Error& err) { return err ? err.message() : std::string("(ok)"); };

    EXPECT_EQ(message(engine->AddTrigger(webhookTrigger("three"))), "(ok)");
    EXPECT_EQ(message(engine->AddTrigger(webhookTrigger("two"))), "trigger \"two\" already exists");
    EXPECT_EQ(message(engine->AddTrigger(webhookTrigger("Two"))), "(ok)") << "names are told apart by case";
    EXPECT_EQ(message(engine->AddTrigger(webhookTrigger("-x"))),
              "invalid trigger name \"-x\": use 1-64 chars of letters, digits, '.', '_', '-'");
    // The duplicate and the invalid name were refused without leaving an entry behind.
    EXPECT_EQ(names(), (std::vector<std::string>{"one", "two", "three", "Two"}));

    // An update takes the name it is given, whatever the definition says.
    TriggerConfig changed = webhookTrigger("ignored");
    // The new address makes it visible that the definition was replaced, although its own name is
    // not taken over.
    changed.Action.URL = "https://example.com/other";
    EXPECT_EQ(message(engine->UpdateTrigger("two", changed)), "(ok)");
    ASSERT_TRUE(engine->GetTrigger("two"));
    EXPECT_EQ(engine->GetTrigger("two")->Action.URL, "https://example.com/other");
    EXPECT_FALSE(engine->GetTrigger("ignored"));
    EXPECT_EQ(message(engine->UpdateTrigger("nine", changed)), "trigger \"nine\" not found");
    changed.Action.Method = "delete";
    EXPECT_EQ(message(engine->UpdateTrigger("two", changed)), "unsupported webhook method \"delete\"");
    EXPECT_EQ(engine->GetTrigger("two")->Action.Method, "") << "a refused update changes nothing";

    EXPECT_EQ(message(engine->DeleteTrigger("one")), "(ok)");
    EXPECT_EQ(message(engine->DeleteTrigger("one")), "trigger \"one\" not found");
    EXPECT_EQ(names(), (std::vector<std::string>{"two", "three", "Two"}));

    // The whole list is replaced as given, invalid entries included.
    engine->UpdateTriggers({webhookTrigger("-bad"), webhookTrigger("z")});
    EXPECT_EQ(names(), (std::vector<std::string>{"-bad", "z"}));
    // Accepting the entry in bulk does not make it valid; a separate check still reports it.
    EXPECT_EQ(message(engine->ValidateTrigger(engine->GetTriggers()[0])),
              "invalid trigger name \"-bad\": use 1-64 chars of letters, digits, '.', '_', '-'");
}

TEST_F(TriggerEngineTest, PublishedEventsFireEveryMatchingTrigger) {
    TriggerConfig disabled = quickTrigger("off", {"upload"});
    disabled.Enabled = false;
    // "UPLOAD" shows that event types are compared without regard to case. The script trigger
    // matches as well but has to fail, since scripts are disabled until the settings change.
    start({quickTrigger("caps", {"UPLOAD"}), disabled, quickTrigger("downloads", {"download"}),
           scriptTrigger("script", {"upload"}, "/usr/bin/true"), quickTrigger("mark", {"mkdir"})});

    Publish(Event{.Type = "upload", .User = "alice", .Path = "in/a.txt", .Size = 3});
    ASSERT_TRUE(waitUntil([&] { return resultsOf("caps").size() == 1 && resultsOf("script").size() == 1; }));
    // The marker gives the engine time to go past the upload, so an empty list for the next two
    // triggers means they were passed over and not merely late.
    passMarker();
    EXPECT_TRUE(resultsOf("off").empty());
    EXPECT_TRUE(resultsOf("downloads").empty());

    const TriggerResult caps = resultsOf("caps")[0];
    EXPECT_EQ(caps.Status, "failed");
    // The quick triggers have an action type that the engine does not know, so they fail at once
    // with a recorded result. That is enough to show that a trigger fired.
    EXPECT_EQ(caps.Error, "unknown action type: none");
    EXPECT_EQ(caps.Event.Path, "in/a.txt");
    EXPECT_EQ(caps.Event.User, "alice");
    EXPECT_FALSE(caps.Duration.empty());
    EXPECT_TRUE(log.contains("[TRIGGER] caps FAILED for event upload/\"in/a.txt\": unknown action type: none"));
    EXPECT_EQ(resultsOf("script")[0].Error, "script triggers are disabled (enable with --enable-script-triggers)");

    // The same trigger succeeds once scripts may run and the program is allowed.
    engine->SetSecurityConfig(true, {"  /usr/bin/../bin/true/ ", " ", ""}, 0);
    // The list entry has to be trimmed and cleaned to /usr/bin/true for the command to match it.
    Publish(Event{.Type = "upload", .User = "alice", .Path = "in/b.txt"});
    ASSERT_TRUE(waitUntil([&] { return resultsOf("script").size() == 2; }));
    // Index 0 still holds the earlier refusal, because changing the settings does not clear the
    // results.
    const TriggerResult ran = resultsOf("script")[1];
    EXPECT_EQ(ran.Status, "success") << ran.Error;
    EXPECT_EQ(ran.Error, "");
    // The log line and the stored result must give the same duration text.
    EXPECT_TRUE(log.contains("[TRIGGER] script SUCCESS for event upload/\"in/b.txt\" in " + ran.Duration));
}

TEST_F(TriggerEngineTest, EventsAtTheMaximumDepthAreNotActedOn) {
    start({quickTrigger("hook", {"upload"}), quickTrigger("mark", {"mkdir"})});

    // Offered directly: Publish hands the engine depth 0 only.
    engine->Offer(Event{.Type = "upload", .Path = "deep.txt", .Depth = 1});
    // The absence of a result means something only after the marker has gone through behind the
    // event.
    passMarker();
    EXPECT_TRUE(resultsOf("hook").empty());
    EXPECT_TRUE(log.contains("[TRIGGER] Skipping hook: max depth 1 reached"));

    engine->SetSecurityConfig(false, {}, 3);
    engine->SetSecurityConfig(false, {}, 0);  // keeps 3
    // An event runs while its depth is below the maximum: with 3, depth 2 is acted on and depth 3
    // is skipped.
    engine->Offer(Event{.Type = "upload", .Path = "depth2.txt", .Depth = 2});
    engine->Offer(Event{.Type = "upload", .Path = "depth3.txt", .Depth = 3});
    passMarker();
    // The marker belongs to another trigger's queue, so it does not prove that this job is done
    // and the result needs a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return resultsOf("hook").size() == 1; }));
    EXPECT_EQ(resultsOf("hook")[0].Event.Path, "depth2.txt");
    EXPECT_TRUE(log.contains("[TRIGGER] Skipping hook: max depth 3 reached"));
}

TEST_F(TriggerEngineTest, KeepsTheLastHundredResultsOldestFirst) {
    start({quickTrigger("hook", {"upload"})});
    // One event more than the list can hold pushes out f0. What remains is f1 to f100, so index i
    // holds f(i + 1).
    for (int i = 0; i < 101; ++i) {
        // One at a time, so that the results arrive in this order.
        engine->Offer(Event{.Type = "upload", .Path = "f" + std::to_string(i)});
        ASSERT_TRUE(waitUntil([&] {
            const auto results = engine->GetResults();
            return !results.empty() && results.back().Event.Path == "f" + std::to_string(i);
        }));
    }
    const auto results = engine->GetResults();
    ASSERT_EQ(results.size(), kMaxTriggerResults);
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].Event.Path, "f" + std::to_string(i + 1));
}

TEST_F(TriggerEngineTest, RemovingATriggerStopsItsQueue) {
    // One way names the trigger to remove, the other replaces the list with one that lacks it.
    // Both must treat running and queued jobs alike.
    const std::vector<std::pair<const char*, std::function<void(TriggerEngine&)>>> removals = {
        {"DeleteTrigger", [](TriggerEngine& e) { ASSERT_FALSE(e.DeleteTrigger("slow")); }},
        {"UpdateTriggers", [](TriggerEngine& e) { e.UpdateTriggers({quickTrigger("mark", {"mkdir"})}); }},
    };
    for (const auto& [how, remove] : removals) {
        SCOPED_TRACE(how);
        // The scripts stay at a gate until it is opened, which holds the workers busy while the
        // trigger is removed.
        GatedScripts scripts;
        start({scriptTrigger("slow", {"upload"}, scripts.program), quickTrigger("mark", {"mkdir"})});
        engine->SetSecurityConfig(true, {scripts.program}, 0);

        // Seven events fill the four workers and leave three jobs waiting in the queue.
        for (int i = 0; i < 7; ++i) engine->Offer(Event{.Type = "upload", .Path = "f" + std::to_string(i)});
        ASSERT_TRUE(waitUntil([&] { return scripts.started() == kTriggerWorkersPerQueue; }));
        passMarker();  // the other three are queued

        remove(*engine);
        // Running jobs finish; the queued ones are abandoned.
        ASSERT_TRUE(waitUntil([&] {
            scripts.open();
            return resultsOf("slow").size() == 4;
        }));
        // Exit status 1 shows that the scripts came to their own end. Had the removal killed them,
        // the error would say that they were stopped.
        for (const auto& r : resultsOf("slow")) EXPECT_EQ(r.Error, "script failed: exit status 1");
        passMarker();  // a trigger that stays keeps its queue
        // Stopping first makes the counts final: a queued job that had survived the removal could
        // otherwise still start after the check.
        engine->Stop();
        EXPECT_EQ(resultsOf("slow").size(), 4u);
        EXPECT_EQ(scripts.started(), kTriggerWorkersPerQueue);
        // The engine must no longer be the current one when the next round starts its own.
        ClearCurrentTriggerEngine(engine.get());
    }
}

TEST_F(TriggerEngineTest, StoppingKillsRunningScripts) {
    // The functions look up the engine and context through the fixture when they are called, so
    // each round acts on the objects made for it.
    const struct {
        const char* how;
        std::function<void()> stop;
    } ways[] = {
        {"Stop", [this] { engine->Stop(); }},
        {"end of the run context", [this] { runCtx->cancel(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        GatedScripts scripts;
        // The second way cancels the context for good, so each round makes a new one, and does so
        // before the engine is started.
        runCtx = base::Context::withCancel(base::Context::background());
        start({scriptTrigger("slow", {"upload"}, scripts.program)});
        engine->SetSecurityConfig(true, {scripts.program}, 0);
        engine->Offer(Event{.Type = "upload", .Path = "a.txt"});
        // The gate is not opened in this test, so a script that has started can end only by being
        // killed.
        ASSERT_TRUE(waitUntil([&] { return scripts.started() == 1; }));

        way.stop();
        ASSERT_TRUE(waitUntil([&] { return resultsOf("slow").size() == 1; }));
        // Both ways must leave the same recorded result, so a killed job is reported and not lost.
        EXPECT_EQ(resultsOf("slow")[0].Error, "script stopped: trigger engine stopped");
        // In the first round this is a second call to Stop, which must be harmless. In the second
        // it follows the cancelled context.
        engine->Stop();
        ClearCurrentTriggerEngine(engine.get());
    }
}

}  // namespace
}  // namespace tessaline::events
