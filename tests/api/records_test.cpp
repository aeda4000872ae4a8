#include "api/records.hpp"

#include <gtest/gtest.h>

namespace tessaline::api {
namespace {

base::TimePoint at(std::string_view text) { return *base::parseRFC3339(text); }

TEST(RecordJSON, EventRecordAlwaysWritesUserAndPath) {
    const struct {
        EventRecord record;
        const char* json;
    } cases[] = {
        {EventRecord{.Type = "rename", .User = "bob", .Path = "a.txt", .Dest = "b.txt", .Size = 9,
                     .Protocol = "ftp", .Timestamp = at("2026-02-03T04:05:06.000000789Z"), .IP = "10.0.0.1",
                     .Session = "sess-1-2"},
         R"({"type":"rename","user":"bob","path":"a.txt","dest":"b.txt","size":9,"protocol":"ftp","ts":"2026-02-03T04:05:06.000000789Z"})"},
        {EventRecord{.Type = "connection_refused", .Timestamp = at("2026-02-03T04:05:06Z")},
         R"({"type":"connection_refused","user":"","path":"","ts":"2026-02-03T04:05:06Z"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::encodeJSON(base::OrderedJson(c.record)), c.json);
}

TEST(RecordJSON, ActivityRecordLeavesOutEmptyFieldsAfterUser) {
    const struct {
        ActivityRecord record;
        const char* json;
    } cases[] = {
        {ActivityRecord{.Type = "upload", .User = "bob", .Path = "a.txt", .Dest = "b.txt", .Size = -1,
                        .Protocol = "sftp", .IP = "::1", .Session = "sess-1-2", .Status = "failed",
                        .Error = "disk full", .Timestamp = at("2026-02-03T04:05:06.5Z")},
         R"({"type":"upload","user":"bob","path":"a.txt","dest":"b.txt","size":-1,"protocol":"sftp","ip":"::1","session":"sess-1-2","status":"failed","error":"disk full","ts":"2026-02-03T04:05:06.5Z"})"},
        {ActivityRecord{.Type = "admin_api", .Timestamp = at("2026-02-03T04:05:06Z")},
         R"({"type":"admin_api","user":"","ts":"2026-02-03T04:05:06Z"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::encodeJSON(base::OrderedJson(c.record)), c.json);
}

}  // namespace
}  // namespace tessaline::api
