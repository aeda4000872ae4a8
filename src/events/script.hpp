// Script actions of triggers: a local program from the allow-list, run with
// arguments built from the event. Event values reach the program only as
// whole arguments (there is no shell), and an argument that could turn into
// an option or break batch-script quoting is refused.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/trigger.hpp"
#include "events/event.hpp"

namespace tessaline::events {

// The script settings a job was matched under.
struct ScriptSettings {
    bool enabled = false;
    // Absolute, cleaned program paths; shared and never changed once built.
    std::shared_ptr<const std::set<std::string>> allowedCommands;
};

// Time-out of a script when the trigger gives none (and the longest one).
inline constexpr int64_t kDefaultScriptTimeout = 60;
inline constexpr int64_t kMaxScriptTimeout = 300;
// Longest failure text kept from a script's standard error.
inline constexpr size_t kScriptErrorLimit = 512;

// `path` made absolute against the working directory and cleaned lexically
// ("." and ".." steps and trailing slashes removed).
base::Result<std::string> absoluteCleanPath(std::string_view path);

// Replaces {file} (the base name of the event's path), {path}, {user},
// {size}, {type} and {dest} in one left-to-right pass: text that was put in
// is never scanned again.
std::string substituteTemplate(std::string_view text, const Event& event);

// Runs `trigger`'s script for `event` and blocks until it has ended.
// Refuses when scripts are disabled, the command is not on the allow-list,
// or an argument is unsafe; fails when the program cannot start, exits
// unsuccessfully, outlives its time-out or `engine` ends first (the
// program and its process group are then killed).
base::Error executeScript(const base::ContextPtr& engine, const config::TriggerConfig& trigger, const Event& event,
                          const ScriptSettings& settings);

}  // namespace tessaline::events
