#include "events/event.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "events/stream.hpp"

namespace tessaline::events {
namespace {

base::TimePoint at(std::string_view text) { return *base::parseRFC3339(text); }

TEST(EventJSON, WritesKeysInOrderAndLeavesOutEmptyOnes) {
    const struct {
        const char* name;
        Event event;
        const char* json;
    } cases[] = {
        {"all fields",
         Event{.Type = "rename", .User = "bob", .Path = "a/b.txt", .Dest = "c.txt", .Size = 42, .Protocol = "sftp",
               .Error = "boom", .Timestamp = at("2026-03-04T05:06:07.25Z"), .Depth = 3},
         R"({"type":"rename","user":"bob","path":"a/b.txt","dest":"c.txt","size":42,"protocol":"sftp","error":"boom","ts":"2026-03-04T05:06:07.25Z"})"},
        {"only type and time", Event{.Type = "login", .Timestamp = at("2026-03-04T05:06:07Z")},
         R"({"type":"login","ts":"2026-03-04T05:06:07Z"})"},
        {"markup is escaped", Event{.Type = "upload", .Path = "<b>&", .Timestamp = at("2026-03-04T05:06:07Z")},
         R"({"type":"upload","path":"\u003cb\u003e\u0026","ts":"2026-03-04T05:06:07Z"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::encodeJSON(base::OrderedJson(c.event)), c.json) << c.name;
    }
}

class RecordingEngine : public PublishedEventSink {
public:
    void Offer(const Event& event) override {
        std::lock_guard lock(mu_);
        offered_.push_back(event);
    }
    std::vector<Event> offered() const {
        std::lock_guard lock(mu_);
        return offered_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Event> offered_;
};

TEST(Publish, FeedsTheTriggerEngineOnlyAtDepthZero) {
    auto engine = std::make_shared<RecordingEngine>();
    SetCurrentTriggerEngine(engine);
    Publish(Event{.Type = "upload", .User = "bob", .Path = "first"});
    Publish(Event{.Type = "trigger_success", .User = "bob", .Path = "hook: first", .Depth = 1});
    Publish(Event{.Type = "upload", .User = "bob", .Path = "second", .Timestamp = at("2026-01-01T00:00:00Z")});
    SetCurrentTriggerEngine(nullptr);
    Publish(Event{.Type = "upload", .User = "bob", .Path = "after clearing"});

    const auto offered = engine->offered();
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0].Path, "first");
    EXPECT_NE(offered[0].Timestamp, base::TimePoint{}) << "a missing time is stamped";
    EXPECT_EQ(offered[1].Path, "second");
    EXPECT_EQ(offered[1].Timestamp, at("2026-01-01T00:00:00Z")) << "a given time is kept";
}

TEST(Publish, AStoppingEngineClearsOnlyItself) {
    auto stopping = std::make_shared<RecordingEngine>();
    auto successor = std::make_shared<RecordingEngine>();
    SetCurrentTriggerEngine(stopping);
    SetCurrentTriggerEngine(successor);
    ClearCurrentTriggerEngine(stopping.get());
    Publish(Event{.Type = "upload", .User = "bob", .Path = "kept"});
    ClearCurrentTriggerEngine(successor.get());
    Publish(Event{.Type = "upload", .User = "bob", .Path = "after clearing"});

    EXPECT_TRUE(stopping->offered().empty());
    ASSERT_EQ(successor->offered().size(), 1u);
    EXPECT_EQ(successor->offered()[0].Path, "kept");
}

}  // namespace
}  // namespace tessaline::events
