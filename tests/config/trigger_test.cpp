#include "config/trigger.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tessaline::config {
namespace {

using base::OrderedJson;

std::string encode(const TriggerConfig& trigger) { return base::encodeJSON(OrderedJson(trigger)); }

TEST(TriggerJSON, MinimalWebhookHoldsOnlyItsSetKeys) {
    TriggerConfig hook;
    hook.Name = "notify";
    hook.Enabled = true;
    hook.Events = {"upload"};
    hook.Action.Type = "webhook";
    hook.Action.URL = "https://hooks.example/in?a=1&b=2";
    hook.LocalNetwork = true;

    EXPECT_EQ(encode(hook),
              R"({"name":"notify","enabled":true,"events":["upload"],)"
              R"("action":{"type":"webhook","url":"https://hooks.example/in?a=1\u0026b=2"}})");
}

TEST(TriggerJSON, TypeAndEventsArePresentEvenWhenEmpty) {
    EXPECT_EQ(encode(TriggerConfig{}), R"({"name":"","enabled":false,"events":[],"action":{"type":""}})");
}

TEST(TriggerJSON, FullDefinitionKeepsFieldOrderAndRoundTrips) {
    TriggerConfig script;
    script.Name = "archive";
    script.Enabled = true;
    script.Events = {"upload", "rename"};
    script.Conditions = TriggerConditions{{"alice", "bob"}, "*.pdf", 100, 2};
    script.Action.Type = "script";
    script.Action.URL = "https://example.test/x";
    script.Action.Method = "PUT";
    script.Action.Headers = {{"X-Zeta", "z"}, {"Authorization", "Bearer t"}};
    script.Action.Secret = "s3cret";
    script.Action.Timeout = 45;
    script.Action.Retry = 3;
    script.Action.Command = "/usr/bin/archive";
    script.Action.Args = {"{path}", "--user={user}"};

    const OrderedJson encoded(script);
    std::vector<std::string> keys;
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "enabled", "events", "conditions", "action"}));
    keys.clear();
    for (const auto& [key, value] : encoded["conditions"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"users", "path-glob", "max-size-mb", "min-size-mb"}));
    keys.clear();
    for (const auto& [key, value] : encoded["action"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "url", "method", "headers", "secret", "timeout", "retry",
                                              "command", "args"}));
    EXPECT_EQ(base::encodeJSON(encoded["action"]["headers"]), R"({"Authorization":"Bearer t","X-Zeta":"z"})");

    const auto decoded = OrderedJson::parse(base::encodeJSON(encoded)).get<TriggerConfig>();
    EXPECT_EQ(decoded, script);
}

TEST(TriggerJSON, EmptyConditionsObjectStaysPresent) {
    const auto trigger = OrderedJson::parse(R"({"name":"t","conditions":{},"action":{"type":"webhook"}})")
                             .get<TriggerConfig>();
    ASSERT_TRUE(trigger.Conditions.has_value());
    EXPECT_EQ(*trigger.Conditions, TriggerConditions{});
    EXPECT_EQ(OrderedJson(trigger)["conditions"], OrderedJson::object());
}

TEST(TriggerJSON, DecodingNeverSetsLocalNetwork) {
    const auto trigger = OrderedJson::parse(R"({"name":"lan","enabled":true,"events":["login"],
        "LocalNetwork":true,"localNetwork":true,"local_network":true,"local-network":true,
        "action":{"type":"webhook","url":"http://192.168.1.10/hook","LocalNetwork":true}})")
                             .get<TriggerConfig>();
    EXPECT_FALSE(trigger.LocalNetwork);
    EXPECT_EQ(trigger.Name, "lan");
    EXPECT_EQ(trigger.Action.URL, "http://192.168.1.10/hook");
}

TEST(TriggerJSON, MissingAndNullKeysDecodeToZeroValues) {
    const auto trigger =
        OrderedJson::parse(R"({"name":"n","events":null,"conditions":null,"action":{"type":"script","args":null}})")
            .get<TriggerConfig>();
    EXPECT_FALSE(trigger.Enabled);
    EXPECT_TRUE(trigger.Events.empty());
    EXPECT_FALSE(trigger.Conditions.has_value());
    EXPECT_EQ(trigger.Action, TriggerAction{.Type = "script"});
}

TEST(TriggerJSON, WrongValueTypesAreRejected) {
    for (const char* text : {R"({"name":5})", R"({"enabled":"yes"})", R"({"events":"upload"})",
                             R"({"action":[]})", R"({"action":{"timeout":"30"}})", R"({"action":{"headers":{"A":1}}})",
                             R"({"conditions":{"users":[1]}})", R"([])"}) {
        EXPECT_THROW(OrderedJson::parse(text).get<TriggerConfig>(), OrderedJson::type_error) << text;
    }
}

}  // namespace
}  // namespace tessaline::config
