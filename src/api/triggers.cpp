#include "api/triggers.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/redact.hpp"

namespace tessaline::api {

namespace {

constexpr std::string_view kTriggerPrefix = "/api/trigger/";

void refuseWithoutEngine(Reply& reply) {
    httpError(reply, http::status::service_unavailable, "trigger engine not initialized");
}

// The body as a trigger definition; its local-network flag is never read
// from JSON and so is off. On failure the reply holds the answer.
std::optional<config::TriggerConfig> decodeTrigger(Reply& reply, const Request& request) {
    const auto body = decodeJSON(reply, request);
    if (!body) return std::nullopt;
    try {
        return base::OrderedJson(*body).get<config::TriggerConfig>();
    } catch (const base::OrderedJson::exception&) {
        httpError(reply, http::status::bad_request, "invalid JSON body");
        return std::nullopt;
    }
}

base::OrderedJson shownTrigger(const Principal* caller, config::TriggerConfig trigger) {
    if (!canManageWebhooks(caller)) trigger = redactTrigger(std::move(trigger));
    return base::OrderedJson(trigger);
}

void listTriggers(const Principal* caller, const events::TriggerEngine* engine, Reply& reply) {
    base::OrderedJson answer = {{"triggers", base::OrderedJson::array()}, {"results", base::OrderedJson::array()}};
    if (engine != nullptr) {
        for (auto& trigger : engine->GetTriggers())
            answer["triggers"].push_back(shownTrigger(caller, std::move(trigger)));
        auto results = engine->GetResults();
        if (!canManageWebhooks(caller)) results = redactResults(std::move(results));
        for (const auto& result : results) answer["results"].push_back(result);
    }
    writeJSON(reply, answer);
}

// Answers a change the engine was asked for: its refusal is bad input;
// otherwise the list is copied into the configuration, saved and announced,
// and the answer's status is `done`.
void finishChange(const Resources& resources, events::TriggerEngine& engine, const base::Error& refused,
                  std::string_view done, Reply& reply) {
    if (refused) {
        httpError(reply, http::status::bad_request, refused.message());
        return;
    }
    if (persistTriggers(resources, engine, reply)) writeJSON(reply, base::OrderedJson{{"status", done}});
}

void addTrigger(const Resources& resources, events::TriggerEngine& engine, const Request& request, Reply& reply) {
    auto trigger = decodeTrigger(reply, request);
    if (!trigger) return;
    if (!checkTriggerAction(reply, principalFrom(request), trigger->Action)) return;
    finishChange(resources, engine, engine.AddTrigger(std::move(*trigger)), "ok", reply);
}

void updateTrigger(const Resources& resources, events::TriggerEngine& engine, const std::string& name,
                   const Request& request, Reply& reply) {
    auto trigger = decodeTrigger(reply, request);
    if (!trigger) return;
    trigger->Name = name;
    const Principal* caller = principalFrom(request);
    if (const auto existing = engine.GetTrigger(name)) {
        if (!checkTriggerAction(reply, caller, existing->Action)) return;
        // The desktop's permission to reach the local network belongs to
        // the URL it was given for; any other URL is held to public targets.
        if (existing->LocalNetwork && trigger->Action.URL == existing->Action.URL) trigger->LocalNetwork = true;
    }
    if (!checkTriggerAction(reply, caller, trigger->Action)) return;
    finishChange(resources, engine, engine.UpdateTrigger(name, std::move(*trigger)), "ok", reply);
}

void deleteTrigger(const Resources& resources, events::TriggerEngine& engine, const std::string& name,
                   const Request& request, Reply& reply) {
    if (const auto existing = engine.GetTrigger(name)) {
        if (!checkTriggerAction(reply, principalFrom(request), existing->Action)) return;
    }
    finishChange(resources, engine, engine.DeleteTrigger(name), "deleted", reply);
}

}  // namespace

bool checkTriggerAction(Reply& reply, const Principal* caller, const config::TriggerAction& action) {
    if (action.Type == "script" && (caller == nullptr || !caller->Admin)) {
        httpError(reply, http::status::forbidden, "forbidden: only administrators can manage script triggers");
        return false;
    }
    if (action.Type == "webhook" && !canManageWebhooks(caller)) {
        httpError(reply, http::status::forbidden,
                  "forbidden: requires 'webhooks' permission to manage webhook triggers");
        return false;
    }
    return true;
}

bool persistTriggers(const Resources& resources, const events::TriggerEngine& engine, Reply& reply) {
    resources.updateConfig([&engine](config::Config& cfg) { cfg.Triggers = engine.GetTriggers(); });
    return resources.persist(reply);
}

Handler triggersHandler(Resources resources) {
    return [resources = std::move(resources)](Request& request, Reply& reply) {
        const auto engine = events::CurrentTriggerEngine();
        switch (request.message.method()) {
            case http::verb::get: listTriggers(principalFrom(request), engine.get(), reply); return;
            case http::verb::post:
                if (!engine) return refuseWithoutEngine(reply);
                addTrigger(resources, *engine, request, reply);
                return;
            default: httpError(reply, http::status::method_not_allowed, "method not allowed"); return;
        }
    };
}

Handler triggerHandler(Resources resources) {
    return [resources = std::move(resources)](Request& request, Reply& reply) {
        const std::string name = urlPath(request).substr(kTriggerPrefix.size());
        if (name.empty()) {
            httpError(reply, http::status::bad_request, "missing trigger name");
            return;
        }
        const auto engine = events::CurrentTriggerEngine();
        if (!engine) return refuseWithoutEngine(reply);
        switch (request.message.method()) {
            case http::verb::get:
                if (auto trigger = engine->GetTrigger(name)) {
                    writeJSON(reply, shownTrigger(principalFrom(request), std::move(*trigger)));
                } else {
                    httpError(reply, http::status::not_found, "trigger not found");
                }
                return;
            case http::verb::put: updateTrigger(resources, *engine, name, request, reply); return;
            case http::verb::delete_: deleteTrigger(resources, *engine, name, request, reply); return;
            default: httpError(reply, http::status::method_not_allowed, "method not allowed"); return;
        }
    };
}

}  // namespace tessaline::api
