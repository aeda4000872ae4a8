// The trigger resources over real HTTP: listing with redaction, the rights
// each action type needs, changes of the running engine, and saving them.
#include <gtest/gtest.h>

#include "api/redact.hpp"
#include "events/stream.hpp"
#include "events/trigger_engine.hpp"
#include "events/trigger_fixture.hpp"
#include "resources_fixture.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace tessaline::api::testing {
namespace {

using config::TriggerConfig;
using testsupport::readFile;
using testsupport::TempDir;

TriggerConfig webhook(std::string name, std::string url) {
    TriggerConfig t;
    t.Name = std::move(name);
    t.Enabled = true;
    t.Events = {"upload"};
    t.Action = {.Type = "webhook", .URL = std::move(url)};
    return t;
}

TriggerConfig script(std::string name, std::string command) {
    TriggerConfig t;
    t.Name = std::move(name);
    t.Enabled = true;
    t.Events = {"upload"};
    t.Action = {.Type = "script", .Command = std::move(command), .Args = {"{path}"}};
    return t;
}

std::string body(const TriggerConfig& t) { return base::encodeJSON(base::OrderedJson(t)); }

// A sink of published events that is not a trigger engine.
class OtherSink final : public events::PublishedEventSink {
public:
    void Offer(const events::Event&) override {}
};

class TriggersTest : public ResourcesTest {
protected:
    void SetUp() override {
        ResourcesTest::SetUp();
        events::SetCurrentTriggerEngine(nullptr);
    }
    void TearDown() override {
        if (engine) {
            engine->Stop();
            events::ClearCurrentTriggerEngine(engine.get());
        }
        events::SetCurrentTriggerEngine(nullptr);
        ResourcesTest::TearDown();
    }

    void startEngine(std::vector<TriggerConfig> triggers) {
        engine = events::NewTriggerEngine(std::move(triggers));
        engine->Start(runCtx);
    }

    // The engine's triggers as JSON.
    base::OrderedJson running() const { return base::OrderedJson(engine->GetTriggers()); }

    base::ContextPtr runCtx = base::Context::withCancel(base::Context::background());
    std::shared_ptr<events::TriggerEngine> engine;
};

TEST_F(TriggersTest, WithoutATriggerEngine) {
    auto api = startAPI();
    for (const bool otherSink : {false, true}) {
        SCOPED_TRACE(otherSink ? "another sink installed" : "nothing installed");
        if (otherSink) events::SetCurrentTriggerEngine(std::make_shared<OtherSink>());
        const auto list = call(*api, "GET", "/api/triggers", "trina");
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.body, "{\"triggers\":[],\"results\":[]}\n");
        const struct {
            const char* method;
            const char* target;
            int status;
            const char* message;
        } cases[] = {
            {"POST", "/api/triggers", 503, "trigger engine not initialized"},
            {"GET", "/api/trigger/hook", 503, "trigger engine not initialized"},
            {"PUT", "/api/trigger/hook", 503, "trigger engine not initialized"},
            {"DELETE", "/api/trigger/hook", 503, "trigger engine not initialized"},
            {"GET", "/api/trigger/", 400, "missing trigger name"},
            {"DELETE", "/api/triggers", 405, "method not allowed"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.target);
            const auto reply = call(*api, c.method, c.target, "admin", body(webhook("hook", "https://x.example")));
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, std::string(c.message) + "\n");
        }
    }
}

// A caller with "triggers" but not "webhooks" sees no webhook secrets; one
// with both, or an administrator, sees everything.
TEST_F(TriggersTest, WebhookDetailsAreHiddenFromCallersWithoutTheWebhooksRight) {
    TriggerConfig hook = webhook("hook", "https://user:pw@hooks.example.com/services/T1/B2?token=abc#frag");
    hook.Action.Secret = "s3cret";
    hook.Action.Headers = {{"Authorization", "Bearer t0k3n"}, {"X-Team", "ops"}};
    startEngine({hook, webhook("root-hook", "https://hooks.example.com/?q=1"), webhook("bad-url", "http://[::1"),
                 script("tidy", "/usr/local/bin/tidy")});
    auto api = startAPI();

    const auto shown = base::OrderedJson::parse(call(*api, "GET", "/api/triggers", "trina").body);
    ASSERT_EQ(shown["triggers"].size(), 4u);
    const auto& action = shown["triggers"][0]["action"];
    EXPECT_EQ(action["url"], "https://hooks.example.com/***");
    EXPECT_FALSE(action.contains("secret"));
    EXPECT_EQ(action["headers"], base::OrderedJson({{"Authorization", "***"}, {"X-Team", "***"}}));
    EXPECT_EQ(shown["triggers"][1]["action"]["url"], "https://hooks.example.com/");
    EXPECT_FALSE(shown["triggers"][2]["action"].contains("url"));
    EXPECT_EQ(shown["triggers"][3], base::OrderedJson(engine->GetTriggers()[3]));
    EXPECT_EQ(shown["results"], base::OrderedJson::array());
    EXPECT_EQ(base::OrderedJson::parse(call(*api, "GET", "/api/trigger/hook", "trina").body),
              shown["triggers"][0]);

    for (const char* caller : {"wendy", "admin"}) {
        SCOPED_TRACE(caller);
        const auto full = base::OrderedJson::parse(call(*api, "GET", "/api/triggers", caller).body);
        EXPECT_EQ(full["triggers"], running());
        const auto one = call(*api, "GET", "/api/trigger/hook", caller);
        EXPECT_EQ(one.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(base::OrderedJson::parse(one.body), base::OrderedJson(hook));
    }
}

TEST_F(TriggersTest, UrlsInResultErrorsAreHiddenFromCallersWithoutTheWebhooksRight) {
    TempDir dir;
    const std::string program = events::triggertest::writeScript(
        dir, "fails",
        "echo \"cannot reach https://user:pw@hooks.example.com/a/b?token=t1 (see 'http://docs.example.com/help#x')\" "
        ">&2\nexit 1\n");
    startEngine({script("fails", program)});
    engine->SetSecurityConfig(true, {program}, 1);
    engine->Offer(events::Event{.Type = "upload", .User = "alice", .Path = "/report.pdf"});
    ASSERT_TRUE(events::triggertest::waitUntil([&] { return !engine->GetResults().empty(); }));
    const std::string error = engine->GetResults()[0].Error;
    ASSERT_EQ(error,
              "script failed: cannot reach https://user:pw@hooks.example.com/a/b?token=t1 "
              "(see 'http://docs.example.com/help#x')");
    auto api = startAPI();

    const auto redacted = base::OrderedJson::parse(call(*api, "GET", "/api/triggers", "trina").body);
    ASSERT_EQ(redacted["results"].size(), 1u);
    EXPECT_EQ(redacted["results"][0]["error"],
              "script failed: cannot reach https://hooks.example.com/*** (see 'http://docs.example.com/***')");
    EXPECT_EQ(redacted["results"][0]["trigger_name"], "fails");
    EXPECT_EQ(redacted["results"][0]["event"]["path"], "/report.pdf");

    const auto full = base::OrderedJson::parse(call(*api, "GET", "/api/triggers", "wendy").body);
    EXPECT_EQ(full["results"][0]["error"], error);
}

TEST(Redaction, UrlsInsideErrorTexts) {
    const struct {
        const char* error;
        const char* shown;
    } cases[] = {
        {"Post \"https://hooks.example.com/a/b?x=1\": dial tcp: refused",
         "Post \"https://hooks.example.com/***\": dial tcp: refused"},
        {"see http://h.example/p)and https://h.example/q\tthen",
         "see http://h.example/***)and https://h.example/***\tthen"},
        {"bare http://h.example and https://h.example/", "bare http://h.example and https://h.example/"},
        {"HTTP://h.example/p is not matched", "HTTP://h.example/p is not matched"},
        {"no address here", "no address here"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(redactResult(events::TriggerResult{.Error = c.error}).Error, c.shown);
    }
}

TEST_F(TriggersTest, ActionTypesNeedTheirRights) {
    TriggerConfig plain = webhook("plain", "");
    plain.Action = {.Type = "none"};
    startEngine({webhook("hook", "https://hooks.example.com/a"), script("tidy", "/usr/local/bin/tidy"), plain});
    auto api = startAPI();
    const base::OrderedJson before = running();

    const std::string noWebhooks = "forbidden: requires 'webhooks' permission to manage webhook triggers";
    const std::string noScripts = "forbidden: only administrators can manage script triggers";
    const struct {
        const char* caller;
        const char* method;
        const char* target;
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {"trina", "POST", "/api/triggers", body(webhook("new-hook", "https://hooks.example.com/n")), 403, noWebhooks},
        {"trina", "POST", "/api/triggers", body(script("new-script", "/bin/true")), 403, noScripts},
        {"wendy", "POST", "/api/triggers", body(script("new-script", "/bin/true")), 403, noScripts},
        // The trigger as it is and as it would be are both checked.
        {"trina", "PUT", "/api/trigger/hook", body(plain), 403, noWebhooks},
        {"wendy", "PUT", "/api/trigger/tidy", body(webhook("x", "https://hooks.example.com/n")), 403, noScripts},
        {"trina", "PUT", "/api/trigger/plain", body(webhook("x", "https://hooks.example.com/n")), 403, noWebhooks},
        {"trina", "DELETE", "/api/trigger/hook", "", 403, noWebhooks},
        {"trina", "DELETE", "/api/trigger/tidy", "", 403, noScripts},
        {"wendy", "DELETE", "/api/trigger/tidy", "", 403, noScripts},
        // Other types pass the rights; validation refuses them.
        {"trina", "PUT", "/api/trigger/plain", body(plain), 400,
         "unknown action type \"none\" (want webhook or script)"},
        {"dana", "GET", "/api/triggers", "", 403, "forbidden: requires 'triggers' permission"},
        {"dana", "DELETE", "/api/trigger/plain", "", 403, "forbidden: requires 'triggers' permission"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.caller) + " " + c.method + " " + c.target + " " + c.body);
        const auto reply = call(*api, c.method, c.target, c.caller, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.message + "\n");
        EXPECT_EQ(running(), before);
    }
    EXPECT_EQ(changes, 0);

    const struct {
        const char* caller;
        const char* method;
        const char* target;
        std::string body;
        const char* answer;
    } allowed[] = {
        {"wendy", "POST", "/api/triggers", body(webhook("new-hook", "https://hooks.example.com/n")),
         "{\"status\":\"ok\"}\n"},
        {"wendy", "PUT", "/api/trigger/hook", body(webhook("ignored", "https://hooks.example.com/b")),
         "{\"status\":\"ok\"}\n"},
        {"admin", "POST", "/api/triggers", body(script("new-script", "/bin/true")), "{\"status\":\"ok\"}\n"},
        {"olga", "DELETE", "/api/trigger/tidy", "", "{\"status\":\"deleted\"}\n"},
        {"trina", "DELETE", "/api/trigger/plain", "", "{\"status\":\"deleted\"}\n"},
    };
    for (const auto& c : allowed) {
        SCOPED_TRACE(std::string(c.caller) + " " + c.method + " " + c.target);
        const auto reply = call(*api, c.method, c.target, c.caller, c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.answer);
    }
    std::vector<std::string> names;
    for (const auto& t : engine->GetTriggers()) names.push_back(t.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"hook", "new-hook", "new-script"}));
    // The path names the trigger, whatever the body says.
    EXPECT_EQ(engine->GetTrigger("hook")->Action.URL, "https://hooks.example.com/b");
    EXPECT_EQ(changes, 5);
}

TEST_F(TriggersTest, MissingTriggersAndRefusedDefinitions) {
    startEngine({webhook("hook", "https://hooks.example.com/a")});
    auto api = startAPI();
    const base::OrderedJson before = running();
    const struct {
        const char* method;
        const char* target;
        std::string body;
        int status;
        const char* message;
    } cases[] = {
        {"PUT", "/api/trigger/nope", body(webhook("nope", "https://hooks.example.com/n")), 400,
         "trigger \"nope\" not found"},
        {"DELETE", "/api/trigger/nope", "", 400, "trigger \"nope\" not found"},
        {"GET", "/api/trigger/nope", "", 404, "trigger not found"},
        {"GET", "/api/trigger/", "", 400, "missing trigger name"},
        {"POST", "/api/trigger/hook", "", 405, "method not allowed"},
        {"PATCH", "/api/trigger/hook", body(webhook("hook", "https://hooks.example.com/n")), 405,
         "method not allowed"},
        {"PUT", "/api/triggers", "", 405, "method not allowed"},
        {"POST", "/api/triggers", body(webhook("hook", "https://hooks.example.com/n")), 400,
         "trigger \"hook\" already exists"},
        {"POST", "/api/triggers", body(webhook("-hook", "https://hooks.example.com/n")), 400,
         "invalid trigger name \"-hook\": use 1-64 chars of letters, digits, '.', '_', '-'"},
        {"POST", "/api/triggers", body(webhook("plain-http", "http://hooks.example.com/n")), 400,
         "only HTTPS URLs are allowed for webhooks"},
        {"POST", "/api/triggers", R"({"name": 5})", 400, "invalid JSON body"},
        {"POST", "/api/triggers", R"([{"name": "list"}])", 400, "invalid JSON body"},
        {"PUT", "/api/trigger/hook", R"({"action": {"type": "webhook", "timeout": 1.5}})", 400, "invalid JSON body"},
        {"PUT", "/api/trigger/hook", R"({"name": "hook")", 400, "invalid JSON body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        const auto reply = call(*api, c.method, c.target, "admin", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, std::string(c.message) + "\n");
        EXPECT_EQ(running(), before);
    }
    EXPECT_EQ(changes, 0);
}

// Only the desktop grants a webhook the local network; through the API the
// grant survives a change only while the URL stays exactly the same.
TEST_F(TriggersTest, LocalNetworkGrantLastsOnlyForItsURL) {
    TriggerConfig lan = webhook("lan", "http://192.168.1.10/hook");
    lan.LocalNetwork = true;
    startEngine({lan});
    auto api = startAPI();
    const auto put = [&](const std::string& url, std::vector<std::string> events = {"upload"}) {
        TriggerConfig changed = webhook("lan", url);
        changed.Events = std::move(events);
        return call(*api, "PUT", "/api/trigger/lan", "admin", body(changed));
    };

    auto reply = put("http://192.168.1.10/hook", {"upload", "delete"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(engine->GetTrigger("lan")->LocalNetwork);
    EXPECT_EQ(engine->GetTrigger("lan")->Events, (std::vector<std::string>{"upload", "delete"}));

    reply = put("https://192.168.1.11/hook");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "webhook URL points to non-public IP 192.168.1.11\n");
    EXPECT_EQ(engine->GetTrigger("lan")->Action.URL, "http://192.168.1.10/hook");

    reply = put("https://hooks.example.com/hook");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(engine->GetTrigger("lan")->LocalNetwork);

    reply = put("https://192.168.1.10/hook");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "webhook URL points to non-public IP 192.168.1.10\n");

    // No spelling of the flag in JSON grants it.
    reply = call(*api, "POST", "/api/triggers", "admin",
                 R"({"name": "sneaky", "enabled": true, "events": ["upload"], "LocalNetwork": true,
                     "local-network": true, "local_network": true,
                     "action": {"type": "webhook", "url": "https://192.168.1.20/"}})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "webhook URL points to non-public IP 192.168.1.20\n");
}

TEST_F(TriggersTest, ChangesAreCopiedIntoTheConfigurationAndSaved) {
    TempDir dir;
    auto cfg = standardConfig();
    cfg->FileConfigPath = dir.file("config.json");
    startEngine({});
    auto api = startAPI(cfg);
    const auto saved = [&] { return readFile(dir.file("config.json")); };

    TriggerConfig hook = webhook("saved-hook", "https://hooks.example.com/a");
    hook.Action.Secret = "signing key";
    EXPECT_EQ(call(*api, "POST", "/api/triggers", "admin", body(hook)).status, 200);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(cfg->Triggers, engine->GetTriggers());
    EXPECT_NE(saved().find("\"name\": \"saved-hook\""), std::string::npos) << saved();

    hook.Events = {"download"};
    EXPECT_EQ(call(*api, "PUT", "/api/trigger/saved-hook", "admin", body(hook)).status, 200);
    EXPECT_EQ(changes, 2);
    ASSERT_EQ(cfg->Triggers.size(), 1u);
    EXPECT_EQ(cfg->Triggers[0].Events, std::vector<std::string>{"download"});

    EXPECT_EQ(call(*api, "DELETE", "/api/trigger/saved-hook", "admin").status, 200);
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(cfg->Triggers.empty());
    EXPECT_EQ(saved().find("\"triggers\""), std::string::npos) << saved();

    // A change that cannot be saved stays in effect, unannounced.
    {
        const auto lock = cfg->WriteLock();
        cfg->FileConfigPath = dir.file("missing-folder/config.json");
    }
    const auto reply = call(*api, "POST", "/api/triggers", "admin", body(hook));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "change applied but saving the config file failed\n");
    EXPECT_TRUE(engine->GetTrigger("saved-hook"));
    EXPECT_EQ(cfg->Triggers.size(), 1u);
    EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace tessaline::api::testing
