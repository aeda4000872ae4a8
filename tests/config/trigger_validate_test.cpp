#include "config/trigger_validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tessaline::config {
namespace {

TriggerConfig validWebhook() {
    TriggerConfig t;
    t.Name = "notify";
    t.Enabled = true;
    t.Events = {"upload"};
    t.Action.Type = "webhook";
    t.Action.URL = "https://example.com/hook";
    t.Action.Method = "POST";
    return t;
}

TEST(PathGlob, WellFormedPatterns) {
    struct Case {
        const char* pattern;
        bool ok;
    };
    const Case cases[] = {
        {"*.txt", true},          {"/docs/*/report-??.pdf", true}, {"[abc]*", true},  {"[^a-z]x", true},
        {"[]]", false},           {"[a-]", false},                 {"[", false},      {"[a", false},
        {"[]", false},            {"a\\", false},                  {"\\*", true},     {"[\\]]", true},
        {"[-a]", false},          {"plain", true},
    };
    for (const auto& c : cases) {
        const base::Error err = checkPathGlob(c.pattern);
        EXPECT_EQ(!err, c.ok) << c.pattern;
        if (err) {
            EXPECT_EQ(err.message(), "syntax error in pattern");
        }
    }
}

TEST(ValidateTrigger, FirstViolationWins) {
    struct Case {
        const char* what;
        std::function<void(TriggerConfig&)> change;
        std::string message;  // empty: valid
    };
    const Case cases[] = {
        {"valid", [](TriggerConfig&) {}, ""},
        {"one-letter name", [](TriggerConfig& t) { t.Name = "a"; }, ""},
        {"64-char name", [](TriggerConfig& t) { t.Name = std::string(64, 'x'); }, ""},
        {"65-char name", [](TriggerConfig& t) { t.Name = std::string(65, 'x'); },
         "invalid trigger name \"" + std::string(65, 'x') +
             "\": use 1-64 chars of letters, digits, '.', '_', '-'"},
        {"leading dash", [](TriggerConfig& t) { t.Name = "-x"; },
         "invalid trigger name \"-x\": use 1-64 chars of letters, digits, '.', '_', '-'"},
        {"blank in name, before events", [](TriggerConfig& t) { t.Name = "a b"; t.Events.clear(); },
         "invalid trigger name \"a b\": use 1-64 chars of letters, digits, '.', '_', '-'"},
        {"no events", [](TriggerConfig& t) { t.Events.clear(); }, "trigger must list at least one event"},
        {"bad glob", [](TriggerConfig& t) { t.Conditions = TriggerConditions{.PathGlob = "[a"}; },
         "invalid path-glob: syntax error in pattern"},
        {"backslashes become slashes", [](TriggerConfig& t) { t.Conditions = TriggerConditions{.PathGlob = "a\\"}; },
         ""},
        {"timeout 300", [](TriggerConfig& t) { t.Action.Timeout = 300; }, ""},
        {"timeout 301", [](TriggerConfig& t) { t.Action.Timeout = 301; },
         "timeout must be between 0 and 300 seconds"},
        {"negative retry", [](TriggerConfig& t) { t.Action.Retry = -1; }, "retry must be between 0 and 5"},
        {"retry 6", [](TriggerConfig& t) { t.Action.Retry = 6; }, "retry must be between 0 and 5"},
        {"blank script", [](TriggerConfig& t) { t.Action = {.Type = "script", .Command = "  "}; },
         "script command is empty"},
        {"http without local", [](TriggerConfig& t) { t.Action.URL = "http://example.com/"; },
         "only HTTPS URLs are allowed for webhooks"},
        {"http with local", [](TriggerConfig& t) { t.Action.URL = "http://192.168.1.2/"; t.LocalNetwork = true; },
         ""},
        {"lower-case method", [](TriggerConfig& t) { t.Action.Method = "patch"; }, ""},
        {"empty method", [](TriggerConfig& t) { t.Action.Method = ""; }, ""},
        {"bad method", [](TriggerConfig& t) { t.Action.Method = "delete"; },
         "unsupported webhook method \"delete\""},
        {"host header", [](TriggerConfig& t) { t.Action.Headers = {{"X-Ok", "1"}, {"content-length", "1"}}; },
         "header \"content-length\" cannot be overridden"},
        {"unknown action type", [](TriggerConfig& t) { t.Action.Type = "Webhook"; },
         "unknown action type \"Webhook\" (want webhook or script)"},
        {"script without a URL", [](TriggerConfig& t) { t.Action = {.Type = "script", .Command = "/bin/true"}; }, ""},
    };
    for (const auto& c : cases) {
        TriggerConfig t = validWebhook();
        c.change(t);
        const base::Error err = ValidateTrigger(t);
        EXPECT_EQ(err ? err.message() : "", c.message) << c.what;
    }
}

}  // namespace
}  // namespace tessaline::config
