// The trigger resources of the admin API: the running trigger engine's
// triggers and recent results, and adding, changing and removing triggers.
// Changes act on the running engine at once and are copied into the
// configuration, saved and announced.
#pragma once

#include <memory>

#include "api/handler.hpp"
#include "api/resources.hpp"
#include "config/trigger.hpp"
#include "events/trigger_engine.hpp"

namespace tessaline::api {

// Whether `caller` may manage triggers with `action`: script actions need an
// administrator, webhook actions a caller who can manage webhooks. Other
// action types pass (validation refuses them). When not, it has answered
// 403.
bool checkTriggerAction(Reply& reply, const Principal* caller, const config::TriggerAction& action);

// Copies the engine's triggers into the configuration (under the lock
// Resources::syncAccounts uses), then persists: returns whether the handler
// may go on to answer.
bool persistTriggers(const Resources& resources, const events::TriggerEngine& engine, Reply& reply);

// "/api/triggers": GET lists the triggers and results, POST adds a trigger.
Handler triggersHandler(Resources resources);
// "/api/trigger/" + name: GET, PUT and DELETE of one trigger.
Handler triggerHandler(Resources resources);

}  // namespace tessaline::api
