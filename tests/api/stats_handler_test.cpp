#include "api/stats_handler.hpp"

#include <gtest/gtest.h>

#include "api/activity.hpp"
#include "api/stats.hpp"

namespace tessaline::api {
namespace {

using namespace std::chrono_literals;

class StatsHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetStats();
        ResetActivityLog();
        RecordEvent("rename", "bob", "a.txt", "b.txt", 0, "ftp", {}, "10.0.0.1", "sess-1-1");
        RecordEvent("upload", "bob", "c.txt", "", 12, "sftp", {}, "10.0.0.1", "sess-1-1");
        RecordBlockedIP("10.9.9.9", base::now() + 1h);
        RecordBlockedUser("bob", base::now() + 1h);
    }

    static http::request<http::string_body> request(http::verb method) {
        return http::request<http::string_body>{method, "/api/stats", 11};
    }
};

TEST_F(StatsHandlerTest, AnswersOnlyGet) {
    for (const auto method : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::head}) {
        const auto response = StatsHandler(request(method), nullptr);
        EXPECT_EQ(response.result(), http::status::method_not_allowed);
        EXPECT_EQ(response.body(), "method not allowed\n");
        EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
    }
}

TEST_F(StatsHandlerTest, AnonymousCallersSeeNoNamesPathsOrBlocks) {
    const Principal anonymous{.Anonymous = true};
    const Principal publicMode{.Admin = true, .Anonymous = true};
    const Principal admin{.User = "root", .Admin = true};
    const Principal member{.User = "carol"};
    const struct {
        const char* name;
        const Principal* principal;
        bool redacted;
    } cases[] = {
        {"no principal", nullptr, true},
        {"anonymous", &anonymous, true},
        {"public mode on loopback", &publicMode, false},
        {"administrator", &admin, false},
        {"account with the dashboard right", &member, false},
    };
    for (const auto& c : cases) {
        const auto response = StatsHandler(request(http::verb::get), c.principal);
        EXPECT_EQ(response.result(), http::status::ok) << c.name;
        EXPECT_EQ(response[http::field::content_type], "application/json; charset=utf-8") << c.name;
        auto view = base::OrderedJson::parse(response.body());
        ASSERT_EQ(view.size(), 17u) << c.name;
        EXPECT_EQ(view["total_uploads"], 1) << c.name;
        auto& recent = view["recent_events"];
        ASSERT_EQ(recent.size(), 2u) << c.name;
        for (auto& entry : recent) entry.erase("ts");
        if (c.redacted) {
            EXPECT_EQ(base::encodeJSON(recent),
                      R"([{"type":"rename","user":"","path":"","protocol":"ftp"},)"
                      R"({"type":"upload","user":"","path":"","size":12,"protocol":"sftp"}])")
                << c.name;
            EXPECT_EQ(view["blocked_ips"], base::OrderedJson::object()) << c.name;
            EXPECT_EQ(view["blocked_users"], base::OrderedJson::object()) << c.name;
        } else {
            EXPECT_EQ(base::encodeJSON(recent),
                      R"([{"type":"rename","user":"bob","path":"a.txt","dest":"b.txt","protocol":"ftp"},)"
                      R"({"type":"upload","user":"bob","path":"c.txt","size":12,"protocol":"sftp"}])")
                << c.name;
            EXPECT_TRUE(view["blocked_ips"].contains("10.9.9.9")) << c.name;
            EXPECT_TRUE(view["blocked_users"].contains("bob")) << c.name;
        }
    }
}

}  // namespace
}  // namespace tessaline::api
